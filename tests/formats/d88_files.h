// A small D88 writer for the tests: disks of uniform tracks built from a
// flat floppy, with the sector records of every track in a chosen ID order,
// and the positions of every header byte of the result.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "text/byte_order.h"

namespace rvx::test {

struct D88Disk {
  std::string name;
  std::uint8_t media = 0x20;  // 0x00 2D, 0x10 2DD, 0x20 2HD
  std::uint32_t tracks = 160;
  std::uint32_t sectors = 18;
  std::uint32_t sector_bytes = 512;
  std::vector<std::uint8_t> flat;  // the floppy's sectors in logical order (zero-padded)
  // Sector IDs of each track's records in file order; empty: 1, 2, 3, ...
  std::vector<std::uint8_t> ids;

  std::uint32_t record_bytes() const { return sector_bytes + 16; }
  std::uint32_t size() const { return 688 + tracks * sectors * record_bytes(); }
  std::uint32_t track_offset(std::uint32_t track) const { return 688 + track * sectors * record_bytes(); }
};

// The PC-98 2HD floppy: 154 tracks of 8 sectors of 1024 bytes.
inline D88Disk d88_2hd(std::string name, std::vector<std::uint8_t> flat) {
  D88Disk d;
  d.name = std::move(name);
  d.media = 0x20;
  d.tracks = 154;
  d.sectors = 8;
  d.sector_bytes = 1024;
  d.flat = std::move(flat);
  return d;
}

inline std::uint8_t size_code(std::uint32_t sector_bytes) {
  std::uint8_t n = 0;
  while ((128u << n) < sector_bytes) ++n;
  return n;
}

inline std::vector<std::uint8_t> build_d88_disk(const D88Disk& d) {
  std::vector<std::uint8_t> out(d.size(), 0);
  std::copy_n(d.name.begin(), std::min<std::size_t>(d.name.size(), 16), out.begin());
  out[27] = d.media;
  store_le32(&out[28], d.size());
  for (std::uint32_t t = 0; t < d.tracks; ++t) {
    store_le32(&out[32 + 4 * t], d.track_offset(t));
    for (std::uint32_t i = 0; i < d.sectors; ++i) {
      const std::uint8_t id = d.ids.empty() ? static_cast<std::uint8_t>(i + 1) : d.ids[i];
      std::uint8_t* record = &out[d.track_offset(t) + i * d.record_bytes()];
      record[0] = static_cast<std::uint8_t>(t / 2);
      record[1] = static_cast<std::uint8_t>(t % 2);
      record[2] = id;
      record[3] = size_code(d.sector_bytes);
      store_le16(record + 4, static_cast<std::uint16_t>(d.sectors));
      store_le16(record + 14, static_cast<std::uint16_t>(d.sector_bytes));
      const std::size_t from = (std::size_t{t} * d.sectors + (id - 1u)) * d.sector_bytes;
      if (id >= 1 && id <= d.sectors && from + d.sector_bytes <= d.flat.size())
        std::copy_n(d.flat.begin() + static_cast<std::ptrdiff_t>(from), d.sector_bytes, record + 16);
    }
  }
  return out;
}

inline std::vector<std::uint8_t> build_d88_set(const std::vector<D88Disk>& disks) {
  std::vector<std::uint8_t> out;
  for (const D88Disk& d : disks) {
    const std::vector<std::uint8_t> one = build_d88_disk(d);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// True for each byte of a set built from `disks` that is a disk header or a
// sector header: the bytes no write may change.
inline std::vector<bool> d88_header_bytes(const std::vector<D88Disk>& disks) {
  std::vector<bool> mask;
  for (const D88Disk& d : disks) {
    const std::size_t base = mask.size();
    mask.resize(base + d.size(), false);
    std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(base), 688, true);
    for (std::uint32_t r = 0; r < d.tracks * d.sectors; ++r)
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(base + 688 + std::size_t{r} * d.record_bytes()), 16, true);
  }
  return mask;
}

// The floppy held by a disk built from `d` (at `base` in `file`), read back
// record by record through the sector IDs.
inline std::vector<std::uint8_t> d88_flat(const std::vector<std::uint8_t>& file, const D88Disk& d,
                                          std::size_t base = 0) {
  std::vector<std::uint8_t> flat(std::size_t{d.tracks} * d.sectors * d.sector_bytes, 0);
  for (std::uint32_t t = 0; t < d.tracks; ++t) {
    for (std::uint32_t i = 0; i < d.sectors; ++i) {
      const std::size_t record = base + d.track_offset(t) + std::size_t{i} * d.record_bytes();
      const std::uint8_t id = file[record + 2];
      if (id < 1 || id > d.sectors) continue;
      std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(record + 16), d.sector_bytes,
                  flat.begin() + static_cast<std::ptrdiff_t>((std::size_t{t} * d.sectors + id - 1) * d.sector_bytes));
    }
  }
  return flat;
}

// Sector IDs 1..n in the interleaved order of a 2:1 format (1, k+1, 2, k+2, ...).
inline std::vector<std::uint8_t> interleaved_ids(std::uint32_t sectors) {
  std::vector<std::uint8_t> ids;
  const std::uint32_t half = (sectors + 1) / 2;
  for (std::uint32_t i = 0; i < half; ++i) {
    ids.push_back(static_cast<std::uint8_t>(i + 1));
    if (i + half < sectors) ids.push_back(static_cast<std::uint8_t>(i + half + 1));
  }
  return ids;
}

}  // namespace rvx::test
