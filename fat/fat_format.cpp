#include "fat/fat_format.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "fat/dir_entry.h"
#include "image/host.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

constexpr std::uint32_t kMaxClusterBytes = 32768;  // what every FAT driver mounts
constexpr std::uint32_t kFat12MaxClusters = kFat16MinClusters - 1;
constexpr std::uint32_t kFat16MaxClusters = kFat32MinClusters - 1;
constexpr std::uint32_t kFat32ReservedSectors = 32;
constexpr std::uint32_t kRootEntries = 512;
constexpr std::uint32_t kFsInfoSector = 1;
constexpr std::uint32_t kBackupBootSector = 6;
constexpr std::uint32_t kRootCluster = 2;
constexpr std::uint32_t kHuman68kMaxTableSectors = 255;  // one byte in its boot sector

// The cluster sizes DOS formats FAT volumes with, by volume size, in
// 512-byte units.
struct SizeRow {
  std::uint64_t up_to_sectors;
  std::uint32_t cluster_bytes;
};
constexpr SizeRow kFat16Sizes[] = {
    {32680, 1024}, {262144, 2048}, {524288, 4096}, {1048576, 8192}, {2097152, 16384}, {4194304, 32768},
};
constexpr SizeRow kFat32Sizes[] = {
    {532480, 512},
    {16777216, 4096},
    {33554432, 8192},
    {67108864, 16384},
};
// Below this many 512-byte sectors (4.1 MB) the table has no FAT16 size.
constexpr std::uint64_t kFat12UpToSectors = 8400;
// Above this (512 MiB) the volume is FAT32.
constexpr std::uint64_t kFat16UpToSectors = 1048576;

// Boot sector fields beyond the common BPB (fat_layout.h names those).
constexpr int kHiddenSectors = 28;
constexpr int kDriveNumber16 = 36;
constexpr int kDriveNumber32 = 64;
constexpr int kSignatureOffset = 510;
constexpr int kBackupBootField = 50;
constexpr int kExtendedMarkOffset = 2;  // from the drive number: 0x29
constexpr int kSerialOffset = 3;
constexpr int kLabelOffset = 7;
constexpr int kTypeOffset = 18;
constexpr std::uint8_t kExtendedBootMark = 0x29;
constexpr int kBootCode16 = 62;
constexpr int kBootCode32 = 90;
// No boot code: "int 18h" hands the boot back to the firmware, then a jump
// to itself in case it returns.
constexpr std::uint8_t kNoBootCode[] = {0xCD, 0x18, 0xEB, 0xFE};

// The Human68k boot sector: a 68000 branch over the parameters, the
// formatter's text the kind is recognised by, the parameters most
// significant byte first, and a return where the code would start.
constexpr std::uint8_t kHumanBranch[] = {0x60, 0x3C};
constexpr std::string_view kHumanText = "Hudson soft 2.00";
constexpr int kHumanTextAt = 2;
constexpr int kHumanBytesPerSector = 18;
constexpr int kHumanSectorsPerCluster = 20;
constexpr int kHumanCopies = 21;
constexpr int kHumanReserved = 22;
constexpr int kHumanRootEntries = 24;
constexpr int kHumanTotal16 = 26;
constexpr int kHumanMedia = 28;
constexpr int kHumanTableSectors = 29;
constexpr int kHumanTotal32 = 30;
constexpr int kHumanCode = 0x3E;
constexpr std::uint8_t kHumanReturn[] = {0x4E, 0x75};

constexpr std::uint8_t kLabelAttribute = 0x08;
constexpr std::uint32_t kZeroPiece = 64 * 1024;

void put_text(std::span<std::uint8_t> sector, int at, std::string_view text) {
  std::copy(text.begin(), text.end(), sector.begin() + at);
}

std::uint32_t min_clusters(FatVariant v) {
  switch (v) {
    case FatVariant::Fat12:
      return 1;
    case FatVariant::Fat16:
      return kFat16MinClusters;
    case FatVariant::Fat32:
      return kFat32MinClusters;
  }
  return 1;
}

std::uint32_t max_clusters(FatVariant v) {
  switch (v) {
    case FatVariant::Fat12:
      return kFat12MaxClusters;
    case FatVariant::Fat16:
      return kFat16MaxClusters;
    case FatVariant::Fat32:
      return kFat32MaxClusters;
  }
  return 0;
}

int width_bits(FatVariant v) { return v == FatVariant::Fat12 ? 12 : v == FatVariant::Fat16 ? 16 : 32; }

