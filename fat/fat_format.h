// Formatting a FAT volume (FAT12, FAT16, FAT32, and the Human68k form of
// X68000 disks) into a byte range of an opened image. The volume is written
// through image_write only, so it lands on every container the same way.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fat/fat_layout.h"
#include "image/image_handle.h"

namespace rvx {

// Everything the boot record of a new volume records. Sector counts are in
// the volume's own sectors (bytes_per_sector).
struct FatVolumeParams {
  FatVariant variant = FatVariant::Fat16;
  // The X68000 form: the boot sector keeps its parameters most significant
  // byte first at offset 18, and a FAT16 table is stored the same way.
  bool human68k = false;
  std::uint32_t bytes_per_sector = 512;
  std::uint32_t sectors_per_cluster = 1;
  std::uint32_t reserved_sectors = 1;
  std::uint32_t table_copies = 2;
  std::uint32_t root_entries = 512;  // 0 for FAT32: its root is a cluster chain
  std::uint32_t total_sectors = 0;
  std::uint32_t table_sectors = 0;
  std::uint8_t media = 0xF8;
  std::uint16_t sectors_per_track = 63;
  std::uint16_t heads = 255;
  std::uint32_t hidden_sectors = 0;  // sectors in front of the volume on its disk
  std::uint8_t drive_number = 0x80;  // 0x00 floppy, 0x80 hard disk
  std::uint32_t serial = 0;
  // The 0x55 0xAA mark at 510, which every boot record of DOS carries (a
  // volume that fills a PC/AT disk from its first sector too: the PC/AT
  // reader takes a marked FAT boot record whose table bytes hold no entry
  // for the whole-disk volume it is).
  bool boot_mark = true;
  // Shift_JIS, padded with spaces; all spaces: the volume has no label.
  std::array<std::uint8_t, 11> label = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

  std::uint32_t root_sectors() const { return (root_entries * 32 + bytes_per_sector - 1) / bytes_per_sector; }
  std::uint32_t data_start() const { return reserved_sectors + table_copies * table_sectors + root_sectors(); }
  std::uint32_t cluster_count() const {
    return total_sectors > data_start() ? (total_sectors - data_start()) / sectors_per_cluster : 0;
  }
  std::uint32_t cluster_bytes() const { return sectors_per_cluster * bytes_per_sector; }
  bool has_label() const;
};

// The size the FAT layout's cluster-count limits ask for, or
// the user's choices where they are given.
struct FatPlanRequest {
  std::uint64_t volume_bytes = 0;
  std::uint32_t bytes_per_sector = 512;
  std::optional<FatVariant> variant;  // none: by the volume's size
  std::uint32_t cluster_bytes = 0;    // 0: by the volume's size
  bool human68k = false;
};

// Fills the width, cluster size, reserved sectors, root size, total and
// table size of `out` (the other fields are left as they are). False with a
// one-line reason naming the limit when no such volume can be made: too
// small, too large for the width or for the cluster size asked for.
bool plan_fat_volume(const FatPlanRequest& request, FatVolumeParams& out, std::string& refusal);

// The width the cluster-count table gives a volume of `volume_bytes`: FAT12
// below 4.1 MB, FAT16 up to 512 MiB, FAT32 above.
FatVariant default_fat_variant(std::uint64_t volume_bytes, bool human68k);

// The first sector of the volume (bytes_per_sector bytes): the boot record
// in the PC layout, or the Human68k boot sector. Pure.
void encode_fat_boot_sector(const FatVolumeParams& params, std::span<std::uint8_t> sector);
// The FAT32 FSInfo sector of a new volume whose root holds cluster 2. Pure.
void encode_fsinfo_sector(const FatVolumeParams& params, std::span<std::uint8_t> sector);
// The first sector of a table copy: the media entry, the end-of-chain entry
// 1 and, for FAT32, the root's one cluster. Pure.
void encode_first_table_sector(const FatVolumeParams& params, std::span<std::uint8_t> sector);

// Writes the volume at byte `offset` of the image: zeroed reserved area,
// table copies and root, the table heads, the label entry, FSInfo and the
// backup boot sector for FAT32, and the boot sector last, so that a format
// stopped half-way leaves no boot record that describes it. Image-layer
// codes; -207 for parameters that describe no volume.
[[nodiscard]] ResultCode format_fat_volume(const ImageHandle& image, std::uint64_t offset,
                                           const FatVolumeParams& params);

}  // namespace rvx
