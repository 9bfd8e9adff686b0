// THD: a 256-byte header holding the cylinder count, then a disk of
// 8 heads x 33 sectors of 256 bytes per cylinder.
#include "formats/retro/hdd_container.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kThdHeaderBytes = 4;
constexpr std::size_t kOffCylinders = 0;
constexpr std::uint32_t kThdDataOffset = 256;
constexpr std::uint32_t kThdHeads = 8;
constexpr std::uint32_t kThdSectorsPerTrack = 33;
constexpr std::uint32_t kThdBytesPerSector = 256;
constexpr std::uint64_t kThdSectorsPerCylinder = kThdHeads * kThdSectorsPerTrack;
constexpr std::uint64_t kThdCylinderBytes = kThdSectorsPerCylinder * kThdBytesPerSector;

}  // namespace

ResultCode decode_thd(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out) {
  if (header.size() < kThdHeaderBytes) return kErrFormat;
  const std::uint64_t cylinders = load_le32(&header[kOffCylinders]);
  const std::uint64_t sectors = cylinders * kThdSectorsPerCylinder;
  if (file_size != kThdDataOffset + cylinders * kThdCylinderBytes) return kErrFormat;
  return set_hdd_layout(kThdDataOffset, sectors, kThdHeads, kThdSectorsPerTrack, kThdBytesPerSector, out);
}

const HddContainer kThdContainer = {.header_bytes = kThdHeaderBytes, .check_header = nullptr, .decode = decode_thd};

}  // namespace rvx
