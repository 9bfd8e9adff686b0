// Flat images: the emulated disk as a run of sectors in logical order inside
// one stream, from a data offset. Many containers check their own header and
// then keep this state and use these operations.
#pragma once

#include <cstdint>

#include "image/byte_stream.h"
#include "image/image_handle.h"

namespace rvx {

struct FlatImageState {
  StreamPtr stream;
  std::uint32_t data_offset = 0;
  DiskGeometry geometry;
};

// The table operations of every FlatImageState type; the flush syncs the
// stream.
extern const ImageOps kFlatImageOps;

[[nodiscard]] ResultCode open_flat_image(void* user_data, const char* path, bool read_only, FlatImageState& state,
                                         StreamOpener opener, std::uint32_t data_offset,
                                         const DiskGeometry& geometry);
// Opens a host file as a type -1 image of the given geometry.
[[nodiscard]] ResultCode open_flat_with_geometry(ImageHandle& handle, const char* path, bool read_only,
                                                 std::uint32_t data_offset, const DiskGeometry& geometry);
[[nodiscard]] ResultCode open_flat_with_geometry(ImageHandle& handle, const char* path, bool read_only,
                                                 std::uint32_t data_offset, const DiskGeometry& geometry,
                                                 StreamOpener opener, void* user_data);
// The probe of type -1: the geometry sidecar next to the image.
[[nodiscard]] ResultCode probe_geometry_sidecar(ImageHandle& handle, const char* path, bool read_only);
void fill_flat_state(const DiskGeometry& geometry, StreamPtr stream, FlatImageState& state,
                     std::uint32_t data_offset);

// Hands a filled state to a handle as an image of `type` (the state's owner
// from then on is the handle).
void adopt_flat_state(ImageHandle& handle, ImageType type, std::unique_ptr<FlatImageState> state);

}  // namespace rvx
