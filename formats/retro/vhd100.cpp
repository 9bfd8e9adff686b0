// "VHD1.00" HDD: a 220-byte header with a small geometry record, then the
// sectors.
#include <algorithm>

#include "formats/retro/hdd_container.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kVhd100HeaderBytes = 220;
constexpr std::uint8_t kVhd100Magic[8] = {'V', 'H', 'D', '1', '.', '0', '0', 0};
constexpr std::size_t kOffBytesPerSector = 142;
constexpr std::size_t kOffSectorsPerTrack = 144;
constexpr std::size_t kOffHeads = 145;
constexpr std::size_t kOffCylinders = 146;
constexpr std::uint32_t kVhd100DataOffset = 220;

ResultCode check_vhd100_header(std::span<const std::uint8_t> header) {
  if (header.size() < kVhd100HeaderBytes) return kErrFormat;
  if (!std::equal(std::begin(kVhd100Magic), std::end(kVhd100Magic), header.begin())) return kErrFormat;
  return kOk;
}

}  // namespace

ResultCode decode_vhd100(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out) {
  if (const ResultCode rc = check_vhd100_header(header); rc != kOk) return rc;
  const std::uint32_t bytes_per_sector = load_le16(&header[kOffBytesPerSector]);
  const std::uint32_t sectors_per_track = header[kOffSectorsPerTrack];
  const std::uint32_t heads = header[kOffHeads];
  const std::uint32_t cylinders = load_le16(&header[kOffCylinders]);

  // At most 255 x 255 x 65535 sectors: the count fits 32 bits, the bytes 64.
  const std::uint64_t sectors = std::uint64_t{sectors_per_track} * heads * cylinders;
  if (bytes_per_sector == 0) {
    return kErrFormat;  // sectors of no bytes would make a disk that cannot be addressed
  } else if (file_size != kVhd100DataOffset + sectors * bytes_per_sector) {
    return kErrFormat;
  }
  return set_hdd_layout(kVhd100DataOffset, sectors, heads, sectors_per_track, bytes_per_sector, out);
}

const HddContainer kVhd100Container = {
    .header_bytes = kVhd100HeaderBytes, .check_header = check_vhd100_header, .decode = decode_vhd100};

}  // namespace rvx
