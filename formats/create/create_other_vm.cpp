// Blank Parallels disk files (extended header), Bochs growing redologs and
// chained sparse images: a header and an empty block table, no block stored.
#include <string>
#include <vector>

#include "formats/create/create_kit.h"
#include "formats/create/create_parts.h"
#include "formats/retro/bochs.h"
#include "formats/retro/chained_sparse.h"
#include "formats/vm/parallels.h"
#include "image/host.h"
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
  store_le32(&head[kParallelsCylinders], static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                             g.total_sectors / (std::uint64_t{heads} * sectors), kMaxSectors32)));
  store_le32(&head[kParallelsClusterSectors], kClusterSectors);
  store_le32(&head[kParallelsTableEntries], static_cast<std::uint32_t>(entries));
  store_le64(&head[kParallelsDiskSectors], g.total_sectors);
  store_le32(&head[kParallelsDataSector], static_cast<std::uint32_t>(data_sector));
  return write_head_and_hole(path, head, data_sector * 512, made);
}

// The snapshot every bundle's top image belongs to, and the parent of a
// first snapshot.
constexpr const char* kBundleSnapshot = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";
constexpr const char* kBundleNoParent = "{00000000-0000-0000-0000-000000000000}";

// Text as XML character data: the five markup characters escaped.
std::string xml_text(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One element of the descriptor on its own line, indented by `depth`.
std::string xml_element(int depth, const char* tag, const std::string& text) {
  return std::string(static_cast<std::size_t>(depth) * 4, ' ') + "<" + tag + ">" + xml_text(text) + "</" + tag + ">\n";
}

std::string xml_open(int depth, const char* tag) {
  return std::string(static_cast<std::size_t>(depth) * 4, ' ') + "<" + tag + ">\n";
}

std::string xml_close(int depth, const char* tag) {
  return std::string(static_cast<std::size_t>(depth) * 4, ' ') + "</" + tag + ">\n";
}

std::string bundle_descriptor(const DiskGeometry& g, std::uint32_t heads, std::uint32_t sectors,
                              std::uint64_t cylinders, const std::string& name, const std::string& storage) {
  const std::string total = std::to_string(g.total_sectors);
  std::string x = "<?xml version='1.0' encoding='UTF-8'?>\n<Parallels_disk_image Version=\"1.0\">\n";
  x += xml_open(1, "Disk_Parameters");
  x += xml_element(2, "Disk_size", total);
  x += xml_element(2, "Cylinders", std::to_string(cylinders));
  x += xml_element(2, "PhysicalSectorSize", "512");
  x += xml_element(2, "Heads", std::to_string(heads));
  x += xml_element(2, "Sectors", std::to_string(sectors));
  x += xml_element(2, "Padding", "0");
  x += xml_element(2, "Name", name);
  x += xml_close(1, "Disk_Parameters");
  x += xml_open(1, "StorageData");
  x += xml_open(2, "Storage");
  x += xml_element(3, "Start", "0");
  x += xml_element(3, "End", total);
  x += xml_element(3, "Blocksize", "2048");
  x += xml_open(3, "Image");
  x += xml_element(4, "GUID", kBundleSnapshot);
  x += xml_element(4, "Type", "Compressed");
  x += xml_element(4, "File", storage);
  x += xml_close(3, "Image");
  x += xml_close(2, "Storage");
  x += xml_close(1, "StorageData");
  x += xml_open(1, "Snapshots");
  x += xml_open(2, "Shot");
  x += xml_element(3, "GUID", kBundleSnapshot);
  x += xml_element(3, "ParentGUID", kBundleNoParent);
  x += xml_close(2, "Shot");
  x += xml_close(1, "Snapshots");
  return x + "</Parallels_disk_image>\n";
}

// A Parallels bundle: the folder at `path`, its DiskDescriptor.xml and one
// sparse storage file (classic header, clusters of 1 MiB, none stored)
// covering the disk, named in the descriptor relative to the folder.
ResultCode create_parallels_bundle(const char* path, const NewDisk& disk, const ContainerOptions& options,
                                   std::vector<std::string>& made, std::string& refusal) {
  constexpr std::uint32_t kClusterSectors = 2048;
  if (!require_sector_bytes(disk, kParallelsSectorBytes, "a Parallels bundle", refusal) ||
      !require_no_base(options, "a Parallels bundle", refusal) ||
      !require_capacity_at_most(disk, kMaxSectors32 * 512, "2 TiB (2^32 - 1 sectors)", "a Parallels bundle", refusal)) {
    return kErrUnsupported;
  }
  const DiskGeometry& g = disk.geometry;
  const std::string folder(path);
  const std::string name(host_last_component(folder));
  const std::string storage = name + ".0." + kBundleSnapshot + ".hds";
  if (name.empty() || folder.size() + storage.size() + 2 >= kHostPathMax) {
    refusal = "the bundle's files would pass the longest host path";
    return kErrUnsupported;
  }
  const std::uint32_t heads = g.heads != 0 && g.heads <= 255 ? g.heads : 16;
  const std::uint32_t sectors = g.sectors_per_track != 0 && g.sectors_per_track <= 255 ? g.sectors_per_track : 63;
  const std::uint64_t cylinders = std::max<std::uint64_t>(g.total_sectors / (std::uint64_t{heads} * sectors), 1);
  const std::uint64_t entries = (g.total_sectors + kClusterSectors - 1) / kClusterSectors;
  const std::uint64_t data_sector = (4 * entries + 65) / 512 + 1;
  std::vector<std::uint8_t> head(kParallelsHeaderBytes);
  put_text(head, 0, "WithoutFreeSpace");
  store_le32(&head[16], 2);
  store_le32(&head[kParallelsHeads], heads);
  store_le32(&head[kParallelsCylinders], static_cast<std::uint32_t>(std::min<std::uint64_t>(cylinders, kMaxSectors32)));
  store_le32(&head[kParallelsClusterSectors], kClusterSectors);
  store_le32(&head[kParallelsTableEntries], static_cast<std::uint32_t>(entries));
  store_le32(&head[kParallelsDiskSectors], static_cast<std::uint32_t>(g.total_sectors));
  store_le32(&head[kParallelsDataSector], static_cast<std::uint32_t>(data_sector));
  if (!host_make_folder(path)) return kErrOpen;
  made.push_back(folder);
  if (const ResultCode rc = write_head_and_hole(folder + "/" + storage, head, data_sector * 512, made); rc != kOk) {
    return rc;
  }
  const std::string text = bundle_descriptor(g, heads, sectors, cylinders, name, storage);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (const ResultCode rc = write_head_and_hole(folder + "/DiskDescriptor.xml",
                                                std::span<const std::uint8_t>(bytes, text.size()), text.size(), made);
      rc != kOk) {
    return rc;
  }
  return host_sync_folder(path) ? kOk : kErrWrite;
}

// Bochs: a growing redolog, its catalog of extents all absent. Extents of
// 2 MiB (smaller for a disk under 1 MiB: the catalog must cover the disk
// and no more than twice it) with a bitmap of a bit per sector.
ResultCode create_bochs(const char* path, const NewDisk& disk, const ContainerOptions& options,
                        std::vector<std::string>& made, std::string& refusal) {
  if (!require_sector_bytes(disk, kBochsSectorBytes, "Bochs", refusal) || !require_no_base(options, "Bochs", refusal) ||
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

// A chained sparse image's parent is not recorded: it is the file whose
// name ends one digit lower, when that file exists. A new image over a base
// is therefore made at the name one digit above the base's, and one whose
// lower name exists is refused without --base (it would not read as zeros).
bool chained_parent_fits(const char* path, const ContainerOptions& options, std::string& refusal) {
  std::string parent;
  const bool has_parent_name = chained_parent_name(path, parent);
  const HostEntry found = has_parent_name ? host_lookup(parent.c_str()) : HostEntry{};
  const bool parent_exists = found.kind != HostKind::Missing;
  if (options.base.empty()) {
    if (!parent_exists) return true;
    refusal = "a chained sparse image named so reads from " + parent + "; name it so with --base, or choose another";
    return false;
  }
  const HostEntry base = host_lookup(options.base.c_str());
  if (!parent_exists || base.kind != found.kind || base.device != found.device || base.inode != found.inode) {
    refusal = "a chained sparse image's base is the file whose name ends one digit lower (" +
              (has_parent_name ? parent : std::string("a name ending in 1-9")) + ")";
    return false;
  }
  return true;
}

// Chained sparse: the 256-byte header and a map of blocks of 64 KiB, none
// stored. The disk is whole blocks.
ResultCode create_chained_sparse(const char* path, const NewDisk& disk, const ContainerOptions& options,
                                 std::vector<std::string>& made, std::string& refusal) {
  constexpr std::uint32_t kBlockBytes = 65536;
  if (!require_sector_bytes(disk, kChainedSectorBytes, "chained sparse", refusal) ||
      !chained_parent_fits(path, options, refusal) ||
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
    {"parallels-bundle", "hdd", "", create_parallels_bundle, kImageParallelsBundle, false, false, kImageNone,
     "DiskDescriptor.xml"},
    {"bochs", "img", "", create_bochs, kImageBochs, false, false},
    {"chained-sparse", "0 1 2 3 4 5 6 7 8 9", "", create_chained_sparse, kImageChainedSparse, false, true},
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
