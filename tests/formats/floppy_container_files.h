// Writers of the header-plus-floppy containers for the tests: FDI, the
// sized-header floppy, and the volume of a ROM disk with a boot record that
// mtools and fsck.fat accept (the ROM file itself holds none).
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "text/byte_order.h"

namespace rvx::test {

// An FDI file: the 4096-byte header with the floppy's geometry, then the
// floppy's sectors.
inline std::vector<std::uint8_t> fdi_file(const std::vector<std::uint8_t>& volume, std::uint32_t cylinders,
                                          std::uint32_t heads, std::uint32_t sectors, std::uint32_t bps) {
  std::vector<std::uint8_t> file(4096);
  store_le32(&file[4], 0x90);
  store_le32(&file[8], 4096);
  store_le32(&file[12], static_cast<std::uint32_t>(volume.size()));
  store_le32(&file[16], bps);
  store_le32(&file[20], sectors);
  store_le32(&file[24], heads);
  store_le32(&file[28], cylinders);
  file.insert(file.end(), volume.begin(), volume.end());
  return file;
}

// A sized-header floppy: a big-endian header giving the file and header
// sizes (the rest of the header is the producer's own), then the floppy.
inline std::vector<std::uint8_t> sized_header_file(const std::vector<std::uint8_t>& volume,
                                                   std::uint32_t header_bytes) {
  std::vector<std::uint8_t> file(header_bytes, 0);
  store_be16(&file[0], 0x0108);
  store_be32(&file[2], header_bytes + static_cast<std::uint32_t>(volume.size()));
  store_be16(&file[6], static_cast<std::uint16_t>(header_bytes));
  std::fill(file.begin() + 16, file.end(), 0x5A);
  file.insert(file.end(), volume.begin(), volume.end());
  return file;
}

// The ROM disk's volume, as the fixed boot record describes it: 512 sectors
// of 512 bytes, clusters of 2 sectors, one reserved sector, two tables of 2
// sectors, 112 root entries, media 0xFB. Sector 0 gets a boot record for
// mtools and fsck.fat; the ROM file holds something else there.
inline std::vector<std::uint8_t> rom_volume_with_boot_record() {
  std::vector<std::uint8_t> volume(262144, 0);
  const std::uint8_t jump[] = {0xEB, 0x3C, 0x90};
  std::copy(std::begin(jump), std::end(jump), volume.begin());
  std::fill(volume.begin() + 3, volume.begin() + 11, ' ');
  store_le16(&volume[11], 512);
  volume[13] = 2;
  store_le16(&volume[14], 1);
  volume[16] = 2;
  store_le16(&volume[17], 112);
  store_le16(&volume[19], 512);
  volume[21] = 0xFB;
  store_le16(&volume[22], 2);
  store_le16(&volume[24], 8);
  store_le16(&volume[26], 2);
  volume[38] = 0x29;  // extended boot signature, serial number and label follow
  const char label[] = "NO NAME    ";
  std::copy(label, label + 11, volume.begin() + 43);
  const char fs_type[] = "FAT12   ";
  std::copy(fs_type, fs_type + 8, volume.begin() + 54);
  volume[510] = 0x55;
  volume[511] = 0xAA;
  for (std::size_t table : {1, 3}) {
    volume[table * 512] = 0xFB;
    volume[table * 512 + 1] = 0xFF;
    volume[table * 512 + 2] = 0xFF;
  }
  return volume;
}

}  // namespace rvx::test
