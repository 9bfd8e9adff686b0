// The ROM disk: a 512 KiB file without a header whose first 256 KiB are a
// small FAT12 volume of 512 sectors; the second half is never addressed. The
// volume has no boot record of its own and is mounted with a fixed one.
#include "formats/retro/hdd_container.h"
#include "formats/retro/simple_floppy.h"

namespace rvx {

namespace {

constexpr std::uint64_t kRomFileBytes = 524288;
constexpr std::uint32_t kRomSectors = 512;
constexpr std::uint32_t kRomHeads = 2;
constexpr std::uint32_t kRomSectorsPerTrack = 8;
constexpr std::uint32_t kRomBytesPerSector = 512;

ResultCode decode_rom_layout(std::span<const std::uint8_t>, std::uint64_t file_size, HddLayout& out) {
  return decode_rom_disk(file_size, out);
}

}  // namespace

ResultCode decode_rom_disk(std::uint64_t file_size, HddLayout& out) {
  if (file_size != kRomFileBytes) return kErrFormat;
  return set_hdd_layout(0, kRomSectors, kRomHeads, kRomSectorsPerTrack, kRomBytesPerSector, out);
}

const HddContainer kRomDiskContainer = {.header_bytes = 0, .check_header = nullptr, .decode = decode_rom_layout};

}  // namespace rvx
