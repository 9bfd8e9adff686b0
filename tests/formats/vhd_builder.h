// A small writer of dynamic and differencing VHD files for the tests:
// footer copy, dynamic header, table, locator data, then the stored blocks
// (each its bitmap and data) and the footer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "formats/vm/vhd.h"
#include "text/byte_order.h"

namespace rvx::test {

struct VhdBlock {
  // A short bitmap is filled up with clear bits. The highest bit of a byte is its first sector, so
  // {0xFF} holds sectors 0 to 7 alone.
  std::vector<std::uint8_t> bitmap;  // empty: every sector held
  // build_vhd pads shorter data with zeros and cuts longer data.
  std::vector<std::uint8_t> data;    // block size bytes
};

struct VhdLocator {
  std::uint32_t code = 0;
  std::vector<std::uint8_t> data;
};

// The defaults give 4 * 4 * 16 = 256 sectors, a 128 KiB disk of eight 16 KiB blocks.
struct VhdPlan {
  std::uint16_t cylinders = 4;
  std::uint8_t heads = 4;
  std::uint8_t sectors_per_track = 16;
  std::uint32_t block_bytes = 16 * 1024;
  std::uint32_t disk_type = kVhdDiskDynamic;
  std::array<std::uint8_t, 16> unique_id{1, 2, 3, 4};
  std::array<std::uint8_t, 16> parent_unique_id{};
  std::u16string parent_name;
  std::vector<VhdLocator> locators;
  // Keyed by block number, which must be below block_count() to have a table entry.
  std::map<std::uint32_t, VhdBlock> blocks;

  std::uint64_t disk_bytes() const { return std::uint64_t{cylinders} * heads * sectors_per_track * 512; }
  std::uint32_t block_count() const {
    return static_cast<std::uint32_t>((disk_bytes() + block_bytes - 1) / block_bytes);
  }
  // One bit per sector, rounded up to whole 512-byte sectors: a 16 KiB block needs 32 bits and
  // still gets 512 bytes.
  std::uint32_t bitmap_bytes() const { return (block_bytes / 512 + 4095) / 4096 * 512; }
};

// Where the pieces of a built file lie.
constexpr std::uint64_t kVhdHeaderAt = 512;
constexpr std::uint64_t kVhdTableAt = 1536;

inline std::vector<std::uint8_t> vhd_footer_bytes(const VhdPlan& plan) {
  std::vector<std::uint8_t> f(512);
  const char cookie[] = "conectix";
  std::copy(cookie, cookie + 8, f.begin());
  store_be32(&f[8], 2);
  store_be32(&f[12], kVhdVersion);
  store_be64(&f[16], kVhdHeaderAt);
  store_be64(&f[40], plan.disk_bytes());
  store_be64(&f[48], plan.disk_bytes());
  store_be16(&f[56], plan.cylinders);
  f[58] = plan.heads;
  f[59] = plan.sectors_per_track;
  store_be32(&f[60], plan.disk_type);
  std::copy(plan.unique_id.begin(), plan.unique_id.end(), f.begin() + 68);
  // Summed last, since the checksum covers the fields set above.
  store_be32(&f[64], vhd_checksum(f, 64));
  return f;
}

// Call this after any change to the dynamic header; otherwise a test would see the stale checksum
// refused instead of the field it changed.
inline void reseal_vhd_header(std::vector<std::uint8_t>& file) {
  store_be32(&file[kVhdHeaderAt + 36], vhd_checksum(std::span(file).subspan(kVhdHeaderAt, 1024), 36));
}

inline std::vector<std::uint8_t> build_vhd(const VhdPlan& plan) {
  const std::uint32_t count = plan.block_count();
  const std::uint64_t table_bytes = (count * 4ull + 511) / 512 * 512;
  std::vector<std::uint8_t> file(kVhdTableAt + table_bytes, 0);
  const std::vector<std::uint8_t> footer = vhd_footer_bytes(plan);
  std::copy(footer.begin(), footer.end(), file.begin());
  std::uint8_t* h = &file[kVhdHeaderAt];
  std::copy_n("cxsparse", 8, h);
  store_be64(h + 8, kVhdNoDataOffset);
  store_be64(h + 16, kVhdTableAt);
  store_be32(h + 24, kVhdVersion);
  store_be32(h + 28, count);
  store_be32(h + 32, plan.block_bytes);
  std::copy(plan.parent_unique_id.begin(), plan.parent_unique_id.end(), h + 40);
  // The name is big-endian here, unlike the little-endian locator paths, and is cut at 256 units
  // to stay inside its field.
  for (std::size_t i = 0; i < plan.parent_name.size() && i < 256; ++i) store_be16(h + 64 + 2 * i, plan.parent_name[i]);
  for (std::size_t i = 0; i < plan.locators.size() && i < 8; ++i) {
    const VhdLocator& l = plan.locators[i];
    std::uint8_t* e = h + 576 + 24 * i;
    // The file is a whole number of sectors here, as the table and each earlier locator are
    // padded.
    const std::uint64_t at = file.size();
    store_be32(e, l.code);
    // The room in whole sectors, then the exact length: a path of 24 bytes gives 512 and 24.
    store_be32(e + 4, static_cast<std::uint32_t>((l.data.size() + 511) / 512 * 512));
    store_be32(e + 8, static_cast<std::uint32_t>(l.data.size()));
    store_be64(e + 16, at);
    file.insert(file.end(), l.data.begin(), l.data.end());
    file.resize((file.size() + 511) / 512 * 512, 0);
    // Growing the vector may move its bytes, so the header pointer is taken anew before the next
    // locator uses it.
    h = &file[kVhdHeaderAt];
  }
  for (std::uint32_t b = 0; b < count; ++b) store_be32(&file[kVhdTableAt + 4 * b], 0xFFFFFFFF);
  for (const auto& [index, block] : plan.blocks) {
    // The entry is the sector of the block's bitmap, not of its data. Without locators the default
    // plan puts its first block at 2048 / 512 = 4 and the next at 4 + 1 + 32 = 37.
    store_be32(&file[kVhdTableAt + 4 * index], static_cast<std::uint32_t>(file.size() / 512));
    std::vector<std::uint8_t> bitmap = block.bitmap;
    if (bitmap.empty()) bitmap.assign(plan.bitmap_bytes(), 0xFF);
    bitmap.resize(plan.bitmap_bytes(), 0);
    file.insert(file.end(), bitmap.begin(), bitmap.end());
    std::vector<std::uint8_t> data = block.data;
    data.resize(plan.block_bytes, 0);
    file.insert(file.end(), data.begin(), data.end());
  }
  // Must follow the locator loop, which still writes into the header.
  reseal_vhd_header(file);
  file.insert(file.end(), footer.begin(), footer.end());
  return file;
}

// UTF-16LE bytes of an ASCII path, as the W2ru and W2ku locators hold them.
inline std::vector<std::uint8_t> utf16le(const std::string& ascii) {
  std::vector<std::uint8_t> out;
  // Adding a zero byte is right for ASCII alone; no terminator is written.
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

}  // namespace rvx::test
