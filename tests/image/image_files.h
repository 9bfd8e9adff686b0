// Small container files for the image-layer tests: headers written in place,
// the rest of the file left sparse.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "text/byte_order.h"

namespace rvx::test {

// A file of `size` bytes that holds `header` at offset 0 and zeros elsewhere.
inline void make_sparse_file(const std::string& path, std::uint64_t size,
                             const std::vector<std::uint8_t>& header = {}) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  }
  std::filesystem::resize_file(path, size);
}

// An HDI header for a disk of cylinders x heads x sectors of `bps` bytes.
inline std::vector<std::uint8_t> hdi_header(std::uint32_t cylinders, std::uint32_t heads, std::uint32_t sectors,
                                            std::uint32_t bps) {
  std::vector<std::uint8_t> h(4096);
  const std::uint32_t data = cylinders * heads * sectors * bps;
  store_le32(&h[8], 4096);
  store_le32(&h[12], data);
  store_le32(&h[16], bps);
  store_le32(&h[20], sectors);
  store_le32(&h[24], heads);
  store_le32(&h[28], cylinders);
  return h;
}

}  // namespace rvx::test

namespace rvx::test {

// The 512-byte footer of a fixed VHD, checksum included.
inline std::vector<std::uint8_t> vhd_fixed_footer(std::uint16_t cylinders, std::uint8_t heads, std::uint8_t sectors,
                                                  std::uint64_t current_size) {
  std::vector<std::uint8_t> f(512);
  const char cookie[] = "conectix";
  std::copy(cookie, cookie + 8, f.begin());
  store_be32(&f[8], 2);
  store_be32(&f[12], 0x00010000);
  store_be64(&f[16], ~std::uint64_t{0});
  store_be64(&f[40], current_size);
  store_be64(&f[48], current_size);
  store_be16(&f[56], cylinders);
  f[58] = heads;
  f[59] = sectors;
  store_be32(&f[60], 2);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < f.size(); ++i) sum += f[i];
  store_be32(&f[64], ~sum);
  return f;
}

// A fixed VHD file: `data` followed by a footer of the given geometry.
inline void make_fixed_vhd(const std::string& path, const std::vector<std::uint8_t>& data, std::uint16_t cylinders,
                           std::uint8_t heads, std::uint8_t sectors) {
  std::vector<std::uint8_t> file = data;
  const auto footer = vhd_fixed_footer(cylinders, heads, sectors, data.size());
  file.insert(file.end(), footer.begin(), footer.end());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

}  // namespace rvx::test
