// Argument forms and the argument checks, in the order in which their
// messages are printed. Nothing here opens the image.
#include "cli/command_line.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "image/host.h"
#include "ops/messages.h"
#include "text/encoded_text.h"
#include "text/host_text.h"
#include "text/text_format.h"

namespace rvx {
namespace {

// argc counts the program name, so 2 is an image alone and 3 or 4 add a partition and an in-image
// path.
constexpr int kMinArgc = 2;
constexpr int kMaxArgc = 6;
constexpr int kCommandArgc = 5;  // from here on argv[1] is the command word
// An in-image path and its terminating zero fit in this many bytes.
constexpr std::uint32_t kImagePathBytes = 520;

// The cast matters because toupper is undefined for negative values, and a Shift_JIS byte above
// 0x7F is negative where char is signed.
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Only `word` is folded, so `upper_word` must already be upper case. The length test keeps the
// indexing in range and stops "P" from matching "PL".
bool word_is(std::string_view word, std::string_view upper_word) {
  if (word.size() != upper_word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (upper(word[i]) != upper_word[i]) return false;
  return true;
}

struct CommandWord {
  std::string_view word;  // upper case
  CommandAction action;
  bool long_names;
};
constexpr CommandWord kCommandWords[] = {
    {.word = "G", .action = CommandAction::Get, .long_names = false},
    {.word = "P", .action = CommandAction::Put, .long_names = false},
    {.word = "PL", .action = CommandAction::Put, .long_names = true},
    {.word = "D", .action = CommandAction::Delete, .long_names = false},
    {.word = "BG", .action = CommandAction::RawGet, .long_names = false},
    {.word = "BP", .action = CommandAction::RawPut, .long_names = false},
};

// False for a word that is none of the command words.
bool command_for_word(std::string_view word, CommandLine& out) {
  // Without a match `out` keeps its action and long_names as they were.
  for (const CommandWord& known : kCommandWords) {
    if (!word_is(word, known.word)) continue;
    out.action = known.action;
    out.long_names = known.long_names;
    return true;
  }
  return false;
}

// Decides between two failures: an unknown letter gives the usage text, while a known letter in a
// wrong word gets as far as the bad-command message. With five arguments "BX" passes here and
// fails in command_for_word; with six, even "BG" stops here.
bool first_letter_known(int argc, char first) {
  const char c = upper(first);
  if (argc == kMaxArgc) return c == 'G' || c == 'P';
  return c == 'G' || c == 'P' || c == 'D' || c == 'B';
}

void parse_plain_form(int argc, const char* const* argv, CommandLine& out) {
  out.image = argv[1];
  // The action stays PartitionList, the default that parse_command_line has just restored.
  if (argc == 2) return;
  out.action = CommandAction::ListFolder;
  out.partition = argv[2];
  out.has_partition = true;
  if (argc == 4) {
    out.image_path = argv[3];
    out.has_image_path = true;
  }
}

void set(std::string& field, bool& present, const char* argument) {
  field = argument;
  present = true;
}

// Places the arguments after the command word: image, partition, then the
// form's path and target.
void place_command_arguments(int argc, const char* const* argv, CommandLine& out) {
  out.image = argv[2];
  out.partition = argv[3];
  out.has_partition = true;
  // The optional in-image path is what separates five from six, and it moves the other argument's
  // index.
  const bool five = argc == kCommandArgc;
  switch (out.action) {
    case CommandAction::Get:
      // Source comes before destination: with six, argv[4] is the in-image path and argv[5] the
      // host folder. With five, argv[4] is the host folder and no in-image path is set.
      if (!five) set(out.image_path, out.has_image_path, argv[4]);
      set(out.target, out.has_target, argv[five ? 4 : 5]);
      break;
    case CommandAction::Put:
      set(out.target, out.has_target, argv[4]);
      // The reverse of G: the host source is argv[4] in both forms, and the in-image destination
      // follows it only when there are six.
      if (!five) set(out.image_path, out.has_image_path, argv[5]);
      break;
    case CommandAction::Delete:
      set(out.image_path, out.has_image_path, argv[4]);
      break;
    default:  // BG and BP
      set(out.target, out.has_target, argv[4]);
      break;
  }
}

// The result is false in every case, so a check can print and fail in one return statement.
bool print_failure(MessageId id, std::string_view shown) {
  print_message(id, host_path_for_display(shown).c_str());
  return false;
}

// D of the root deletes everything in the partition, so only the empty
// argument asks for it; separators alone ("/", "\", or "$dir/" with an
// empty $dir) are a mistyped path, not the root.
bool deletes_root_by_mistake(const CommandLine& line, const CheckedCommand& out) {
  return line.action == CommandAction::Delete && !line.image_path.empty() && out.components.empty();
}

// A UTF-8 path with a name that CP932 cannot spell: cut at every '\' and
// '/' (in UTF-8 never part of another character), and each name converted
// on its own, so that one beyond CP932 takes the marked form that matches
// long names by their UTF-16.
bool split_unicode_image_path(std::string_view path, std::string& sjis, std::vector<TextSlice>& components) {
  if (path.size() >= kImagePathBytes) return false;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  sjis.clear();
  std::size_t start = 0;
  for (std::size_t pos = 0; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '\\' && path[pos] != '/') continue;
    if (pos > start) {
      std::string name;
      if (!host_name_to_image(path.substr(start, pos - start), name)) return false;
      spans.emplace_back(sjis.size(), name.size());
      sjis += name;
    }
    start = pos + 1;
  }
  components.clear();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sjis.data());
  for (const auto& [offset, length] : spans) {
    components.emplace_back(bytes + offset, static_cast<std::uint32_t>(length));
  }
  return true;
}

bool check_in_image_path(const CommandLine& line, CheckedCommand& out) {
  if (!line.has_image_path) return true;
  const bool split = image_path_argument(line.image_path, out.image_path_sjis, out.components);
  if (!split || deletes_root_by_mistake(line, out)) return print_failure(kMsgBadImagePathArgument, line.image_path);
  return true;
}

bool resolve(std::string_view path, std::string& full) { return host_full_path(path, full); }

bool check_image(const CommandLine& line, CheckedCommand& out) {
  // Only a missing path is refused here. A folder passes this check and is left to the opening
  // step.
  if (!resolve(line.image, out.image_full_path) || host_lookup(out.image_full_path.c_str()).kind == HostKind::Missing)
    return print_failure(kMsgBadImagePath, line.image);
  return true;
}

MessageId unresolved_target_message(CommandAction action) {
  switch (action) {
    case CommandAction::Get:
      return kMsgBadTargetFolder;
    case CommandAction::RawGet:
      return kMsgBadTargetFilePath;
    case CommandAction::RawPut:
      return kMsgBadSourceFilePath;
    default:
      return kMsgBadSourcePath;  // P and PL
  }
}

// Forms without a host target (the lists and D) pass untouched, so has_target stays false and
// open_and_run hands on a null target.
bool check_target(const CommandLine& line, CheckedCommand& out) {
  if (!line.has_target) return true;
  // Until the path resolves there is only the typed text to show; the later messages show the full
  // path.
  if (!resolve(line.target, out.target_full_path))
    return print_failure(unresolved_target_message(line.action), line.target);
  out.has_target = true;
  const std::string& full = out.target_full_path;
  const HostKind kind = host_lookup(full.c_str()).kind;
  switch (line.action) {
    case CommandAction::Get:
      if (kind != HostKind::Folder) return print_failure(kMsgTargetFolderMissing, full);
      break;
    case CommandAction::RawGet:
      // Both a missing path and an existing file are accepted, since the flat file is created
      // later; only a folder cannot be the output.
      if (kind == HostKind::Folder) return print_failure(kMsgBadTargetFilePath, full);
      break;
    case CommandAction::RawPut:
      if (kind == HostKind::Missing) return print_failure(kMsgSourceFileMissing, full);
      if (kind == HostKind::Folder) return print_failure(kMsgBadSourcePath, full);
      break;
    // A file and a folder are both valid sources here, unlike for BP.
    default:  // P and PL
      if (kind == HostKind::Missing) return print_failure(kMsgSourcePathMissing, full);
      break;
  }
  return true;
}

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv, CommandLine& out) {
  out = CommandLine{};
  // Run alone the program shows how to use it; too many arguments (a
  // wildcard the shell expanded to several files) are a mistake a script
  // must see.
  if (argc < kMinArgc) return ParseOutcome::Usage;
  if (argc > kMaxArgc) return ParseOutcome::UsageFailure;
  if (argc < kCommandArgc) {
    parse_plain_form(argc, argv, out);
    return ParseOutcome::Parsed;
  }
  out.command_word = argv[1];
  if (!first_letter_known(argc, out.command_word.empty() ? '\0' : out.command_word[0]))
    return ParseOutcome::UsageFailure;
  if (!command_for_word(out.command_word, out)) return ParseOutcome::BadCommand;
  // Six arguments exist only for G and P/PL, and the first letter already
  // told those apart.
  place_command_arguments(argc, argv, out);
  return ParseOutcome::Parsed;
}

