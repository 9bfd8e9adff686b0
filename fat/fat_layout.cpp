#include "fat/fat_layout.h"

#include <algorithm>

#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kMaxClusterBytes = 32768;
constexpr std::uint8_t kMediaFloppyF0 = 0xF0;
constexpr std::uint8_t kMediaFirstStandard = 0xF8;
// Some PC-98 formatters write 0x01 as the media byte.
constexpr std::uint8_t kMediaPc98 = 0x01;

bool is_sector_size(std::uint32_t bps) { return bps == 512 || bps == 1024 || bps == 2048 || bps == 4096; }

bool is_cluster_factor(std::uint32_t spc) { return spc != 0 && spc <= 128 && (spc & (spc - 1)) == 0; }

bool is_media_byte(std::uint8_t media) {
  return media == kMediaFloppyF0 || media >= kMediaFirstStandard || media == kMediaPc98;
}

constexpr std::size_t kJumpBytes = 3;
constexpr std::size_t kOemNameBytes = 8;

// ROM disks: 256 KiB of 512-byte sectors, two per cluster, in the layout of
// a two-sided floppy of eight sectors per track, media byte 0xFB. The jump
// and the maker's name are blank.
BootRecord rom_disk_boot_record() {
  BootRecord r{};
  std::fill_n(r.begin() + boot_field::kJump, kJumpBytes, ' ');
  std::fill_n(r.begin() + boot_field::kOemName, kOemNameBytes, ' ');
  store_le16(&r[boot_field::kBytesPerSector], 512);
  r[boot_field::kSectorsPerCluster] = 2;
  store_le16(&r[boot_field::kReservedSectors], 1);
  r[boot_field::kTableCopies] = 2;
  store_le16(&r[boot_field::kRootEntries], 112);
  store_le16(&r[boot_field::kTotalSectors16], 512);
  r[boot_field::kMedia] = 0xFB;
  store_le16(&r[boot_field::kTableSectors16], 2);
  store_le16(&r[boot_field::kSectorsPerTrack], 8);
  store_le16(&r[boot_field::kHeads], 2);
  return r;
}

}  // namespace

std::optional<BootRecord> fixed_boot_record(FixedBootRecord which) {
  switch (which) {
    case FixedBootRecord::RomDisk:
      return rom_disk_boot_record();
    case FixedBootRecord::None:
      break;
  }
  return std::nullopt;
}

bool check_boot_record(const BootRecord& r) {
  const std::uint32_t bps = load_le16(&r[boot_field::kBytesPerSector]);
  const std::uint32_t spc = r[boot_field::kSectorsPerCluster];
  const std::uint32_t root_entries = load_le16(&r[boot_field::kRootEntries]);
  if (!is_sector_size(bps)) return false;                              // unsupported sector size
  if (!is_cluster_factor(spc)) return false;                           // not a power of two up to 128
  if (bps * spc > kMaxClusterBytes) return false;                      // clusters above 32 KiB
  if (load_le16(&r[boot_field::kReservedSectors]) == 0) return false;  // the record itself is reserved
  if (r[boot_field::kTableCopies] == 0) return false;                  // no allocation table
  if ((root_entries * kDirEntrySize) % bps != 0) return false;         // root must fill whole sectors
  if (!is_media_byte(r[boot_field::kMedia])) return false;
  return true;
}

std::uint64_t table_bytes_needed(const VolumeLayout& layout) {
  const std::uint64_t entries = std::uint64_t{layout.cluster_count} + 2;
  switch (layout.variant) {
    case FatVariant::Fat12:
      return (entries * 3 + 1) / 2;
    case FatVariant::Fat16:
      return entries * 2;
    case FatVariant::Fat32:
      return entries * 4;
  }
  return entries * 4;
}

bool compute_layout(const BootRecord& r, VolumeLayout& out) {
  VolumeLayout l;
  l.bytes_per_sector = load_le16(&r[boot_field::kBytesPerSector]);
  l.sectors_per_cluster = r[boot_field::kSectorsPerCluster];
  l.reserved_sectors = load_le16(&r[boot_field::kReservedSectors]);
  l.table_copies = r[boot_field::kTableCopies];
  l.root_entries = load_le16(&r[boot_field::kRootEntries]);
  l.root_sectors = (l.root_entries * kDirEntrySize + l.bytes_per_sector - 1) / l.bytes_per_sector;
  const std::uint32_t table16 = load_le16(&r[boot_field::kTableSectors16]);
  l.table_sectors = table16 != 0 ? table16 : load_le32(&r[boot_field::kTableSectors32]);
  const std::uint32_t total16 = load_le16(&r[boot_field::kTotalSectors16]);
  l.total_sectors = total16 != 0 ? total16 : load_le32(&r[boot_field::kTotalSectors32]);
  l.root_cluster = load_le32(&r[boot_field::kRootCluster]);
  l.fsinfo_sector = load_le16(&r[boot_field::kFsInfoSector]);

  if (l.table_sectors == 0) return false;  // no room for any table entry
  const std::uint64_t meta = std::uint64_t{l.table_copies} * l.table_sectors + l.reserved_sectors + l.root_sectors;
  if (meta > l.total_sectors) return false;  // tables and root run past the volume's end
  l.data_sectors = static_cast<std::uint32_t>(l.total_sectors - meta);
  l.cluster_count = l.data_sectors / l.sectors_per_cluster;
  l.variant = variant_for_cluster_count(l.cluster_count);
  if (l.cluster_count > kFat32MaxClusters) return false;
  // A FAT12 or FAT16 record always has its table size in the short field;
  // mkfs.fat and other formatters make FAT32 volumes of fewer than 65,525
  // clusters, which are FAT32 by their layout: short table size 0, no fixed
  // root, the root a cluster chain. Such a record is FAT32 whatever its
  // cluster count, as long as its FAT32 fields make sense.
  if (table16 == 0 && l.variant != FatVariant::Fat32) {
    if (l.root_entries != 0) return false;                 // a fixed root, but no short table size
    if (!l.is_data_cluster(l.root_cluster)) return false;  // no root chain to start from
    l.variant = FatVariant::Fat32;
  }
  l.entries_per_cluster = l.cluster_size() / kDirEntrySize;
  if (table_bytes_needed(l) > l.table_bytes()) return false;  // a cluster without a table entry
  // The extended flags exist in the FAT32 record only; at this offset the
  // FAT12 and FAT16 records hold their volume id.
  if (l.variant == FatVariant::Fat32) {
    const std::uint32_t flags = load_le16(&r[boot_field::kExtendedFlags]);
    l.single_copy = (flags & kMirroringDisabled) != 0;
    if (l.single_copy) l.active_copy = flags & kActiveCopyMask;
    if (l.active_copy >= l.table_copies) return false;  // the copy in use lies beyond the tables
  }
  out = l;
  return true;
}

bool fit_layout_to_range(VolumeLayout& layout, std::uint64_t range_bytes) {
  // Everything in front of the data area: boot sector, reserved sectors,
  // every table copy and the fixed root.
  const std::uint64_t data_start = layout.data_offset();
  if (data_start > range_bytes) return false;
  const std::uint64_t whole_clusters = (range_bytes - data_start) / layout.cluster_size();
  if (whole_clusters < layout.cluster_count) layout.cluster_count = static_cast<std::uint32_t>(whole_clusters);
  return true;
}

}  // namespace rvx
