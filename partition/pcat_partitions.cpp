// PC/AT master boot record and the chain of extended boot records.
//
// The MBR holds four 16-byte entries at 446 and the mark 0x55 0xAA at 510.
// An extended entry (0x05, 0x0F, 0x85) points at an extended boot record of
// the same shape; inside it, further extended entries are relative to the
// first extended partition's start (the extended base), every other entry to
// the record that holds it.
//
// A disk without a table may start with a FAT boot record (a "superfloppy":
// USB sticks, disks made from a volume image); its own 55 AA ends the sector
// as an MBR's would. When none of the four entries can be a partition and
// the sector carries a FAT boot record, the whole disk is the one partition.
//
// A protective entry (0xEE) in the first slot starting at sector 1 means the
// disk is partitioned by a GUID table; a Linux LVM entry (0x8E) holds an
// LVM2 physical volume whose logical volumes are listed in its place.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "partition/gpt.h"
#include "partition/lvm2.h"
#include "partition/partition_table.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

constexpr std::uint32_t kRecordBytes = 512;
constexpr std::size_t kEntryTableOffset = 446;
constexpr std::size_t kEntryBytes = 16;
constexpr int kEntriesPerRecord = 4;
constexpr std::size_t kSignatureOffset = 510;
constexpr std::uint8_t kSignature0 = 0x55;
constexpr std::uint8_t kSignature1 = 0xAA;

constexpr std::size_t kEntryBoot = 0;
constexpr std::size_t kEntryStartChs = 1;
constexpr std::size_t kEntryType = 4;
constexpr std::size_t kEntryEndChs = 5;
constexpr std::size_t kEntryStart = 8;
constexpr std::size_t kEntryCount = 12;

constexpr std::uint8_t kTypeEmpty = 0x00;
constexpr std::uint8_t kTypeProtective = 0xEE;
constexpr std::uint8_t kTypeLinuxLvm = 0x8E;

// A chain longer than this is taken as damaged. Real disks carry one record
// per logical drive, so this is far above anything a partitioner makes.
constexpr std::size_t kMaxExtendedRecords = 1024;
constexpr std::uint64_t kMaxSector = 0xFFFFFFFFu;

using RecordBytes = std::array<std::uint8_t, kRecordBytes>;
using RecordEntries = std::array<PcAtPartitionEntry, kEntriesPerRecord>;

// Fields of a FAT boot record, looked at to tell one from an MBR.
constexpr std::size_t kBootJump = 0;
constexpr std::size_t kBootBytesPerSector = 11;
constexpr std::size_t kBootSectorsPerCluster = 13;
constexpr std::size_t kBootReservedSectors = 14;
constexpr std::size_t kBootTableCopies = 16;
constexpr std::size_t kBootTotalSectors16 = 19;
constexpr std::size_t kBootMedia = 21;
constexpr std::size_t kBootTableSectors16 = 22;
constexpr std::size_t kBootTotalSectors32 = 32;
constexpr std::size_t kBootTableSectors32 = 36;
constexpr std::uint8_t kJumpShort = 0xEB;
constexpr std::uint8_t kJumpNear = 0xE9;
constexpr std::uint8_t kBootIndicatorActive = 0x80;