// Bytes of table for `clusters` data clusters and the two reserved entries.
std::uint64_t table_bytes_for(FatVariant v, std::uint64_t clusters) {
  VolumeLayout layout;
  layout.variant = v;
  layout.cluster_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(clusters, UINT32_MAX));
  return table_bytes_needed(layout);
}

// Sizes the table copies for the clusters they leave: grows the table from
// one sector until it holds an entry for every cluster. False when the
// areas in front of the data leave no cluster.
bool size_tables(FatVolumeParams& p) {
  p.table_sectors = 1;
  for (int round = 0; round < 64; ++round) {
    const std::uint64_t front =
        std::uint64_t{p.reserved_sectors} + std::uint64_t{p.table_copies} * p.table_sectors + p.root_sectors();
    if (front >= p.total_sectors) return false;
    const std::uint64_t clusters = (p.total_sectors - front) / p.sectors_per_cluster;
    if (clusters == 0) return false;
    const std::uint64_t need = (table_bytes_for(p.variant, clusters) + p.bytes_per_sector - 1) / p.bytes_per_sector;
    if (need <= p.table_sectors) return true;
    p.table_sectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(need, UINT32_MAX));
  }
  return false;
}

std::uint32_t table_cluster_bytes(FatVariant v, std::uint64_t sectors512) {
  if (v == FatVariant::Fat16) {
    for (const SizeRow& row : kFat16Sizes) {
      if (sectors512 <= row.up_to_sectors) return row.cluster_bytes;
    }
    return kMaxClusterBytes;
  }
  if (v == FatVariant::Fat32) {
    for (const SizeRow& row : kFat32Sizes) {
      if (sectors512 <= row.up_to_sectors) return row.cluster_bytes;
    }
    return kMaxClusterBytes;
  }
  return 512;  // FAT12: the smallest cluster that keeps the count in range
}

// Tries one cluster size; the outcome says which way the count missed.
enum class Fit { Fits, TooMany, TooFew, NoRoom };

Fit try_cluster(FatVolumeParams& p, std::uint32_t cluster_bytes) {
  p.sectors_per_cluster = cluster_bytes / p.bytes_per_sector;
  if (!size_tables(p)) return Fit::NoRoom;
  if (p.human68k && p.table_sectors > kHuman68kMaxTableSectors) return Fit::TooMany;
  const std::uint32_t count = p.cluster_count();
  if (count > max_clusters(p.variant)) return Fit::TooMany;
  if (count < min_clusters(p.variant)) return Fit::TooFew;
  return Fit::Fits;
}

std::string width_name(FatVariant v) { return "FAT" + std::to_string(width_bits(v)); }

bool valid_cluster_bytes(std::uint32_t bytes, std::uint32_t bytes_per_sector) {
  return bytes >= bytes_per_sector && bytes <= kMaxClusterBytes && (bytes & (bytes - 1)) == 0;
}

void encode_pc_boot_sector(const FatVolumeParams& p, std::span<std::uint8_t> s) {
  const bool fat32 = p.variant == FatVariant::Fat32;
  s[0] = 0xEB;
  s[1] = fat32 ? 0x58 : 0x3C;
  s[2] = 0x90;
  put_text(s, boot_field::kOemName, fat32 ? "MSWIN4.1" : "MSDOS5.0");
  store_le16(&s[boot_field::kBytesPerSector], static_cast<std::uint16_t>(p.bytes_per_sector));
  s[boot_field::kSectorsPerCluster] = static_cast<std::uint8_t>(p.sectors_per_cluster);
  store_le16(&s[boot_field::kReservedSectors], static_cast<std::uint16_t>(p.reserved_sectors));
  s[boot_field::kTableCopies] = static_cast<std::uint8_t>(p.table_copies);
  store_le16(&s[boot_field::kRootEntries], static_cast<std::uint16_t>(p.root_entries));
  const bool short_total = !fat32 && p.total_sectors <= 0xFFFF;
  store_le16(&s[boot_field::kTotalSectors16], short_total ? static_cast<std::uint16_t>(p.total_sectors) : 0);
  s[boot_field::kMedia] = p.media;
  store_le16(&s[boot_field::kTableSectors16], fat32 ? 0 : static_cast<std::uint16_t>(p.table_sectors));
  store_le16(&s[boot_field::kSectorsPerTrack], p.sectors_per_track);
  store_le16(&s[boot_field::kHeads], p.heads);
  store_le32(&s[kHiddenSectors], p.hidden_sectors);
  store_le32(&s[boot_field::kTotalSectors32], short_total ? 0 : p.total_sectors);
  int drive = kDriveNumber16;
  if (fat32) {
    store_le32(&s[boot_field::kTableSectors32], p.table_sectors);
    store_le32(&s[boot_field::kRootCluster], kRootCluster);
    store_le16(&s[boot_field::kFsInfoSector], kFsInfoSector);
    store_le16(&s[kBackupBootField], kBackupBootSector);
    drive = kDriveNumber32;
  }
  s[drive] = p.drive_number;
  s[drive + kExtendedMarkOffset] = kExtendedBootMark;
  store_le32(&s[drive + kSerialOffset], p.serial);
  if (p.has_label()) {
    std::copy(p.label.begin(), p.label.end(), s.begin() + drive + kLabelOffset);
  } else {
    put_text(s, drive + kLabelOffset, "NO NAME    ");
  }
  put_text(s, drive + kTypeOffset, p.variant == FatVariant::Fat12 ? "FAT12   " : fat32 ? "FAT32   " : "FAT16   ");
  std::copy(std::begin(kNoBootCode), std::end(kNoBootCode), s.begin() + (fat32 ? kBootCode32 : kBootCode16));
  if (p.boot_mark) {
    s[kSignatureOffset] = 0x55;
    s[kSignatureOffset + 1] = 0xAA;
  }
}

