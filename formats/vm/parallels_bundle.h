// Parallels disk bundles: a folder holding "DiskDescriptor.xml" and data
// files. The descriptor gives the disk's size and geometry, its snapshots
// and its storages: consecutive sector ranges of the disk, each backed by
// one file per snapshot, either a sparse Parallels file ("Compressed") or a
// raw one ("Plain"). Bundles of one snapshot are opened. The user names the
// descriptor or any file of the folder.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/vm/parallels.h"
#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

constexpr std::uint64_t kParallelsDescriptorMinBytes = 128;
constexpr std::uint64_t kParallelsDescriptorMaxBytes = 1u << 20;
// The size of the marker file that bundles carry beside the descriptor.
constexpr std::uint64_t kParallelsMarkerBytes = 4096;

// Which file holds the descriptor, from the size of the file the user named
// and whether its name is "DiskDescriptor.xml" (in any case).
enum class ParallelsDescriptorChoice { None, Given, Sibling };
ParallelsDescriptorChoice choose_parallels_descriptor(std::uint64_t size, bool named_descriptor);
bool is_parallels_descriptor_name(std::string_view file_name);

enum class ParallelsStorageType { Sparse, Raw };

// One storage of the snapshot in use, in disk order.
struct ParallelsStorageLine {
  std::uint64_t start = 0;  // first sector
  std::uint64_t end = 0;    // one past the last
  ParallelsStorageType type = ParallelsStorageType::Raw;
  std::string file;  // UTF-8, relative to the bundle's folder
};

struct ParallelsDescriptor {
  std::uint64_t disk_sectors = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectors_per_track = 0;
  std::uint32_t padding = 0;  // sectors added to every table entry of sparse storages
  std::vector<ParallelsStorageLine> storages;
};

// Why a descriptor is refused (all -206 but NoShot and NoStorage, -205).
enum class ParallelsDescriptorRule {
  Valid,
  Start,      // the text begins with neither "<Parallels_disk_image" nor "<?xml"
  Xml,        // the XML reader failed
  Element,    // a required element or text is missing, or a number is not one
  NoShot,     // no Shot
  NoStorage,  // no Storage
  Snapshots,  // not exactly one Shot, or its parent is not the zero GUID
  Chain,      // the storages do not follow one another from sector 0
  Range,      // a storage's Start is not below its End
  Image,      // a storage without an Image of the snapshot, or one without Type or File
  Type,       // a Type other than "Compressed" and "Plain"
};

// Reads the descriptor text into `out`. No I/O.
ParallelsDescriptorRule parse_parallels_descriptor(std::span<const std::uint8_t> text, ParallelsDescriptor& out);
ResultCode parallels_descriptor_code(ParallelsDescriptorRule rule);

struct ParallelsStorage {
  std::uint64_t first_sector = 0;
  std::uint64_t sectors = 0;
  ParallelsStorageType type = ParallelsStorageType::Raw;
  std::unique_ptr<ParallelsSparse> sparse;
  StreamPtr raw;
};

class ParallelsBundleState {
 public:
  void disk_geometry(DiskGeometry& out) const { out = geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  [[nodiscard]] ResultCode flush() const;

  DiskGeometry geometry;
  std::vector<ParallelsStorage> storages;  // in disk order

 private:
  template <typename Transfer>
  ResultCode each_storage(std::uint64_t offset, std::uint32_t length, Transfer transfer);
};

[[nodiscard]] ResultCode open_parallels_bundle(ParallelsBundleState& state, const OpenContext& context,
                                               const char* path, bool read_only);

}  // namespace rvx
