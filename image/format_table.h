// The central table of container formats, indexed by ImageType code: each
// row names its type and holds the format's operations table and probe. The
// table is defined with the formats (formats/format_table.cpp), the one file
// that includes every format's header; the image core and the detector know
// it only through this header.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "image/flat_image.h"
#include "image/format_kit.h"
#include "image/image_handle.h"

namespace rvx {

// One row: the type code it stands for, a short name of the container, and
// the format's table and probe (both null while the format is not built in).
struct ImageFormat {
  ImageType type = kImageNone;
  const char* name = "";
  const ImageOps* ops = nullptr;
  ImageProbe probe = nullptr;
};

// The row of a built-in format whose state is a State opened by Open.
template <ImageType Type, typename State, StateOpen<State> Open>
constexpr ImageFormat format_row(const char* name) {
  return {.type = Type, .name = name, .ops = &kStateOps<State>, .probe = probe_format<Type, State, Open>};
}

// The entry of a type code: 0-33 from the table, -1 the flat image with its
// geometry sidecar, -2 the overlay image. Null for any other code.
const ImageFormat* image_format_for(ImageType type);

// Bytes that a format's files carry at a fixed place (from the file's start,
// or back from its end). A file that carries one belongs to that format:
// the probes that look only at a file's size or extension leave it alone.
struct FormatSignature {
  ImageType type = kImageNone;
  std::uint32_t offset = 0;
  bool from_end = false;
  std::string_view bytes;
};

// The extensions by which the detector tries a type first, space-separated
// without dots ("" for a type reached only by its contents).
std::string format_extensions(ImageType type);

// Every built-in format's signatures.
std::span<const FormatSignature> format_signatures();

}  // namespace rvx
