// rvx --convert: the whole emulated disk of one image into a new image of
// another container.
#pragma once

#include "cli/mode.h"

namespace rvx {

extern const Mode kConvertMode;

}  // namespace rvx
