// The headerless hard disk of exactly 66 MiB: 128,000 sectors of 512 bytes
// (8 heads, 20 sectors per track) at the start of a 69,206,016-byte file; the
// file's last 3,670,016 bytes lie beyond the disk and are never addressed.
#include "formats/retro/hdd_container.h"

namespace rvx {

namespace {

constexpr std::uint64_t kRaw66MFileBytes = 69206016;
constexpr DiskGeometry kRaw66MGeometry = {
    .total_sectors = 128000, .heads = 8, .sectors_per_track = 20, .bytes_per_sector = 512};

ResultCode decode_raw66m_layout(std::span<const std::uint8_t>, std::uint64_t file_size, HddLayout& out) {
  return decode_raw66m(file_size, out);
}

}  // namespace

ResultCode decode_raw66m(std::uint64_t file_size, HddLayout& out) {
  if (file_size != kRaw66MFileBytes) return kErrFormat;
  out.data_offset = 0;
  out.geometry = kRaw66MGeometry;
  return kOk;
}

const HddContainer kRaw66MContainer = {.header_bytes = 0, .check_header = nullptr, .decode = decode_raw66m_layout};

}  // namespace rvx