void encode_human68k_boot_sector(const FatVolumeParams& p, std::span<std::uint8_t> s) {
  std::copy(std::begin(kHumanBranch), std::end(kHumanBranch), s.begin());
  put_text(s, kHumanTextAt, kHumanText);
  store_be16(&s[kHumanBytesPerSector], static_cast<std::uint16_t>(p.bytes_per_sector));
  s[kHumanSectorsPerCluster] = static_cast<std::uint8_t>(p.sectors_per_cluster);
  s[kHumanCopies] = static_cast<std::uint8_t>(p.table_copies);
  store_be16(&s[kHumanReserved], static_cast<std::uint16_t>(p.reserved_sectors));
  store_be16(&s[kHumanRootEntries], static_cast<std::uint16_t>(p.root_entries));
  const bool short_total = p.total_sectors <= 0xFFFF;
  store_be16(&s[kHumanTotal16], short_total ? static_cast<std::uint16_t>(p.total_sectors) : 0);
  s[kHumanMedia] = p.media;
  s[kHumanTableSectors] = static_cast<std::uint8_t>(p.table_sectors);
  store_be32(&s[kHumanTotal32], short_total ? 0 : p.total_sectors);
  std::copy(std::begin(kHumanReturn), std::end(kHumanReturn), s.begin() + kHumanCode);
}

// Writes zeros over [from, from + length) of the disk, leaving out what the
// image knows to read as zeros already (the holes of a new sparse file).
ResultCode zero_range(const ImageHandle& image, std::uint64_t from, std::uint64_t length) {
  static const std::vector<std::uint8_t> zeros(kZeroPiece, 0);
  for (std::uint64_t done = 0; done < length;) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kZeroPiece, length - done));
    if (image_may_hold_data(image, from + done, n)) {
      if (const ResultCode rc = image_write(image, from + done, n, zeros.data()); rc < 0) return rc;
    }
    done += n;
  }
  return kOk;
}

bool params_describe_volume(const FatVolumeParams& p, const DiskGeometry& disk, std::uint64_t offset) {
  const std::uint32_t bps = p.bytes_per_sector;
  if (bps < 512 || bps > 4096 || (bps & (bps - 1)) != 0) return false;
  if (disk.bytes_per_sector == 0 || bps % disk.bytes_per_sector != 0) return false;
  if (!valid_cluster_bytes(p.cluster_bytes(), bps) || p.table_copies == 0 || p.reserved_sectors == 0) return false;
  if (p.variant == FatVariant::Fat32 && p.reserved_sectors <= kBackupBootSector + 1) return false;
  if (p.variant == FatVariant::Fat32 && p.human68k) return false;
  if ((p.root_entries * 32) % bps != 0 || p.table_sectors == 0) return false;
  const std::uint32_t count = p.cluster_count();
  if (count < min_clusters(p.variant) || count > max_clusters(p.variant)) return false;
  if (table_bytes_for(p.variant, count) > std::uint64_t{p.table_sectors} * bps) return false;
  const std::uint64_t bytes = std::uint64_t{p.total_sectors} * bps;
  return offset <= disk.capacity() && bytes <= disk.capacity() - offset;
}

}  // namespace

