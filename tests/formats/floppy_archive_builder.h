// A writer of compressed floppy archives for the tests: each floppy's
// cylinders stored filled (a cylinder of one byte value), LZHUF-compressed
// by the tests' own coder, or raw, as the floppy's plan says.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "formats/lzhuf_encoder.h"

namespace rvx::test {

enum class CylinderKind { Auto, Raw, Compressed, Filled };

struct ArchivedFloppy {
  std::string name;
  std::uint16_t heads = 2;
  std::uint16_t sectors_per_track = 18;
  std::uint16_t sector_bytes = 512;
  std::vector<std::uint8_t> flat;
  // Per cylinder; missing entries are Auto: filled when the cylinder is one
  // byte value, compressed when `compress_first` cylinders have not yet
  // been compressed, else raw.
  std::vector<CylinderKind> kinds;
  std::uint32_t compress_first = 4;
  LzhufOptions coding;  // how compressed cylinders are coded

  std::uint32_t cylinder_bytes() const { return std::uint32_t{heads} * sectors_per_track * sector_bytes; }
};

inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}

// One entry: the 117-byte header, the blocks, the table of their offsets.
inline std::vector<std::uint8_t> build_archive_entry(const ArchivedFloppy& f) {
  std::vector<std::uint8_t> e(117, 0);
  std::memcpy(&e[5], f.name.data(), std::min<std::size_t>(f.name.size(), 80));
  put16(e, 86, f.sector_bytes);
  put16(e, 94, static_cast<std::uint32_t>(f.flat.size() / f.sector_bytes));
  put16(e, 99, f.sectors_per_track);
  put16(e, 101, f.heads);
  const std::uint32_t cyl = f.cylinder_bytes();
  const std::size_t cylinders = f.flat.size() / cyl;
  std::vector<std::uint32_t> offsets;
  std::uint32_t compressed = 0;
  LzhufEncoder encoder;
  for (std::size_t c = 0; c < cylinders; ++c) {
    const std::vector<std::uint8_t> data(f.flat.begin() + static_cast<std::ptrdiff_t>(c * cyl),
                                         f.flat.begin() + static_cast<std::ptrdiff_t>((c + 1) * cyl));
    CylinderKind kind = c < f.kinds.size() ? f.kinds[c] : CylinderKind::Auto;
    if (kind == CylinderKind::Auto) {
      const bool one_value = std::all_of(data.begin(), data.end(), [&](std::uint8_t b) { return b == data.front(); });
      kind = one_value                       ? CylinderKind::Filled
             : compressed < f.compress_first ? CylinderKind::Compressed
                                             : CylinderKind::Raw;
    }
    offsets.push_back(static_cast<std::uint32_t>(e.size()));
    const std::uint8_t code = kind == CylinderKind::Raw ? 0 : kind == CylinderKind::Compressed ? 1 : 3;
    e.insert(e.end(), {0, static_cast<std::uint8_t>(cyl), static_cast<std::uint8_t>(cyl >> 8), 0, code});
    if (kind == CylinderKind::Raw) {
      e.insert(e.end(), data.begin(), data.end());
    } else if (kind == CylinderKind::Filled) {
      e.push_back(data.front());
    } else {
      ++compressed;
      const std::vector<std::uint8_t> stream = encoder.encode(data, f.coding);
      e.insert(e.end(), stream.begin(), stream.end());
    }
  }
  for (const std::uint32_t o : offsets) {
    e.resize(e.size() + 4);
    put32(e, e.size() - 4, o);
  }
  put32(e, 0, static_cast<std::uint32_t>(e.size()));
  return e;
}

inline std::vector<std::uint8_t> build_floppy_archive(const std::vector<ArchivedFloppy>& floppies) {
  std::vector<std::uint8_t> a(94, 0);
  std::memcpy(a.data(), "FICT", 4);
  for (const ArchivedFloppy& f : floppies) {
    const std::vector<std::uint8_t> e = build_archive_entry(f);
    a.insert(a.end(), e.begin(), e.end());
  }
  return a;
}

}  // namespace rvx::test
