// Making the blank container of a new disk: one function that makes a
// container file of a named format for a disk of a given shape, and the open
// of the made file as an image. The disk inside reads as zeros; what goes on
// it is written afterwards through the image layer, as on any other image.
#pragma once

#include <string>
#include <string_view>

#include "image/image_handle.h"
#include "image/new_disk.h"
#include "image/result_code.h"

namespace rvx {

// Makes the blank container of `format` at `path` (an existing empty file,
// or none) for `disk` and brings it to stable storage. -207 with `refusal`
// set when rvx cannot make that container here; -201 when the file cannot
// be opened, -203 when it cannot be sized or synced.
[[nodiscard]] ResultCode create_blank_container(std::string_view format, const char* path, const NewDisk& disk,
                                                const ContainerOptions& options, std::string& refusal);

// Opens a container just made by create_blank_container for writing: a
// headerless one with the disk's geometry, any other through the detector.
[[nodiscard]] ResultCode open_created_container(std::string_view format, const char* path, const NewDisk& disk,
                                                ImageHandle& handle);

}  // namespace rvx