bool parse_partition_number(std::string_view argument, std::uint32_t& value) {
  return parse_decimal32(TextEncoding::ShiftJis, TextSlice(argument), value);
}

bool split_image_path(std::string_view path, std::vector<TextSlice>& components) {
  components.clear();
  // The limit includes the terminating zero, so 519 bytes is the longest path accepted. It also
  // makes the narrowing of the size to 32 bits lossless.
  if (path.size() >= kImagePathBytes) return false;
  // Walked character by character: a trail byte may equal '\' (0x5C), and
  // only a one-byte character is a separator.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path.data());
  const auto size = static_cast<std::uint32_t>(path.size());
  std::uint32_t start = 0;
  std::uint32_t pos = 0;
  // For "\A\\B" the separator at 0 adds nothing and moves start to 1, the one at 2 adds "A", the
  // one at 3 finds pos equal to start and adds nothing, and "B" is added after the loop.
  while (pos < size) {
    std::uint32_t length = 0;
    // Passing size - pos limits the check to the bytes left in the path. On failure the components
    // found so far stay in the vector, so a caller must not use them after false.
    if (!validate_char(TextEncoding::ShiftJis, bytes + pos, size - pos, length)) return false;
    if (length == 1 && (bytes[pos] == '\\' || bytes[pos] == '/')) {
      if (pos > start) components.emplace_back(bytes + start, pos - start);
      start = pos + 1;
    }
    pos += length;
  }
  // The last component has no separator after it. A path ending in one has start equal to size
  // here, so no empty component is added.
  if (size > start) components.emplace_back(bytes + start, size - start);
  return true;
}

bool image_path_argument(std::string_view argument, std::string& sjis, std::vector<TextSlice>& components) {
  return image_path_from_argument(argument, sjis) ? split_image_path(sjis, components)
                                                  : split_unicode_image_path(argument, sjis, components);
}

// The order is partition number, in-image path, image, target. The && chain stops at the first
// failure, so one bad command line prints one message.
bool check_command_line(const CommandLine& line, CheckedCommand& out) {
  out.action = line.action;
  out.long_names = line.long_names;
  if (line.has_partition && !parse_partition_number(line.partition, out.partition))
    return print_failure(kMsgBadPartitionArgument, line.partition);
  return check_in_image_path(line, out) && check_image(line, out) && check_target(line, out);
}

// The writing actions are listed by exclusion, so a new action that writes must be added here.
// Otherwise its image would be opened read-only and run_opened_image would skip the flush.
bool opens_read_only(CommandAction action) {
  return action != CommandAction::Put && action != CommandAction::Delete && action != CommandAction::RawPut;
}

}  // namespace rvx
