// VHDX structures (see vhdx.h): pure decoders of the headers, the region
// table, the metadata table, the parent locator and the log, and the
// arithmetic of the disk's layout. No I/O.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "formats/vm/vhdx.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint8_t hex_value(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

// A GUID from its text form, the first three groups stored least
// significant byte first.
constexpr VhdxGuid guid(std::string_view text) {
  VhdxGuid g{};
  std::uint8_t bytes[16] = {};
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < text.size() && n < 16; ++i) {
    if (text[i] == '-') continue;
    bytes[n++] = static_cast<std::uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1]));
    ++i;
  }
  constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g[i] = bytes[kOrder[i]];
  return g;
}

constexpr VhdxGuid kBatRegion = guid("2DC27766-F623-4200-9D64-115E9BFD4A08");
constexpr VhdxGuid kMetadataRegion = guid("8B7CA206-4790-4B9A-B8FE-575F050F886E");
constexpr VhdxGuid kItemGuids[kVhdxItemCount] = {
    guid("CAA16737-FA36-4D43-B3B6-33F0AA44E76B"),  // file parameters
    guid("2FA54224-CD1B-4876-B211-5DBED83BF4B8"),  // virtual disk size
    guid("BECA12AB-B2E6-4523-93EF-C309E000C746"),  // virtual disk identifier
    guid("8141BF1D-A96F-4709-BA47-F233A8FAAB5F"),  // logical sector size
    guid("CDA348C7-445D-4471-9CC9-E9885251C556"),  // physical sector size
    guid("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C"),  // parent locator
};
// Exact lengths of the known items; 0: any.
constexpr std::uint32_t kItemLengths[kVhdxItemCount] = {8, 8, 16, 4, 4, 0};
constexpr VhdxGuid kVhdxParentLocatorType = guid("B04AEFB7-D19E-4A81-B789-25B8E9445913");

constexpr std::uint32_t kMinItemOffset = 64 * 1024;
constexpr std::uint32_t kMaxItemBytes = 1u << 20;
constexpr std::size_t kRegionEntriesAt = 16;
constexpr std::size_t kMetadataEntriesAt = 32;
constexpr std::size_t kEntryBytes = 32;
constexpr std::size_t kLocatorHeaderBytes = 20;
constexpr std::size_t kLocatorEntryBytes = 12;
constexpr std::size_t kMaxKeyBytes = 38;
constexpr std::size_t kLinkageBytes = 76;
constexpr std::uint32_t kMinBlockBytes = 1u << 20;
constexpr std::uint32_t kMaxBlockBytes = 256u << 20;
constexpr std::uint64_t kMaxDiskBytes = 64ull << 40;
constexpr std::uint32_t kHasParentFlag = 2;

VhdxGuid guid_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  VhdxGuid g{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 16, g.begin());
  return g;
}

struct CrcTable {
  std::uint32_t entries[256];
  constexpr CrcTable() : entries() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      entries[i] = c;
    }
  }
};
constexpr CrcTable kCrc;

}  // namespace

std::uint32_t vhdx_crc32c(std::span<const std::uint8_t> bytes, std::size_t zeroed_at) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t b = i >= zeroed_at && i < zeroed_at + 4 ? 0 : bytes[i];
    c = kCrc.entries[(c ^ b) & 0xFF] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFu;
}

VhdxRule decode_vhdx_header(std::span<const std::uint8_t> b, VhdxHeader& out) {
  if (b.size() < kVhdxHeaderBytes || std::memcmp(b.data(), "head", 4) != 0) return VhdxRule::HeaderSignature;
  const auto header = b.first(kVhdxHeaderBytes);
  if (load_le32(&b[4]) != vhdx_crc32c(header, 4)) return VhdxRule::HeaderChecksum;
  out.sequence = load_le64(&b[8]);
  out.log_guid = guid_at(b, 48);
  out.version = load_le16(&b[66]);
  out.log_length = load_le32(&b[68]);
  out.log_offset = load_le64(&b[72]);
  return VhdxRule::Valid;
}

