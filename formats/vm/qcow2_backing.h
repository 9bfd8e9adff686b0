// The backing image of a copy-on-write image, opened read-only as the format
// the image names for it: never by probing its content, since a guest may
// write any header into a raw base. Serves every format that records its
// base's format by name.
#pragma once

#include <string_view>

#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

// Opens `path` as the format `format` names ("raw", "qcow2", "qcow", "vpc",
// "vmdk", "vdi", "vhdx", "parallels", "bochs") one level below `context`,
// as a disk of `sectors` 512-byte sectors: a raw base is a flat disk of
// the file's whole sectors, and a base shorter than the disk reads as zeros
// past its end. -207 for a format that is not built in or not named here,
// -206 for a base whose sectors are not 512 bytes; a failed open of the
// base gives its own code.
[[nodiscard]] ResultCode open_named_backing(const char* path, std::string_view format, std::uint64_t sectors,
                                            const OpenContext& context, DiskObject& out);

// The same disk shape for a base already opened: a window of `sectors`
// sectors over it. -206 when its sectors are not 512 bytes.
[[nodiscard]] ResultCode fit_backing_disk(ImageHandle& handle, std::uint64_t sectors, DiskObject& out);

}  // namespace rvx
