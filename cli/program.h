// One run of the program: arguments, checks, opening the image, the command,
// the closing message. Returns the process exit code (0, 1 or 2).
#pragma once

#include "cli/run_command.h"

namespace rvx {

int run_program(int argc, const char* const* argv);

// The command on an opened image, then the closing message. A command that
// writes has the image flushed to stable storage first; a failed flush is
// reported as a failed write that may have damaged the image (exit code 2).
// Returns the exit code.
int run_opened_image(ImageHandle& handle, const OpenedImageInfo& info, const CommandRequest& request);

// The close of any run on an opened image given the work's result: the
// read-only-format line under a refused write, the flush of a writing run
// (a failed one: 1 when the old file was kept, 2 otherwise), and message 33
// on success when `done_message`. Returns the exit code.
int finish_image_run(ImageHandle& handle, bool writes, int result, bool done_message);

}  // namespace rvx
