// The qcow2 header, its rules and its extensions: pure functions over bytes.
#include <algorithm>

#include "formats/vm/qcow2.h"
#include "image/checked_math.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kMagic = 0x514649FB;  // "QFI\xFB"
constexpr std::uint32_t kCryptNone = 0;
constexpr std::uint32_t kCryptAes = 1;
constexpr std::uint32_t kRefcountOrder16 = 4;
constexpr std::uint64_t kKnownIncompatible = kQcow2FeatureDirty | kQcow2FeatureCorrupt;

}  // namespace

bool decode_qcow2_header(std::span<const std::uint8_t> bytes, Qcow2Header& out) {
  if (bytes.size() < kQcow2HeaderBytes) return false;
  const std::uint8_t* p = bytes.data();
  out = Qcow2Header{};
  out.magic = load_be32(p + kQcow2Magic);
  out.version = load_be32(p + kQcow2Version);
  out.backing_offset = load_be64(p + kQcow2BackingOffset);
  out.backing_length = load_be32(p + kQcow2BackingLength);
  out.cluster_bits = load_be32(p + kQcow2ClusterBits);
  out.disk_size = load_be64(p + kQcow2DiskSize);
  out.crypt_method = load_be32(p + kQcow2CryptMethod);
  out.l1_entries = load_be32(p + kQcow2L1Entries);
  out.l1_offset = load_be64(p + kQcow2L1Offset);
  out.refcount_table_offset = load_be64(p + kQcow2RefcountTableOffset);
  out.refcount_table_clusters = load_be32(p + kQcow2RefcountTableClusters);
  out.snapshot_count = load_be32(p + kQcow2SnapshotCount);
  out.snapshot_offset = load_be64(p + kQcow2SnapshotOffset);
  if (out.version >= 3) {
    out.incompatible_features = load_be64(p + kQcow2IncompatibleFeatures);
    out.compatible_features = load_be64(p + kQcow2CompatibleFeatures);
    out.autoclear_features = load_be64(p + kQcow2AutoclearFeatures);
    out.refcount_order = load_be32(p + kQcow2RefcountOrder);
    out.header_length = load_be32(p + kQcow2HeaderLength);
  }
  return true;
}

const char* qcow2_rule_text(Qcow2Rule rule) {
  switch (rule) {
    case Qcow2Rule::Valid:
      return "valid";
    case Qcow2Rule::Magic:
      return "no qcow2 magic";
    case Qcow2Rule::Version:
      return "a version other than 2 or 3";
    case Qcow2Rule::BackingName:
      return "a backing file name out of bounds";
    case Qcow2Rule::ClusterBits:
      return "a cluster size out of range";
    case Qcow2Rule::CryptMethod:
      return "an unknown encryption method";
    case Qcow2Rule::DiskSize:
      return "a disk size its tables cannot map";
    case Qcow2Rule::L1Table:
      return "an L1 table outside the file";
    case Qcow2Rule::RefcountTable:
      return "a refcount table outside the file";
    case Qcow2Rule::SnapshotTable:
      return "a snapshot table outside the file";
    case Qcow2Rule::RefcountOrder:
      return "a refcount width other than 16 bits";
    case Qcow2Rule::HeaderLength:
      return "a header length out of range";
    case Qcow2Rule::IncompatibleFeature:
      return "an unknown incompatible feature";
    case Qcow2Rule::DirtyForWriting:
      return "marked dirty, not opened for writing";
  }
  return "refused";
}

