// GUID partition tables: the header at sector 1 (and its backup at the
// disk's last sector), the array of 128-byte entries it points at, and the
// reader that appends the used entries to the PC/AT partition list. Sectors
// are 512 bytes here, whatever the image's geometry says.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/image_handle.h"
#include "partition/partition_table.h"

namespace rvx {

constexpr std::uint32_t kGptSectorBytes = 512;
constexpr std::uint32_t kGptHeaderBytes = 92;
constexpr std::uint32_t kGptEntryBytes = 128;
constexpr std::uint32_t kGptMaxEntries = 1024;

// The header's fields in host order.
struct GptHeader {
  std::uint32_t revision = 0;
  std::uint32_t header_size = 0;
  std::uint32_t header_crc = 0;
  std::uint64_t this_lba = 0;
  std::uint64_t other_lba = 0;
  std::uint64_t first_usable = 0;
  std::uint64_t last_usable = 0;
  std::uint64_t entries_lba = 0;
  std::uint32_t entry_count = 0;
  std::uint32_t entry_size = 0;
  std::uint32_t entries_crc = 0;

  // Whole sectors the entry array takes.
  std::uint64_t array_sectors() const {
    return (std::uint64_t{entry_count} * entry_size + kGptSectorBytes - 1) / kGptSectorBytes;
  }
};

// One used entry: its index in the array, whether it is of the Linux LVM
// type, and its inclusive range of 512-byte sectors.
struct GptEntry {
  std::uint32_t index = 0;
  bool lvm = false;  // the Linux LVM type
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::array<std::uint8_t, 16> type_guid{};  // as stored
  std::array<std::uint8_t, 16> partition_guid{};
  std::u16string name{};  // 36 UTF-16 units at most, up to the first zero
};

// Why a header or an entry array was refused.
enum class GptRefusal {
  None,
  Signature,
  Revision,
  HeaderSize,
  HeaderChecksum,
  ThisSector,  // the header does not say it lies where it was read
  EntrySize,
  EntryCount,
  UsableRange,  // first usable after last usable, or past the disk
  ArrayPlace,   // the array runs past the disk, over the header or into the usable range
  ArrayChecksum,
  EntryInverted,  // last sector before the first
  EntryOutside,   // outside the usable range
  EntriesOverlap,
};

// The CRC-32 of the GUID tables (reflected 0xEDB88320, initial and final
// inversion).
std::uint32_t gpt_crc32(std::span<const std::uint8_t> bytes);

// Decodes and tests a header sector read at `lba` of a disk of
// `disk_sectors` 512-byte sectors. Pure.
GptRefusal decode_gpt_header(std::span<const std::uint8_t> sector, std::uint64_t lba, std::uint64_t disk_sectors,
                             GptHeader& out);

// Tests the entry array of a tested header (at least entry_count x 128
// bytes) and collects its used entries in table order. Pure.
GptRefusal decode_gpt_entries(const GptHeader& header, std::span<const std::uint8_t> array,
                              std::vector<GptEntry>& used);

// Which copy of the table was used.
enum class GptCopy { Primary, Backup };

// Appends the used entries (LVM ones through the LVM2 reader) to `entries`,
// up to `maximum` in all. The primary table is used when its header and its
// array pass; otherwise the backup at the disk's last sector. Neither: -206.
// Image read failures and the LVM2 reader's failures pass up unchanged.
[[nodiscard]] ResultCode read_gpt_partitions(const ImageHandle& handle, std::uint32_t maximum,
                                             std::vector<PcAtPartitionEntry>& entries, GptCopy* used_copy = nullptr);

}  // namespace rvx
