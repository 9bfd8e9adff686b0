// One run of the program: arguments, checks, opening the image, the command,
// the closing message. Returns the process exit code (0, 1 or 2).
#pragma once

namespace rvx {

int run_program(int argc, const char* const* argv);

}  // namespace rvx