Qcow2Rule check_qcow2_header(const Qcow2Header& h, std::uint64_t file_size, bool read_only) {
  if (h.magic != kMagic) return Qcow2Rule::Magic;
  if (h.version != 2 && h.version != 3) return Qcow2Rule::Version;
  if (h.backing_offset != 0 &&
      (h.backing_length > kQcow2MaxBackingName || !range_fits(h.backing_offset, h.backing_length, file_size))) {
    return Qcow2Rule::BackingName;
  }
  if (h.cluster_bits < kQcow2MinClusterBits || h.cluster_bits > kQcow2MaxClusterBits) return Qcow2Rule::ClusterBits;
  if (h.crypt_method != kCryptNone && h.crypt_method != kCryptAes) return Qcow2Rule::CryptMethod;
  const std::uint64_t cluster = std::uint64_t{1} << h.cluster_bits;
  const std::uint64_t l2_span = (cluster / 8) * cluster;
  std::uint64_t mapped = 0;
  // Every byte of the disk has an L1 entry (the table itself is capped below).
  if (!checked_mul(h.l1_entries, l2_span, mapped) || h.disk_size > mapped) return Qcow2Rule::DiskSize;
  if (!table_fits(h.l1_offset, h.l1_entries, 8, file_size) || std::uint64_t{h.l1_entries} * 8 > kQcow2MaxL1Bytes) {
    return Qcow2Rule::L1Table;
  }
  if (!table_fits(h.refcount_table_offset, h.refcount_table_clusters, cluster, file_size) ||
      std::uint64_t{h.refcount_table_clusters} * cluster > kQcow2MaxRefcountTableBytes) {
    return Qcow2Rule::RefcountTable;
  }
  if (h.snapshot_offset > file_size) return Qcow2Rule::SnapshotTable;
  if (h.version == 3) {
    if (h.refcount_order != kRefcountOrder16) return Qcow2Rule::RefcountOrder;
    // The extensions follow the header inside the first cluster.
    if (h.header_length < kQcow2HeaderBytes || h.header_length > cluster || h.header_length % 8 != 0) {
      return Qcow2Rule::HeaderLength;
    }
    if ((h.incompatible_features & ~kKnownIncompatible) != 0) return Qcow2Rule::IncompatibleFeature;
    // The counts of an image not closed cleanly may be wrong: new clusters
    // allocated from them could overwrite live data.
    if (!read_only && (h.incompatible_features & kKnownIncompatible) != 0) return Qcow2Rule::DirtyForWriting;
  }
  return Qcow2Rule::Valid;
}

bool find_qcow2_backing_format(std::span<const std::uint8_t> area, std::string& out) {
  out.clear();
  std::size_t at = 0;
  while (area.size() - at >= 8) {
    const std::uint32_t type = load_be32(area.data() + at);
    const std::uint32_t length = load_be32(area.data() + at + 4);
    if (type == kQcow2ExtensionEnd) return true;
    at += 8;
    if (length > area.size() - at) return false;
    if (type == kQcow2ExtensionBackingFormat) {
      if (length == 0 || length > kQcow2MaxBackingFormat) return false;
      const auto* name = area.data() + at;
      if (!std::all_of(name, name + length, [](std::uint8_t c) { return c > 0x20 && c < 0x7F; })) return false;
      out.assign(reinterpret_cast<const char*>(name), length);
    }
    const std::size_t padded = (std::size_t{length} + 7) & ~std::size_t{7};
    if (padded > area.size() - at) return true;  // the last extension, unpadded at the area's end
    at += padded;
  }
  return true;
}

Qcow2CompressedPlace qcow2_compressed_place(std::uint64_t entry, std::uint32_t cluster_bits) {
  const std::uint32_t offset_bits = 70 - cluster_bits;
  const std::uint64_t offset = entry & ((std::uint64_t{1} << offset_bits) - 1);
  const std::uint64_t sectors = ((entry >> offset_bits) & ((std::uint64_t{1} << (cluster_bits - 8)) - 1)) + 1;
  return Qcow2CompressedPlace{.read_offset = offset & ~std::uint64_t{kQcow2SectorBytes - 1},
                              .read_length = static_cast<std::uint32_t>(sectors * kQcow2SectorBytes),
                              .skip = static_cast<std::uint32_t>(offset % kQcow2SectorBytes)};
}

}  // namespace rvx
