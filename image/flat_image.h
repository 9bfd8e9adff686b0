// Flat images: the emulated disk as a run of sectors in logical order inside
// one stream, from a data offset. Many containers check their own header and
// then keep this state and use these operations.
#pragma once

#include <cstdint>
#include <memory>

#include "image/byte_stream.h"
#include "image/format_kit.h"
#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

struct FlatImageState {
  StreamPtr stream;
  std::uint32_t data_offset = 0;
  DiskGeometry geometry;

  void disk_geometry(DiskGeometry& out) const { out = geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const;
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) const;
  // Syncs the stream.
  [[nodiscard]] ResultCode flush() const;
  // False when the range lies in a hole of the stream.
  [[nodiscard]] bool may_hold_data(std::uint64_t offset, std::uint64_t length) const {
    return stream->may_hold_data(data_offset + offset, length);
  }
  // The disk as the bytes of the host file under the stream, when it is one.
  bool plain_bytes(PlainBytes& out) const {
    const int fd = stream->descriptor();
    if (fd < 0) return false;
    out = PlainBytes{.fd = fd, .offset = data_offset, .length = geometry.capacity()};
    return true;
  }
};

// The table operations of every FlatImageState type.
inline constexpr const ImageOps& kFlatImageOps = kStateOps<FlatImageState>;

// Opens `path` through the context's opener and fills the state with the
// given data offset and geometry: -207 for a geometry word of 0, -206 when
// the disk does not lie wholly in the stream.
[[nodiscard]] ResultCode open_flat_image(FlatImageState& state, const OpenContext& context, const char* path,
                                         bool read_only, std::uint32_t data_offset, const DiskGeometry& geometry);
// Opens a file (a host file unless the context names another opener) as a
// type -1 image of the given geometry.
[[nodiscard]] ResultCode open_flat_with_geometry(ImageHandle& handle, const char* path, bool read_only,
                                                 std::uint32_t data_offset, const DiskGeometry& geometry,
                                                 const OpenContext& context = {});
[[nodiscard]] ResultCode open_flat_with_geometry(ImageHandle& handle, const char* path, bool read_only,
                                                 std::uint32_t data_offset, const DiskGeometry& geometry,
                                                 StreamOpener opener, void* user_data);
// The probe of type -1: the geometry sidecar next to the image.
[[nodiscard]] ResultCode probe_geometry_sidecar(ImageHandle& handle, const char* path, bool read_only,
                                                const OpenContext& context = {});
void fill_flat_state(const DiskGeometry& geometry, StreamPtr stream, FlatImageState& state, std::uint32_t data_offset);

// Hands a filled state to a handle as an image of `type` (the state's owner
// from then on is the handle).
void adopt_flat_state(ImageHandle& handle, ImageType type, std::unique_ptr<FlatImageState> state);

}  // namespace rvx
