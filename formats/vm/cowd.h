// COWD sparse disks: every file begins with a 2048-byte header, then a grain
// directory at sector 4 whose entries name grain tables of 512 entries, each
// naming the sector where a grain's data begins (0: not stored). Version 3
// disks may be spread over several files of at most 0x3FF800 sectors;
// version 1 disks are one file. A child disk takes absent grains from its
// parent, named in its header. All words are stored least significant byte
// first.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "image/block_map_engine.h"
#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

constexpr std::uint32_t kCowdHeaderBytes = 2048;
constexpr std::uint32_t kCowdMagic = 0x44574F43;    // "COWD"
constexpr std::uint32_t kCowdFileLimit = 0x3FF800;  // sectors in every file but the last
constexpr std::uint32_t kCowdTableEntries = 512;
constexpr std::uint32_t kCowdDirectorySector = 4;

// Header word offsets.
constexpr std::size_t kCowdVersion = 4;
constexpr std::size_t kCowdFlags = 8;
constexpr std::size_t kCowdSectors = 12;
constexpr std::size_t kCowdGrainSectors = 16;
constexpr std::size_t kCowdDirectoryOffset = 20;
constexpr std::size_t kCowdTableCount = 24;
constexpr std::size_t kCowdNextFree = 28;
constexpr std::size_t kCowdCylinders = 32;  // child disks: the parent's path begins here
constexpr std::size_t kCowdHeads = 36;
constexpr std::size_t kCowdSectorsPerTrack = 40;
constexpr std::size_t kCowdAdapter = 1640;
constexpr std::size_t kCowdFileIndex = 1648;
constexpr std::size_t kCowdFileCount = 1652;
constexpr std::size_t kCowdDiskCylinders = 1656;
constexpr std::size_t kCowdDiskHeads = 1660;
constexpr std::size_t kCowdDiskSectorsPerTrack = 1664;
constexpr std::size_t kCowdDiskSectors = 1668;
constexpr std::size_t kCowdFileLimitWord = 1676;

// The four kinds: header version 3 or 1, base or child.
enum class CowdKind { Split3Base, Split3Child, Single1Base, Single1Child };

// Why a header is refused; each one gives -206.
enum class CowdRule {
  Valid,
  Magic,
  Version,
  GrainSize,
  DirectoryOffset,
  FileLimit,
  ReservedWords,
  Adapter,
  FileCount,
  IdeGeometry,
  ScsiGeometry,
  DiskSize,
};

// The header tests of one kind over the 2048 header bytes. No I/O.
CowdRule check_cowd_header(std::span<const std::uint8_t> header, CowdKind kind);

// The name of file `k` (from 1) of a disk of several whose first file is
// `first`: "dir/disk.vmdk" gives "dir/disk-02.vmdk" for k 1. False when the
// name cannot be built.
bool cowd_file_name(const char* first, std::uint32_t k, std::string& out);

// One file of the disk: its header, directory and the cached table, serving
// its part of the disk through the block-mapped engine (a block is a grain).
class CowdFile final : public BlockMapClient {
 public:
  ResultCode locate(std::uint32_t block, BlockSlot& out) override;
  ResultCode place(std::uint32_t block, std::uint64_t& data_offset, bool& zeroed) override;
  ResultCode record(std::uint32_t block, std::uint64_t data_offset, std::uint32_t held_offset,
                    std::uint32_t held_length) override;
  std::uint64_t stored_limit() const override { return file_bytes; }

  StreamPtr stream;
  std::array<std::uint8_t, kCowdHeaderBytes> header{};
  std::uint32_t sectors = 0;
  std::vector<std::uint32_t> directory;  // sector of each table, 0 when absent
  std::uint32_t cached_table = kNoTable;
  std::array<std::uint32_t, kCowdTableEntries> table{};
  std::uint32_t grain_sectors = 0;
  std::uint32_t next_free = 0;  // header word 28
  std::uint64_t file_bytes = 0;
  std::uint64_t first_sector = 0;  // within the disk
  BlockMapEngine engine;

  static constexpr std::uint32_t kNoTable = 0xFFFFFFFF;

 private:
  [[nodiscard]] ResultCode load_table(std::uint32_t index);
  [[nodiscard]] ResultCode store_next_free();
};

class CowdState {
 public:
  void disk_geometry(DiskGeometry& out) const { out = geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  [[nodiscard]] ResultCode flush() const;

  DiskGeometry geometry;
  // Declared before the files: the files' views of it go first.
  DiskObject parent;
  std::vector<std::unique_ptr<CowdFile>> files;
};

template <CowdKind Kind>
[[nodiscard]] ResultCode open_cowd(CowdState& state, const OpenContext& context, const char* path, bool read_only);

}  // namespace rvx
