// SLH: a 512-byte header with the magic "HDIM", a 64-bit data size and the
// disk's shape, then the sectors.
#include <algorithm>

#include "formats/retro/hdd_container.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kSlhHeaderBytes = 512;
constexpr std::uint8_t kSlhMagic[4] = {'H', 'D', 'I', 'M'};
constexpr std::size_t kOffDataSize = 4;
constexpr std::size_t kOffBytesPerSector = 12;
constexpr std::size_t kOffCylinders = 16;
constexpr std::size_t kOffHeads = 20;
constexpr std::size_t kOffSectorsPerTrack = 24;
constexpr std::uint32_t kSlhDataOffset = 512;

ResultCode check_slh_header(std::span<const std::uint8_t> header) {
  if (header.size() < kSlhHeaderBytes) return kErrFormat;
  if (!std::equal(std::begin(kSlhMagic), std::end(kSlhMagic), header.begin())) return kErrFormat;
  return kOk;
}

// The data area need not be whole cylinders: any size within one cylinder of
// the nominal cylinders x cylinder_bytes is accepted, that is
// |cylinders x cylinder_bytes - data_size| < cylinder_bytes. Worked on the
// quotient so that no product can overflow (a cylinder may be 2^96 bytes).
bool within_one_cylinder(std::uint64_t cylinders, unsigned __int128 cylinder_bytes, std::uint64_t data_size) {
  const unsigned __int128 whole = data_size / cylinder_bytes;
  const bool exact = data_size % cylinder_bytes == 0;
  return cylinders == whole || (!exact && cylinders == whole + 1);
}

}  // namespace

ResultCode decode_slh(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out) {
  if (const ResultCode rc = check_slh_header(header); rc != kOk) return rc;
  const std::uint64_t data_size = load_le64(&header[kOffDataSize]);
  const std::uint32_t bytes_per_sector = load_le32(&header[kOffBytesPerSector]);
  const std::uint32_t cylinders = load_le32(&header[kOffCylinders]);
  const std::uint32_t heads = load_le32(&header[kOffHeads]);
  const std::uint32_t sectors_per_track = load_le32(&header[kOffSectorsPerTrack]);

  const unsigned __int128 cylinder_bytes =
      static_cast<unsigned __int128>(std::uint64_t{heads} * sectors_per_track) * bytes_per_sector;
  if (file_size < kSlhDataOffset || file_size - kSlhDataOffset != data_size) {
    return kErrFormat;
  } else if (bytes_per_sector == 0 || cylinder_bytes == 0) {
    return kErrFormat;  // checked before anything divides by them
  } else if (!within_one_cylinder(cylinders, cylinder_bytes, data_size)) {
    return kErrFormat;
  }
  return set_hdd_layout(kSlhDataOffset, data_size / bytes_per_sector, heads, sectors_per_track, bytes_per_sector, out);
}

const HddContainer kSlhContainer = {
    .header_bytes = kSlhHeaderBytes, .check_header = check_slh_header, .decode = decode_slh};

}  // namespace rvx
