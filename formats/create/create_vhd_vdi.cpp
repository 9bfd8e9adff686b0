// Blank VHD (fixed and dynamic) and VDI (dynamic and fixed) images.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "formats/create/create_kit.h"
#include "formats/create/create_parts.h"
#include "formats/vm/vdi.h"
#include "formats/vm/vhd.h"
#include "image/host.h"
#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx {

namespace {

constexpr std::uint32_t kVhdBlockBytes = 2u << 20;
constexpr std::uint64_t kVhdDynamicHeaderAt = 512;
constexpr std::uint64_t kVhdTableAt = 1536;
// Beyond 65535 x 16 x 255 sectors the footer's geometry is that maximum and
// the current size gives the sector count.
constexpr std::uint64_t kVhdChsLimitBytes = 65535ull * 16 * 255 * 512;
// The block table's entries are sector numbers of 32 bits.
constexpr std::uint64_t kVhdMaxBytes = 2040ull << 30;

std::uint32_t vhd_checksum(std::span<const std::uint8_t> bytes, std::size_t checksum_at) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i < checksum_at || i >= checksum_at + 4) sum += bytes[i];
  }
  return ~sum;
}

bool vhd_shape(const NewDisk& disk, const char* name, std::string& refusal) {
  const DiskGeometry& g = disk.geometry;
  if (!require_sector_bytes(disk, kVhdSectorBytes, name, refusal) ||
      !require_capacity_at_most(disk, kVhdMaxBytes, "2040 GiB", name, refusal)) {
    return false;
  }
  if (g.capacity() > kVhdChsLimitBytes) return true;
  // The sector count of a VHD up to the limit is its cylinders x heads x
  // sectors per track.
  if (!require_whole_cylinders(disk, name, refusal)) return false;
  if (g.heads > 255 || g.sectors_per_track > 255 || disk_cylinders(disk) > 65535) {
    refusal = std::string(name) + " records at most 65535 cylinders, 255 heads and 255 sectors per track";
    return false;
  }
  return true;
}

std::array<std::uint8_t, kVhdFooterBytes> vhd_footer(const NewDisk& disk, std::uint32_t disk_type,
                                                     std::uint64_t data_offset) {
  std::array<std::uint8_t, kVhdFooterBytes> f{};
  const DiskGeometry& g = disk.geometry;
  put_text(f, 0, "conectix");
  store_be32(&f[8], 2);  // features: reserved bit always set
  store_be32(&f[12], kVhdVersion);
  store_be64(&f[16], data_offset);
  store_be32(&f[24], vhd_time_now());
  put_text(f, 28, "rvx ");
  store_be32(&f[32], 0x00010000);
  put_text(f, 36, "Wi2k");
  store_be64(&f[40], g.capacity());
  store_be64(&f[48], g.capacity());
  if (g.capacity() > kVhdChsLimitBytes) {
    store_be16(&f[56], 65535);
    f[58] = 16;
    f[59] = 255;
  } else {
    store_be16(&f[56], static_cast<std::uint16_t>(disk_cylinders(disk)));
    f[58] = static_cast<std::uint8_t>(g.heads);
    f[59] = static_cast<std::uint8_t>(g.sectors_per_track);
  }
  store_be32(&f[60], disk_type);
  random_uuid(std::span<std::uint8_t, 16>(&f[68], 16));
  store_be32(&f[64], vhd_checksum(f, 64));
  return f;
}

ResultCode create_vhd_fixed(const char* path, const NewDisk& disk, const ContainerOptions& options,
                            std::vector<std::string>& made, std::string& refusal) {
  if (!vhd_shape(disk, "fixed VHD", refusal) || !require_no_base(options, "fixed VHD", refusal)) {
    return kErrUnsupported;
  }
  NewFile file;
  const auto footer = vhd_footer(disk, kVhdDiskFixed, kVhdNoDataOffset);
  if (const ResultCode rc = file.create(path, made); rc != kOk) return rc;
  if (const ResultCode rc = file.set_size(disk.geometry.capacity() + kVhdFooterBytes); rc != kOk) return rc;
  if (const ResultCode rc = file.write(disk.geometry.capacity(), footer); rc != kOk) return rc;
  return file.finish();
}

