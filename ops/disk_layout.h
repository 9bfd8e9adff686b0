// The layout of a new disk: its size as the user writes it, the standard
// floppy shapes, and the choice of partition table and FAT volumes for a
// container of a given kind, with defaults nobody has to think about.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fat/fat_format.h"
#include "image/container_create.h"
#include "image/new_disk.h"
#include "partition/table_write.h"

namespace rvx {

// A byte count with an optional binary suffix K, M, G or T (either case).
// False for anything else, and for a count beyond 64 bits.
bool parse_byte_size(std::string_view text, std::uint64_t& bytes);

// A standard floppy and the FAT12 volume DOS (or Human68k) formats on it.
struct FloppyShape {
  std::string_view name;     // upper case, as the floppy containers record it
  std::string_view aliases;  // other names of the same shape, separated by spaces
  DiskGeometry geometry;
  std::uint8_t media;
  std::uint8_t sectors_per_cluster;
  std::uint16_t root_entries;
  std::uint8_t table_sectors;
};
std::span<const FloppyShape> floppy_shapes();
// By name or alias (any case), or by its capacity in bytes; null for none.
const FloppyShape* floppy_shape_named(std::string_view name);
const FloppyShape* floppy_shape_of_size(std::uint64_t bytes);

// What the user asked of the layout. Empty strings: the default.
struct LayoutRequest {
  std::string table;   // "mbr", "gpt", "none", "pc98", "towns", "x68k"
  bool empty = false;  // zeros, no table, no volume
  std::string fat;     // "12", "16", "32", "human68k"
  std::uint32_t cluster_bytes = 0;
  std::string label;                    // host text (UTF-8)
  std::vector<std::string> partitions;  // "SIZE[:NAME]", NAME in host text
};

// The disk `size_text` names for a container of `format`: a floppy shape's
// name or a byte count. False with a reason naming SIZE or the limit.
bool describe_new_disk(const CreatableFormat& format, std::string_view size_text, NewDisk& out, std::string& refusal);

enum class NewTable : std::uint8_t { None, Mbr, Gpt, Pc98, FmTowns, X68kScsi, X68kSasi };

struct NewVolume {
  std::uint64_t offset = 0;  // byte offset on the disk
  FatVolumeParams params;
};

struct DiskLayout {
  NewTable table = NewTable::None;
  std::vector<NewPartition> partitions;  // in the table's units
  std::vector<NewVolume> volumes;        // one per partition, or the whole disk
};

// Chooses the table and volumes of `disk` in a container of `format`.
// False with a one-line reason that names the option or the limit.
bool choose_disk_layout(const CreatableFormat& format, const NewDisk& disk, const LayoutRequest& request,
                        DiskLayout& out, std::string& refusal);

// Writes the layout onto the opened image: every volume, then the table,
// so that a layout stopped half-way has no table that points at it.
[[nodiscard]] ResultCode write_disk_layout(const ImageHandle& image, const DiskLayout& layout);

}  // namespace rvx
