// Parallels sparse disks: a 64-byte header, a table of 32-bit cluster
// entries from offset 64 (0: not stored, reads as zeros), and the stored
// clusters. Two headers exist. The classic one ("WithoutFreeSpace") counts
// table entries in 512-byte sectors from the start of the file and puts the
// data behind the table; the extended one ("WithouFreSpacExt", written by
// qemu-img and current Parallels products) counts entries in clusters, names
// the disk's size in sectors and where the data begins, and may carry unused
// room at the end of the file. The same files serve as the "Compressed"
// storages of a bundle, whose descriptor adds a sector offset to every entry.
// All words are stored least significant byte first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "image/block_map_engine.h"
#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

constexpr std::uint32_t kParallelsHeaderBytes = 64;
constexpr std::uint32_t kParallelsSectorBytes = 512;
// Clusters beyond this are refused: a write builds a whole cluster in memory.
constexpr std::uint32_t kParallelsMaxClusterBytes = 256u << 20;

// Header field offsets.
constexpr std::size_t kParallelsHeads = 20;
constexpr std::size_t kParallelsCylinders = 24;
constexpr std::size_t kParallelsClusterSectors = 28;
constexpr std::size_t kParallelsTableEntries = 32;
constexpr std::size_t kParallelsDiskSectors = 36;  // 64-bit in extended headers
constexpr std::size_t kParallelsInUse = 44;        // extended headers: non-zero while an emulator has it open
constexpr std::size_t kParallelsDataSector = 48;

enum class ParallelsMagic { None, Classic, Extended };

// What the header holds, in host order.
struct ParallelsHeader {
  ParallelsMagic magic = ParallelsMagic::None;
  std::uint32_t heads = 0;
  std::uint32_t cylinders = 0;
  std::uint32_t cluster_sectors = 0;
  std::uint32_t table_entries = 0;
  std::uint64_t disk_sectors = 0;  // extended: the 64-bit field; classic: its low word (bundles)
  std::uint32_t in_use = 0;
  std::uint32_t data_sector = 0;
};

// Decodes the 64 header bytes (fewer: None). No I/O.
ParallelsHeader decode_parallels_header(std::span<const std::uint8_t> bytes);

// Where a sparse file is used: as a disk file of its own, or as a bundle's
// storage (whose classic files name their data start and their disk size).
enum class ParallelsRole { DiskFile, Storage };

// Why a sparse file is refused; each one gives -206.
enum class ParallelsRule {
  Valid,
  Magic,
  ClusterSize,
  DiskSize,      // the disk's bytes do not fit 64 bits (or its sectors are 0 in a storage)
  Geometry,      // a storage's cylinders or heads are 0
  DataStart,     // the data would begin inside the header or table
  TableLength,   // a disk file's table has more entries than its disk has clusters
  InUse,         // marked in use, opened for writing
  FileSize,      // the file is shorter than its header and table, or than the clusters its table names
  ClusterPlace,  // a stored cluster lies over the table, past the file's end or over another
};

// The header tests of one role. `read_only` matters for the in-use mark.
ParallelsRule check_parallels_header(const ParallelsHeader& header, ParallelsRole role, bool read_only);

// The file position of the data start of a classic disk file with `entries`
// table entries: the first 512-byte boundary after 64 + 4 x entries bytes
// (one sector further when that is itself a boundary).
constexpr std::uint64_t parallels_classic_data_start(std::uint32_t entries) {
  return ((std::uint64_t{entries} * 4 + 65) / kParallelsSectorBytes + 1) * kParallelsSectorBytes;
}

// One sparse file: its table in memory, serving a disk of `disk_bytes`
// through the block-mapped engine (a block is a cluster).
class ParallelsSparse final : public BlockMapClient {
 public:
  ResultCode locate(std::uint32_t block, BlockSlot& out) override;
  ResultCode place(std::uint32_t block, std::uint64_t& data_offset, bool& zeroed) override;
  ResultCode record(std::uint32_t block, std::uint64_t data_offset, std::uint32_t held_offset,
                    std::uint32_t held_length) override;
  std::uint64_t stored_limit() const override { return file_bytes; }

  // The file position of a table entry's cluster.
  std::uint64_t cluster_offset(std::uint32_t entry) const {
    return (std::uint64_t{entry} * entry_sectors + padding) * kParallelsSectorBytes;
  }

  StreamPtr stream;
  ParallelsHeader header;
  std::vector<std::uint32_t> table;
  std::uint32_t cluster_bytes = 0;
  std::uint32_t entry_sectors = 1;  // sectors per unit of a table entry
  std::uint64_t padding = 0;        // sectors added to every entry (bundle storages)
  std::uint64_t file_bytes = 0;
  std::uint64_t data_end = 0;  // new clusters go at the first place from here
  BlockMapEngine engine;
};

// Opens `path` as a sparse file of `role` serving `disk_bytes` (0: the disk
// its header names). Bundles pass their descriptor's padding. A -206 says
// its rule in `why`.
[[nodiscard]] ResultCode open_parallels_sparse(ParallelsSparse& sparse, const OpenContext& context, const char* path,
                                               bool read_only, ParallelsRole role, std::uint64_t padding,
                                               std::uint64_t disk_bytes, ParallelsRule* why = nullptr);

// Why an opened file's table is refused, or Valid. No I/O.
ParallelsRule check_parallels_table(const ParallelsSparse& sparse, ParallelsRole role);

class ParallelsState {
 public:
  void disk_geometry(DiskGeometry& out) const { out = geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
    return sparse.engine.read(offset, length, buffer);
  }
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
    return sparse.engine.write(offset, length, buffer);
  }
  [[nodiscard]] ResultCode flush() const { return sparse.stream->sync() ? kOk : kErrWrite; }

  DiskGeometry geometry;
  ParallelsSparse sparse;
};

[[nodiscard]] ResultCode open_parallels(ParallelsState& state, const OpenContext& context, const char* path,
                                        bool read_only);

}  // namespace rvx
