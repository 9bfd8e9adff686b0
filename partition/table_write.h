// Partition-table writers of the machine families: each writes the table
// in the form its reader in this folder accepts and the machine's own tools
// write, through image_write. The encoders are pure; the writers put their
// bytes at the table's place on the disk and nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/image_handle.h"

namespace rvx {

// One partition of a new table. Units are the table's own: 512-byte
// sectors for MBR, GPT and FM-Towns, cylinders for PC-98, the disk's
// sectors for X68000.
struct NewPartition {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  // MBR type byte; PC-98 system byte (bit 7: active); FM-Towns type.
  std::uint8_t type = 0;
  // PC-98 (16 bytes) and FM-Towns (10 bytes): Shift_JIS, padded with
  // spaces; GPT: UTF-8, stored as UTF-16 (36 units).
  std::string name;
};

using SectorBytes = std::array<std::uint8_t, 512>;
using Guid = std::array<std::uint8_t, 16>;

// A random (version 4) identifier, in its stored byte order.
Guid random_guid();

// PC/AT master boot record: up to four primary entries with their
// cylinder/head/sector addresses for a disk of `heads` x `sectors_per_track`
// and the disk's 32-bit signature. Starts and counts must fit 32 bits.
SectorBytes encode_mbr(std::span<const NewPartition> partitions, std::uint32_t heads, std::uint32_t sectors_per_track,
                       std::uint32_t disk_signature);
[[nodiscard]] ResultCode write_mbr(const ImageHandle& image, std::span<const NewPartition> partitions);

// GUID partition table of 128 entries on a disk of 512-byte sectors: the
// protective MBR, the header and entries at sector 1, and their backup at
// the disk's end. Every partition is a basic-data partition.
constexpr std::uint32_t kGptEntries = 128;
constexpr std::uint32_t kGptEntrySectors = kGptEntries * 128 / 512;
// The sectors at each end of the disk the table takes: the protective MBR,
// the header and the entries in front; entries and header behind.
constexpr std::uint64_t kGptFrontSectors = 2 + kGptEntrySectors;
constexpr std::uint64_t kGptBackSectors = 1 + kGptEntrySectors;
struct GptImage {
  SectorBytes protective_mbr{};
  SectorBytes primary_header{};
  SectorBytes backup_header{};
  std::vector<std::uint8_t> entries;  // kGptEntrySectors x 512
};
GptImage encode_gpt(std::span<const NewPartition> partitions, std::uint64_t disk_sectors, const Guid& disk_guid,
                    std::span<const Guid> partition_guids);
[[nodiscard]] ResultCode write_gpt(const ImageHandle& image, std::span<const NewPartition> partitions);

// PC-98: the boot sector with its IPL mark and the table of eight 32-byte
// entries in the second sector, addressed by cylinder on a disk of
// `heads` x `sectors_per_track`.
constexpr std::size_t kPc98MaxPartitions = 8;
constexpr std::size_t kPc98NameBytes = 16;
std::array<std::uint8_t, 256> encode_pc98_table(std::span<const NewPartition> partitions, std::uint32_t heads,
                                                std::uint32_t sectors_per_track);
[[nodiscard]] ResultCode write_pc98_table(const ImageHandle& image, std::span<const NewPartition> partitions);

// FM-Towns: the first 1024 bytes with both marks and ten 48-byte entries.
constexpr std::size_t kTownsMaxPartitions = 10;
constexpr std::size_t kTownsNameBytes = 10;
std::array<std::uint8_t, 1024> encode_towns_table(std::span<const NewPartition> partitions);
[[nodiscard]] ResultCode write_towns_table(const ImageHandle& image, std::span<const NewPartition> partitions);

// X68000: a SCSI disk (its "X68SCSI1" header, 1024-byte sectors) or a SASI
// disk (256-byte sectors), the branch its boot code starts with, and the
// "X68K" table of fifteen entries, each a Human68k partition.
constexpr std::size_t kX68kMaxPartitions = 15;
constexpr std::uint64_t kX68kMaxStart = 0x00FFFFFF;  // 24 bits
std::array<std::uint8_t, 256> encode_x68k_table(std::span<const NewPartition> partitions, std::uint64_t disk_sectors);
[[nodiscard]] ResultCode write_x68k_table(const ImageHandle& image, bool scsi,
                                          std::span<const NewPartition> partitions);

}  // namespace rvx
