// The central table of container formats, indexed by ImageType code, and the
// probe protocol through which the detector reaches each format.
#pragma once

#include <cstdint>

#include "image/flat_image.h"
#include "image/image_handle.h"

namespace rvx {

// A probe builds its format's state, runs the format's open and, on 0 only,
// stores the state and its type code in the handle. Any other result leaves
// the handle untouched and is passed up unchanged. The option word and the
// context reach only the formats that take them.
using ImageProbe = ResultCode (*)(ImageHandle& handle, const char* path, bool read_only, std::uint32_t option,
                                  void* context);

struct ImageFormat {
  const ImageOps* ops = nullptr;
  ImageProbe probe = nullptr;
};

// The entry of a type code: 0-33 from the table, -1 the flat image with its
// geometry sidecar, -2 the overlay image. Null for any other code. An entry
// whose format is not built in has null members.
const ImageFormat* image_format_for(ImageType type);

// The open of a container that keeps a FlatImageState: it fills the
// zero-filled state or leaves it zero-filled and holds nothing.
using FlatContainerOpen = ResultCode (*)(FlatImageState& state, StreamOpener opener, const char* path, bool read_only,
                                         void* user_data);

// The probe body shared by those containers: the state is built, opened
// through the host-file opener and adopted as `type` on success.
[[nodiscard]] ResultCode probe_flat_container(ImageHandle& handle, ImageType type, FlatContainerOpen open,
                                              const char* path, bool read_only);

}  // namespace rvx