// What a differencing VHD records of its parent: the parent's unique id
// (where the parent is a VHD, from its footer), its modification time and
// its name relative to the child's folder, in UTF-16 big-endian.
struct VhdParent {
  std::array<std::uint8_t, 16> unique_id{};
  std::uint32_t time = 0;
  std::u16string name;
};

bool vhd_parent_of(const char* path, const ContainerOptions& options, const NewDisk& disk, VhdParent& out,
                   std::string& refusal) {
  constexpr std::size_t kNameUnits = 256;
  ImageHandle base;
  if (!open_base_image(options, disk, "a differencing VHD", base, refusal)) return false;
  // The parent's footer: a copy at the start of a dynamic VHD, the last
  // 512 bytes of a fixed one.
  HostFile file;
  std::uint64_t size = 0;
  std::array<std::uint8_t, kVhdFooterBytes> footer{};
  if ((base.type == kImageVhdDynamic || base.type == kImageVhdFixed) && host_open(true, options.base.c_str(), file) &&
      host_size(file, size) && size >= kVhdFooterBytes &&
      host_read_at(base.type == kImageVhdDynamic ? 0 : size - kVhdFooterBytes, footer.data(), file, kVhdFooterBytes)) {
    std::copy_n(&footer[68], 16, out.unique_id.begin());
  }
  struct stat st {};
  if (stat(options.base.c_str(), &st) == 0 && st.st_mtime > 946684800) {
    out.time = static_cast<std::uint32_t>(st.st_mtime - 946684800);
  }
  std::string image;
  if (!host_full_path(path, image) || !utf8_to_utf16(path_relative_to_image(options.base, image), out.name)) {
    refusal = "the parent's name cannot be recorded";
    return false;
  }
  for (char16_t& unit : out.name) {
    if (unit == u'/') unit = u'\\';
  }
  if (out.name.size() >= kNameUnits) {
    refusal = "a differencing VHD records a parent name of at most 255 characters";
    return false;
  }
  return true;
}

// Dynamic: the footer's copy, the 1024-byte dynamic header, the block table
// (every block absent) padded to a sector, then the footer.
ResultCode create_vhd_dynamic(const char* path, const NewDisk& disk, const ContainerOptions& options,
                              std::vector<std::string>& made, std::string& refusal) {
  if (!vhd_shape(disk, "dynamic VHD", refusal)) return kErrUnsupported;
  const bool differencing = !options.base.empty();
  VhdParent parent;
  if (differencing && !vhd_parent_of(path, options, disk, parent, refusal)) return kErrUnsupported;
  const std::uint64_t blocks = (disk.geometry.capacity() + kVhdBlockBytes - 1) / kVhdBlockBytes;
  const std::uint64_t table_bytes = (blocks * 4 + 511) / 512 * 512;
  const auto footer = vhd_footer(disk, differencing ? kVhdDiskDifferencing : kVhdDiskDynamic, kVhdDynamicHeaderAt);
  std::vector<std::uint8_t> head(kVhdTableAt + table_bytes, 0xFF);
  std::fill(head.begin(), head.begin() + kVhdTableAt, 0);
  std::copy(footer.begin(), footer.end(), head.begin());
  std::uint8_t* d = &head[kVhdDynamicHeaderAt];
  put_text(std::span<std::uint8_t>(d, 1024), 0, "cxsparse");
  store_be64(d + 8, kVhdNoDataOffset);
  store_be64(d + 16, kVhdTableAt);
  store_be32(d + 24, kVhdVersion);
  store_be32(d + 28, static_cast<std::uint32_t>(blocks));
  store_be32(d + 32, kVhdBlockBytes);
  if (differencing) {
    std::copy(parent.unique_id.begin(), parent.unique_id.end(), d + 40);
    store_be32(d + 56, parent.time);
    for (std::size_t i = 0; i < parent.name.size(); ++i) store_be16(d + 64 + 2 * i, parent.name[i]);
  }
  store_be32(d + 36, vhd_checksum(std::span<const std::uint8_t>(d, 1024), 36));
  NewFile file;
  if (const ResultCode rc = file.create(path, made); rc != kOk) return rc;
  if (const ResultCode rc = file.write(0, head); rc != kOk) return rc;
  if (const ResultCode rc = file.write(head.size(), footer); rc != kOk) return rc;
  return file.finish();
}