bool is_extended_type(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool has_signature(const RecordBytes& record) {
  return record[kSignatureOffset] == kSignature0 && record[kSignatureOffset + 1] == kSignature1;
}

// A jump to the boot code and a BIOS parameter block whose fields a FAT
// volume must have: the mount checks the record in full.
bool is_fat_boot_record(const RecordBytes& r) {
  if (r[kBootJump] != kJumpShort && r[kBootJump] != kJumpNear) return false;
  const std::uint32_t bps = load_le16(&r[kBootBytesPerSector]);
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return false;
  const std::uint32_t spc = r[kBootSectorsPerCluster];
  if (spc == 0 || (spc & (spc - 1)) != 0) return false;
  if (load_le16(&r[kBootReservedSectors]) == 0 || r[kBootTableCopies] == 0) return false;
  if (r[kBootMedia] < 0xF8 && r[kBootMedia] != 0xF0) return false;
  const bool has_total = load_le16(&r[kBootTotalSectors16]) != 0 || load_le32(&r[kBootTotalSectors32]) != 0;
  const bool has_table = load_le16(&r[kBootTableSectors16]) != 0 || load_le32(&r[kBootTableSectors32]) != 0;
  return has_total && has_table;
}

// An entry that can describe a partition of this disk. In a boot record's
// code these bytes are instructions or text.
bool is_plausible_entry(const PcAtPartitionEntry& e, std::uint64_t total_sectors) {
  if (e.type == kTypeEmpty || e.sector_count == 0 || e.start_sector == 0) return false;
  if (e.boot_indicator != 0 && e.boot_indicator != kBootIndicatorActive) return false;
  return total_sectors == 0 || e.start_sector + e.sector_count <= total_sectors;
}

// Decodes one entry; its start is still relative.
PcAtPartitionEntry decode_entry(const std::uint8_t* p) {
  PcAtPartitionEntry e;
  e.boot_indicator = p[kEntryBoot];
  std::copy_n(p + kEntryStartChs, 3, e.start_chs.begin());
  e.type = p[kEntryType];
  std::copy_n(p + kEntryEndChs, 3, e.end_chs.begin());
  e.start_sector = load_le32(p + kEntryStart);
  e.sector_count = load_le32(p + kEntryCount);
  return e;
}

RecordEntries decode_entries(const RecordBytes& record) {
  RecordEntries out;
  for (int i = 0; i < kEntriesPerRecord; ++i)
    out[i] = decode_entry(record.data() + kEntryTableOffset + i * kEntryBytes);
  return out;
}

std::uint32_t bytes_per_sector_of(const ImageHandle& handle) {
  DiskGeometry geometry;
  image_geometry(handle, geometry);
  return geometry.bytes_per_sector;
}

ResultCode read_record(const ImageHandle& handle, std::uint32_t bytes_per_sector, std::uint64_t sector,
                       RecordBytes& out) {
  return image_read(handle, sector * bytes_per_sector, kRecordBytes, out.data());
}

// Appends `entry` with its start made absolute against `relative_to`.
ResultCode append_absolute(PcAtPartitionEntry entry, std::uint64_t relative_to,
                           std::vector<PcAtPartitionEntry>& entries) {
  const std::uint64_t absolute = relative_to + entry.start_sector;
  if (absolute > kMaxSector) return kErrFormat;
  entry.start_sector = absolute;
  entries.push_back(entry);
  return kOk;
}

// The walk over the tree of extended boot records, depth first and in entry
// order, kept on an explicit stack so that a long chain cannot exhaust the
// call stack. Each record sector may be visited once: a chain that leads
// back to a record already read is damaged.
class ExtendedWalk {
 public:
  ExtendedWalk(const ImageHandle& handle, std::uint32_t extended_base, std::uint32_t maximum,
               std::vector<PcAtPartitionEntry>& entries)
      : handle_(handle),
        bytes_per_sector_(bytes_per_sector_of(handle)),
        base_(extended_base),
        maximum_(maximum),
        entries_(entries) {}

  ResultCode run(std::uint64_t first_record) {
    if (const ResultCode rc = enter(first_record); rc < 0) return rc;
    while (!stack_.empty() && !full()) {
      Frame& frame = stack_.back();
      if (frame.next == kEntriesPerRecord) {
        stack_.pop_back();
        continue;
      }
      const PcAtPartitionEntry entry = frame.entries[frame.next++];
      if (const ResultCode rc = take(entry, frame.sector); rc < 0) return rc;
    }
    return kOk;
  }

 private:
  struct Frame {
    std::uint64_t sector = 0;
    RecordEntries entries;
    int next = 0;
  };

  bool full() const { return entries_.size() >= maximum_; }

  ResultCode take(const PcAtPartitionEntry& entry, std::uint64_t record_sector) {
    if (entry.type == kTypeEmpty) return kOk;
    if (is_extended_type(entry.type)) return enter(std::uint64_t{base_} + entry.start_sector);
    if (entry.type == kTypeLinuxLvm)
      return read_lvm2_volumes(handle_, record_sector + entry.start_sector, entry.sector_count, maximum_, entries_);
    return append_absolute(entry, record_sector, entries_);
  }

  ResultCode enter(std::uint64_t sector) {
    if (sector > kMaxSector) return kErrFormat;
    if (visited_.size() >= kMaxExtendedRecords) return kErrFormat;
    if (std::find(visited_.begin(), visited_.end(), sector) != visited_.end()) return kErrFormat;
    visited_.push_back(sector);
    RecordBytes record;
    if (const ResultCode rc = read_record(handle_, bytes_per_sector_, sector, record); rc < 0) return rc;
    if (!has_signature(record)) return kErrFormat;
    stack_.push_back(Frame{.sector = sector, .entries = decode_entries(record), .next = 0});
    return kOk;
  }

  const ImageHandle& handle_;
  const std::uint32_t bytes_per_sector_;
  const std::uint32_t base_;
  const std::uint32_t maximum_;
  std::vector<PcAtPartitionEntry>& entries_;
  std::vector<Frame> stack_;
  std::vector<std::uint64_t> visited_;
};

}  // namespace

