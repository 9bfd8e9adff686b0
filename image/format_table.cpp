// The one table of built-in container formats, indexed by ImageType code.
// A code without an entry is skipped by the detector and refused by the
// dispatch.
#include "image/format_table.h"

#include <array>

#include "formats/retro/pc98_hdd.h"
#include "formats/vm/vhd.h"

namespace rvx {

namespace {

using FormatTable = std::array<ImageFormat, kImageTableSize>;

constexpr FormatTable make_format_table() {
  FormatTable table{};
  table[kImageVhdFixed] = {.ops = &kFlatImageOps, .probe = probe_vhd_fixed};
  table[kImageHdi] = {.ops = &kFlatImageOps, .probe = probe_hdi};
  table[kImageThd] = {.ops = &kFlatImageOps, .probe = probe_thd};
  table[kImageNhd] = {.ops = &kFlatImageOps, .probe = probe_nhd};
  table[kImageVhd100] = {.ops = &kFlatImageOps, .probe = probe_vhd100};
  table[kImageRaw66M] = {.ops = &kFlatImageOps, .probe = probe_raw66m};
  table[kImageSlh] = {.ops = &kFlatImageOps, .probe = probe_slh};
  table[kImageRawMiB] = {.ops = &kFlatImageOps, .probe = probe_raw_mib};
  return table;
}

constexpr FormatTable kImageFormats = make_format_table();
static_assert(kImageFormats.size() == 34, "one entry per type code 0-33");
static_assert(kImageFormats[15].ops == nullptr && kImageFormats[15].probe == nullptr, "type 15 is unused");

ResultCode probe_flat_sidecar(ImageHandle& handle, const char* path, bool read_only, std::uint32_t /*option*/,
                              void* /*context*/) {
  return probe_geometry_sidecar(handle, path, read_only);
}

constexpr ImageFormat kFlatFormat = {.ops = &kFlatImageOps, .probe = probe_flat_sidecar};
// The overlay image over a base image is not built in yet.
constexpr ImageFormat kOverlayFormat = {};

}  // namespace

const ImageFormat* image_format_for(ImageType type) {
  if (type >= 0 && type < kImageTableSize) return &kImageFormats[static_cast<std::size_t>(type)];
  if (type == kImageFlat) return &kFlatFormat;
  if (type == kImageOverlay) return &kOverlayFormat;
  return nullptr;
}

}  // namespace rvx
