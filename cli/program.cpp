#include "cli/program.h"

#include <cstdio>
#include <string_view>

#include "cli/command_line.h"
#include "cli/mode.h"
#include "cli/open_image.h"
#include "cli/run_command.h"
#include "cli/terminal.h"
#include "image/host.h"
#include "ops/messages.h"
#include "text/host_text.h"

namespace rvx {
namespace {

void print_full_usage() {
  print_usage();
  print_mode_list();
}

// Usage and argument failures, before anything is opened; -1 when the
// arguments are good.
int reject_command_line(ParseOutcome outcome, const CommandLine& line) {
  switch (outcome) {
    case ParseOutcome::Usage:
      print_full_usage();
      return 0;
    case ParseOutcome::UsageFailure:
      print_full_usage();
      return 1;
    case ParseOutcome::BadCommand:
      print_message(kMsgBadCommand, host_path_for_display(line.command_word).c_str());
      return 1;
    case ParseOutcome::Parsed:
      break;
  }
  return -1;
}

int open_and_run(const CheckedCommand& command) {
  ImageHandle handle;
  OpenedImageInfo info;
  if (open_image(opens_read_only(command.action), info, handle, command.image_full_path.c_str()) != kOk) {
    image_close(handle);
    return 1;
  }
  const CommandRequest request{
      .action = command.action,
      .partition = command.partition,
      .components = &command.components,
      .target = command.has_target ? command.target_full_path.c_str() : nullptr,
      .long_names = command.long_names,
  };
  const int result = run_opened_image(handle, info, request);
  image_close(handle);
  return result;
}

}  // namespace

int run_opened_image(ImageHandle& handle, const OpenedImageInfo& info, const CommandRequest& request) {
  return finish_image_run(handle, !opens_read_only(request.action), run_command(handle, info, request), true);
}

int finish_image_run(ImageHandle& handle, bool writes, int result, bool done_message) {
  if (result != 0) {
    // The failure messages name the write that failed; that the format is
    // never written is the cause, and the file is as it was.
    if (handle.refused_read_only_write) print_read_only_format_cause();
    return result;
  }
  // What a writing command stored must survive a power loss once success
  // is reported; an image that cannot be brought to storage is a failed
  // write, after which the image may be damaged. An image written anew as a
  // whole that could not replace the old file has not changed at all.
  if (writes) {
    const ResultCode rc = image_flush(handle);
    if (rc == kErrRewriteKeptOld) {
      print_message(kMsgImageWriteFailed);
      return 1;
    }
    if (rc < 0) {
      print_message(kMsgImageWriteFailed);
      print_message(kMsgImageMayBeDamaged);
      return 2;
    }
  }
  if (done_message) print_message(kMsgDone);
  return 0;
}

namespace {

// `--help`, `-h`, `--version` and `-V` alone, when no file of that name is
// there to be opened as an image: help and version, exit 0. -1 otherwise.
int help_or_version(int argc, const char* const* argv) {
  if (argc != 2) return -1;
  const std::string_view word = argv[1];
  const bool help = word == "--help" || word == "-h";
  const bool version = word == "--version" || word == "-V";
  if (!help && !version) return -1;
  if (host_lookup(argv[1]).kind != HostKind::Missing) return -1;
  if (help) {
    print_full_usage();
  } else {
    print_banner();
  }
  return 0;
}

// Everything printed is part of the result: a listing that could not be
// written out (a full disk, a closed pipe) is a failed run, never a success.
int with_output_written(int code) {
  const bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  return written || code != 0 ? code : 1;
}

int run_checked_program(int argc, const char* const* argv) {
  if (const int code = run_mode(argc, argv); code >= 0) return code;
  if (const int code = help_or_version(argc, argv); code >= 0) return code;
  CommandLine line;
  const ParseOutcome outcome = parse_command_line(argc, argv, line);
  if (const int code = reject_command_line(outcome, line); code >= 0) return code;
  CheckedCommand command;
  if (!check_command_line(line, command)) return 1;
  return open_and_run(command);
}

}  // namespace

int run_program(int argc, const char* const* argv) {
  setup_terminal_output();
  return with_output_written(run_checked_program(argc, argv));
}

}  // namespace rvx