ResultCode walk_extended_partition(const ImageHandle& handle, std::uint32_t record_sector, std::uint32_t extended_base,
                                   std::uint32_t maximum, std::vector<PcAtPartitionEntry>& entries) {
  if (entries.size() >= maximum) return kOk;
  ExtendedWalk walk(handle, extended_base, maximum, entries);
  return walk.run(record_sector);
}

ResultCode read_pcat_partitions(const ImageHandle& handle, std::uint32_t base_sector, std::uint32_t maximum,
                                std::vector<PcAtPartitionEntry>& entries) {
  entries.clear();
  if (maximum == 0) return kOk;
  DiskGeometry geometry;
  image_geometry(handle, geometry);
  RecordBytes record;
  if (const ResultCode rc = read_record(handle, geometry.bytes_per_sector, base_sector, record); rc < 0) return rc;

  const RecordEntries table = decode_entries(record);
  const bool superfloppy = has_signature(record) && is_fat_boot_record(record) &&
                           std::none_of(table.begin(), table.end(), [&](const PcAtPartitionEntry& e) {
                             return is_plausible_entry(e, geometry.total_sectors);
                           });
  if (!has_signature(record) || superfloppy) {
    // No partition table: the whole disk from the base is one partition.
    PcAtPartitionEntry whole;
    whole.start_sector = base_sector;
    whole.sector_count = geometry.total_sectors > base_sector ? geometry.total_sectors - base_sector : 0;
    entries.push_back(whole);
    return kOk;
  }

  if (table[0].type == kTypeProtective && table[0].start_sector == 1)
    return read_gpt_partitions(handle, maximum, entries);
  for (const PcAtPartitionEntry& entry : table) {
    if (entry.type == kTypeEmpty) continue;
    ResultCode rc = kOk;
    if (entry.type == kTypeLinuxLvm) {
      rc = read_lvm2_volumes(handle, std::uint64_t{base_sector} + entry.start_sector, entry.sector_count, maximum,
                             entries);
    } else if (is_extended_type(entry.type)) {
      const std::uint64_t extended = std::uint64_t{base_sector} + entry.start_sector;
      if (extended > kMaxSector) return kErrFormat;
      const auto sector = static_cast<std::uint32_t>(extended);
      rc = walk_extended_partition(handle, sector, sector, maximum, entries);
    } else {
      rc = append_absolute(entry, base_sector, entries);
    }
    if (rc < 0) return rc;
    if (entries.size() >= maximum) break;
  }
  return kOk;
}

bool looks_like_pcat_disk(std::span<const std::uint8_t> head, std::uint64_t disk_sectors) {
  if (head.size() < 2 * kRecordBytes) return false;
  RecordBytes record;
  std::copy_n(head.begin(), kRecordBytes, record.begin());
  if (!has_signature(record)) return false;
  const RecordEntries table = decode_entries(record);
  // A boot record of a volume holds code or text where the entries would
  // be: boot indicators other than 0x00 and 0x80 rule a table out.
  if (std::any_of(table.begin(), table.end(),
                  [](const PcAtPartitionEntry& e) { return e.boot_indicator != 0x00 && e.boot_indicator != 0x80; })) {
    return false;
  }
  if (table[0].type == kTypeProtective) {
    GptHeader header;
    return decode_gpt_header(head.subspan(kRecordBytes, kRecordBytes), 1, disk_sectors, header) == GptRefusal::None;
  }
  bool any = false;
  for (const PcAtPartitionEntry& e : table) {
    if (e.type == kTypeEmpty) continue;
    if (e.sector_count == 0 || e.start_sector == 0 || e.start_sector + e.sector_count > disk_sectors) return false;
    any = true;
  }
  return any;
}

const char* partition_type_name(std::uint8_t type) {
  switch (type) {
    case 0x01:
      return "DOS FAT12";
    case 0x04:
      return "DOS FAT16(<32M)";
    case 0x06:
      return "DOS FAT16(32M-2G)";
    case 0x07:
      return "HPFS/NTFS";
    case 0x0B:
      return "DOS FAT32";
    case 0x0C:
      return "DOS FAT32X";
    case 0x0E:
      return "DOS FAT16X";
    case 0x82:
      return "Soloris/Linux swap";
    case 0x83:
      return "Linux ext2fs";
    default:
      return "UNKNOWN";
  }
}

}  // namespace rvx
