// Blank Parallels disk files (extended header), Bochs growing redologs and
// chained sparse images: a header and an empty block table, no block stored.
#include <vector>

#include "formats/create/create_kit.h"
#include "formats/create/create_parts.h"
#include "formats/retro/bochs.h"
#include "formats/retro/chained_sparse.h"
#include "formats/vm/parallels.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint64_t kMaxSectors32 = 0xFFFFFFFFull;

// Parallels, extended header: clusters of 1 MiB counted in clusters, the
// table from 64, the data from the first cluster boundary after it.
ResultCode create_parallels(const char* path, const NewDisk& disk, const ContainerOptions& options,
                            std::vector<std::string>& made, std::string& refusal) {
  constexpr std::uint32_t kClusterSectors = 2048;
  if (!require_sector_bytes(disk, kParallelsSectorBytes, "Parallels", refusal) ||
      !require_no_base(options, "Parallels", refusal) ||
      !require_capacity_at_most(disk, kMaxSectors32 * kClusterSectors * 512 / 2, "about 2 PiB", "Parallels", refusal)) {
    return kErrUnsupported;
  }
  const DiskGeometry& g = disk.geometry;
  const std::uint64_t entries = (g.total_sectors + kClusterSectors - 1) / kClusterSectors;
  const std::uint64_t table_sectors = (kParallelsHeaderBytes + entries * 4 + 511) / 512;
  const std::uint64_t data_sector = (table_sectors + kClusterSectors - 1) / kClusterSectors * kClusterSectors;
  const std::uint32_t heads = g.heads != 0 ? g.heads : 16;
  const std::uint32_t sectors = g.sectors_per_track != 0 ? g.sectors_per_track : 32;
  std::vector<std::uint8_t> head(kParallelsHeaderBytes);
  put_text(head, 0, "WithouFreSpacExt");
  store_le32(&head[16], 2);
  store_le32(&head[kParallelsHeads], heads);
  store_le32(&head[kParallelsCylinders],
             static_cast<std::uint32_t>(std::min<std::uint64_t>(g.total_sectors / (std::uint64_t{heads} * sectors),
                                                                kMaxSectors32)));
  store_le32(&head[kParallelsClusterSectors], kClusterSectors);
  store_le32(&head[kParallelsTableEntries], static_cast<std::uint32_t>(entries));
  store_le64(&head[kParallelsDiskSectors], g.total_sectors);
  store_le32(&head[kParallelsDataSector], static_cast<std::uint32_t>(data_sector));
  return write_head_and_hole(path, head, data_sector * 512, made);
}

// Bochs: a growing redolog, its catalog of extents all absent. Extents of
// 2 MiB (smaller for a disk under 1 MiB: the catalog must cover the disk
// and no more than twice it) with a bitmap of a bit per sector.
ResultCode create_bochs(const char* path, const NewDisk& disk, const ContainerOptions& options,
                        std::vector<std::string>& made, std::string& refusal) {
  if (!require_sector_bytes(disk, kBochsSectorBytes, "Bochs", refusal) ||
      !require_no_base(options, "Bochs", refusal) ||
      !require_capacity_at_most(disk, kMaxSectors32 * 512, "2 TiB (2^32 - 1 sectors)", "Bochs", refusal)) {
    return kErrUnsupported;
  }
  const std::uint64_t capacity = disk.geometry.capacity();
  std::uint64_t extent = 2u << 20;
  while (extent > kBochsSectorBytes && capacity <= extent / 2) extent /= 2;
  const std::uint64_t catalog = (capacity + extent - 1) / extent;
  const std::uint64_t bitmap = std::max<std::uint64_t>(extent / kBochsSectorBytes / 8, 1);
  const std::uint64_t catalog_end = (kBochsHeaderBytes + catalog * 4 + 511) / 512 * 512;
  std::vector<std::uint8_t> head(catalog_end, 0xFF);
  std::fill(head.begin(), head.begin() + kBochsHeaderBytes, 0);
  put_text(head, kBochsMagic, "Bochs Virtual HD Image");
  put_text(head, kBochsType, "Redolog");
  put_text(head, kBochsSubtype, "Growing");
  store_le32(&head[kBochsVersion], kBochsVersion2);
  store_le32(&head[kBochsHeaderSize], kBochsHeaderBytes);
  store_le32(&head[kBochsCatalogEntries], static_cast<std::uint32_t>(catalog));
  store_le32(&head[kBochsBitmapSize], static_cast<std::uint32_t>(bitmap));
  store_le32(&head[kBochsExtentSize], static_cast<std::uint32_t>(extent));
  store_le64(&head[kBochsDiskSize], capacity);
  return write_head_and_hole(path, head, head.size(), made);
}

// Chained sparse: the 256-byte header and a map of blocks of 64 KiB, none
// stored. The disk is whole blocks.
ResultCode create_chained_sparse(const char* path, const NewDisk& disk, const ContainerOptions& options,
                                 std::vector<std::string>& made, std::string& refusal) {
  constexpr std::uint32_t kBlockBytes = 65536;
  if (!require_sector_bytes(disk, kChainedSectorBytes, "chained sparse", refusal) ||
      !require_no_base(options, "chained sparse", refusal) ||
      !require_capacity_at_most(disk, kMaxSectors32 * 512 / kBlockBytes * kBlockBytes, "2 TiB (2^32 - 1 sectors)",
                                "chained sparse", refusal)) {
    return kErrUnsupported;
  }
  if (disk.geometry.capacity() % kBlockBytes != 0) {
    refusal = "chained sparse holds whole blocks of 64 KiB";
    return kErrUnsupported;
  }
  const std::uint64_t blocks = disk.geometry.capacity() / kBlockBytes;
  std::vector<std::uint8_t> head(kChainedHeaderBytes + blocks * 4, 0xFF);
  std::fill(head.begin(), head.begin() + kChainedHeaderBytes, 0);
  store_le32(&head[kChainedMagicField], kChainedMagic);
  store_le32(&head[kChainedVersionField], kChainedVersion);
  store_le32(&head[kChainedBlockSize], kBlockBytes);
  store_le32(&head[kChainedBlockCount], static_cast<std::uint32_t>(blocks));
  return write_head_and_hole(path, head, head.size(), made);
}

constexpr ContainerCreator kOtherVmCreators[] = {
    {"parallels", "hdd", "", create_parallels, kImageParallels, false, false},
    {"bochs", "img", "", create_bochs, kImageBochs, false, false},
    {"chained-sparse", "0", "", create_chained_sparse, kImageChainedSparse, false, false},
};

// The containers rvx reads but never writes.
constexpr ContainerCreator kReadOnlyContainers[] = {
    {"vhdx", "vhdx", "rvx reads VHDX images but does not write them", nullptr, kImageVhdx, false, false},
    {"vmdk-stream", "vmdk", "a stream-optimized VMDK is compressed grain by grain and is read only", nullptr,
     kImageVmdk, false, false},
    {"floppy-archive", "", "a compressed floppy archive is read only", nullptr, kImageFloppyArchive, true, false},
};

}  // namespace

std::span<const ContainerCreator> other_vm_creators() { return kOtherVmCreators; }
std::span<const ContainerCreator> read_only_containers() { return kReadOnlyContainers; }

}  // namespace rvx
