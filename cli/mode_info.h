// `rvx --info`: the container, geometry, partitions and files of an image.
#pragma once

#include "cli/mode.h"

namespace rvx {

extern const Mode kInfoMode;

}  // namespace rvx
