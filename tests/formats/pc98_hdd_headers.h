// Headers of the PC-98 hard-disk containers for the tests: HDI, NHD,
// VHD1.00 and SLH, each with its geometry fields filled, and THD's cylinder
// count. The disk itself follows each header in the file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "text/byte_order.h"

namespace rvx::test {

using HddHeader = std::vector<std::uint8_t>;

// The first 32 bytes of an HDI header (the whole header is 4096 bytes).
inline HddHeader hdi(std::uint32_t cylinders, std::uint32_t heads, std::uint32_t sectors, std::uint32_t bps) {
  HddHeader h(32);
  store_le32(&h[8], 4096);
  store_le32(&h[12], cylinders * heads * sectors * bps);
  store_le32(&h[16], bps);
  store_le32(&h[20], sectors);
  store_le32(&h[24], heads);
  store_le32(&h[28], cylinders);
  return h;
}

inline HddHeader nhd(std::uint32_t header_size, std::uint32_t cylinders, std::uint16_t heads, std::uint16_t sectors,
                     std::uint16_t bps) {
  HddHeader h(512);
  const char magic[] = "T98HDDIMAGE.R0";
  std::copy(magic, magic + 15, h.begin());
  store_le32(&h[272], header_size);
  store_le32(&h[276], cylinders);
  store_le16(&h[280], heads);
  store_le16(&h[282], sectors);
  store_le16(&h[284], bps);
  return h;
}

inline HddHeader vhd100(std::uint16_t bps, std::uint8_t sectors, std::uint8_t heads, std::uint16_t cylinders) {
  HddHeader h(220);
  const char magic[] = "VHD1.00";
  std::copy(magic, magic + 8, h.begin());
  store_le16(&h[142], bps);
  h[144] = sectors;
  h[145] = heads;
  store_le16(&h[146], cylinders);
  return h;
}

inline HddHeader slh(std::uint64_t data_size, std::uint32_t bps, std::uint32_t cylinders, std::uint32_t heads,
                     std::uint32_t sectors) {
  HddHeader h(512);
  const char magic[] = "HDIM";
  std::copy(magic, magic + 4, h.begin());
  store_le64(&h[4], data_size);
  store_le32(&h[12], bps);
  store_le32(&h[16], cylinders);
  store_le32(&h[20], heads);
  store_le32(&h[24], sectors);
  return h;
}

// THD: a 256-byte header whose first word is the cylinder count of a disk
// of 8 heads x 33 sectors of 256 bytes.
inline HddHeader thd(std::uint32_t cylinders) {
  HddHeader h(256);
  store_le32(h.data(), cylinders);
  return h;
}

}  // namespace rvx::test
