// Blank VMDK images: monolithic sparse (header, embedded descriptor, grain
// directory and every grain table, all tables empty), monolithic flat (a
// descriptor and one flat extent), and the split kinds whose extents hold
// at most 2047 MiB each. The descriptor names its extents relative to its
// own folder.
#include <cstdio>
#include <string>
#include <vector>

#include "formats/create/create_kit.h"
#include "formats/create/create_parts.h"
#include "formats/vm/cowd.h"
#include "formats/vm/vmdk.h"
#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx {

namespace {

constexpr std::uint64_t kGrainSectors = 128;  // 64 KiB
constexpr std::uint64_t kTableSpan = kVmdkTableEntries * kGrainSectors;
constexpr std::uint64_t kTableSectors = kVmdkTableEntries * 4 / kVmdkSectorBytes;
constexpr std::uint64_t kDescriptorSectors = 20;
constexpr std::uint64_t kSplitExtentSectors = 2047ull * 2048;  // 2047 MiB
// Extent lines count sectors in 32 bits.
constexpr std::uint64_t kMaxExtentSectors = 0xFFFFFFFFull;

enum class VmdkKind { MonolithicSparse, MonolithicFlat, SplitSparse, SplitFlat };

struct Extent {
  std::string file;  // name in the descriptor's folder
  std::uint64_t sectors = 0;
};

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string stem_of(const std::string& path) {
  std::string name(host_last_component(path));
  if (name.size() > 5 && name.compare(name.size() - 5, 5, ".vmdk") == 0) name.resize(name.size() - 5);
  return name;
}

// The CID of a VMDK base (its descriptor's "CID=" line), for a child's
// parentCID; "ffffffff" for a base that is no VMDK or names none.
std::string base_cid(const std::string& base) {
  constexpr std::uint32_t kLook = 64 * 1024;
  HostFile file;
  std::uint64_t size = 0;
  if (!host_open(true, base.c_str(), file) || !host_size(file, size)) return "ffffffff";
  std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(size, kLook)), '\0');
  if (!host_read_at(0, text.data(), file, static_cast<std::uint32_t>(text.size()))) return "ffffffff";
  if (text.compare(0, 4, "KDMV") == 0 && text.size() >= 44) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::uint64_t at = load_le64(h + 28) * kVmdkSectorBytes;
    const std::uint64_t length = std::min<std::uint64_t>(load_le64(h + 36) * kVmdkSectorBytes, kLook);
    text.assign(static_cast<std::size_t>(length), '\0');
    if (at == 0 || !host_read_at(at, text.data(), file, static_cast<std::uint32_t>(length))) return "ffffffff";
  } else if (text.compare(0, 21, "# Disk DescriptorFile") != 0) {
    return "ffffffff";
  }
  const std::size_t at = text.find("\nCID=");
  if (at == std::string::npos) return "ffffffff";
  const std::size_t end = text.find_first_of("\r\n", at + 5);
  return text.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// The descriptor of a base disk, or with `parent_hint` of a child over
// the base whose CID is `parent_cid`.
std::string descriptor_text(const NewDisk& disk, const char* create_type, const std::vector<Extent>& extents,
                            bool sparse, const std::string& parent_hint = {}, const std::string& parent_cid = {}) {
  std::uint8_t cid_bytes[16];
  random_uuid(std::span<std::uint8_t, 16>(cid_bytes, 16));
  char cid[9];
  std::snprintf(cid, sizeof cid, "%08x", load_le32(cid_bytes) & 0x7FFFFFFFu);
  const bool child = !parent_hint.empty();
  std::string text = "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=" + std::string(cid) +
                     "\nparentCID=" + (child ? parent_cid : std::string("ffffffff")) + "\ncreateType=\"" + create_type +
                     "\"\n";
  if (child) text += "parentFileNameHint=\"" + parent_hint + "\"\n";
  text += "\n# Extent description\n";
  std::uint64_t offset = 0;
  for (const Extent& e : extents) {
    text += "RW " + std::to_string(e.sectors) + (sparse ? " SPARSE \"" : " FLAT \"") + e.file + "\"" +
            (sparse ? "" : " 0") + "\n";
    offset += e.sectors;
  }
  if (child) return text + "\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\n";
  const DiskGeometry& g = disk.geometry;
  const std::uint32_t heads = g.heads != 0 && g.heads <= 255 ? g.heads : 16;
  const std::uint32_t sectors = g.sectors_per_track != 0 && g.sectors_per_track <= 63 ? g.sectors_per_track : 63;
  text += "\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"" +
          std::to_string(offset / (std::uint64_t{heads} * sectors)) + "\"\nddb.geometry.heads = \"" +
          std::to_string(heads) + "\"\nddb.geometry.sectors = \"" + std::to_string(sectors) +
          "\"\nddb.adapterType = \"ide\"\n";
  return text;
}

