// rvx --mount: a volume as a folder through FUSE.
#pragma once

#include "cli/mode.h"

namespace rvx {

extern const Mode kMountMode;

}  // namespace rvx
