// Small writers of NFD, DCP/DCU and sector-index floppy files for the tests,
// built from a flat floppy, and readers that turn a written file back into
// the flat floppy it holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "text/byte_order.h"

namespace rvx::test {

using FloppyBytes = std::vector<std::uint8_t>;

// One floppy shape: 2 heads, `tracks` tracks of `sectors` sectors.
struct FloppyShape {
  std::uint32_t tracks;
  std::uint32_t sectors;
  std::uint32_t sector_bytes;

  std::uint32_t track_bytes() const { return sectors * sector_bytes; }
  std::uint32_t total_sectors() const { return tracks * sectors; }
  std::uint64_t bytes() const { return std::uint64_t{tracks} * track_bytes(); }
  std::uint8_t size_code() const {
    std::uint8_t n = 0;
    while ((128u << n) < sector_bytes) ++n;
    return n;
  }
};

constexpr FloppyShape kShape2hd1024 = {154, 8, 1024};  // PC-98 1.2 MB
constexpr FloppyShape kShape2hd15 = {160, 15, 512};    // 1.2 MB, 80 cylinders
constexpr FloppyShape kShape2hd18 = {160, 18, 512};    // 1.44 MB
constexpr FloppyShape kShape2dd8 = {160, 8, 512};      // 640 KB
constexpr FloppyShape kShape2dd9 = {160, 9, 512};      // 720 KB

// The ID fields of one sector as a floppy controller reads them.
inline void put_chrn(std::uint8_t* at, const FloppyShape& shape, std::uint32_t track, std::uint32_t sector) {
  at[0] = static_cast<std::uint8_t>(track / 2);
  at[1] = static_cast<std::uint8_t>(track % 2);
  at[2] = static_cast<std::uint8_t>(sector + 1);
  at[3] = shape.size_code();
}

// NFD revision 0: a 68,112-byte header whose sector table holds 163 tracks
// of 26 entries of 16 bytes (C H R N, MFM flag, DDAM flag, status bytes, PDA);
// unused entries have C = 0xFF. The data follows in table order.
inline FloppyBytes nfd0_file(const FloppyBytes& flat, const FloppyShape& shape, std::uint8_t pda) {
  FloppyBytes file(68112, 0);
  const char magic[] = "T98FDDIMAGE.R0";
  std::copy(magic, magic + 15, file.begin());
  store_le32(&file[272], 68112);
  file[277] = 2;
  for (std::uint32_t t = 0; t < 163; ++t) {
    for (std::uint32_t s = 0; s < 26; ++s) {
      std::uint8_t* entry = &file[0x120 + (t * 26 + s) * 16];
      if (t >= shape.tracks || s >= shape.sectors) {
        entry[0] = 0xFF;
        continue;
      }
      put_chrn(entry, shape, t, s);
      entry[4] = 1;  // MFM
      entry[10] = pda;
    }
  }
  file.insert(file.end(), flat.begin(), flat.end());
  return file;
}

// NFD revision 1: a 960-byte fixed part with the offset of each track's
// records, then per track a 16-byte head (sector count, special-read count)
// and one 16-byte record per sector; the header size covers them all, and
// the data follows.
inline FloppyBytes nfd1_file(const FloppyBytes& flat, const FloppyShape& shape, std::uint8_t pda) {
  FloppyBytes file(960, 0);
  const char magic[] = "T98FDDIMAGE.R1";
  std::copy(magic, magic + 15, file.begin());
  file[277] = 2;
  for (std::uint32_t t = 0; t < shape.tracks; ++t) {
    store_le32(&file[0x120 + 4 * t], static_cast<std::uint32_t>(file.size()));
    FloppyBytes track(16 + 16 * shape.sectors, 0);
    store_le16(&track[0], static_cast<std::uint16_t>(shape.sectors));
    for (std::uint32_t s = 0; s < shape.sectors; ++s) {
      std::uint8_t* record = &track[16 + 16 * s];
      put_chrn(record, shape, t, s);
      record[4] = 1;  // MFM
      record[11] = pda;
    }
    file.insert(file.end(), track.begin(), track.end());
  }
  store_le32(&file[272], static_cast<std::uint32_t>(file.size()));
  file.insert(file.end(), flat.begin(), flat.end());
  return file;
}

// DCP/DCU media types and their shapes.
inline FloppyShape dcp_shape(std::uint8_t media) {
  const FloppyShape shapes[] = {kShape2hd1024, kShape2hd15, kShape2hd18, kShape2dd8, kShape2dd9};
  return shapes[media - 1];
}

inline bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// A DCP/DCU file: media byte, track flags, then the tracks. Full: every
// track at its own place (flags 1 where `stored`); packed: only the stored
// tracks, in order. `stored` defaults to the tracks that are not all zeros.
inline FloppyBytes dcp_file(std::uint8_t media, const FloppyBytes& flat, bool full,
                            std::function<bool(std::uint32_t)> stored = nullptr) {
  const FloppyShape shape = dcp_shape(media);
  FloppyBytes file(162, 0);
  file[0] = media;
  for (std::uint32_t t = 0; t < shape.tracks; ++t) {
    const std::uint8_t* track = &flat[std::size_t{t} * shape.track_bytes()];
    const bool keep = stored ? stored(t) : !all_zero(track, shape.track_bytes());
    file[1 + t] = keep ? 1 : 0;
    if (keep || full) {
      if (keep)
        file.insert(file.end(), track, track + shape.track_bytes());
      else
        file.insert(file.end(), shape.track_bytes(), 0);
    }
  }
  return file;
}

// The floppy a DCP/DCU file holds, decided the same way as by its size.
inline FloppyBytes dcp_flat(const FloppyBytes& file) {
  const FloppyShape shape = dcp_shape(file[0]);
  FloppyBytes flat(shape.bytes(), 0);
  const bool full = file.size() == 162 + shape.bytes();
  std::size_t slot = 0;
  for (std::uint32_t t = 0; t < shape.tracks; ++t) {
    const std::size_t at = 162 + (full ? t : slot) * std::size_t{shape.track_bytes()};
    if (file[1 + t] == 1) {
      std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), shape.track_bytes(),
                  flat.begin() + static_cast<std::ptrdiff_t>(std::size_t{t} * shape.track_bytes()));
      ++slot;
    }
  }
  return flat;
}