// One sparse extent file: header, the descriptor when embedded, the grain
// directory naming every grain table, the tables (empty: a hole).
ResultCode write_sparse_extent(const std::string& path, std::uint64_t sectors, const std::string& descriptor,
                               std::vector<std::string>& made) {
  const std::uint64_t tables = (sectors + kTableSpan - 1) / kTableSpan;
  const bool embedded = !descriptor.empty();
  const std::uint64_t descriptor_at = embedded ? 1 : 0;
  const std::uint64_t directory_at = embedded ? 1 + kDescriptorSectors : 1;
  const std::uint64_t directory_sectors = (tables * 4 + kVmdkSectorBytes - 1) / kVmdkSectorBytes;
  const std::uint64_t tables_at = directory_at + directory_sectors;
  const std::uint64_t overhead =
      (tables_at + tables * kTableSectors + kGrainSectors - 1) / kGrainSectors * kGrainSectors;

  std::vector<std::uint8_t> head(tables_at * kVmdkSectorBytes);
  put_text(head, 0, "KDMV");
  store_le32(&head[4], 1);
  store_le32(&head[8], 1);  // the line-end test bytes below are valid
  store_le64(&head[12], sectors);
  store_le64(&head[20], kGrainSectors);
  store_le64(&head[28], descriptor_at);
  store_le64(&head[36], embedded ? kDescriptorSectors : 0);
  store_le32(&head[44], kVmdkTableEntries);
  store_le64(&head[56], directory_at);
  store_le64(&head[64], overhead);
  head[73] = '\n';
  head[74] = ' ';
  head[75] = '\r';
  head[76] = '\n';
  if (embedded) put_text(head, kVmdkSectorBytes, descriptor);
  for (std::uint64_t t = 0; t < tables; ++t) {
    store_le32(&head[directory_at * kVmdkSectorBytes + t * 4],
               static_cast<std::uint32_t>(tables_at + t * kTableSectors));
  }
  return write_head_and_hole(path, head, overhead * kVmdkSectorBytes, made);
}

ResultCode create_vmdk_kind(const char* path, const NewDisk& disk, const ContainerOptions& options,
                            std::vector<std::string>& made, std::string& refusal, VmdkKind kind) {
  if (!require_sector_bytes(disk, kVmdkSectorBytes, "VMDK", refusal)) return kErrUnsupported;
  std::string parent_hint;
  if (!options.base.empty()) {
    if (kind != VmdkKind::MonolithicSparse && kind != VmdkKind::SplitSparse) {
      refusal = "a flat VMDK has no parent; a sparse one is made over a base";
      return kErrUnsupported;
    }
    ImageHandle base;
    std::string image;
    if (!open_base_image(options, disk, "a VMDK child", base, refusal)) return kErrUnsupported;
    if (!host_full_path(path, image)) {
      refusal = "the VMDK's path cannot be resolved";
      return kErrUnsupported;
    }
    parent_hint = path_relative_to_image(options.base, image);
  }
  const std::uint64_t total = disk.geometry.total_sectors;
  const bool split = kind == VmdkKind::SplitSparse || kind == VmdkKind::SplitFlat;
  if (!split && total > kMaxExtentSectors) {
    refusal = "a monolithic VMDK holds at most 2^32 - 1 sectors (2 TiB); the split kinds hold more";
    return kErrUnsupported;
  }
  if (split && (total + kSplitExtentSectors - 1) / kSplitExtentSectors > kVmdkMaxExtents) {
    refusal = "a split VMDK holds at most 1000 extents of 2047 MiB";
    return kErrUnsupported;
  }
  const std::string image(path);
  const std::string folder = folder_of(image);
  const std::string stem = stem_of(image);
  if (kind == VmdkKind::MonolithicSparse) {
    const std::vector<Extent> extents{{std::string(host_last_component(image)), total}};
    const std::string text = descriptor_text(disk, "monolithicSparse", extents, true, parent_hint,
                                             parent_hint.empty() ? std::string() : base_cid(options.base));
    if (text.size() > kDescriptorSectors * kVmdkSectorBytes) {
      refusal = "the VMDK descriptor does not fit its 10 KiB";
      return kErrUnsupported;
    }
    return write_sparse_extent(image, total, text, made);
  }
  std::vector<Extent> extents;
  const bool sparse = kind == VmdkKind::SplitSparse;
  if (kind == VmdkKind::MonolithicFlat) {
    extents.push_back({stem + "-flat.vmdk", total});
  } else {
    std::uint64_t left = total;
    for (unsigned n = 1; left > 0; ++n) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "-%c%03u.vmdk", sparse ? 's' : 'f', n);
      const std::uint64_t sectors = std::min(left, kSplitExtentSectors);
      extents.push_back({stem + suffix, sectors});
      left -= sectors;
    }
  }
  const char* create_type = kind == VmdkKind::MonolithicFlat ? "monolithicFlat"
                            : sparse                         ? "twoGbMaxExtentSparse"
                                                             : "twoGbMaxExtentFlat";
  const std::string text = descriptor_text(disk, create_type, extents, sparse, parent_hint,
                                           parent_hint.empty() ? std::string() : base_cid(options.base));
  // The descriptor's name is taken first: an existing image stops the
  // creation before any extent is made.
  NewFile descriptor;
  if (const ResultCode rc = descriptor.create(image, made); rc != kOk) return rc;
  for (const Extent& e : extents) {
    const std::string extent_path = folder + e.file;
    if (extent_path.size() >= kHostPathMax) {
      refusal = "an extent's name would pass the longest host path";
      return kErrUnsupported;
    }
    const ResultCode rc = sparse ? write_sparse_extent(extent_path, e.sectors, {}, made)
                                 : write_head_and_hole(extent_path, {}, e.sectors * kVmdkSectorBytes, made);
    if (rc != kOk) return rc;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (const ResultCode rc = descriptor.write(0, std::span<const std::uint8_t>(bytes, text.size())); rc != kOk) {
    return rc;
  }
  return descriptor.finish();
}

