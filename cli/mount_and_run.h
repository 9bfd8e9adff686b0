// Mounting the FAT volume at the chosen offset, running the file command on
// it, and unmounting it again.
#pragma once

#include <cstdint>

#include "cli/open_image.h"
#include "cli/run_command.h"
#include "fat/fat_api.h"

namespace rvx {

// Mounts the volume in `range` (a partition, or a floppy from offset 0 with
// its capacity); the volume keeps within the range.
// Mounts the volume in `range` as the file commands do (a Human68k volume
// through the record its boot sector gives); false after message 42, or,
// with `failure` given, false with the code in it and nothing printed.
bool mount_volume(const ImageHandle& handle, const OpenedImageInfo& info, const DiskRange& range,
                  MountedVolume& volume, ResultCode* failure = nullptr);

int mount_and_run(const ImageHandle& handle, const OpenedImageInfo& info, const CommandRequest& request,
                  const DiskRange& range);

}  // namespace rvx
