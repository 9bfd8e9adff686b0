// VMDK disks: a text descriptor naming the disk's extents (flat files, or
// hosted sparse files whose grains are found through a grain directory and
// grain tables, optionally deflate-compressed), and for a child disk its
// parent image.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/vm/vmdk_grain_reader.h"
#include "image/block_map_engine.h"
#include "image/byte_stream.h"
#include "image/image_handle.h"
#include "image/open_context.h"
#include "text/text_slice.h"

namespace rvx {

constexpr std::uint32_t kVmdkSectorBytes = 512;
constexpr std::uint32_t kVmdkHeaderBytes = 80;
constexpr std::uint32_t kVmdkMaxDescriptorBytes = 0x20000;
constexpr std::size_t kVmdkMaxExtents = 1000;
constexpr std::uint32_t kVmdkTableEntries = 512;

// The fields of a hosted sparse extent's header, in host order.
struct VmdkSparseHeader {
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::uint64_t capacity = 0;
  std::uint64_t grain_sectors = 0;
  std::uint64_t descriptor_offset = 0;
  std::uint64_t descriptor_sectors = 0;
  std::uint32_t table_entries = 0;
  std::uint64_t redundant_directory = 0;
  std::uint64_t directory = 0;
  std::uint64_t overhead = 0;
  std::uint16_t compression = 0;
};

constexpr std::uint32_t kVmdkFlagCompressed = 0x10000;
constexpr std::uint64_t kVmdkDirectoryAtEnd = 0xFFFFFFFFFFFFFFFFull;

// Decodes the first 80 bytes of a hosted sparse extent; false when the
// magic, version, descriptor fields, table size, line-end test bytes or
// compression do not hold.
bool decode_vmdk_sparse_header(std::span<const std::uint8_t> bytes, VmdkSparseHeader& out);

struct VmdkExtentLine {
  bool sparse = false;  // else flat ("FLAT" or "VMFS")
  std::uint64_t sectors = 0;
  std::string file;  // in the descriptor's encoding
  std::uint64_t offset = 0;
};

struct VmdkDescriptor {
  std::vector<VmdkExtentLine> extents;
  bool split = false;
  bool flat = false;
  bool child = false;
  std::string parent_hint;
  TextEncoding encoding = TextEncoding::ShiftJis;
  std::uint32_t heads = 16;
  std::uint32_t sectors_per_track = 63;
};

// Parses descriptor text (already cut at its first NUL and tested as
// Shift_JIS or UTF-8). False when it does not parse; `why` then names the
// rule that failed.
bool parse_vmdk_descriptor(std::string_view text, VmdkDescriptor& out, const char** why = nullptr);

// Finds and parses the descriptor of the file `stream`: embedded in a
// hosted sparse extent, or the whole file. -204, -202, -205 or -206.
[[nodiscard]] ResultCode read_vmdk_descriptor(const ByteStream& stream, VmdkDescriptor& out, bool& embedded);
[[nodiscard]] ResultCode read_vmdk_descriptor(const ContextStream& stream, VmdkDescriptor& out, bool& embedded);

// One extent of the disk. A sparse extent maps its grains through the
// block-mapped engine, a grain being a block; a compressed one is read
// grain by grain through inflate.
class VmdkExtent final : public BlockMapClient, public GrainLocator {
 public:
  ResultCode locate(std::uint32_t block, BlockSlot& out) override;
  ResultCode place(std::uint32_t block, std::uint64_t& data_offset, bool& zeroed) override;
  ResultCode record(std::uint32_t block, std::uint64_t data_offset, std::uint32_t held_offset,
                    std::uint32_t held_length) override;
  std::uint64_t stored_limit() const override;
  ResultCode grain_entry(std::uint32_t grain, std::uint32_t& entry) override;

  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  [[nodiscard]] ResultCode load_table(std::uint32_t table);

  StreamPtr stream;
  bool sparse = false;
  bool compressed = false;
  bool read_only = true;
  std::uint64_t data_offset = 0;  // flat: bytes
  std::uint64_t sectors = 0;
  std::uint64_t first_sector = 0;
  std::uint32_t grain_sectors = 0;
  std::uint32_t table_count = 0;
  std::vector<std::uint32_t> directory;
  std::vector<std::uint32_t> redundant;  // empty: no redundant directory
  // Loaded grain tables, cached by table index modulo kCacheSlots: a read
  // of a file system alternates between its allocation table and its data,
  // which lie under different grain tables.
  std::vector<std::uint32_t> slot_table;  // the table in each slot, or kNone
  std::vector<std::uint32_t> table;       // kCacheSlots x 512 entries
  std::vector<std::uint32_t> loading;     // a table being read and merged
  std::vector<std::uint32_t> redundant_table;
  // The entries of `index`, loaded by load_table.
  std::uint32_t* entries_of(std::uint32_t index) {
    return &table[std::size_t{index % kCacheSlots} * kVmdkTableEntries];
  }
  std::uint64_t next_free = 0;  // sector
  std::uint64_t file_sectors = 0;
  DiskObject* parent = nullptr;  // the state's, shared
  BlockMapEngine engine;
  VmdkGrainReader grains;  // compressed extents

  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  static constexpr std::uint32_t kCacheSlots = 64;

 private:
  [[nodiscard]] ResultCode read_compressed(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode read_parent(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
};

class VmdkState {
 public:
  void disk_geometry(DiskGeometry& out) const { out = geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  [[nodiscard]] ResultCode flush() const;
  // A disk of deflated grains is written once, when the file is made.
  bool never_written() const;
  // False when every extent [offset, offset + length) passes through is a
  // sparse one whose grains there are absent and no parent lies under it.
  bool may_hold_data(std::uint64_t offset, std::uint64_t length) const;

  DiskGeometry geometry;
  // Declared before the extents: their engines read from it until they go.
  DiskObject parent;
  std::vector<std::unique_ptr<VmdkExtent>> extents;

 private:
  std::size_t extent_at(std::uint64_t sector) const;
  template <typename Step>
  [[nodiscard]] ResultCode walk_extents(std::uint64_t offset, std::uint32_t length, Step step);
};

[[nodiscard]] ResultCode open_vmdk(VmdkState& state, const OpenContext& context, const char* path, bool read_only);

}  // namespace rvx
