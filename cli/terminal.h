// Standard output and standard error at a terminal: what is written to
// standard output goes through one filter when it is a terminal, and the
// progress display is allowed only when standard error is one. Pipes and
// files get exactly the program's bytes.
#pragma once

namespace rvx {

// Looks at standard output once at start: a terminal whose locale
// character set is UTF-8 gets the Shift_JIS output decoded, any terminal
// gets the control characters of image text escaped.
void setup_terminal_output();

}  // namespace rvx