// VDI: the 512-byte header, the block map at 512 padded to a sector, then
// the blocks of 1 MiB. Dynamic: no block stored. Fixed: every block stored
// in order, the data area a hole.
ResultCode create_vdi(const char* path, const NewDisk& disk, const ContainerOptions& options,
                      std::vector<std::string>& made, std::string& refusal) {
  constexpr std::uint32_t kBlockBytes = 1u << 20;
  constexpr std::uint32_t kMapAt = 512;
  constexpr std::uint64_t kMaxBlocks = 0xFFFFFFF0u;
  const char* name = options.fixed ? "fixed VDI" : "dynamic VDI";
  if (!require_sector_bytes(disk, 512, name, refusal) || !require_no_base(options, name, refusal) ||
      !require_capacity_at_most(disk, kMaxBlocks * kBlockBytes, "about 4 PiB (2^32 blocks of 1 MiB)", name, refusal)) {
    return kErrUnsupported;
  }
  const DiskGeometry& g = disk.geometry;
  const std::uint64_t blocks = (g.capacity() + kBlockBytes - 1) / kBlockBytes;
  const std::uint64_t map_bytes = (blocks * 4 + 511) / 512 * 512;
  const std::uint64_t data_at = kMapAt + map_bytes;
  std::vector<std::uint8_t> head(data_at);
  put_text(head, 0, "<<< Virtual Disk Image >>>\n");
  store_le32(&head[kVdiSignatureAt], kVdiSignature);
  store_le32(&head[kVdiVersionAt], kVdiVersion);
  store_le32(&head[kVdiHeaderSizeAt], 384);
  store_le32(&head[kVdiImageTypeAt], options.fixed ? kVdiTypeFixed : kVdiTypeNormal);
  store_le32(&head[kVdiMapOffsetAt], kMapAt);
  store_le32(&head[kVdiDataOffsetAt], static_cast<std::uint32_t>(data_at));
  const std::uint64_t per_cylinder = std::uint64_t{g.heads} * g.sectors_per_track;
  const std::uint64_t cylinders = per_cylinder == 0 ? 0 : g.total_sectors / per_cylinder;
  store_le32(&head[348], static_cast<std::uint32_t>(std::min<std::uint64_t>(cylinders, 0xFFFFFFFFu)));
  store_le32(&head[kVdiHeadsAt], g.heads);
  store_le32(&head[kVdiSectorsAt], g.sectors_per_track);
  store_le32(&head[360], 512);
  store_le64(&head[kVdiDiskBytesAt], g.capacity());
  store_le32(&head[kVdiBlockBytesAt], kBlockBytes);
  store_le32(&head[kVdiBlocksAt], static_cast<std::uint32_t>(blocks));
  store_le32(&head[kVdiAllocatedAt], options.fixed ? static_cast<std::uint32_t>(blocks) : 0);
  random_uuid(std::span<std::uint8_t, 16>(&head[392], 16), true);
  random_uuid(std::span<std::uint8_t, 16>(&head[408], 16), true);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    store_le32(&head[kMapAt + b * 4], options.fixed ? static_cast<std::uint32_t>(b) : kVdiNoBlock);
  }
  const std::uint64_t size = options.fixed ? data_at + blocks * kBlockBytes : data_at;
  return write_head_and_hole(path, head, size, made);
}

// Dynamic (differencing over a base), or with --fixed the fixed kind.
ResultCode create_vhd(const char* path, const NewDisk& disk, const ContainerOptions& options,
                      std::vector<std::string>& made, std::string& refusal) {
  return options.fixed ? create_vhd_fixed(path, disk, options, made, refusal)
                       : create_vhd_dynamic(path, disk, options, made, refusal);
}

constexpr ContainerCreator kVhdVdiCreators[] = {
    {"vhd", "vhd", "", create_vhd, kImageVhdDynamic, false, true, kImageVhdFixed},
    {"vdi", "vdi", "", create_vdi, kImageVdi, false, false},
};

}  // namespace

std::span<const ContainerCreator> vhd_vdi_creators() { return kVhdVdiCreators; }

}  // namespace rvx
