// Bochs growing images (and the undoable redo logs of the same layout): a
// 512-byte header, a catalog of extents, and each stored extent as a bitmap
// of its written sectors followed by its sectors. An extent the catalog does
// not hold, and a sector whose bit is clear, read as zeros.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "image/block_map_engine.h"
#include "image/open_context.h"

namespace rvx {

constexpr std::uint32_t kBochsHeaderBytes = 512;
constexpr std::uint32_t kBochsSectorBytes = 512;
constexpr std::uint32_t kBochsNoSlot = 0xFFFFFFFF;
constexpr std::uint32_t kBochsVersion1 = 0x00010000;
constexpr std::uint32_t kBochsVersion2 = 0x00020000;

// Header fields.
constexpr std::size_t kBochsMagic = 0;
constexpr std::size_t kBochsType = 32;
constexpr std::size_t kBochsSubtype = 48;
constexpr std::size_t kBochsVersion = 64;
constexpr std::size_t kBochsHeaderSize = 68;
constexpr std::size_t kBochsCatalogEntries = 72;
constexpr std::size_t kBochsBitmapSize = 76;
constexpr std::size_t kBochsExtentSize = 80;
constexpr std::size_t kBochsDiskSize = 88;

// Why a header is refused; each one gives -206.
enum class BochsRule {
  Valid,
  Magic,
  Type,
  Subtype,
  Version,
  HeaderSize,  // the catalog would overlap the header
  ExtentSize,  // not a power of two of at least one sector
  BitmapSize,  // too small for the extent's sectors
  DiskSize,    // neither reading lies in (capacity / 2, capacity]
};

// The header in host order, with the disk size as accepted.
struct BochsHeader {
  bool undoable = false;
  std::uint32_t version = 0;
  std::uint32_t header_size = 0;
  std::uint32_t catalog_entries = 0;
  std::uint32_t bitmap_bytes = 0;  // whole sectors
  std::uint32_t extent_bytes = 0;  // whole sectors
  std::uint64_t disk_bytes = 0;
};

// Checks the header fields in order and decodes them. No I/O.
BochsRule decode_bochs_header(std::span<const std::uint8_t, kBochsHeaderBytes> bytes, BochsHeader& out);

class BochsState final : public BlockMapClient {
 public:
  void disk_geometry(DiskGeometry& out) const { out = geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
    return engine.read(offset, length, buffer);
  }
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  [[nodiscard]] ResultCode flush() const { return stream->sync() ? kOk : kErrWrite; }
  // An undoable redo log is opened, but not used as a disk.
  bool refused_as_disk() const { return header.undoable; }

  ResultCode locate(std::uint32_t extent, BlockSlot& out) override;
  ResultCode held_run(std::uint32_t extent, std::uint32_t offset, std::uint32_t limit, bool& held,
                      std::uint32_t& length) override;
  ResultCode place(std::uint32_t extent, std::uint64_t& data_offset, bool& zeroed) override;
  ResultCode record(std::uint32_t extent, std::uint64_t data_offset, std::uint32_t held_offset,
                    std::uint32_t held_length) override;
  ResultCode mark_held(std::uint32_t extent, std::uint32_t offset, std::uint32_t length) override;
  std::uint64_t stored_limit() const override { return file_bytes; }

  DiskGeometry geometry;
  StreamPtr stream;
  BochsHeader header;
  std::vector<std::uint32_t> catalog;
  std::uint64_t slots_start = 0;  // where storage slot 0 begins
  std::uint64_t next_slot = 0;
  std::uint64_t file_bytes = 0;
  std::vector<std::uint8_t> bitmap;
  std::uint32_t cached_extent = kBochsNoSlot;
  BlockMapEngine engine;

 private:
  bool slot_start(std::uint32_t slot, std::uint64_t& out) const;
  [[nodiscard]] ResultCode load_bitmap(std::uint32_t extent);
  bool bit(std::uint32_t sector) const { return ((bitmap[sector / 8] >> (sector % 8)) & 1) != 0; }
  void set_bits(std::uint32_t offset, std::uint32_t length);
  [[nodiscard]] ResultCode skipped_sector(std::uint64_t at, const std::uint8_t* data, std::uint32_t length, bool& skip);
};

[[nodiscard]] ResultCode open_bochs(BochsState& state, const OpenContext& context, const char* path, bool read_only);

}  // namespace rvx
