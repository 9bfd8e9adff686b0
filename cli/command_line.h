// The command line: which action the arguments ask for, and the checks every
// argument passes before the image is touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ops/file_command.h"
#include "text/text_slice.h"

namespace rvx {

// The arguments of one form, as typed.
struct CommandLine {
  CommandAction action = CommandAction::PartitionList;
  std::string command_word;  // empty for the forms without one
  std::string image;         // image path
  std::string partition;     // empty (and unused) for the bare list form
  bool has_partition = false;
  std::string image_path;  // in-image path
  bool has_image_path = false;
  std::string target;  // host target path
  bool has_target = false;
  bool long_names = false;  // PL
};

enum class ParseOutcome {
  Parsed,
  Usage,         // no argument at all: usage, exit 0
  UsageFailure,  // too many arguments, or a command letter unknown for the count: usage, exit 1
  BadCommand,    // known first letter, wrong word: message 22, exit 1
};

ParseOutcome parse_command_line(int argc, const char* const* argv, CommandLine& out);

// Decimal digits between optional spaces and tabs, wrapping modulo 2^32.
bool parse_partition_number(std::string_view argument, std::uint32_t& value);

// Cuts a Shift_JIS path at every '\' and '/', dropping empty components.
// A path of separators alone therefore has no components, like "".
// False when the text is not valid Shift_JIS or does not fit in 520 bytes
// with its terminating zero. The slices point into `path`.
bool split_image_path(std::string_view path, std::vector<TextSlice>& components);

// An in-image path argument as the file commands take it: UTF-8 converted
// to CP932 (a name CP932 cannot spell in the marked form long names match
// by), other bytes as Shift_JIS, then cut into components that point into
// `sjis`. False when it is not a path (message 21 is the caller's).
bool image_path_argument(std::string_view argument, std::string& sjis, std::vector<TextSlice>& components);

// The checked arguments. The components point into `image_path_sjis`, so an
// object of this type stays where it was filled.
struct CheckedCommand {
  CommandAction action = CommandAction::PartitionList;
  std::uint32_t partition = 0;
  std::string image_path_sjis;
  std::vector<TextSlice> components;
  std::string image_full_path;
  std::string target_full_path;
  bool has_target = false;
  bool long_names = false;

  CheckedCommand() = default;
  CheckedCommand(const CheckedCommand&) = delete;
  CheckedCommand& operator=(const CheckedCommand&) = delete;
};

// Runs the checks in their fixed order; the first failure prints its message
// and gives false.
bool check_command_line(const CommandLine& line, CheckedCommand& out);

bool opens_read_only(CommandAction action);

}  // namespace rvx
