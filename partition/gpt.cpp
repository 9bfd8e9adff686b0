// GUID partition table reader.
//
// The header (92 bytes used of its sector) carries a CRC-32 of itself, taken
// with the CRC field zeroed, and a CRC-32 of the entry array it points at.
// Partitioners write the table twice: the primary header at sector 1 with
// its array after it, and a backup header in the disk's last sector with its
// array before it. A table that fails either checksum is not used; the
// backup stands in for a damaged primary.
#include "partition/gpt.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <new>

#include "image/checked_math.h"
#include "partition/lvm2.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

constexpr std::uint8_t kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr std::uint32_t kRevision = 0x00010000;

constexpr std::size_t kHeaderSignature = 0;
constexpr std::size_t kHeaderRevision = 8;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kHeaderCrc = 16;
constexpr std::size_t kHeaderThisLba = 24;
constexpr std::size_t kHeaderOtherLba = 32;
constexpr std::size_t kHeaderFirstUsable = 40;
constexpr std::size_t kHeaderLastUsable = 48;
constexpr std::size_t kHeaderEntriesLba = 72;
constexpr std::size_t kHeaderEntryCount = 80;
constexpr std::size_t kHeaderEntrySize = 84;
constexpr std::size_t kHeaderEntriesCrc = 88;

constexpr std::size_t kEntryType = 0;
constexpr std::size_t kEntryGuid = 16;
constexpr std::size_t kEntryFirst = 32;
constexpr std::size_t kEntryLast = 40;
constexpr std::size_t kEntryName = 56;
constexpr std::size_t kEntryNameUnits = 36;
constexpr std::size_t kTypeBytes = 16;

// E6D6D379-F507-44C2-A23C-238F2A3DF928 as stored.
constexpr std::uint8_t kLinuxLvmType[kTypeBytes] = {0x79, 0xD3, 0xD6, 0xE6, 0x07, 0xF5, 0xC2, 0x44,
                                                    0xA2, 0x3C, 0x23, 0x8F, 0x2A, 0x3D, 0xF9, 0x28};

// The smallest disk that holds a protective MBR, a header and one sector of
// entries, twice over.
constexpr std::uint64_t kMinDiskSectors = 6;

bool ranges_meet(std::uint64_t a_first, std::uint64_t a_last, std::uint64_t b_first, std::uint64_t b_last) {
  return a_first <= b_last && b_first <= a_last;
}

GptRefusal check_array_place(const GptHeader& h, std::uint64_t disk_sectors) {
  const std::uint64_t sectors = h.array_sectors();
  if (sectors == 0) return GptRefusal::None;
  if (h.entries_lba == 0 || !range_fits(h.entries_lba, sectors, disk_sectors)) return GptRefusal::ArrayPlace;
  const std::uint64_t last = h.entries_lba + sectors - 1;
  if (ranges_meet(h.entries_lba, last, h.this_lba, h.this_lba)) return GptRefusal::ArrayPlace;
  if (ranges_meet(h.entries_lba, last, h.first_usable, h.last_usable)) return GptRefusal::ArrayPlace;
  return GptRefusal::None;
}

struct TableRead {
  GptHeader header;
  bool header_passed = false;
  std::vector<GptEntry> used;
};

// Reads and tests the header at `lba` and its array. -206 for a table that
// fails a test; image read failures pass up.
ResultCode read_table(const ImageHandle& handle, std::uint64_t lba, std::uint64_t disk_sectors, TableRead& out) {
  std::array<std::uint8_t, kGptSectorBytes> sector{};
  if (const ResultCode rc = image_read(handle, lba * kGptSectorBytes, kGptSectorBytes, sector.data()); rc < 0)
    return rc;
  out.header_passed = decode_gpt_header(sector, lba, disk_sectors, out.header) == GptRefusal::None;
  if (!out.header_passed) return kErrFormat;
  // At most 1024 entries of 128 bytes: 128 KiB, read as whole sectors.
  const std::uint64_t array_bytes = out.header.array_sectors() * kGptSectorBytes;
  std::vector<std::uint8_t> array;
  try {
    array.resize(array_bytes);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  if (array_bytes != 0) {
    const std::uint64_t offset = out.header.entries_lba * kGptSectorBytes;
    if (const ResultCode rc = image_read(handle, offset, static_cast<std::uint32_t>(array_bytes), array.data()); rc < 0)
      return rc;
  }
  if (decode_gpt_entries(out.header, array, out.used) != GptRefusal::None) return kErrFormat;
  return kOk;
}

// The primary table, or the backup where the primary fails. A primary
// header that passes names where its backup lies; that place is tried too
// when it is not the last sector (a disk grown after it was partitioned).
ResultCode read_either_table(const ImageHandle& handle, std::uint64_t disk_sectors, TableRead& out, GptCopy& copy) {
  const ResultCode primary = read_table(handle, 1, disk_sectors, out);
  copy = GptCopy::Primary;
  if (primary != kErrFormat) return primary;
  const std::uint64_t named_backup = out.header_passed ? out.header.other_lba : 0;
  copy = GptCopy::Backup;
  const ResultCode backup = read_table(handle, disk_sectors - 1, disk_sectors, out);
  if (backup != kErrFormat) return backup;
  if (named_backup > 1 && named_backup < disk_sectors - 1) return read_table(handle, named_backup, disk_sectors, out);
  return kErrFormat;
}

}  // namespace

std::uint32_t gpt_crc32(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most 4 GiB at once; the tables are far smaller.
  crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
  return static_cast<std::uint32_t>(crc);
}

