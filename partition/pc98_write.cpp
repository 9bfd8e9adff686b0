// The PC-98 table of a new disk: the boot sector with its IPL mark, and
// eight 32-byte entries in the second sector that address the partitions by
// cylinder.
#include <algorithm>
#include <vector>

#include "partition/table_write.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

constexpr std::size_t kEntryBytes = 32;
// An entry: the boot and system bytes, the IPL address, the start and the
// end address (sector, head, cylinder), the name.
constexpr std::size_t kMid = 0;
constexpr std::size_t kSid = 1;
constexpr std::size_t kIplSector = 4;
constexpr std::size_t kIplCylinder = 6;
constexpr std::size_t kStartSector = 8;
constexpr std::size_t kStartCylinder = 10;
constexpr std::size_t kEndSector = 12;
constexpr std::size_t kEndHead = 13;
constexpr std::size_t kEndCylinder = 14;
constexpr std::size_t kName = 16;
// Bit 7: the partition may be booted from; 0x20: a DOS partition.
constexpr std::uint8_t kMidDos = 0xA0;

// The boot sector: a short jump, the "IPL1" text of a formatted disk and
// the mark at 254 that the table is read by.
constexpr std::uint8_t kBootJump[] = {0xEB, 0x0A, 0x90, 0x90};
constexpr std::size_t kIplText = 4;
constexpr std::size_t kMarkOffset = 254;

}  // namespace

std::array<std::uint8_t, 256> encode_pc98_table(std::span<const NewPartition> partitions, std::uint32_t heads,
                                                std::uint32_t sectors_per_track) {
  std::array<std::uint8_t, 256> table{};
  const std::size_t n = std::min(partitions.size(), kPc98MaxPartitions);
  for (std::size_t i = 0; i < n; ++i) {
    const NewPartition& p = partitions[i];
    std::uint8_t* e = &table[i * kEntryBytes];
    e[kMid] = kMidDos;
    e[kSid] = p.type;
    store_le16(e + kIplCylinder, static_cast<std::uint16_t>(p.start));
    e[kIplSector] = 0;
    e[kStartSector] = 0;
    store_le16(e + kStartCylinder, static_cast<std::uint16_t>(p.start));
    e[kEndSector] = static_cast<std::uint8_t>(sectors_per_track - 1);
    e[kEndHead] = static_cast<std::uint8_t>(heads - 1);
    store_le16(e + kEndCylinder, static_cast<std::uint16_t>(p.start + p.count - 1));
    std::fill_n(e + kName, kPc98NameBytes, ' ');
    std::copy_n(p.name.begin(), std::min(p.name.size(), kPc98NameBytes), e + kName);
  }
  return table;
}

ResultCode write_pc98_table(const ImageHandle& image, std::span<const NewPartition> partitions) {
  DiskGeometry g;
  image_geometry(image, g);
  const std::uint32_t bps = g.bytes_per_sector;
  if (bps < 256 || g.heads == 0 || g.sectors_per_track == 0 || g.total_sectors < 2) return kErrUnsupported;
  std::vector<std::uint8_t> sector(bps, 0);
  const std::array<std::uint8_t, 256> table = encode_pc98_table(partitions, g.heads, g.sectors_per_track);
  std::copy(table.begin(), table.end(), sector.begin());
  if (const ResultCode rc = image_write(image, bps, bps, sector.data()); rc < 0) return rc;
  std::fill(sector.begin(), sector.end(), 0);
  std::copy(std::begin(kBootJump), std::end(kBootJump), sector.begin());
  std::copy_n("IPL1", 4, sector.begin() + kIplText);
  sector[kMarkOffset] = 0x55;
  sector[kMarkOffset + 1] = 0xAA;
  return image_write(image, 0, bps, sector.data());
}

}  // namespace rvx
