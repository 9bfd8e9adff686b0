// PC-98 and FM-Towns hard-disk containers: the disk as one run of sectors
// behind a fixed or self-described header (or none). Each container checks
// its header and the file size and then keeps a FlatImageState.
#pragma once

#include <cstdint>
#include <span>

#include "image/flat_image.h"

namespace rvx {

// Where the disk lies in the file and what shape it has.
struct HddLayout {
  std::uint32_t data_offset = 0;
  DiskGeometry geometry;
};

// The pure checks of each container: the header bytes it reads (the span
// holds at least that many) and the file size -> the layout, or -206.
[[nodiscard]] ResultCode decode_hdi(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out);
[[nodiscard]] ResultCode decode_thd(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out);
[[nodiscard]] ResultCode decode_nhd(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out);
[[nodiscard]] ResultCode decode_vhd100(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out);
[[nodiscard]] ResultCode decode_slh(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out);
[[nodiscard]] ResultCode decode_raw66m(std::uint64_t file_size, HddLayout& out);
[[nodiscard]] ResultCode decode_raw_mib(std::uint64_t file_size, HddLayout& out);

// What sets one container apart from the others: the header it reads and
// its pure checks.
struct HddContainer {
  std::uint32_t header_bytes = 0;  // 0: no header, the file is the disk
  // The checks that need only the header (magic, fixed fields); run before
  // the file size is asked for. May be null.
  ResultCode (*check_header)(std::span<const std::uint8_t> header) = nullptr;
  ResultCode (*decode)(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out) = nullptr;
};

// Opens the stream through the context's opener, reads the header, checks
// it, asks for the size, decodes the layout and fills the state; on failure
// the state is left zero and holds nothing. An opener result of 1 is passed
// up; any other failure of the opener is -201.
[[nodiscard]] ResultCode open_hdd_container(const HddContainer& container, FlatImageState& state,
                                            const OpenContext& context, const char* path, bool read_only);

// The open of one container, in the form the format table takes.
template <const HddContainer& Container>
[[nodiscard]] ResultCode open_hdd(FlatImageState& state, const OpenContext& context, const char* path, bool read_only) {
  return open_hdd_container(Container, state, context, path, read_only);
}

extern const HddContainer kHdiContainer;
extern const HddContainer kThdContainer;
extern const HddContainer kNhdContainer;
extern const HddContainer kVhd100Container;
extern const HddContainer kRaw66MContainer;
extern const HddContainer kSlhContainer;
extern const HddContainer kRawMiBContainer;

}  // namespace rvx
