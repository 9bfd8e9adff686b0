// HDI: a 4096-byte header that describes the disk, then the sectors.
#include "formats/retro/hdd_container.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::size_t kOffHeaderSize = 8;
constexpr std::size_t kOffDataSize = 12;
constexpr std::size_t kOffBytesPerSector = 16;
constexpr std::size_t kOffSectorsPerTrack = 20;
constexpr std::size_t kOffHeads = 24;
constexpr std::size_t kOffCylinders = 28;

constexpr std::uint32_t kHdiDataOffset = 4096;

}  // namespace

ResultCode check_hdi_header(std::span<const std::uint8_t> header) {
  // This bound also covers the shape decode, whose last field ends at byte 32.
  if (header.size() < kHdiHeaderBytes) return kErrFormat;
  if (load_le32(&header[kOffHeaderSize]) != kHdiDataOffset) return kErrFormat;
  return kOk;
}

ResultCode decode_hdi_shape(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out) {
  if (const ResultCode rc = check_hdi_header(header); rc != kOk) return rc;
  const std::uint32_t data_size = load_le32(&header[kOffDataSize]);
  const std::uint32_t bytes_per_sector = load_le32(&header[kOffBytesPerSector]);
  const std::uint32_t sectors_per_track = load_le32(&header[kOffSectorsPerTrack]);
  const std::uint32_t heads = load_le32(&header[kOffHeads]);
  const std::uint32_t cylinders = load_le32(&header[kOffCylinders]);

  // The sum compared next wraps at 32 bits, so a data size of 0xFFFFF800 matches a 2048-byte file.
  // The 64-bit comparison further down still refuses it, since its left side is at least 4096.
  if ((file_size >> 32) != 0) {
    return kErrFormat;  // the 32-bit size fields cannot describe it
  } else if (file_size != static_cast<std::uint32_t>(data_size + kHdiDataOffset)) {
    return kErrFormat;
  }
  std::uint64_t sectors = 0;
  // Two 32-bit factors always fit 64 bits; only the third can overflow, hence the checked
  // multiply.
  if (!checked_mul(std::uint64_t{cylinders} * heads, sectors_per_track, sectors) || !fits_sector_count(sectors)) {
    return kErrFormat;
  }
  const std::uint64_t data_bytes = sectors * bytes_per_sector;  // both below 2^32
  if (data_bytes + kHdiDataOffset != file_size) return kErrFormat;
  return set_hdd_layout(kHdiDataOffset, sectors, heads, sectors_per_track, bytes_per_sector, out);
}

ResultCode decode_hdi(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out) {
  HddLayout layout;
  if (const ResultCode rc = decode_hdi_shape(header, file_size, layout); rc != kOk) return rc;
  // For example, 2880 sectors of 512 bytes make 1,474,560 data bytes, below the limit, so the
  // layout is refused here. Decoding into a local keeps `out` unchanged in that case.
  if (hdi_layout_is_floppy(layout)) return kErrFormat;
  out = layout;
  return kOk;
}

// An open runs the header check twice: first through check_header, before the file size is asked
// for, then inside decode_hdi_shape, which therefore does not depend on its caller having checked.
const HddContainer kHdiContainer = {
    .header_bytes = kHdiHeaderBytes,
    .check_header = check_hdi_header,
    .decode = decode_hdi,
};

}  // namespace rvx
