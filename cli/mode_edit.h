// The volume-editing modes: --mkdir, --rename, --move, --attrib, --touch.
#pragma once

#include <string_view>

#include "cli/mode.h"
#include "image/host.h"

namespace rvx {

extern const Mode kMkdirMode;
extern const Mode kRenameMode;
extern const Mode kMoveMode;
extern const Mode kAttribMode;
extern const Mode kTouchMode;

// A local time as --touch takes it: "YYYY-MM-DD", then optionally "T" or a
// space and "HH:MM" with optionally ":SS". False for anything else, for a
// day the month lacks, and for a time outside 1980-01-01 00:00:00 to
// 2107-12-31 23:59:59, the span FAT's date word holds.
bool parse_touch_time(std::string_view text, SystemTime& out);

// Whether a calendar time lies in the span FAT's date word holds.
bool in_fat_time_range(const SystemTime& time);

}  // namespace rvx
