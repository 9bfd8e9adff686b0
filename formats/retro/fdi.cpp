// FDI: a PC-98 floppy in the HDI layout, a 4096-byte header whose first 32
// bytes describe the disk, then the sectors in logical order.
#include "formats/retro/hdd_container.h"
#include "formats/retro/simple_floppy.h"

namespace rvx {

ResultCode decode_fdi(std::span<const std::uint8_t> header, std::uint64_t file_size, HddLayout& out) {
  HddLayout layout;
  if (const ResultCode rc = decode_hdi_shape(header, file_size, layout); rc != kOk) {
    return rc;
  } else if (!hdi_layout_is_floppy(layout)) {
    return kErrFormat;  // a hard disk: the HDI container takes it
  } else if (layout.geometry.total_sectors == 0 || layout.geometry.heads == 0 ||
             layout.geometry.sectors_per_track == 0 || layout.geometry.bytes_per_sector == 0) {
    return kErrFormat;  // a floppy without sectors (or of sectors without bytes) is no disk
  }
  out = layout;
  return kOk;
}

const HddContainer kFdiContainer = {
    .header_bytes = kHdiHeaderBytes,
    .check_header = check_hdi_header,
    .decode = decode_fdi,
};

}  // namespace rvx
