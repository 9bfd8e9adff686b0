// The table of long-option modes. A mode is defined in its own file as a
// `Mode` object and listed here once.
#include "cli/mode.h"
#include "cli/mode_convert.h"
#include "cli/mode_create.h"
#include "cli/mode_edit.h"
#include "cli/mode_info.h"
#include "cli/mode_json.h"
#include "cli/mode_mount.h"

namespace rvx {

extern const Mode kCheckMode;
extern const Mode kDfMode;
extern const Mode kFormatsMode;

namespace {

constexpr const Mode* kModes[] = {
    &kCreateMode, &kConvertMode, &kFormatsMode, &kInfoMode,   &kJsonMode,  &kDfMode,    &kCheckMode,
    &kMkdirMode,  &kRenameMode,  &kMoveMode,    &kAttribMode, &kTouchMode, &kMountMode, nullptr,
};

}  // namespace

std::span<const Mode* const> modes() { return {kModes, sizeof(kModes) / sizeof(kModes[0]) - 1}; }

}  // namespace rvx
