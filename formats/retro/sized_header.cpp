// The sized-header floppy image: a 16-byte header of big-endian numbers (a
// magic, the file size and the header size), then the sectors of a floppy of
// one of the standard sizes.
#include "formats/retro/hdd_container.h"
#include "formats/retro/simple_floppy.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kSizedHeaderBytes = 16;
constexpr std::size_t kOffMagic = 0;
constexpr std::size_t kOffFileSize = 2;
constexpr std::size_t kOffHeaderSize = 6;
constexpr std::size_t kOffReserved = 8;
constexpr std::size_t kReservedBytes = 8;

constexpr std::uint16_t kSizedHeaderMagic = 0x0108;

ResultCode check_sized_header(std::span<const std::uint8_t> header) {
  if (header.size() < kSizedHeaderBytes) return kErrFormat;
  if (load_be16(&header[kOffMagic]) != kSizedHeaderMagic) return kErrFormat;
  return kOk;
}

bool reserved_bytes_zero(std::span<const std::uint8_t> header) {
  for (std::size_t i = 0; i < kReservedBytes; ++i) {
    if (header[kOffReserved + i] != 0) return false;
  }
  return true;
}

}  // namespace

ResultCode decode_sized_header(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out) {
  if (const ResultCode rc = check_sized_header(header); rc != kOk) return rc;
  const std::uint32_t recorded_size = load_be32(&header[kOffFileSize]);
  const std::uint16_t header_size = load_be16(&header[kOffHeaderSize]);

  DiskGeometry geometry;
  if ((file_size >> 32) != 0) {
    return kErrFormat;  // the 32-bit size field cannot describe it
  } else if (file_size != recorded_size) {
    return kErrFormat;
  } else if (!reserved_bytes_zero(header)) {
    return kErrFormat;
  } else if (header_size < kSizedHeaderBytes || header_size > file_size) {
    // A data area that began inside the header would let a write to the
    // boot sector overwrite the header and lose the image.
    return kErrFormat;
  } else if (!find_standard_floppy_geometry(geometry, file_size - header_size)) {
    return kErrFormat;
  }
  out.data_offset = header_size;
  out.geometry = geometry;
  return kOk;
}

const HddContainer kSizedHeaderContainer = {
    .header_bytes = kSizedHeaderBytes,
    .check_header = check_sized_header,
    .decode = decode_sized_header,
};

}  // namespace rvx
