/*
 * Opens a hard-disk image in a fixed order: read the header, run the container's optional check,
 * get the file size, decode the layout, then hand the stream to the flat state. Data offset and
 * geometry come from the decoder alone, so the opener knows no format itself.
 */
#include "formats/retro/hdd_container.h"

#include <array>

namespace rvx {

ResultCode open_hdd_container(const HddContainer& container, FlatImageState& state, const OpenContext& context,
                              const char* path, bool read_only) {
  // Cleared before the first step that can fail, so an error leaves no earlier image behind.
  state = FlatImageState{};
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;

  std::array<std::uint8_t, kMaxHddHeaderBytes> header{};
  // header_bytes must not exceed the 512-byte buffer; at zero the read is skipped and the
  // callbacks get an empty view.
  const std::span<const std::uint8_t> header_view(header.data(), container.header_bytes);
  if (container.header_bytes > 0 && !stream.read(0, container.header_bytes, header.data())) return kErrRead;
  if (container.check_header != nullptr) {
    if (const ResultCode rc = container.check_header(header_view); rc != kOk) return rc;
  }
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  HddLayout layout;
  if (const ResultCode rc = container.decode(header_view, size, layout); rc != kOk) return rc;
  fill_flat_state(layout.geometry, stream.take(), state, layout.data_offset);
  return kOk;
}

ResultCode set_hdd_layout(std::uint32_t data_offset, std::uint64_t sectors, std::uint32_t heads,
                          std::uint32_t sectors_per_track, std::uint32_t bytes_per_sector, HddLayout& out) {
  // Must precede the cast: 0x100000000 sectors would become 0. On refusal `out` stays untouched.
  if (!fits_sector_count(sectors)) return kErrFormat;
  out.data_offset = data_offset;
  out.geometry = DiskGeometry{.total_sectors = static_cast<std::uint32_t>(sectors),
                              .heads = heads,
                              .sectors_per_track = sectors_per_track,
                              .bytes_per_sector = bytes_per_sector};
  return kOk;
}

}  // namespace rvx
