// VHDX images, read only: a file identifier, two headers and two region
// tables, a metadata region with the disk's parameters, and a block
// allocation table (BAT) mapping payload blocks and, in differencing
// images, the sector bitmaps that say which sectors the file holds and
// which come from the parent. All numbers are stored least significant byte
// first; identifiers are GUIDs in their stored byte order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/image_handle.h"
#include "image/open_context.h"
#include "image/paged_table.h"

namespace rvx {

using VhdxGuid = std::array<std::uint8_t, 16>;

constexpr std::uint64_t kVhdxMiB = 1u << 20;
constexpr std::uint64_t kVhdxHeaderAt[2] = {64 * 1024, 128 * 1024};
constexpr std::uint32_t kVhdxHeaderBytes = 4096;
constexpr std::uint64_t kVhdxRegionTableAt[2] = {192 * 1024, 256 * 1024};
constexpr std::uint32_t kVhdxRegionTableBytes = 64 * 1024;
constexpr std::uint32_t kVhdxMetadataTableBytes = 64 * 1024;
constexpr std::uint32_t kVhdxMaxEntries = 2048;  // of a region or metadata table

// CRC-32C (reflected polynomial 0x82F63B78) of `bytes`, the four bytes at
// `zeroed_at` counted as zeros (pass bytes.size() to count every byte).
std::uint32_t vhdx_crc32c(std::span<const std::uint8_t> bytes, std::size_t zeroed_at);

// Why an image is refused; each gives -206.
enum class VhdxRule {
  Valid,
  FileIdentifier,
  HeaderSignature,
  HeaderChecksum,
  HeaderVersion,
  RegionSignature,
  RegionChecksum,
  RegionCount,
  RegionPlace,
  RegionTwice,
  NoBat,
  NoMetadata,
  MetadataSignature,
  MetadataCount,
  ItemPlace,
  ItemLength,
  ItemTwice,
  ItemOverlap,
  ItemMissing,
  BlockSize,
  LogicalSector,
  DiskSize,
  BatLength,
  Locator,
  LocatorKey,
  NoParentPath,
  LogEntry,
  LogShortFile,
};

struct VhdxHeader {
  std::uint64_t sequence = 0;
  VhdxGuid log_guid{};
  std::uint16_t version = 0;
  std::uint32_t log_length = 0;
  std::uint64_t log_offset = 0;
};
// Decodes and tests one 4096-byte header (signature, checksum).
VhdxRule decode_vhdx_header(std::span<const std::uint8_t> bytes, VhdxHeader& out);

struct VhdxRegion {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};
struct VhdxRegions {
  bool has_bat = false;
  bool has_metadata = false;
  VhdxRegion bat;
  VhdxRegion metadata;
};
// Decodes and tests one 64 KiB region table: signature, checksum, count,
// each known region once.
VhdxRule decode_vhdx_region_table(std::span<const std::uint8_t> bytes, VhdxRegions& out);

// Where each known item lies within the metadata region (length 0: absent).
enum VhdxItem {
  kVhdxFileParameters,
  kVhdxDiskSize,
  kVhdxDiskId,
  kVhdxLogicalSector,
  kVhdxPhysicalSector,
  kVhdxParentLocator,
  kVhdxItemCount
};
struct VhdxItemPlace {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};
using VhdxItemPlaces = std::array<VhdxItemPlace, kVhdxItemCount>;
// Decodes the metadata table (the region's first 64 KiB) of a region of
// `region_length` bytes.
VhdxRule decode_vhdx_metadata_table(std::span<const std::uint8_t> table, std::uint32_t region_length,
                                    VhdxItemPlaces& out);

// The parent locator's two paths (UTF-16LE as stored; empty when absent).
struct VhdxParentPaths {
  std::vector<std::uint8_t> relative;
  std::vector<std::uint8_t> absolute_win32;
};
VhdxRule decode_vhdx_parent_locator(std::span<const std::uint8_t> item, VhdxParentPaths& out);

// The disk's parameters and what follows from them.
struct VhdxLayout {
  std::uint32_t block_bytes = 0;
  bool has_parent = false;
  std::uint64_t disk_bytes = 0;
  std::uint32_t logical_sector = 0;
  std::uint32_t chunk_ratio = 0;
  std::uint64_t payload_blocks = 0;
  std::uint64_t bat_entries = 0;
  std::uint32_t bitmap_bytes = 0;  // sector bitmap bytes of one block
};
VhdxRule make_vhdx_layout(std::uint32_t block_bytes, std::uint32_t parameter_flags, std::uint64_t disk_bytes,
                          std::uint32_t logical_sector, VhdxLayout& out);

// BAT entry of payload block `block` and of the sector bitmap of its chunk.
constexpr std::uint64_t vhdx_payload_entry(std::uint64_t block, std::uint32_t ratio) {
  return block % ratio + block / ratio * (std::uint64_t{ratio} + 1);
}
constexpr std::uint64_t vhdx_bitmap_entry(std::uint64_t block, std::uint32_t ratio) {
  return ratio + block / ratio * (std::uint64_t{ratio} + 1);
}

// The geometry of a disk of `disk_bytes`: 512-byte sectors, heads and
// sectors per track by the rule of VHD footers (the format's 64 TiB limit
// keeps the sector count within 2^37).
DiskGeometry vhdx_geometry(std::uint64_t disk_bytes);

// The writes a log's active sequence holds, in the order they are made: a
// 4 KiB page of `pages`, or zeros (`page` kZeros) over `length` bytes.
struct VhdxLogWrite {
  static constexpr std::size_t kZeros = ~std::size_t{0};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::size_t page = kZeros;
};
struct VhdxLogPlan {
  std::vector<VhdxLogWrite> writes;
  std::vector<std::array<std::uint8_t, 4096>> pages;
  std::uint64_t flushed_end = 0;  // the file is at least this long, or damaged
  std::uint64_t last_end = 0;     // the file reads this long after the writes
};
// The plan of the log `log` (its bytes, read whole) under `log_guid`: empty
// when no complete sequence of entries of that identifier is found.
VhdxRule plan_vhdx_log(std::span<const std::uint8_t> log, const VhdxGuid& log_guid, VhdxLogPlan& out);

class VhdxState {
 public:
  void disk_geometry(DiskGeometry& out) const { out = geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  // Never written.
  [[nodiscard]] ResultCode write(std::uint64_t, std::uint32_t, const std::uint8_t*) { return kErrReadOnlyFormat; }

  DiskGeometry geometry;
  StreamPtr stream;
  std::uint64_t stored_bytes = 0;  // the file's size
  std::uint64_t file_bytes = 0;    // and as the log's writes leave it
  VhdxLayout layout;
  PagedTable bat;  // read as blocks are used
  std::uint64_t cached_bitmap_block = kNoBlock;
  std::vector<std::uint8_t> bitmap;
  // The regions no payload block may overlap.
  VhdxRegions regions;
  VhdxRegion log;     // length 0: none named
  DiskObject parent;  // empty without a parent
  // The log's writes, made over the file's bytes as they are read; the
  // file's size as they leave it.
  VhdxLogPlan log_plan;

  static constexpr std::uint64_t kNoBlock = ~std::uint64_t{0};

  // The file's bytes as the log's writes leave them.
  [[nodiscard]] bool file_read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const;

 private:
  [[nodiscard]] ResultCode block_offset(std::uint64_t entry, std::uint64_t length, std::uint64_t& out) const;
  [[nodiscard]] ResultCode load_bitmap(std::uint64_t block);
  [[nodiscard]] ResultCode read_partial(std::uint64_t block, std::uint64_t disk_offset, std::uint32_t offset,
                                        std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode read_piece(std::uint64_t disk_offset, std::uint32_t length, std::uint8_t* buffer);
};

[[nodiscard]] ResultCode open_vhdx(VhdxState& state, const OpenContext& context, const char* path, bool read_only);

}  // namespace rvx