VhdxRule decode_vhdx_region_table(std::span<const std::uint8_t> b, VhdxRegions& out) {
  out = VhdxRegions{};
  if (b.size() < kVhdxRegionTableBytes || std::memcmp(b.data(), "regi", 4) != 0) return VhdxRule::RegionSignature;
  const auto table = b.first(kVhdxRegionTableBytes);
  if (load_le32(&b[4]) != vhdx_crc32c(table, 4)) return VhdxRule::RegionChecksum;
  const std::uint32_t count = load_le32(&b[8]);
  if (count >= kVhdxMaxEntries) return VhdxRule::RegionCount;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = kRegionEntriesAt + i * kEntryBytes;
    const VhdxGuid id = guid_at(b, at);
    const VhdxRegion region{.offset = load_le64(&b[at + 16]), .length = load_le32(&b[at + 24])};
    if (id == kBatRegion) {
      if (out.has_bat) return VhdxRule::RegionTwice;
      out.has_bat = true;
      out.bat = region;
    } else if (id == kMetadataRegion) {
      if (out.has_metadata) return VhdxRule::RegionTwice;
      out.has_metadata = true;
      out.metadata = region;
    }
  }
  if (!out.has_bat) return VhdxRule::NoBat;
  if (!out.has_metadata) return VhdxRule::NoMetadata;
  return VhdxRule::Valid;
}

VhdxRule decode_vhdx_metadata_table(std::span<const std::uint8_t> b, std::uint32_t region_length, VhdxItemPlaces& out) {
  out = VhdxItemPlaces{};
  if (b.size() < kVhdxMetadataTableBytes || std::memcmp(b.data(), "metadata", 8) != 0) {
    return VhdxRule::MetadataSignature;
  }
  const std::uint16_t count = load_le16(&b[10]);
  if (count >= kVhdxMaxEntries) return VhdxRule::MetadataCount;
  std::array<bool, kVhdxItemCount> seen{};
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = kMetadataEntriesAt + i * kEntryBytes;
    const VhdxGuid id = guid_at(b, at);
    const auto* known = std::find(std::begin(kItemGuids), std::end(kItemGuids), id);
    if (known == std::end(kItemGuids)) continue;
    const auto item = static_cast<std::size_t>(known - std::begin(kItemGuids));
    const VhdxItemPlace place{.offset = load_le32(&b[at + 16]), .length = load_le32(&b[at + 20])};
    if (seen[item]) return VhdxRule::ItemTwice;
    seen[item] = true;
    // An item ending at the region's end is still inside it.
    if (place.offset < kMinItemOffset || place.length > kMaxItemBytes ||
        std::uint64_t{place.offset} + place.length > region_length) {
      return VhdxRule::ItemPlace;
    }
    if (kItemLengths[item] != 0 ? place.length != kItemLengths[item] : place.length < kLocatorHeaderBytes) {
      return VhdxRule::ItemLength;
    }
    out[item] = place;
  }
  // Two known items in the same bytes cannot both hold their values.
  for (std::size_t a = 0; a < kVhdxItemCount; ++a) {
    for (std::size_t b = a + 1; b < kVhdxItemCount; ++b) {
      const VhdxItemPlace& x = out[a];
      const VhdxItemPlace& y = out[b];
      if (x.length == 0 || y.length == 0) continue;
      if (std::uint64_t{x.offset} < std::uint64_t{y.offset} + y.length &&
          std::uint64_t{y.offset} < std::uint64_t{x.offset} + x.length) {
        return VhdxRule::ItemOverlap;
      }
    }
  }
  for (const VhdxItem required : {kVhdxFileParameters, kVhdxDiskSize, kVhdxLogicalSector, kVhdxPhysicalSector}) {
    if (!seen[required]) return VhdxRule::ItemMissing;
  }
  return VhdxRule::Valid;
}

namespace {

bool key_is(std::span<const std::uint8_t> key, std::string_view name) {
  if (key.size() != name.size() * 2) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (key[2 * i] != static_cast<std::uint8_t>(name[i]) || key[2 * i + 1] != 0) return false;
  }
  return true;
}

}  // namespace

