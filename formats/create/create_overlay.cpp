// Blank overlays ("NVT "): the header naming the base, an empty level-1
// table, nothing stored; the disk reads as the base until written. A base
// that rvx opens as an image is recorded as such; any other file as a flat
// base of the disk's geometry from its first byte.
#include <vector>

#include "formats/create/create_kit.h"
#include "formats/create/create_parts.h"
#include "formats/retro/overlay.h"
#include "image/host.h"
#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx {

namespace {

ResultCode create_overlay(const char* path, const NewDisk& disk, const ContainerOptions& options,
                          std::vector<std::string>& made, std::string& refusal) {
  const DiskGeometry& g = disk.geometry;
  if (options.base.empty()) {
    refusal = "an overlay is made over a base image (--base)";
    return kErrUnsupported;
  }
  // The base is named relative to the overlay's folder, in Shift_JIS.
  std::string base_name;
  std::string full_path;
  if (!host_full_path(path, full_path) || !utf8_to_cp932(path_relative_to_image(options.base, full_path), base_name)) {
    refusal = "an overlay records its base's name in Shift_JIS; this name has no Shift_JIS form";
    return kErrUnsupported;
  } else if (base_name.size() >= kOverlayNameBytes) {
    refusal = "an overlay records a base name of at most 511 bytes";
    return kErrUnsupported;
  } else if (!require_capacity_at_most(disk, kOverlayMaxDiskBytes, "1 TiB", "an overlay", refusal)) {
    return kErrUnsupported;
  }
  bool flat_base = false;
  {
    ImageHandle base;
    if (detect_and_open(base, options.base.c_str(), true) == kOk && !image_refused_as_disk(base)) {
      DiskGeometry bg;
      image_geometry(base, bg);
      if (bg.capacity() != g.capacity()) {
        refusal = "the overlay's disk is not the size of its base (" + std::to_string(bg.capacity()) + " bytes)";
        return kErrUnsupported;
      }
    } else {
      const HostEntry entry = host_lookup(options.base.c_str());
      if (entry.kind != HostKind::File || entry.size < g.capacity()) {
        refusal = "the base is neither an image rvx opens nor a file of the disk's size";
        return kErrUnsupported;
      }
      flat_base = true;
    }
  }
  std::vector<std::uint8_t> head(kOverlayMinFileBytes);
  put_text(head, 0, "NVT ");
  if (flat_base) {
    store_le32(&head[kOverlayBaseKind], 1);
    store_le32(&head[kOverlayFlatOffset], 0);
    store_le32(&head[kOverlayFlatSectors], static_cast<std::uint32_t>(g.total_sectors));
    store_le32(&head[kOverlayFlatHeads], g.heads);
    store_le32(&head[kOverlayFlatSectorsPerTrack], g.sectors_per_track);
    store_le32(&head[kOverlayFlatSectorBytes], g.bytes_per_sector);
  }
  put_text(head, kOverlayNameOffset, base_name);
  return write_head_and_hole(path, head, head.size(), made);
}

constexpr ContainerCreator kOverlayCreators[] = {
    {"overlay", "", "", create_overlay, kImageOverlay, false, true},
};

}  // namespace

std::span<const ContainerCreator> overlay_creators() { return kOverlayCreators; }

}  // namespace rvx