GptRefusal decode_gpt_header(std::span<const std::uint8_t> sector, std::uint64_t lba, std::uint64_t disk_sectors,
                             GptHeader& out) {
  out = GptHeader{};
  if (sector.size() < kGptHeaderBytes) return GptRefusal::HeaderSize;
  const std::uint8_t* p = sector.data();
  out.revision = load_le32(p + kHeaderRevision);
  out.header_size = load_le32(p + kHeaderSize);
  out.header_crc = load_le32(p + kHeaderCrc);
  out.this_lba = load_le64(p + kHeaderThisLba);
  out.other_lba = load_le64(p + kHeaderOtherLba);
  out.first_usable = load_le64(p + kHeaderFirstUsable);
  out.last_usable = load_le64(p + kHeaderLastUsable);
  out.entries_lba = load_le64(p + kHeaderEntriesLba);
  out.entry_count = load_le32(p + kHeaderEntryCount);
  out.entry_size = load_le32(p + kHeaderEntrySize);
  out.entries_crc = load_le32(p + kHeaderEntriesCrc);

  std::array<std::uint8_t, kGptHeaderBytes> zeroed{};
  std::copy_n(p, kGptHeaderBytes, zeroed.begin());
  store_le32(zeroed.data() + kHeaderCrc, 0);

  if (!std::equal(std::begin(kSignature), std::end(kSignature), p + kHeaderSignature)) {
    return GptRefusal::Signature;
  } else if (out.revision != kRevision) {
    return GptRefusal::Revision;
  } else if (out.header_size != kGptHeaderBytes) {
    return GptRefusal::HeaderSize;
  } else if (gpt_crc32(zeroed) != out.header_crc) {
    return GptRefusal::HeaderChecksum;
  } else if (out.this_lba != lba) {
    return GptRefusal::ThisSector;
  } else if (out.entry_size != kGptEntryBytes) {
    return GptRefusal::EntrySize;
  } else if (out.entry_count > kGptMaxEntries) {
    return GptRefusal::EntryCount;
  } else if (disk_sectors < kMinDiskSectors || out.first_usable > out.last_usable || out.last_usable >= disk_sectors ||
             out.first_usable <= 1) {
    return GptRefusal::UsableRange;
  }
  return check_array_place(out, disk_sectors);
}

GptRefusal decode_gpt_entries(const GptHeader& header, std::span<const std::uint8_t> array,
                              std::vector<GptEntry>& used) {
  used.clear();
  const std::size_t bytes = std::size_t{header.entry_count} * kGptEntryBytes;
  if (array.size() < bytes) return GptRefusal::ArrayPlace;
  if (gpt_crc32(array.first(bytes)) != header.entries_crc) return GptRefusal::ArrayChecksum;
  for (std::uint32_t i = 0; i < header.entry_count; ++i) {
    const std::uint8_t* e = array.data() + std::size_t{i} * kGptEntryBytes;
    if (std::all_of(e + kEntryType, e + kEntryType + kTypeBytes, [](std::uint8_t b) { return b == 0; })) continue;
    GptEntry entry{.index = i,
                   .lvm = std::equal(std::begin(kLinuxLvmType), std::end(kLinuxLvmType), e + kEntryType),
                   .first = load_le64(e + kEntryFirst),
                   .last = load_le64(e + kEntryLast)};
    std::copy(e + kEntryType, e + kEntryType + kTypeBytes, entry.type_guid.begin());
    std::copy(e + kEntryGuid, e + kEntryGuid + kTypeBytes, entry.partition_guid.begin());
    for (std::size_t k = 0; k < kEntryNameUnits; ++k) {
      const char16_t unit = static_cast<char16_t>(load_le16(e + kEntryName + 2 * k));
      if (unit == 0) break;
      entry.name += unit;
    }
    if (entry.last < entry.first) return GptRefusal::EntryInverted;
    if (entry.first < header.first_usable || entry.last > header.last_usable) return GptRefusal::EntryOutside;
    used.push_back(entry);
  }
  // Two partitions that share sectors would let a write to one land in the
  // other.
  std::vector<GptEntry> sorted = used;
  std::sort(sorted.begin(), sorted.end(), [](const GptEntry& a, const GptEntry& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].first <= sorted[i - 1].last) return GptRefusal::EntriesOverlap;
  return GptRefusal::None;
}

ResultCode read_gpt_partitions(const ImageHandle& handle, std::uint32_t maximum,
                               std::vector<PcAtPartitionEntry>& entries, GptCopy* used_copy) {
  if (maximum == 0 || entries.size() >= maximum) return kOk;
  DiskGeometry geometry;
  image_geometry(handle, geometry);
  const std::uint64_t disk_sectors = geometry.capacity() / kGptSectorBytes;
  if (disk_sectors < kMinDiskSectors) return kErrFormat;

  TableRead table;
  GptCopy copy = GptCopy::Primary;
  if (const ResultCode rc = read_either_table(handle, disk_sectors, table, copy); rc < 0) return rc;
  if (used_copy != nullptr) *used_copy = copy;

  for (const GptEntry& e : table.used) {
    const std::uint64_t count = e.last - e.first + 1;
    if (e.lvm) {
      if (const ResultCode rc = read_lvm2_volumes(handle, e.first, count, maximum, entries); rc < 0) return rc;
    } else {
      PcAtPartitionEntry entry;
      entry.start_sector = e.first;
      entry.sector_count = count;
      entry.details.origin = EntryOrigin::Gpt;
      entry.details.type_guid = e.type_guid;
      entry.details.partition_guid = e.partition_guid;
      entry.details.gpt_name = e.name;
      entries.push_back(entry);
    }
    if (entries.size() >= maximum) break;
  }
  return kOk;
}

}  // namespace rvx
