// VHDX files for the tests: images made by qemu-img (and changed by
// qemu-io) held as bytes, with the edits a test makes to them: a field of
// a header or region table set with its checksum made good again, a
// metadata item found or added, a BAT entry set.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "formats/vm/vhdx.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx::test {

using Bytes = std::vector<std::uint8_t>;

// A GUID from its text form in its stored byte order.
inline std::array<std::uint8_t, 16> vhdx_guid(const std::string& text) {
  std::string hex;
  for (const char c : text) {
    if (c != '-') hex += c;
  }
  std::array<std::uint8_t, 16> plain{};
  for (int i = 0; i < 16; ++i) plain[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  std::array<std::uint8_t, 16> g = plain;
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g[i] = plain[order[i]];
  return g;
}

inline const std::string kFileParametersItem = "CAA16737-FA36-4D43-B3B6-33F0AA44E76B";
inline const std::string kDiskSizeItem = "2FA54224-CD1B-4876-B211-5DBED83BF4B8";
inline const std::string kLogicalSectorItem = "8141BF1D-A96F-4709-BA47-F233A8FAAB5F";
inline const std::string kParentLocatorItem = "A8D35F2D-B30B-454D-ABF7-D3D84834AB0C";
inline const std::string kParentLocatorType = "B04AEFB7-D19E-4A81-B789-25B8E9445913";
inline const std::string kBatRegionId = "2DC27766-F623-4200-9D64-115E9BFD4A08";
inline const std::string kMetadataRegionId = "8B7CA206-4790-4B9A-B8FE-575F050F886E";

class VhdxFile {
 public:
  explicit VhdxFile(Bytes bytes) : bytes(std::move(bytes)) {}
  Bytes bytes;

  // The checksum of the 4 KiB header or 64 KiB region table at `at`
  // computed again.
  void reseal(std::uint64_t at, std::uint32_t length) {
    store_le32(&bytes[at + 4], 0);
    store_le32(&bytes[at + 4], vhdx_crc32c(std::span(bytes).subspan(at, length), length));
  }
  void set_header32(int which, std::size_t field, std::uint32_t v) {
    store_le32(&bytes[kVhdxHeaderAt[which] + field], v);
    reseal(kVhdxHeaderAt[which], kVhdxHeaderBytes);
  }
  void set_header64(int which, std::size_t field, std::uint64_t v) {
    store_le64(&bytes[kVhdxHeaderAt[which] + field], v);
    reseal(kVhdxHeaderAt[which], kVhdxHeaderBytes);
  }
  // The region table entry of `id` in table `which`: its file offset.
  std::size_t region_entry(int which, const std::string& id) const {
    const std::uint64_t table = kVhdxRegionTableAt[which];
    const auto g = vhdx_guid(id);
    for (std::uint32_t i = 0; i < load_le32(&bytes[table + 8]); ++i) {
      const std::size_t at = table + 16 + 32 * i;
      if (std::memcmp(&bytes[at], g.data(), 16) == 0) return at;
    }
    return 0;
  }
  std::uint64_t region_offset(const std::string& id) const { return load_le64(&bytes[region_entry(0, id) + 16]); }
  std::uint64_t metadata() const { return region_offset(kMetadataRegionId); }
  std::uint64_t bat() const { return region_offset(kBatRegionId); }
  // The metadata table entry of `id`.
  std::size_t item_entry(const std::string& id) const {
    const std::uint64_t table = metadata();
    const auto g = vhdx_guid(id);
    for (std::uint32_t i = 0; i < load_le16(&bytes[table + 10]); ++i) {
      const std::size_t at = table + 32 + 32 * i;
      if (std::memcmp(&bytes[at], g.data(), 16) == 0) return at;
    }
    return 0;
  }
  std::size_t item_data(const std::string& id) const { return metadata() + load_le32(&bytes[item_entry(id) + 16]); }
  // A new metadata item at `offset` within the region.
  void add_item(const std::string& id, std::uint32_t offset, const Bytes& value) {
    const std::uint64_t table = metadata();
    const std::uint16_t count = load_le16(&bytes[table + 10]);
    const std::size_t at = table + 32 + 32 * count;
    const auto g = vhdx_guid(id);
    std::memcpy(&bytes[at], g.data(), 16);
    store_le32(&bytes[at + 16], offset);
    store_le32(&bytes[at + 20], static_cast<std::uint32_t>(value.size()));
    store_le32(&bytes[at + 24], 0);
    store_le16(&bytes[table + 10], static_cast<std::uint16_t>(count + 1));
    std::memcpy(&bytes[table + offset], value.data(), value.size());
  }
  std::uint64_t bat_entry(std::uint64_t index) const { return load_le64(&bytes[bat() + 8 * index]); }
  void set_bat_entry(std::uint64_t index, std::uint64_t v) { store_le64(&bytes[bat() + 8 * index], v); }
};

// UTF-16LE of ASCII text.
inline Bytes utf16(const std::string& text) {
  Bytes out;
  for (const char c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// A parent locator of the VHDX kind holding `pairs` of key and value.
inline Bytes parent_locator(const std::vector<std::pair<std::string, Bytes>>& pairs,
                            const std::string& type = kParentLocatorType) {
  Bytes out(20 + 12 * pairs.size(), 0);
  const auto g = vhdx_guid(type);
  std::memcpy(out.data(), g.data(), 16);
  store_le16(&out[18], static_cast<std::uint16_t>(pairs.size()));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Bytes key = utf16(pairs[i].first);
    const std::size_t entry = 20 + 12 * i;
    store_le32(&out[entry], static_cast<std::uint32_t>(out.size()));
    store_le16(&out[entry + 8], static_cast<std::uint16_t>(key.size()));
    out.insert(out.end(), key.begin(), key.end());
    store_le32(&out[entry + 4], static_cast<std::uint32_t>(out.size()));
    store_le16(&out[entry + 10], static_cast<std::uint16_t>(pairs[i].second.size()));
    out.insert(out.end(), pairs[i].second.begin(), pairs[i].second.end());
  }
  return out;
}

}  // namespace rvx::test
