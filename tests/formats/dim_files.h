// DIM files for the tests, written from the container's layout: a 256-byte
// header (media type, one flag per track, the signature, and a tail that
// readers keep as it is), then the stored tracks in order. Tracks that are
// all zero are left out, as packing producers do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace rvx::test {

constexpr std::size_t kDimHeaderSize = 256;
constexpr std::size_t kDimTailOffset = 186;

struct DimMedia {
  const char* name;
  std::uint8_t media_type;
  std::uint32_t sectors;
  std::uint32_t sector_bytes;
  std::uint32_t sectors_per_track;
  std::uint32_t track_bytes() const { return sector_bytes * sectors_per_track; }
  std::uint32_t tracks() const { return sectors / sectors_per_track; }
};

inline constexpr DimMedia kDim2hd{"2HD", 0, 1232, 1024, 8};
inline constexpr DimMedia kDim2hs{"2HS", 1, 1440, 1024, 9};
inline constexpr DimMedia kDim2hc{"2HC", 2, 2400, 512, 15};
inline constexpr DimMedia kDim2hde{"2HDE", 3, 1440, 1024, 9};
inline constexpr DimMedia kDim2hq{"2HQ", 9, 2880, 512, 18};

// The tail bytes 186-255 of every generated header.
inline std::uint8_t dim_tail_byte(std::size_t offset) { return static_cast<std::uint8_t>(0x5A ^ offset); }

inline std::vector<std::uint8_t> make_dim(const std::vector<std::uint8_t>& flat, const DimMedia& media,
                                          bool pack_zero_tracks = true) {
  std::vector<std::uint8_t> file(kDimHeaderSize, 0);
  file[0] = media.media_type;
  std::memcpy(&file[171], "DIFC HEADER  \0\0", 15);
  for (std::size_t i = kDimTailOffset; i < kDimHeaderSize; ++i) file[i] = dim_tail_byte(i);
  const std::uint32_t track = media.track_bytes();
  for (std::uint32_t t = 0; t < media.tracks(); ++t) {
    const auto begin = flat.begin() + std::size_t{t} * track;
    const bool zero = std::all_of(begin, begin + track, [](std::uint8_t b) { return b == 0; });
    if (zero && pack_zero_tracks) continue;
    file[1 + t] = 1;
    file.insert(file.end(), begin, begin + track);
  }
  return file;
}

}  // namespace rvx::test
