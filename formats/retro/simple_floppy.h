// Floppy containers that keep the sectors as one run in logical order behind
// a header (or none): FDI, the sized-header image and the ROM disk. Each
// checks its header and the file size and then keeps a FlatImageState, like
// the hard-disk containers.
#pragma once

#include <cstdint>
#include <span>

#include "formats/retro/pc98_hdd.h"

namespace rvx {

// The pure checks of each container: the header bytes it reads (the span
// holds at least that many) and the file size -> the layout, or -206.
[[nodiscard]] ResultCode decode_fdi(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out);
[[nodiscard]] ResultCode decode_sized_header(std::span<const std::uint8_t> header, std::uint64_t file_size,
                                             HddLayout& out);
[[nodiscard]] ResultCode decode_rom_disk(std::uint64_t file_size, HddLayout& out);

extern const HddContainer kFdiContainer;
extern const HddContainer kSizedHeaderContainer;
extern const HddContainer kRomDiskContainer;

}  // namespace rvx
