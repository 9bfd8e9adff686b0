// The long-option modes: `rvx --NAME ARGUMENTS...`. Each mode names its
// options and the count of its other arguments; the parsing, `--help` and
// the usage failures are the same for all of them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rvx {

struct ModeOption {
  std::string_view name;   // without the leading "--"
  char short_name = '\0';  // '-p' alongside '--parents'; '\0' for none
  bool takes_value = false;
};

// The arguments after the mode word. Options may stand anywhere; "--" ends
// them, so a later argument that starts with '-' is taken as it stands.
struct ModeArguments {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // name, value ("" for a flag)

  bool has(std::string_view name) const;
  // The value given last, or null when the option is absent.
  const std::string* value(std::string_view name) const;
  // Every value, in the order given (a repeated option).
  std::vector<std::string> values(std::string_view name) const;
};

struct Mode {
  std::string_view name;     // "mkdir" for `rvx --mkdir`
  std::string_view summary;  // one line for the list of modes
  const char* usage;         // the whole `--help` text, lines ending in "\n"
  std::span<const ModeOption> options;
  std::size_t min_positional = 0;
  std::size_t max_positional = 0;
  // 0 success, 1 failure already reported, 2 failure after which the image
  // may be damaged.
  int (*run)(const ModeArguments& arguments) = nullptr;
};

// Every mode, in the order the usage text lists them (cli/mode_table.cpp).
std::span<const Mode* const> modes();
const Mode* find_mode(std::string_view word);  // "--mkdir" -> the mkdir mode

// Parses the arguments after the mode word. False for an unknown option, an
// option without its value, or a count of other arguments the mode does not
// take; `help` is set when "--help" or "-h" stands among the options.
bool parse_mode_arguments(const Mode& mode, std::span<const char* const> arguments, ModeArguments& out, bool& help);

// Runs argv[1]'s mode on the rest of the arguments; -1 when argv[1] names no
// mode (the specified forms take the arguments then).
int run_mode(int argc, const char* const* argv);

// The lines the usage text ends with: the modes, and how a path that starts
// with '-' reaches the other forms.
void print_mode_list();

// A failure of a mode in a situation the numbered messages have no text for:
// "rvx --NAME: " and the formatted text, then "\n", on standard output like
// every other message.
void print_mode_failure(const Mode& mode, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace rvx
