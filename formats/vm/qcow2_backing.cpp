// Backing images opened as the format their child names.
#include "formats/vm/qcow2_backing.h"

#include <array>
#include <memory>
#include <new>

#include "image/flat_image.h"
#include "image/format_table.h"

namespace rvx {

namespace {

constexpr std::uint32_t kSectorBytes = 512;

struct NamedFormat {
  std::string_view name;
  std::array<ImageType, 2> types;
  std::size_t count;
};

// The names qemu-style tools record; "vpc" stands for both kinds of VHD.
constexpr NamedFormat kNamedFormats[] = {
    {"qcow2", {kImageQcow2}, 1},         {"qcow", {kImageQcow}, 1},   {"vpc", {kImageVhdDynamic, kImageVhdFixed}, 2},
    {"vmdk", {kImageVmdk}, 1},           {"vdi", {kImageVdi}, 1},     {"vhdx", {kImageVhdx}, 1},
    {"parallels", {kImageParallels}, 1}, {"bochs", {kImageBochs}, 1},
};

// A raw backing file holds the child's disk byte for byte up to its own
// end; past it the disk reads as zeros (a child may be larger than its
// backing file, as after a resize of the child).
ResultCode open_raw(const char* path, const OpenContext& context, ImageHandle& out) {
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, true, stream); rc != kOk) return rc;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  const std::uint64_t sectors = size / kSectorBytes;
  if (sectors == 0) return kErrFormat;
  std::unique_ptr<FlatImageState> state(new (std::nothrow) FlatImageState{});
  if (!state) return kErrMemory;
  const DiskGeometry geometry{
      .total_sectors = sectors, .heads = 16, .sectors_per_track = 63, .bytes_per_sector = kSectorBytes};
  fill_flat_state(geometry, stream.take(), *state, 0);
  adopt_flat_state(out, kImageFlat, std::move(state));
  return kOk;
}

ResultCode open_typed(const char* path, const NamedFormat& named, const OpenContext& context, ImageHandle& out) {
  ResultCode rc = kErrUnsupported;
  for (std::size_t i = 0; i < named.count; ++i) {
    const ImageFormat* format = image_format_for(named.types[i]);
    if (format == nullptr || format->probe == nullptr) continue;
    rc = open_image_as(out, format->probe, path, true, context);
    if (rc != kErrFormat) return rc;
  }
  return rc;
}

}  // namespace

ResultCode fit_backing_disk(ImageHandle& handle, std::uint64_t sectors, DiskObject& out) {
  DiskGeometry g;
  image_geometry(handle, g);
  if (g.bytes_per_sector != kSectorBytes) return kErrFormat;
  DiskObject disk;
  if (const ResultCode rc = disk_from_image(handle, disk); rc < 0) return rc;
  if (g.total_sectors != sectors) {
    DiskObject window;
    if (const ResultCode rc = wrap_disk_window(disk, true, sectors, window); rc < 0) return rc;
    disk = std::move(window);
  }
  out = std::move(disk);
  return kOk;
}

ResultCode open_named_backing(const char* path, std::string_view format, std::uint64_t sectors,
                              const OpenContext& context, DiskObject& out) {
  ImageHandle handle;
  ResultCode rc = kErrUnsupported;
  if (format == "raw") {
    rc = open_raw(path, context, handle);
  } else {
    for (const NamedFormat& named : kNamedFormats) {
      if (named.name == format) rc = open_typed(path, named, context, handle);
    }
  }
  if (rc != kOk) return rc;
  return fit_backing_disk(handle, sectors, out);
}

}  // namespace rvx