VhdxRule decode_vhdx_parent_locator(std::span<const std::uint8_t> item, VhdxParentPaths& out) {
  out = VhdxParentPaths{};
  if (item.size() < kLocatorHeaderBytes) return VhdxRule::Locator;
  const std::uint16_t count = load_le16(&item[18]);
  if (item.size() < kLocatorHeaderBytes + std::size_t{count} * kLocatorEntryBytes) return VhdxRule::Locator;
  // A locator of another kind names its parent in a way not read here.
  if (guid_at(item, 0) != kVhdxParentLocatorType) return VhdxRule::Valid;
  constexpr std::string_view kKeys[] = {"relative_path", "absolute_win32_path", "volume_path", "parent_linkage",
                                        "parent_linkage2"};
  bool seen[std::size(kKeys)] = {};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kLocatorHeaderBytes + i * kLocatorEntryBytes;
    const std::uint32_t key_at = load_le32(&item[at]);
    const std::uint32_t value_at = load_le32(&item[at + 4]);
    const std::uint16_t key_length = load_le16(&item[at + 8]);
    const std::uint16_t value_length = load_le16(&item[at + 10]);
    if (std::uint64_t{key_at} + key_length > item.size() || std::uint64_t{value_at} + value_length > item.size()) {
      return VhdxRule::LocatorKey;
    }
    if (key_length > kMaxKeyBytes) continue;
    const auto key = item.subspan(key_at, key_length);
    const auto value = item.subspan(value_at, value_length);
    for (std::size_t k = 0; k < std::size(kKeys); ++k) {
      if (!key_is(key, kKeys[k])) continue;
      if (seen[k]) return VhdxRule::LocatorKey;
      seen[k] = true;
      if (k >= 3 && value_length != kLinkageBytes) return VhdxRule::LocatorKey;
      if (k == 0) out.relative.assign(value.begin(), value.end());
      if (k == 1) out.absolute_win32.assign(value.begin(), value.end());
    }
  }
  return VhdxRule::Valid;
}

VhdxRule make_vhdx_layout(std::uint32_t block_bytes, std::uint32_t flags, std::uint64_t disk_bytes,
                          std::uint32_t logical_sector, VhdxLayout& out) {
  out = VhdxLayout{};
  if (block_bytes < kMinBlockBytes || block_bytes > kMaxBlockBytes || (block_bytes & (block_bytes - 1)) != 0) {
    return VhdxRule::BlockSize;
  }
  if (logical_sector != 512 && logical_sector != 4096) return VhdxRule::LogicalSector;
  if (disk_bytes == 0 || disk_bytes > kMaxDiskBytes || disk_bytes % logical_sector != 0) return VhdxRule::DiskSize;
  out.block_bytes = block_bytes;
  out.has_parent = (flags & kHasParentFlag) != 0;
  out.disk_bytes = disk_bytes;
  out.logical_sector = logical_sector;
  out.chunk_ratio = static_cast<std::uint32_t>((std::uint64_t{1} << 23) * logical_sector / block_bytes);
  out.payload_blocks = (disk_bytes + block_bytes - 1) / block_bytes;
  const std::uint64_t ratio = out.chunk_ratio;
  out.bat_entries = out.has_parent ? (out.payload_blocks + ratio - 1) / ratio * (ratio + 1)
                                   : out.payload_blocks + (out.payload_blocks - 1) / ratio;
  out.bitmap_bytes = block_bytes / logical_sector / 8;
  return VhdxRule::Valid;
}

DiskGeometry vhdx_geometry(std::uint64_t disk_bytes) {
  const std::uint64_t sectors = disk_bytes / 512 + (disk_bytes % 512 != 0);
  std::uint32_t heads = 16;
  std::uint32_t per_track = 255;
  if (sectors < 65535ull * 16 * 63) {
    per_track = 17;
    const std::uint64_t cylinder_heads = sectors / 17;
    heads = static_cast<std::uint32_t>(std::max<std::uint64_t>((cylinder_heads + 1023) / 1024, 4));
    if (cylinder_heads >= std::uint64_t{heads} * 1024 || heads > 16) {
      per_track = 31;
      heads = 16;
    }
    if (per_track == 31 && sectors / 31 >= 16 * 1024) per_track = 63;
  }
  return DiskGeometry{
      .total_sectors = sectors, .heads = heads, .sectors_per_track = per_track, .bytes_per_sector = 512};
}

}  // namespace rvx
