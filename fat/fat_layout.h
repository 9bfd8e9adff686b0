// The boot record of a FAT volume and the layout computed from it. Pure
// functions: nothing here touches the image.
#pragma once

#include <cstdint>
#include <optional>

#include "fat/dir_entry.h"
#include "fat/fat_api.h"
#include "image/image_traits.h"

namespace rvx {

// Offsets of the boot-record fields the engine reads or prepares.
namespace boot_field {
constexpr int kJump = 0;                // 3 bytes
constexpr int kOemName = 3;             // 8
constexpr int kBytesPerSector = 11;     // 2
constexpr int kSectorsPerCluster = 13;  // 1
constexpr int kReservedSectors = 14;    // 2
constexpr int kTableCopies = 16;        // 1
constexpr int kRootEntries = 17;        // 2
constexpr int kTotalSectors16 = 19;     // 2; 0: the long form applies
constexpr int kMedia = 21;              // 1
constexpr int kTableSectors16 = 22;     // 2; 0: the long form applies
constexpr int kSectorsPerTrack = 24;    // 2
constexpr int kHeads = 26;              // 2
constexpr int kTotalSectors32 = 32;     // 4
constexpr int kTableSectors32 = 36;     // 4 (FAT32)
constexpr int kExtendedFlags = 40;      // 2 (FAT32): table mirroring, active copy
constexpr int kRootCluster = 44;        // 4 (FAT32)
constexpr int kFsInfoSector = 48;       // 2 (FAT32)
}  // namespace boot_field

// The FAT32 FSInfo sector: its signatures, the free-cluster count and the
// allocation hint. A count of all ones is unknown; a sector number of 0 or
// 0xFFFF in the boot record means there is none.
namespace fsinfo {
constexpr std::uint32_t kLeadSignature = 0x41615252;    // at 0
constexpr std::uint32_t kStructSignature = 0x61417272;  // at kStructAt
constexpr std::uint32_t kTrailSignature = 0xAA550000;   // at kTrailAt
constexpr int kStructAt = 484;
constexpr int kFreeCountAt = 488;
constexpr int kNextFreeAt = 492;
constexpr int kTrailAt = 508;
constexpr std::uint32_t kUnknownCount = 0xFFFFFFFF;
constexpr std::uint32_t kNoSector = 0xFFFF;
}  // namespace fsinfo

enum class FatVariant : int { Fat12 = 0, Fat16 = 1, Fat32 = 2 };

// The variant is chosen by the number of data clusters (a record without a
// short table size is FAT32 whatever its count; see compute_layout).
constexpr std::uint32_t kFat16MinClusters = 4085;
constexpr std::uint32_t kFat32MinClusters = 65525;
// Above this a FAT32 cluster number would collide with the bad-cluster and
// end-of-chain marks.
constexpr std::uint32_t kFat32MaxClusters = 0x0FFFFFF5;
constexpr std::uint32_t kFirstDataCluster = 2;

// FAT32 extended flags: with bit 7 set the copies are not mirrored and only
// the copy numbered in bits 0-3 is used and written.
constexpr std::uint16_t kMirroringDisabled = 0x0080;
constexpr std::uint16_t kActiveCopyMask = 0x000F;

constexpr FatVariant variant_for_cluster_count(std::uint32_t clusters) {
  if (clusters < kFat16MinClusters) return FatVariant::Fat12;
  if (clusters < kFat32MinClusters) return FatVariant::Fat16;
  return FatVariant::Fat32;
}

struct VolumeLayout {
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t sectors_per_cluster = 0;
  std::uint32_t reserved_sectors = 0;
  std::uint32_t table_copies = 0;
  std::uint32_t root_entries = 0;
  std::uint32_t root_sectors = 0;
  std::uint32_t table_sectors = 0;
  std::uint32_t total_sectors = 0;
  std::uint32_t data_sectors = 0;
  // The usable data clusters: the record's own count, or fewer when the
  // partition ends before the data area the record describes (see
  // fit_layout_to_range). The variant is always that of the record's count.
  std::uint32_t cluster_count = 0;
  FatVariant variant = FatVariant::Fat12;
  std::uint32_t entries_per_cluster = 0;
  std::uint32_t root_cluster = 0;   // FAT32
  std::uint32_t fsinfo_sector = 0;  // FAT32
  // FAT32 with mirroring disabled: the one copy in use. False and 0 for
  // every other volume.
  bool single_copy = false;
  std::uint32_t active_copy = 0;

  std::uint32_t cluster_size() const { return sectors_per_cluster * bytes_per_sector; }
  // Highest valid cluster number.
  std::uint32_t last_cluster() const { return cluster_count + 1; }
  bool is_data_cluster(std::uint32_t c) const { return c >= kFirstDataCluster && c <= last_cluster(); }

  // Byte positions from the start of the partition.
  std::uint64_t table_offset(std::uint32_t copy) const {
    return std::uint64_t{bytes_per_sector} * (std::uint64_t{reserved_sectors} + std::uint64_t{copy} * table_sectors);
  }
  std::uint64_t root_offset() const { return table_offset(table_copies); }
  std::uint64_t data_offset() const { return root_offset() + std::uint64_t{bytes_per_sector} * root_sectors; }
  std::uint64_t cluster_offset(std::uint32_t c) const {
    return data_offset() + std::uint64_t{cluster_size()} * (c - kFirstDataCluster);
  }
  std::uint64_t table_bytes() const { return std::uint64_t{table_sectors} * bytes_per_sector; }
  // End of the volume as the record describes it.
  std::uint64_t volume_bytes() const { return std::uint64_t{total_sectors} * bytes_per_sector; }
};

// The boot record a volume of that kind is mounted with; none for None.
std::optional<BootRecord> fixed_boot_record(FixedBootRecord which);

// The field rules a boot record must pass before anything is computed from it.
bool check_boot_record(const BootRecord& record);

// Computes the layout of a record that passed check_boot_record. False for a
// record whose areas do not fit: table copies and root beyond the volume, a
// table too small to hold an entry for every cluster, or more clusters than
// FAT32 can number, or a FAT32 active copy that does not exist.
bool compute_layout(const BootRecord& record, VolumeLayout& layout);

// Keeps the volume inside the byte range of its partition (or floppy): the
// usable clusters end at the last one wholly inside the range, so nothing
// outside it is ever read or written. The variant stays the one the record's
// own cluster count gives. False when the boot sector, the reserved area, the
// table copies or the FAT12/16 root area do not lie wholly inside the range.
bool fit_layout_to_range(VolumeLayout& layout, std::uint64_t range_bytes);

// Bytes of table needed to hold entries 0 .. cluster count + 1.
std::uint64_t table_bytes_needed(const VolumeLayout& layout);

}  // namespace rvx