// A sector-index pair: the index file (signature, cylinder count, per track
// a sector count and the mark 1, per sector an 8-byte record) and the data
// file. A sector whose bytes are all one value is not stored: its record
// keeps that value as the fill byte.
struct SectorIndexFiles {
  FloppyBytes index;
  FloppyBytes data;
};

inline SectorIndexFiles sector_index_files(const FloppyBytes& flat, const FloppyShape& shape,
                                           const char* signature = "ver 1.10  ") {
  SectorIndexFiles files;
  files.index.assign(signature, signature + 10);
  files.index.push_back(static_cast<std::uint8_t>(shape.tracks / 2));
  for (std::uint32_t t = 0; t < shape.tracks; ++t) {
    files.index.push_back(static_cast<std::uint8_t>(shape.sectors));
    files.index.push_back(1);
    for (std::uint32_t s = 0; s < shape.sectors; ++s) {
      const std::uint8_t* sector = &flat[(std::size_t{t} * shape.sectors + s) * shape.sector_bytes];
      const bool uniform =
          std::all_of(sector, sector + shape.sector_bytes, [&](std::uint8_t b) { return b == sector[0]; });
      std::uint8_t record[8] = {};
      record[0] = uniform ? 1 : 0;
      record[1] = uniform ? sector[0] : 0;
      put_chrn(&record[2], shape, t, s);
      record[5] = shape.size_code();  // N, where the C H R bytes end
      files.index.insert(files.index.end(), record, record + 8);
      if (!uniform) files.data.insert(files.data.end(), sector, sector + shape.sector_bytes);
    }
  }
  return files;
}

// The floppy a sector-index pair holds.
inline FloppyBytes sector_index_flat(const SectorIndexFiles& files) {
  const std::uint32_t tracks = 2u * files.index[10];
  const std::uint32_t spt = files.index[11];
  const std::uint32_t bps = 128u << files.index[11 + 2 + 5];
  FloppyBytes flat;
  std::size_t at = 11;
  std::size_t slot = 0;
  for (std::uint32_t t = 0; t < tracks; ++t) {
    at += 2;
    for (std::uint32_t s = 0; s < spt; ++s, at += 8) {
      if (files.index[at] == 0) {
        const auto from = files.data.begin() + static_cast<std::ptrdiff_t>(slot++ * bps);
        flat.insert(flat.end(), from, from + bps);
      } else {
        flat.insert(flat.end(), bps, files.index[at + 1]);
      }
    }
  }
  return flat;
}

}  // namespace rvx::test
