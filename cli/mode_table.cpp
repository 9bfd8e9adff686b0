// The table of long-option modes. A mode is defined in its own file as a
// `Mode` object and listed here once.
#include "cli/mode.h"

namespace rvx {

extern const Mode kCheckMode;
extern const Mode kDfMode;

namespace {

constexpr const Mode* kModes[] = {
    &kCheckMode,
    &kDfMode,
    nullptr,
};

}  // namespace

std::span<const Mode* const> modes() { return {kModes, sizeof(kModes) / sizeof(kModes[0]) - 1}; }

}  // namespace rvx
