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

// The opens: fill the zero-filled state through the context's opener, or
// leave it zero and hold nothing. An opener result of 1 is passed up; any
// other failure of the opener is -201. The format table makes their probes.
[[nodiscard]] ResultCode open_hdi(FlatImageState& state, const OpenContext& context, const char* path,
                                  bool read_only);
[[nodiscard]] ResultCode open_thd(FlatImageState& state, const OpenContext& context, const char* path,
                                  bool read_only);
[[nodiscard]] ResultCode open_nhd(FlatImageState& state, const OpenContext& context, const char* path,
                                  bool read_only);
[[nodiscard]] ResultCode open_vhd100(FlatImageState& state, const OpenContext& context, const char* path,
                                     bool read_only);
[[nodiscard]] ResultCode open_raw66m(FlatImageState& state, const OpenContext& context, const char* path,
                                     bool read_only);
[[nodiscard]] ResultCode open_slh(FlatImageState& state, const OpenContext& context, const char* path,
                                  bool read_only);
[[nodiscard]] ResultCode open_raw_mib(FlatImageState& state, const OpenContext& context, const char* path,
                                      bool read_only);

}  // namespace rvx
