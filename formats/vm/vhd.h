// VHD images: the footer that ends every VHD file, the fixed image (the
// emulated disk's bytes followed by the footer), and the dynamic and
// differencing images (blocks found through a table, a differencing image
// taking what it does not hold from its parent). All fields are stored most
// significant byte first.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "image/block_map_engine.h"
#include "image/flat_image.h"
#include "image/paged_table.h"

namespace rvx {

constexpr std::size_t kVhdFooterBytes = 512;
// Some producers drop the footer's last (reserved) byte.
constexpr std::size_t kVhdShortFooterBytes = 511;
constexpr std::uint32_t kVhdVersion = 0x00010000;
constexpr std::uint64_t kVhdNoDataOffset = 0xFFFFFFFFFFFFFFFFull;
constexpr std::uint32_t kVhdDiskFixed = 2;
constexpr std::uint32_t kVhdDiskDynamic = 3;
constexpr std::uint32_t kVhdDiskDifferencing = 4;
constexpr std::uint32_t kVhdSectorBytes = 512;

// The footer in host byte order.
struct VhdFooter {
  std::array<std::uint8_t, 8> cookie{};
  std::uint32_t features = 0;
  std::uint32_t version = 0;
  std::uint64_t data_offset = 0;
  std::uint32_t time_stamp = 0;
  std::uint32_t creator_application = 0;
  std::uint32_t creator_version = 0;
  std::uint32_t creator_host_os = 0;
  std::uint64_t original_size = 0;
  std::uint64_t current_size = 0;
  std::uint16_t cylinders = 0;
  std::uint8_t heads = 0;
  std::uint8_t sectors_per_track = 0;
  std::uint32_t disk_type = 0;
  std::uint32_t checksum = 0;
  std::array<std::uint8_t, 16> unique_id{};
  std::uint8_t saved_state = 0;
  bool reserved_clear = false;    // the 427 reserved bytes are all zero
  bool checksum_matches = false;  // the stored checksum equals the computed one
};

// The one's complement of the 32-bit sum of every byte of the structure but
// the four checksum bytes at `checksum_offset`.
std::uint32_t vhd_checksum(std::span<const std::uint8_t> bytes, std::size_t checksum_offset);

// Decodes a 512-byte footer buffer (a 511-byte footer read into a
// zero-filled buffer of 512). No I/O; false only when fewer than 512 bytes are
// given.
[[nodiscard]] bool decode_vhd_footer(std::span<const std::uint8_t> bytes, VhdFooter& out);

// The footer rules of a fixed image, given the file size and the footer's
// length: -206 when any fails, else the geometry of the disk.
[[nodiscard]] ResultCode check_fixed_vhd_footer(const VhdFooter& footer, std::uint64_t file_size,
                                                std::size_t footer_bytes, DiskGeometry& out);

// The dynamic header of dynamic and differencing images, 1024 bytes at the
// footer's data offset.
constexpr std::size_t kVhdDynamicHeaderBytes = 1024;
constexpr std::size_t kVhdLocatorCount = 8;
constexpr std::size_t kVhdParentNameBytes = 512;

struct VhdParentLocator {
  std::uint32_t platform_code = 0;
  std::uint32_t data_space = 0;
  std::uint32_t data_length = 0;
  std::uint32_t reserved = 0;
  std::uint64_t data_offset = 0;
};

// The dynamic header in host byte order (the parent name kept as stored).
struct VhdDynamicHeader {
  bool cookie_matches = false;  // "cxsparse"
  std::uint64_t data_offset = 0;
  std::uint64_t table_offset = 0;
  std::uint32_t version = 0;
  std::uint32_t max_table_entries = 0;
  std::uint32_t block_size = 0;
  std::uint32_t checksum = 0;
  std::array<std::uint8_t, 16> parent_unique_id{};
  std::uint32_t parent_time_stamp = 0;
  std::uint32_t reserved = 0;
  std::array<std::uint8_t, kVhdParentNameBytes> parent_name{};  // UTF-16BE
  std::array<VhdParentLocator, kVhdLocatorCount> locators{};
  bool reserved_clear = false;
  bool checksum_matches = false;
};

// Decodes a 1024-byte dynamic header. No I/O; false only for a short buffer.
[[nodiscard]] bool decode_vhd_dynamic_header(std::span<const std::uint8_t> bytes, VhdDynamicHeader& out);

// Why a dynamic or differencing image is refused; each one gives -206.
enum class VhdRule {
  Valid,
  FooterChecksum,
  FooterVersion,
  DiskType,
  FooterDataOffset,
  FooterReserved,
  HeaderChecksum,
  HeaderCookie,
  HeaderDataOffset,
  HeaderVersion,
  BlockSize,
  HeaderReserved,
  LocatorCode,
  LocatorReserved,
  SectorCount,
};

// The rules of the footer and the dynamic header of a dynamic or
// differencing image, in the order they are checked.
VhdRule check_vhd_dynamic_footer(const VhdFooter& footer);
VhdRule check_vhd_dynamic_header(const VhdFooter& footer, const VhdDynamicHeader& header);

// Platform codes of parent locators.
constexpr std::uint32_t kVhdLocatorW2ku = 0x57326B75;  // absolute path, UTF-16LE
constexpr std::uint32_t kVhdLocatorW2ru = 0x57327275;  // relative path, UTF-16LE
constexpr std::uint32_t kVhdLocatorWi2k = 0x5769326B;  // absolute path, Shift_JIS
constexpr std::uint32_t kVhdLocatorWi2r = 0x57693272;  // relative path, Shift_JIS
constexpr std::uint32_t kVhdLocatorMac = 0x4D616320;
constexpr std::uint32_t kVhdLocatorMacX = 0x4D616358;

// Longest parent path accepted on the host, in bytes.
constexpr std::size_t kVhdMaxParentPath = 4096;

// A parent path stored in the image made into a host path: text converted
// to UTF-8 (`utf16` false: Shift_JIS bytes; true: UTF-16 units given
// least significant byte first unless `big_endian`), up to its first 0,
// read with "\" as "/", joined to the folder of `child_path` when relative
// and normalised. `absolute` 1 requires an absolute (rooted) stored path,
// 0 a relative one, -1 either. False when the text is invalid, of the
// wrong kind, on a drive or share the host has no meaning for, or too long.
bool vhd_parent_host_path(std::span<const std::uint8_t> stored, bool utf16, bool big_endian, int absolute,
                          const char* child_path, std::string& out);

// The state of a dynamic or differencing image: the table of blocks and the
// cached sector bitmap of one block, behind the block-mapped engine.
class VhdDynamicState final : public BlockMapFileState {
 public:
  ResultCode locate(std::uint32_t block, BlockSlot& out) override;
  ResultCode held_run(std::uint32_t block, std::uint32_t offset, std::uint32_t limit, bool& held,
                      std::uint32_t& length) override;
  ResultCode place(std::uint32_t block, std::uint64_t& data_offset, bool& zeroed) override;
  ResultCode record(std::uint32_t block, std::uint64_t data_offset, std::uint32_t held_offset,
                    std::uint32_t held_length) override;
  ResultCode mark_held(std::uint32_t block, std::uint32_t offset, std::uint32_t length) override;
  std::uint64_t stored_limit() const override { return end_of_data; }

