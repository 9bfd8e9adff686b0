// The headerless FM-Towns hard disk (.h0-.h4): whole mebibytes of 512-byte
// sectors, 64 heads and 32 sectors per track.
#include "formats/retro/hdd_container.h"

namespace rvx {

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint32_t kRawMiBHeads = 64;
constexpr std::uint32_t kRawMiBSectorsPerTrack = 32;
constexpr std::uint32_t kRawMiBBytesPerSector = 512;

ResultCode decode_raw_mib_layout(std::span<const std::uint8_t>, std::uint64_t file_size, HddLayout& out) {
  return decode_raw_mib(file_size, out);
}

}  // namespace

ResultCode decode_raw_mib(std::uint64_t file_size, HddLayout& out) {
  const std::uint64_t sectors = file_size / kRawMiBBytesPerSector;
  if (file_size % kMiB != 0) return kErrFormat;
  return set_hdd_layout(0, sectors, kRawMiBHeads, kRawMiBSectorsPerTrack, kRawMiBBytesPerSector, out);
}

const HddContainer kRawMiBContainer = {.header_bytes = 0, .check_header = nullptr, .decode = decode_raw_mib_layout};

}  // namespace rvx