template <VmdkKind Kind>
ResultCode create_vmdk(const char* path, const NewDisk& disk, const ContainerOptions& options,
                       std::vector<std::string>& made, std::string& refusal) {
  return create_vmdk_kind(path, disk, options, made, refusal, Kind);
}

constexpr std::size_t kCowdDescriptorAt = 512;

// COWD, version 1: one file, the 2048-byte header, the grain directory at
// sector 4 with every table absent, grains of 64 KiB.
ResultCode create_cowd(const char* path, const NewDisk& disk, const ContainerOptions& options,
                       std::vector<std::string>& made, std::string& refusal) {
  if (!require_sector_bytes(disk, kVmdkSectorBytes, "COWD", refusal) || !require_no_base(options, "COWD", refusal) ||
      !require_capacity_at_most(disk, kMaxExtentSectors * kVmdkSectorBytes, "2 TiB (2^32 - 1 sectors)", "COWD",
                                refusal)) {
    return kErrUnsupported;
  }
  const DiskGeometry& g = disk.geometry;
  const std::uint64_t tables = (g.total_sectors + kTableSpan - 1) / kTableSpan;
  const std::uint64_t directory_sectors = (tables * 4 + kVmdkSectorBytes - 1) / kVmdkSectorBytes;
  const std::uint64_t end_sector = kCowdDirectorySector + directory_sectors;
  const std::uint32_t heads = g.heads != 0 ? g.heads : 16;
  const std::uint32_t sectors = g.sectors_per_track != 0 ? g.sectors_per_track : 63;
  std::vector<std::uint8_t> header(kCowdHeaderBytes);
  store_le32(&header[0], kCowdMagic);
  store_le32(&header[kCowdVersion], 1);
  store_le32(&header[kCowdFlags], 3);
  store_le32(&header[kCowdSectors], static_cast<std::uint32_t>(g.total_sectors));
  store_le32(&header[kCowdGrainSectors], static_cast<std::uint32_t>(kGrainSectors));
  store_le32(&header[kCowdDirectoryOffset], kCowdDirectorySector);
  store_le32(&header[kCowdTableCount], static_cast<std::uint32_t>(tables));
  store_le32(&header[kCowdNextFree], static_cast<std::uint32_t>(end_sector));
  store_le32(&header[kCowdCylinders], static_cast<std::uint32_t>(g.total_sectors / (std::uint64_t{heads} * sectors)));
  store_le32(&header[kCowdHeads], heads);
  store_le32(&header[kCowdSectorsPerTrack], sectors);
  // The disk's identifiers as descriptor lines at 512, where readers of
  // these disks that keep a descriptor look for them.
  std::uint8_t id[16];
  random_uuid(std::span<std::uint8_t, 16>(id, 16));
  char lines[64];
  std::snprintf(lines, sizeof lines, "CID=%08x\nparentCID=ffffffff\n", load_le32(id) & 0x7FFFFFFFu);
  put_text(header, kCowdDescriptorAt, lines);
  return write_head_and_hole(path, header, end_sector * kVmdkSectorBytes, made);
}

constexpr ContainerCreator kVmdkCreators[] = {
    {"cowd", "dsk", "", create_cowd, kImageCowd1Base, false, false},
    {"vmdk", "vmdk", "", create_vmdk<VmdkKind::MonolithicSparse>, kImageVmdk, false, true},
    {"vmdk-flat", "vmdk", "", create_vmdk<VmdkKind::MonolithicFlat>, kImageVmdk, false, false},
    {"vmdk-split", "vmdk", "", create_vmdk<VmdkKind::SplitSparse>, kImageVmdk, false, true},
    {"vmdk-split-flat", "vmdk", "", create_vmdk<VmdkKind::SplitFlat>, kImageVmdk, false, false},
};

}  // namespace

std::span<const ContainerCreator> vmdk_creators() { return kVmdkCreators; }

}  // namespace rvx
