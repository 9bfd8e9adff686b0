// NHD: a header with the magic "T98HDDIMAGE.R0" that gives its own size (the
// data offset) and the disk's shape.
#include <algorithm>

#include "formats/retro/hdd_container.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kNhdHeaderBytes = 512;
constexpr std::uint8_t kNhdMagic[15] = {'T', '9', '8', 'H', 'D', 'D', 'I', 'M', 'A', 'G', 'E', '.', 'R', '0', 0};
constexpr std::size_t kOffHeaderSize = 272;
constexpr std::size_t kOffCylinders = 276;
constexpr std::size_t kOffHeads = 280;
constexpr std::size_t kOffSectorsPerTrack = 282;
constexpr std::size_t kOffBytesPerSector = 284;

// The terminating zero is part of the magic.
ResultCode check_nhd_header(std::span<const std::uint8_t> header) {
  if (header.size() < kNhdHeaderBytes) return kErrFormat;
  if (!std::equal(std::begin(kNhdMagic), std::end(kNhdMagic), header.begin())) return kErrFormat;
  return kOk;
}

}  // namespace

ResultCode decode_nhd(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out) {
  if (const ResultCode rc = check_nhd_header(header); rc != kOk) return rc;
  const std::uint32_t header_size = load_le32(&header[kOffHeaderSize]);
  const std::uint32_t cylinders = load_le32(&header[kOffCylinders]);
  const std::uint32_t heads = load_le16(&header[kOffHeads]);
  const std::uint32_t sectors_per_track = load_le16(&header[kOffSectorsPerTrack]);
  const std::uint32_t bytes_per_sector = load_le16(&header[kOffBytesPerSector]);

  // cylinders < 2^32 and heads x sectors < 2^32: the sector count fits 64 bits.
  const std::uint64_t sectors = std::uint64_t{cylinders} * (heads * sectors_per_track);
  std::uint64_t data_bytes = 0;
  if (bytes_per_sector == 0) {
    return kErrFormat;  // sectors of no bytes would make a disk that cannot be addressed
  } else if (!checked_mul(sectors, bytes_per_sector, data_bytes) || data_bytes > file_size ||
             file_size - data_bytes != header_size) {
    return kErrFormat;
  }
  return set_hdd_layout(header_size, sectors, heads, sectors_per_track, bytes_per_sector, out);
}

const HddContainer kNhdContainer = {
    .header_bytes = kNhdHeaderBytes, .check_header = check_nhd_header, .decode = decode_nhd};

}  // namespace rvx
