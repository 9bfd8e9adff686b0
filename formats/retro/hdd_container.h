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

// The 32-byte header that HDI hard disks and FDI floppies share: header size
// 4096 at offset 8, then data size, bytes per sector, sectors per track,
// heads and cylinders. The header check needs only the header; the shape
// decode also checks the data size against the geometry and the file size.
constexpr std::uint32_t kHdiHeaderBytes = 32;
[[nodiscard]] ResultCode check_hdi_header(std::span<const std::uint8_t> header);
[[nodiscard]] ResultCode decode_hdi_shape(std::span<const std::uint8_t> header, std::uint64_t file_size,
                                          HddLayout& out);

// Below 4,121,440 data bytes the HDI layout holds a floppy (FDI); from there
// on a hard disk (HDI). The two containers split the layouts between them.
constexpr std::uint64_t kHdiMinDataBytes = 4121440;
constexpr bool hdi_layout_is_floppy(const HddLayout& layout) {
  return std::uint64_t{layout.geometry.total_sectors} * layout.geometry.bytes_per_sector < kHdiMinDataBytes;
}

}  // namespace rvx