bool FatVolumeParams::has_label() const {
  return std::any_of(label.begin(), label.end(), [](std::uint8_t b) { return b != ' '; });
}

FatVariant default_fat_variant(std::uint64_t volume_bytes, bool human68k) {
  const std::uint64_t sectors512 = volume_bytes / 512;
  if (sectors512 < kFat12UpToSectors) return FatVariant::Fat12;
  if (sectors512 <= kFat16UpToSectors || human68k) return FatVariant::Fat16;
  return FatVariant::Fat32;
}

bool plan_fat_volume(const FatPlanRequest& request, FatVolumeParams& out, std::string& refusal) {
  FatVolumeParams p = out;
  p.human68k = request.human68k;
  p.bytes_per_sector = request.bytes_per_sector;
  p.variant = request.variant.value_or(default_fat_variant(request.volume_bytes, request.human68k));
  const std::string asked = request.variant ? "--fat " + std::to_string(width_bits(p.variant)) + ": " : "";
  if (p.human68k && p.variant == FatVariant::Fat32) {
    refusal = asked + "Human68k volumes are FAT12 or FAT16";
    return false;
  }
  const std::uint64_t sectors = request.volume_bytes / p.bytes_per_sector;
  if (sectors > UINT32_MAX) {
    refusal = "a FAT volume holds at most 4294967295 sectors of " + std::to_string(p.bytes_per_sector) + " bytes";
    return false;
  }
  p.total_sectors = static_cast<std::uint32_t>(sectors);
  const bool fat32 = p.variant == FatVariant::Fat32;
  p.reserved_sectors = fat32 ? kFat32ReservedSectors : 1;
  p.root_entries = fat32 ? 0 : kRootEntries;
  p.table_copies = 2;

  if (request.cluster_bytes != 0) {
    const std::string cluster = "--cluster " + std::to_string(request.cluster_bytes) + ": ";
    if (!valid_cluster_bytes(request.cluster_bytes, p.bytes_per_sector)) {
      refusal = cluster + "a cluster is a power of two from the sector size (" + std::to_string(p.bytes_per_sector) +
                ") to 32768 bytes";
      return false;
    }
    switch (try_cluster(p, request.cluster_bytes)) {
      case Fit::Fits:
        out = p;
        return true;
      case Fit::TooMany:
        refusal = cluster + "too many clusters for " + width_name(p.variant) + " (at most " +
                  std::to_string(max_clusters(p.variant)) + ")";
        return false;
      case Fit::TooFew:
        refusal = cluster + "too few clusters for " + width_name(p.variant) + " (at least " +
                  std::to_string(min_clusters(p.variant)) + ")";
        return false;
      case Fit::NoRoom:
        refusal = cluster + "the volume is too small to hold a cluster";
        return false;
    }
  }

  std::uint32_t bytes = std::max(p.bytes_per_sector, table_cluster_bytes(p.variant, request.volume_bytes / 512));
  Fit fit = try_cluster(p, bytes);
  // Larger clusters for too many, smaller for too few, as far as they go.
  while (fit == Fit::TooMany && bytes < kMaxClusterBytes) fit = try_cluster(p, bytes *= 2);
  while (fit == Fit::TooFew && bytes > p.bytes_per_sector) fit = try_cluster(p, bytes /= 2);
  switch (fit) {
    case Fit::Fits:
      out = p;
      return true;
    case Fit::TooMany:
      refusal = asked + std::to_string(request.volume_bytes) + " bytes are too large for " + width_name(p.variant) +
                " (at most " + std::to_string(max_clusters(p.variant)) + " clusters of 32768 bytes)";
      return false;
    case Fit::TooFew:
      refusal = asked + std::to_string(request.volume_bytes) + " bytes are too small for " + width_name(p.variant) +
                " (at least " + std::to_string(min_clusters(p.variant)) + " clusters)";
      return false;
    case Fit::NoRoom:
      break;
  }
  refusal = std::to_string(request.volume_bytes) + " bytes are too small for a FAT volume";
  return false;
}

void encode_fat_boot_sector(const FatVolumeParams& params, std::span<std::uint8_t> sector) {
  std::fill(sector.begin(), sector.end(), 0);
  if (params.human68k) {
    encode_human68k_boot_sector(params, sector);
  } else {
    encode_pc_boot_sector(params, sector);
  }
}

