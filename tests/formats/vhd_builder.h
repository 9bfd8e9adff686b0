// A small writer of dynamic and differencing VHD files for the tests:
// footer copy, dynamic header, table, locator data, then the stored blocks
// (each its bitmap and data) and the footer.
#pragma once

#include <fcntl.h>
#include <unistd.h>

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
  std::map<std::uint32_t, VhdBlock> blocks;
  // The footer's current size when not 0, for disks beyond what the
  // geometry can describe (65535 x 16 x 255).
  std::uint64_t current_size = 0;

  std::uint64_t disk_bytes() const {
    return current_size != 0 ? current_size : std::uint64_t{cylinders} * heads * sectors_per_track * 512;
  }
  std::uint32_t block_count() const {
    return static_cast<std::uint32_t>((disk_bytes() + block_bytes - 1) / block_bytes);
  }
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

// The footer copy and dynamic header (the file's first kVhdTableAt bytes)
// of a file whose table is `table_bytes` long; the locators' data, which
// follows the table, is appended to `locators`.
inline std::vector<std::uint8_t> vhd_head(const VhdPlan& plan, std::uint64_t table_bytes,
                                          std::vector<std::uint8_t>& locators) {
  std::vector<std::uint8_t> head(kVhdTableAt, 0);
  const std::vector<std::uint8_t> footer = vhd_footer_bytes(plan);
  std::copy(footer.begin(), footer.end(), head.begin());
  std::uint8_t* h = &head[kVhdHeaderAt];
  std::copy_n("cxsparse", 8, h);
  store_be64(h + 8, kVhdNoDataOffset);
  store_be64(h + 16, kVhdTableAt);
  store_be32(h + 24, kVhdVersion);
  store_be32(h + 28, plan.block_count());
  store_be32(h + 32, plan.block_bytes);
  std::copy(plan.parent_unique_id.begin(), plan.parent_unique_id.end(), h + 40);
  for (std::size_t i = 0; i < plan.parent_name.size() && i < 256; ++i) store_be16(h + 64 + 2 * i, plan.parent_name[i]);
  for (std::size_t i = 0; i < plan.locators.size() && i < 8; ++i) {
    const VhdLocator& l = plan.locators[i];
    std::uint8_t* e = h + 576 + 24 * i;
    store_be32(e, l.code);
    store_be32(e + 4, static_cast<std::uint32_t>((l.data.size() + 511) / 512 * 512));
    store_be32(e + 8, static_cast<std::uint32_t>(l.data.size()));
    store_be64(e + 16, kVhdTableAt + table_bytes + locators.size());
    locators.insert(locators.end(), l.data.begin(), l.data.end());
    locators.resize((locators.size() + 511) / 512 * 512, 0);
  }
  reseal_vhd_header(head);
  return head;
}

inline std::uint64_t vhd_table_bytes(const VhdPlan& plan) { return (plan.block_count() * 4ull + 511) / 512 * 512; }

inline std::vector<std::uint8_t> build_vhd(const VhdPlan& plan) {
  const std::uint32_t count = plan.block_count();
  std::vector<std::uint8_t> locators;
  std::vector<std::uint8_t> file = vhd_head(plan, vhd_table_bytes(plan), locators);
  file.resize(kVhdTableAt + vhd_table_bytes(plan), 0);
  file.insert(file.end(), locators.begin(), locators.end());
  for (std::uint32_t b = 0; b < count; ++b) store_be32(&file[kVhdTableAt + 4 * b], 0xFFFFFFFF);
  for (const auto& [index, block] : plan.blocks) {
    store_be32(&file[kVhdTableAt + 4 * index], static_cast<std::uint32_t>(file.size() / 512));
    std::vector<std::uint8_t> bitmap = block.bitmap;
    if (bitmap.empty()) bitmap.assign(plan.bitmap_bytes(), 0xFF);
    bitmap.resize(plan.bitmap_bytes(), 0);
    file.insert(file.end(), bitmap.begin(), bitmap.end());
    std::vector<std::uint8_t> data = block.data;
    data.resize(plan.block_bytes, 0);
    file.insert(file.end(), data.begin(), data.end());
  }
  const std::vector<std::uint8_t> footer = vhd_footer_bytes(plan);
  file.insert(file.end(), footer.begin(), footer.end());
  return file;
}

// The file of a plan without stored blocks written at `path` without
// writing its table: only the table's first `filled` entries are written
// (all ones, not stored), the rest is a hole in the file and reads as
// zeros. For tables too large to build in memory.
inline bool write_sparse_vhd(const std::string& path, const VhdPlan& plan, std::uint32_t filled) {
  const std::uint64_t table_bytes = vhd_table_bytes(plan);
  std::vector<std::uint8_t> locators;
  const std::vector<std::uint8_t> head = vhd_head(plan, table_bytes, locators);
  const std::vector<std::uint8_t> table(std::uint64_t{filled} * 4, 0xFF);
  const std::vector<std::uint8_t> footer = vhd_footer_bytes(plan);
  const std::uint64_t footer_at = kVhdTableAt + table_bytes + locators.size();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const auto put = [fd](const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
    return bytes.empty() ||
           ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
  };
  const bool ok =
      put(head, 0) && put(table, kVhdTableAt) && put(locators, kVhdTableAt + table_bytes) && put(footer, footer_at);
  return ::close(fd) == 0 && ok;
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
