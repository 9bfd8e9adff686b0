// Blank qcow2 (version 3, or 2 for compat 0.10) and qcow images: the header,
// the tables the disk needs and nothing stored for the disk's zeros.
//
// qcow2 in 64 KiB clusters: cluster 0 the header (and the backing file's
// name), cluster 1 the refcount table, cluster 2 its one refcount block,
// then the L1 table, all zero but the counts of those clusters.
#include <vector>

#include "formats/create/create_kit.h"
#include "formats/create/create_parts.h"
#include "formats/vm/qcow.h"
#include "formats/vm/qcow2.h"
#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx {

namespace {

constexpr std::uint32_t kClusterBits = 16;
constexpr std::uint64_t kCluster = std::uint64_t{1} << kClusterBits;
constexpr std::uint64_t kL2Span = (kCluster / 8) * kCluster;  // 512 MiB a table
constexpr std::uint64_t kRefcountTableAt = kCluster;
constexpr std::uint64_t kRefcountBlockAt = 2 * kCluster;
constexpr std::uint64_t kL1At = 3 * kCluster;
constexpr std::uint64_t kQcow2MaxDisk = kQcow2MaxL1Bytes / 8 * kL2Span;

// The base's format as qemu names it, from what rvx opens it as; a file no
// container claims is raw. The base is opened read-only and closed again.
std::string base_format_name(const std::string& base) {
  ImageHandle handle;
  if (detect_and_open(handle, base.c_str(), true) != kOk) return "raw";
  switch (handle.type) {
    case kImageQcow2:
      return "qcow2";
    case kImageQcow:
      return "qcow";
    case kImageVmdk:
      return "vmdk";
    case kImageVhdDynamic:
    case kImageVhdFixed:
      return "vpc";
    case kImageVdi:
      return "vdi";
    case kImageParallels:
      return "parallels";
    case kImageBochs:
      return "bochs";
    default:
      return "raw";
  }
}

bool vm_disk_checks(const NewDisk& disk, const char* name, std::string& refusal) {
  return require_sector_bytes(disk, 512, name, refusal);
}

// The backing file's name as the image records it: relative to the image's
// folder, in Shift_JIS (empty for no base). False with `refusal` for a name
// that has no Shift_JIS form or is longer than `limit` bytes.
bool stored_base_name(const char* path, const ContainerOptions& options, std::size_t limit, const char* name,
                      std::string& out, std::string& refusal) {
  out.clear();
  if (options.base.empty()) return true;
  std::string image;
  if (!host_full_path(path, image) || !utf8_to_cp932(path_relative_to_image(options.base, image), out)) {
    refusal = std::string(name) + " records its backing file's name in Shift_JIS; this name has no Shift_JIS form";
    return false;
  }
  if (out.size() <= limit) return true;
  refusal = std::string(name) + " records a backing file name of at most " + std::to_string(limit) + " bytes";
  return false;
}

ResultCode create_qcow2(const char* path, const NewDisk& disk, const ContainerOptions& options,
                        std::vector<std::string>& made, std::string& refusal) {
  const bool v2 = options.compat == "0.10";
  if (!options.compat.empty() && !v2 && options.compat != "1.1") {
    refusal = "qcow2 compat is 1.1 (version 3) or 0.10 (version 2)";
    return kErrUnsupported;
  }
  std::string base_name;
  if (!vm_disk_checks(disk, "qcow2", refusal) ||
      !require_capacity_at_most(disk, kQcow2MaxDisk, "2 PiB (an L1 table of 32 MiB)", "qcow2", refusal) ||
      !stored_base_name(path, options, kQcow2MaxBackingName, "qcow2", base_name, refusal)) {
    return kErrUnsupported;
  }
  const std::uint64_t capacity = disk.geometry.capacity();
  const std::uint64_t l1_entries = (capacity + kL2Span - 1) / kL2Span;
  const std::uint64_t l1_clusters = (l1_entries * 8 + kCluster - 1) / kCluster;
  const std::uint64_t clusters = 3 + (l1_clusters == 0 ? 1 : l1_clusters);

  std::vector<std::uint8_t> header(kCluster);
  store_be32(&header[kQcow2Magic], 0x514649FB);
  store_be32(&header[kQcow2Version], v2 ? 2 : 3);
  store_be32(&header[kQcow2ClusterBits], kClusterBits);
  store_be64(&header[kQcow2DiskSize], capacity);
  store_be32(&header[kQcow2L1Entries], static_cast<std::uint32_t>(l1_entries));
  store_be64(&header[kQcow2L1Offset], kL1At);
  store_be64(&header[kQcow2RefcountTableOffset], kRefcountTableAt);
  store_be32(&header[kQcow2RefcountTableClusters], 1);
  std::size_t extensions_at = kQcow2Version2HeaderBytes;
  if (!v2) {
    store_be32(&header[kQcow2RefcountOrder], 4);
    store_be32(&header[kQcow2HeaderLength], kQcow2HeaderBytes);
    extensions_at = kQcow2HeaderBytes;
  }
  if (!options.base.empty()) {
    // The backing format's extension, the end of the extension area (a zero
    // type and length), then the name.
    const std::string format = base_format_name(options.base);
    store_be32(&header[extensions_at], kQcow2ExtensionBackingFormat);
    store_be32(&header[extensions_at + 4], static_cast<std::uint32_t>(format.size()));
    put_text(header, extensions_at + 8, format);
    const std::size_t name_at = extensions_at + 8 + (format.size() + 7) / 8 * 8 + 8;
    store_be64(&header[kQcow2BackingOffset], name_at);
    store_be32(&header[kQcow2BackingLength], static_cast<std::uint32_t>(base_name.size()));
    put_text(header, name_at, base_name);
  }
  std::vector<std::uint8_t> refcount_table(8);
  store_be64(refcount_table.data(), kRefcountBlockAt);
  std::vector<std::uint8_t> refcounts(clusters * 2);
  for (std::uint64_t c = 0; c < clusters; ++c) store_be16(&refcounts[c * 2], 1);

  NewFile file;
  if (const ResultCode rc = file.create(path, made); rc != kOk) return rc;
  if (const ResultCode rc = file.set_size(clusters * kCluster); rc != kOk) return rc;
  if (const ResultCode rc = file.write(0, header); rc != kOk) return rc;
  if (const ResultCode rc = file.write(kRefcountTableAt, refcount_table); rc != kOk) return rc;
  if (const ResultCode rc = file.write(kRefcountBlockAt, refcounts); rc != kOk) return rc;
  return file.finish();
}

// qcow (version 1): a 48-byte header, the backing file's name, then the L1
// table, in clusters of 4 KiB with L2 tables of 512 entries.
ResultCode create_qcow(const char* path, const NewDisk& disk, const ContainerOptions& options,
                       std::vector<std::string>& made, std::string& refusal) {
  constexpr std::uint32_t kQcowClusterBitsUsed = 12;
  constexpr std::uint32_t kQcowL2BitsUsed = 9;
  constexpr std::uint64_t kSpan = std::uint64_t{1} << (kQcowClusterBitsUsed + kQcowL2BitsUsed);
  constexpr std::uint64_t kMaxL1Entries = std::uint64_t{1} << 25;
  std::string base_name;
  if (!vm_disk_checks(disk, "qcow", refusal) ||
      !require_capacity_at_most(disk, kMaxL1Entries * kSpan, "64 TiB", "qcow", refusal) ||
      !stored_base_name(path, options, kQcowMaxBackingRead, "qcow", base_name, refusal)) {
    return kErrUnsupported;
  }
  const std::uint64_t capacity = disk.geometry.capacity();
  const std::uint64_t l1_entries = (capacity + kSpan - 1) / kSpan;
  const std::uint64_t name_end = kQcowHeaderBytes + base_name.size();
  const std::uint64_t l1_at = (name_end + 7) / 8 * 8;
  const std::uint64_t file_size = (l1_at + l1_entries * 8 + 511) / 512 * 512;
  std::vector<std::uint8_t> header(l1_at);
  store_be32(&header[0], kQcowMagic);
  store_be32(&header[kQcowVersion], 1);
  if (!options.base.empty()) {
    store_be64(&header[kQcowBackingOffset], kQcowHeaderBytes);
    store_be32(&header[kQcowBackingLength], static_cast<std::uint32_t>(base_name.size()));
    put_text(header, kQcowHeaderBytes, base_name);
  }
  store_be64(&header[kQcowDiskSize], capacity);
  header[kQcowClusterBits] = kQcowClusterBitsUsed;
  header[kQcowL2Bits] = kQcowL2BitsUsed;
  store_be64(&header[kQcowL1Offset], l1_at);
  return write_head_and_hole(path, header, file_size, made);
}

constexpr ContainerCreator kQcowCreators[] = {
    {"qcow2", "qcow2", "", create_qcow2, kImageQcow2, false, true},
    {"qcow", "qcow", "", create_qcow, kImageQcow, false, true},
};

}  // namespace

std::span<const ContainerCreator> qcow_creators() { return kQcowCreators; }

}  // namespace rvx
