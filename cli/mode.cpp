#include "cli/mode.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace rvx {

bool ModeArguments::has(std::string_view name) const { return value(name) != nullptr; }

const std::string* ModeArguments::value(std::string_view name) const {
  const std::string* found = nullptr;
  for (const auto& [option, given] : options)
    if (option == name) found = &given;
  return found;
}

std::vector<std::string> ModeArguments::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& [option, given] : options)
    if (option == name) found.push_back(given);
  return found;
}

const Mode* find_mode(std::string_view word) {
  if (word.size() < 3 || word.substr(0, 2) != "--") return nullptr;
  const std::string_view name = word.substr(2);
  for (const Mode* mode : modes())
    if (mode->name == name) return mode;
  return nullptr;
}

namespace {

const ModeOption* long_option(const Mode& mode, std::string_view name) {
  for (const ModeOption& option : mode.options)
    if (option.name == name) return &option;
  return nullptr;
}

const ModeOption* short_option(const Mode& mode, char name) {
  for (const ModeOption& option : mode.options)
    if (option.short_name != '\0' && option.short_name == name) return &option;
  return nullptr;
}

bool is_help(std::string_view argument) { return argument == "--help" || argument == "-h"; }

}  // namespace

bool parse_mode_arguments(const Mode& mode, std::span<const char* const> arguments, ModeArguments& out, bool& help) {
  out = ModeArguments{};
  help = false;
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (options_ended || argument.size() < 2 || argument[0] != '-') {
      out.positional.emplace_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    if (is_help(argument)) {
      help = true;
      continue;
    }
    const ModeOption* option = nullptr;
    std::string value;
    bool value_inline = false;
    if (argument[1] == '-') {
      std::string_view name = argument.substr(2);
      if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
        value = std::string(name.substr(equals + 1));
        value_inline = true;
        name = name.substr(0, equals);
      }
      option = long_option(mode, name);
    } else if (argument.size() == 2) {
      option = short_option(mode, argument[1]);
    }
    if (option == nullptr) {
      print_mode_failure(mode, "unknown option %.*s", static_cast<int>(argument.size()), argument.data());
      return false;
    }
    if (option->takes_value && !value_inline) {
      if (i + 1 == arguments.size()) {
        print_mode_failure(mode, "option --%.*s needs a value", static_cast<int>(option->name.size()),
                           option->name.data());
        return false;
      }
      value = arguments[++i];
    } else if (!option->takes_value && value_inline) {
      print_mode_failure(mode, "option --%.*s takes no value", static_cast<int>(option->name.size()),
                         option->name.data());
      return false;
    }
    out.options.emplace_back(std::string(option->name), std::move(value));
  }
  if (help) return true;
  if (out.positional.size() < mode.min_positional || out.positional.size() > mode.max_positional) {
    print_mode_failure(mode, "%s arguments", out.positional.size() < mode.min_positional ? "too few" : "too many");
    return false;
  }
  return true;
}

int run_mode(int argc, const char* const* argv) {
  if (argc < 2) return -1;
  const Mode* mode = find_mode(argv[1]);
  if (mode == nullptr) return -1;
  ModeArguments arguments;
  bool help = false;
  const std::span<const char* const> rest(argv + 2, static_cast<std::size_t>(argc - 2));
  if (!parse_mode_arguments(*mode, rest, arguments, help)) {
    std::fputs(mode->usage, stdout);
    return 1;
  }
  if (help) {
    std::fputs(mode->usage, stdout);
    return 0;
  }
  return mode->run(arguments);
}

void print_mode_list() {
  if (modes().empty()) return;
  std::printf("Modes (rvx --MODE --help for each):\n");
  std::size_t width = 0;
  for (const Mode* mode : modes()) width = std::max(width, mode->name.size());
  for (const Mode* mode : modes())
    std::printf("  rvx --%-*.*s  %.*s\n", static_cast<int>(width), static_cast<int>(mode->name.size()),
                mode->name.data(), static_cast<int>(mode->summary.size()), mode->summary.data());
  std::printf("An image path that starts with '-' is written ./-name in every form.\n");
}

void print_mode_failure(const Mode& mode, const char* format, ...) {
  std::printf("rvx --%.*s: ", static_cast<int>(mode.name.size()), mode.name.data());
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::fputc('\n', stdout);
}

}  // namespace rvx
