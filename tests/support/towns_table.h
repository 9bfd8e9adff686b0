// The FM-Towns partition table for the tests: the IPL mark in sector 0, the
// maker's mark at the start of sector 1, and 48-byte entries from byte 544
// (type, first sector, sector count, a name of up to 10 bytes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "text/byte_order.h"

namespace rvx::test {

inline void put_towns_marks(std::uint8_t* disk) {
  const std::uint8_t ipl[] = {'I', 'P', 'L', '4'};
  const std::uint8_t maker[] = {0x95, 0x78, 0x8E, 0x6D, 0x92, 0xCA};
  std::copy(std::begin(ipl), std::end(ipl), disk);
  std::copy(std::begin(maker), std::end(maker), disk + 512);
}

inline void put_towns_entry(std::uint8_t* disk, int slot, std::uint8_t type, std::uint32_t start, std::uint32_t size,
                            const char* name) {
  std::uint8_t* e = disk + 544 + slot * 48;
  e[1] = type;
  store_le32(e + 2, start);
  store_le32(e + 6, size);
  for (int i = 0; name[i] != '\0' && i < 10; ++i) e[16 + i] = static_cast<std::uint8_t>(name[i]);
}

}  // namespace rvx::test