void encode_fsinfo_sector(const FatVolumeParams& params, std::span<std::uint8_t> sector) {
  std::fill(sector.begin(), sector.end(), 0);
  store_le32(&sector[0], fsinfo::kLeadSignature);
  store_le32(&sector[fsinfo::kStructAt], fsinfo::kStructSignature);
  store_le32(&sector[fsinfo::kFreeCountAt], params.cluster_count() - 1);  // the root holds one
  store_le32(&sector[fsinfo::kNextFreeAt], kRootCluster + 1);
  store_le32(&sector[fsinfo::kTrailAt], fsinfo::kTrailSignature);
}

void encode_first_table_sector(const FatVolumeParams& params, std::span<std::uint8_t> sector) {
  std::fill(sector.begin(), sector.end(), 0);
  const std::uint8_t media = params.media;
  switch (params.variant) {
    case FatVariant::Fat12:
      sector[0] = media;
      sector[1] = 0xFF;
      sector[2] = 0xFF;
      break;
    case FatVariant::Fat16:
      if (params.human68k) {
        store_be16(&sector[0], static_cast<std::uint16_t>(0xFF00 | media));
        store_be16(&sector[2], 0xFFFF);
      } else {
        store_le16(&sector[0], static_cast<std::uint16_t>(0xFF00 | media));
        store_le16(&sector[2], 0xFFFF);
      }
      break;
    case FatVariant::Fat32:
      store_le32(&sector[0], 0x0FFFFF00u | media);
      store_le32(&sector[4], 0x0FFFFFFF);
      store_le32(&sector[8], 0x0FFFFFFF);  // the root's one cluster
      break;
  }
}

ResultCode format_fat_volume(const ImageHandle& image, std::uint64_t offset, const FatVolumeParams& p) {
  DiskGeometry disk;
  image_geometry(image, disk);
  if (!params_describe_volume(p, disk, offset)) return kErrUnsupported;
  const std::uint64_t bps = p.bytes_per_sector;
  std::vector<std::uint8_t> sector(bps, 0);
  const auto at = [&](std::uint64_t volume_sector) { return offset + volume_sector * bps; };
  const bool fat32 = p.variant == FatVariant::Fat32;

  // The old boot sector goes first, so that no record describes the
  // half-made volume; then the areas the new one is read through.
  const std::uint64_t tables_end = std::uint64_t{p.reserved_sectors} + std::uint64_t{p.table_copies} * p.table_sectors;
  if (const ResultCode rc = zero_range(image, at(0), tables_end * bps); rc < 0) return rc;
  const std::uint64_t root_at = fat32 ? tables_end + p.root_sectors() : tables_end;
  const std::uint64_t root_bytes = fat32 ? p.cluster_bytes() : std::uint64_t{p.root_sectors()} * bps;
  if (const ResultCode rc = zero_range(image, at(root_at), root_bytes); rc < 0) return rc;

  encode_first_table_sector(p, sector);
  for (std::uint32_t copy = 0; copy < p.table_copies; ++copy) {
    const std::uint64_t first = p.reserved_sectors + std::uint64_t{copy} * p.table_sectors;
    if (const ResultCode rc = image_write(image, at(first), static_cast<std::uint32_t>(bps), sector.data()); rc < 0)
      return rc;
  }
  if (p.has_label()) {
    std::fill(sector.begin(), sector.end(), 0);
    std::copy(p.label.begin(), p.label.end(), sector.begin());
    sector[11] = kLabelAttribute;
    SystemTime now;
    host_local_now(now);
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::uint8_t fine = 0;
    encode_fat_date_time(now, date, time, fine);
    store_le16(&sector[22], time);
    store_le16(&sector[24], date);
    if (const ResultCode rc = image_write(image, at(root_at), static_cast<std::uint32_t>(bps), sector.data()); rc < 0)
      return rc;
  }
  if (fat32) {
    encode_fsinfo_sector(p, sector);
    for (const std::uint32_t s : {kFsInfoSector, kBackupBootSector + kFsInfoSector}) {
      if (const ResultCode rc = image_write(image, at(s), static_cast<std::uint32_t>(bps), sector.data()); rc < 0)
        return rc;
    }
  }
  encode_fat_boot_sector(p, sector);
  if (fat32) {
    if (const ResultCode rc = image_write(image, at(kBackupBootSector), static_cast<std::uint32_t>(bps), sector.data());
        rc < 0)
      return rc;
  }
  return image_write(image, at(0), static_cast<std::uint32_t>(bps), sector.data());
}

}  // namespace rvx
