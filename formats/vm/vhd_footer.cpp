// The VHD footer: the last 512 bytes of every VHD file (a copy also starts
// dynamic and differencing images).
#include <algorithm>

#include "formats/vm/vhd.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

// Decodes the big-endian VHD footer into a struct and supplies the checksum that the dynamic
// header's decoder also uses. Decoding judges nothing beyond the input's length: it copies the
// fields and records whether the checksum matches and the reserved bytes are zero, leaving callers
// to decide what to refuse.
constexpr std::size_t kOffCookie = 0;
constexpr std::size_t kOffFeatures = 8;
constexpr std::size_t kOffVersion = 12;
constexpr std::size_t kOffDataOffset = 16;
constexpr std::size_t kOffTimeStamp = 24;
constexpr std::size_t kOffCreatorApplication = 28;
constexpr std::size_t kOffCreatorVersion = 32;
constexpr std::size_t kOffCreatorHostOs = 36;
constexpr std::size_t kOffOriginalSize = 40;
constexpr std::size_t kOffCurrentSize = 48;
constexpr std::size_t kOffCylinders = 56;
constexpr std::size_t kOffHeads = 58;
constexpr std::size_t kOffSectorsPerTrack = 59;
constexpr std::size_t kOffDiskType = 60;
constexpr std::size_t kOffChecksum = 64;
constexpr std::size_t kOffUniqueId = 68;
constexpr std::size_t kOffSavedState = 84;
constexpr std::size_t kOffReserved = 85;
constexpr std::size_t kChecksumBytes = 4;

}  // namespace

// One's complement of the byte sum, leaving out the four checksum bytes because the stored value
// cannot cover itself. Bytes 1, 2 and 3 outside that field give ~6 = 0xFFFFFFF9.
std::uint32_t vhd_checksum(std::span<const std::uint8_t> bytes, std::size_t checksum_offset) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i >= checksum_offset && i < checksum_offset + kChecksumBytes) continue;
    sum += bytes[i];
  }
  return ~sum;
}

// Needs a full-size buffer. The fixed-disk opener reads a short footer into a zero-filled one: the
// padding adds nothing to the sum and counts as clear reserved space.
bool decode_vhd_footer(std::span<const std::uint8_t> bytes, VhdFooter& out) {
  if (bytes.size() < kVhdFooterBytes) return false;
  const std::span<const std::uint8_t> footer = bytes.first(kVhdFooterBytes);
  const std::uint8_t* p = footer.data();
  VhdFooter f;
  std::copy_n(p + kOffCookie, f.cookie.size(), f.cookie.begin());
  f.features = load_be32(p + kOffFeatures);
  f.version = load_be32(p + kOffVersion);
  f.data_offset = load_be64(p + kOffDataOffset);
  f.time_stamp = load_be32(p + kOffTimeStamp);
  f.creator_application = load_be32(p + kOffCreatorApplication);
  f.creator_version = load_be32(p + kOffCreatorVersion);
  f.creator_host_os = load_be32(p + kOffCreatorHostOs);
  f.original_size = load_be64(p + kOffOriginalSize);
  f.current_size = load_be64(p + kOffCurrentSize);
  f.cylinders = load_be16(p + kOffCylinders);
  f.heads = p[kOffHeads];
  f.sectors_per_track = p[kOffSectorsPerTrack];
  f.disk_type = load_be32(p + kOffDiskType);
  f.checksum = load_be32(p + kOffChecksum);
  std::copy_n(p + kOffUniqueId, f.unique_id.size(), f.unique_id.begin());
  f.saved_state = p[kOffSavedState];
  f.reserved_clear = std::all_of(p + kOffReserved, p + kVhdFooterBytes, [](std::uint8_t b) { return b == 0; });
  f.checksum_matches = vhd_checksum(footer, kOffChecksum) == f.checksum;
  // Assigned only once everything is decoded, so a false return leaves out untouched.
  out = f;
  return true;
}

}  // namespace rvx
