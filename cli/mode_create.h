// rvx --create: a new disk image, laid out and formatted.
#pragma once

#include "cli/mode.h"

namespace rvx {

extern const Mode kCreateMode;

}  // namespace rvx
