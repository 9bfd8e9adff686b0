// The host side of the file commands: walks an in-image path through the
// engine's listings and lists, gets, puts or deletes at its end.
#pragma once

#include <cstdint>
#include <vector>

#include "fat/fat_api.h"
#include "text/text_slice.h"

namespace rvx {

enum class CommandAction : int {
  PartitionList = 0,
  ListFolder = 1,
  Get = 2,
  Put = 3,
  Delete = 4,
  RawGet = 5,
  RawPut = 6,
};

// Runs one file command on a mounted volume. `components` are the in-image
// path's Shift_JIS components (empty for the root); `target` is the resolved
// host path of G (destination folder) and P/PL (source), null otherwise.
// Names are displayed and matched as the volume's dialect has them.
// Returns 0 success, 1 failure already reported, 2 (put) failure after which
// the image may be damaged.
int run_file_command(CommandAction action, MountedVolume& volume, const std::vector<TextSlice>& components,
                     const char* target, bool long_names);

}  // namespace rvx
