// The X68000 table of a new hard disk. A SCSI disk starts with its header
// ("X68SCSI1", the block size and count), has its boot code at 1024 and the
// table at 2048, in 1024-byte sectors; a SASI disk starts with its boot code
// and has the table at 1024, in 256-byte sectors.
#include <algorithm>
#include <vector>

#include "partition/table_write.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

constexpr std::uint32_t kBlockBytes = 1024;
constexpr std::size_t kEntries = 16;
constexpr std::size_t kEntryBytes = 16;
// The boot code's place holds a branch to a return: the boot mark the disk
// is recognised by, and no code to boot.
constexpr std::uint8_t kNoBootCode[] = {0x60, 0x00, 0x00, 0x02, 0x4E, 0x75};

}  // namespace

std::array<std::uint8_t, 256> encode_x68k_table(std::span<const NewPartition> partitions, std::uint64_t disk_sectors) {
  std::array<std::uint8_t, 256> t{};
  std::copy_n("X68K", 4, t.begin());
  const auto sectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(disk_sectors, UINT32_MAX));
  // The last sector, the disk's size and its parking place, in its sectors.
  store_be32(&t[4], sectors - 1);
  store_be32(&t[8], sectors);
  store_be32(&t[12], sectors);
  const std::size_t n = std::min(partitions.size(), kX68kMaxPartitions);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* e = &t[kEntries + i * kEntryBytes];
    std::copy_n("Human68k", 8, e);
    store_be32(e + 8, static_cast<std::uint32_t>(partitions[i].start & kX68kMaxStart));  // flags 0: in use
    store_be32(e + 12, static_cast<std::uint32_t>(partitions[i].count));
  }
  return t;
}

ResultCode write_x68k_table(const ImageHandle& image, bool scsi, std::span<const NewPartition> partitions) {
  DiskGeometry g;
  image_geometry(image, g);
  std::vector<std::uint8_t> block(kBlockBytes, 0);
  const std::uint64_t table_at = scsi ? 2 * kBlockBytes : kBlockBytes;
  const std::array<std::uint8_t, 256> table = encode_x68k_table(partitions, g.total_sectors);
  std::copy(table.begin(), table.end(), block.begin());
  if (const ResultCode rc = image_write(image, table_at, kBlockBytes, block.data()); rc < 0) return rc;
  std::fill(block.begin(), block.end(), 0);
  std::copy(std::begin(kNoBootCode), std::end(kNoBootCode), block.begin());
  if (!scsi) return image_write(image, 0, kBlockBytes, block.data());
  if (const ResultCode rc = image_write(image, kBlockBytes, kBlockBytes, block.data()); rc < 0) return rc;
  std::fill(block.begin(), block.end(), 0);
  std::copy_n("X68SCSI1", 8, block.begin());
  store_be16(&block[8], static_cast<std::uint16_t>(g.bytes_per_sector));
  store_be32(&block[10], static_cast<std::uint32_t>(std::min<std::uint64_t>(g.total_sectors, UINT32_MAX)));
  return image_write(image, 0, kBlockBytes, block.data());
}

}  // namespace rvx
