// The table of long-option modes. A mode is defined in its own file as a
// `Mode` object and listed here once.
#include "cli/mode.h"
#include "cli/mode_convert.h"

namespace rvx {

namespace {

constexpr const Mode* kModes[] = {
    &kConvertMode,
    nullptr,
};

}  // namespace

std::span<const Mode* const> modes() { return {kModes, sizeof(kModes) / sizeof(kModes[0]) - 1}; }

}  // namespace rvx