  VhdFooter footer;
  // The footer as stored, written again behind every new block.
  std::array<std::uint8_t, kVhdFooterBytes> stored_footer{};
  std::size_t footer_bytes = 0;
  // Sector of each block's bitmap, or all ones; read as blocks are used.
  PagedTable table;
  std::uint64_t table_offset = 0;
  std::uint64_t header_offset = 0;
  std::uint32_t block_bytes = 0;
  std::uint32_t bitmap_bytes = 0;
  std::uint64_t end_of_data = 0;  // where the footer lies and the next block goes
  std::uint64_t opened_end = 0;   // end of data when the file was opened
  // Blocks appended since: the only ones that may lie past opened_end.
  std::unordered_set<std::uint32_t> appended;
  std::vector<std::uint8_t> bitmap;
  std::uint32_t cached_block = kNoBlock;
  // Stored blocks whose bitmap is known to hold every sector, block b in
  // slot b % kWholeSlots: their bitmap need not be read again.
  static constexpr std::size_t kWholeSlots = 4096;
  std::array<std::uint32_t, kWholeSlots> whole{};

  static constexpr std::uint32_t kNoBlock = 0xFFFFFFFF;

 private:
  bool is_whole(std::uint32_t block) const { return whole[block % kWholeSlots] == block; }
  void set_whole(std::uint32_t block, bool all);
  // The table's entry of `block`, -206 when the stored block it names
  // would not lie in the file's data clear of the image's structures.
  [[nodiscard]] ResultCode entry_of(std::uint32_t block, std::uint32_t& out);
  [[nodiscard]] ResultCode load_bitmap(std::uint32_t block);
  void set_bits(std::uint32_t offset, std::uint32_t length);
};

[[nodiscard]] ResultCode open_vhd_dynamic(VhdDynamicState& state, const OpenContext& context, const char* path,
                                          bool read_only);

[[nodiscard]] ResultCode open_vhd_fixed(FlatImageState& state, const OpenContext& context, const char* path,
                                        bool read_only);

}  // namespace rvx
