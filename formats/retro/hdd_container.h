// The helpers shared by the decoders of the header-plus-data hard-disk
// containers.
#pragma once

#include <cstdint>
#include <span>

#include "formats/retro/pc98_hdd.h"
#include "image/checked_math.h"

namespace rvx {

// The largest header any of these containers reads.
constexpr std::uint32_t kMaxHddHeaderBytes = 512;

// A sector count that does not fit the 32-bit geometry word makes the
// container invalid rather than a disk that silently wraps to a smaller one.
constexpr bool fits_sector_count(std::uint64_t sectors) { return sectors <= 0xFFFFFFFFu; }

// Fills the layout of a disk of `sectors` sectors from `data_offset`, or
// refuses a sector count that does not fit the geometry word.
[[nodiscard]] ResultCode set_hdd_layout(std::uint32_t data_offset, std::uint64_t sectors, std::uint32_t heads,
                                        std::uint32_t sectors_per_track, std::uint32_t bytes_per_sector,
                                        HddLayout& out);

}  // namespace rvx
