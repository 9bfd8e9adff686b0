// The open shared by the header-plus-data hard-disk containers.
#pragma once

#include <cstdint>
#include <span>

#include "formats/retro/pc98_hdd.h"
#include "image/checked_math.h"

namespace rvx {

// The largest header any of these containers reads.
constexpr std::uint32_t kMaxHddHeaderBytes = 512;

struct HddContainer {
  std::uint32_t header_bytes = 0;  // 0: no header, the file is the disk
  // The checks that need only the header (magic, fixed fields); run before
  // the file size is asked for. May be null.
  ResultCode (*check_header)(std::span<const std::uint8_t> header) = nullptr;
  ResultCode (*decode)(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out) = nullptr;
};

// Opens the stream, reads the header, checks it, asks for the size, decodes
// the layout and fills the state; on failure the state is left zero.
[[nodiscard]] ResultCode open_hdd_container(const HddContainer& container, FlatImageState& state,
                                            const OpenContext& context, const char* path, bool read_only);

// A sector count that does not fit the 32-bit geometry word makes the
// container invalid rather than a disk that silently wraps to a smaller one.
constexpr bool fits_sector_count(std::uint64_t sectors) { return sectors <= 0xFFFFFFFFu; }

// Fills the layout of a disk of `sectors` sectors from `data_offset`, or
// refuses a sector count that does not fit the geometry word.
[[nodiscard]] ResultCode set_hdd_layout(std::uint32_t data_offset, std::uint64_t sectors, std::uint32_t heads,
                                        std::uint32_t sectors_per_track, std::uint32_t bytes_per_sector,
                                        HddLayout& out);

}  // namespace rvx
