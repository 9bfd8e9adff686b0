#include "cli/mode_edit.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/mode_volume.h"
#include "fat/dir_entry.h"
#include "ops/command_steps.h"
#include "ops/listing.h"
#include "ops/messages.h"
#include "ops/name_match.h"
#include "ops/path_walk.h"
#include "text/host_text.h"

namespace rvx {

namespace {

constexpr std::size_t kImageArgument = 0;
constexpr std::size_t kPartitionArgument = 1;
constexpr std::size_t kPathArgument = 2;
constexpr std::size_t kFourthArgument = 3;

// New names get long names where the volume has them, as PL stores them.
constexpr bool kShortNamesOnly = false;

std::string shown_argument(std::string_view argument) { return host_path_for_display(argument); }

// An engine failure on the entry the path argument names: what was not done,
// the detail text of the code, and the damage warning (exit code 2) after a
// fatal one.
int report_failure(const Mode& mode, const char* what, std::string_view path_argument, ResultCode rc) {
  print_mode_failure(mode, "%s %s", what, shown_argument(path_argument).c_str());
  print_message(message_for_code(rc));
  if (!is_fatal(rc)) return kCommandFailed;
  print_message(kMsgImageMayBeDamaged);
  return kCommandDamaged;
}

// An in-image path argument split into its components, which point into
// `sjis`.
struct ImagePath {
  std::string sjis;
  std::vector<TextSlice> components;
};

bool parse_path(std::string_view argument, ImagePath& out) {
  return parse_mode_image_path(argument, out.sjis, out.components);
}

// The entry a path names, on a mounted volume; false after the message.
bool find_entry(VolumeSession& session, const ImagePath& path, WalkedEntry& out) {
  return walk_to_entry(session.volume, path.components, out);
}

// ---- --mkdir ----

constexpr ModeOption kMkdirOptions[] = {{"parents", 'p', false}};

int make_folders(VolumeSession& session, const ImagePath& path, std::string_view argument, bool parents) {
  const std::string shown = shown_argument(argument);
  const auto exists = [&] {
    print_message(kMsgMakeFolderFailed, message_text(kMsgAlreadyExists), shown.c_str());
    return kCommandFailed;
  };
  if (path.components.empty()) return parents ? kCommandOk : exists();
  const bool human68k = fat_human68k_names(session.volume);
  EntryPath folder;
  for (std::size_t level = 0; level < path.components.size(); ++level) {
    const TextSlice component = path.components[level];
    const bool last = level + 1 == path.components.size();
    std::vector<ListingRecord> records;
    if (const ResultCode rc = fat_list_folder(session.volume, folder, records); rc < 0) {
      print_message(kMsgFolderInfoFailed, code_text(rc));
      return kCommandFailed;
    }
    if (const ListingRecord* match = find_component(records, component, human68k); match != nullptr) {
      if (!is_folder(*match)) {
        if (last) return exists();
        print_message(kMsgFolderIsFile);
        return kCommandFailed;
      }
      if (last && !parents) return exists();
      folder.push_back(match->index);
      continue;
    }
    if (!last && !parents) {
      print_message(kMsgFolderNotFound);
      return kCommandFailed;
    }
    ListingRecord made;
    std::uint32_t existing = 0;
    const ResultCode rc =
        fat_make_folder(session.volume, folder, component, kShortNamesOnly, made, nullptr, nullptr, existing);
    if (rc < 0) {
      print_message(kMsgMakeFolderFailed, code_text(rc), shown.c_str());
      if (!is_fatal(rc)) return kCommandFailed;
      print_message(kMsgImageMayBeDamaged);
      return kCommandDamaged;
    }
    folder.push_back(made.index);
  }
  return kCommandOk;
}

int run_mkdir(const ModeArguments& arguments) {
  const std::string& argument = arguments.positional[kPathArgument];
  ImagePath path;
  if (!parse_path(argument, path)) return kCommandFailed;
  for (const TextSlice component : path.components) {
    if (is_dot_name(component.view())) {
      print_message(kMsgBadImagePathArgument, shown_argument(argument).c_str());
      return kCommandFailed;
    }
  }
  const bool parents = arguments.has("parents");
  return run_on_volume(arguments.positional[kImageArgument], arguments.positional[kPartitionArgument], false, true,
                       [&](VolumeSession& session) { return make_folders(session, path, argument, parents); });
}

// ---- --rename ----

int run_rename(const ModeArguments& arguments) {
  const std::string& argument = arguments.positional[kPathArgument];
  const std::string& new_name = arguments.positional[kFourthArgument];
  ImagePath path, name;
  if (!parse_path(argument, path) || !parse_path(new_name, name)) return kCommandFailed;
  // A name, not a path: a move is --move.
  if (name.components.size() != 1) {
    print_message(kMsgBadImagePathArgument, shown_argument(new_name).c_str());
    return kCommandFailed;
  }
  return run_on_volume(arguments.positional[kImageArgument], arguments.positional[kPartitionArgument], false, true,
                       [&](VolumeSession& session) {
                         WalkedEntry entry;
                         if (!find_entry(session, path, entry)) return kCommandFailed;
                         ListingRecord renamed;
                         std::uint32_t existing = 0;
                         const ResultCode rc =
                             fat_rename_entry(session.volume, entry.folder, entry.record.index, name.components.front(),
                                              kShortNamesOnly, renamed, existing);
                         return rc < 0 ? report_failure(kRenameMode, "cannot rename", argument, rc) : kCommandOk;
                       });
}

// ---- --move ----

// Whether `inner` is the folder `outer` or lies below it.
bool is_within(const EntryPath& inner, const EntryPath& outer) {
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

int run_move(const ModeArguments& arguments) {
  const std::string& argument = arguments.positional[kPathArgument];
  const std::string& destination = arguments.positional[kFourthArgument];
  ImagePath path, folder;
  if (!parse_path(argument, path) || !parse_path(destination, folder)) return kCommandFailed;
  return run_on_volume(
      arguments.positional[kImageArgument], arguments.positional[kPartitionArgument], false, true,
      [&](VolumeSession& session) {
        WalkedEntry entry;
        EntryPath to;
        if (!find_entry(session, path, entry) || !walk_to_folder(session.volume, folder.components, to))
          return kCommandFailed;
        EntryPath moved = entry.folder;
        moved.push_back(entry.record.index);
        if (is_folder(entry.record) && is_within(to, moved)) {
          print_mode_failure(kMoveMode, "cannot move %s into itself or a folder inside it",
                             shown_argument(argument).c_str());
          return kCommandFailed;
        }
        ListingRecord placed;
        std::uint32_t existing = 0;
        const ResultCode rc =
            fat_move_entry(session.volume, entry.folder, entry.record.index, to, kShortNamesOnly, placed, existing);
        return rc < 0 ? report_failure(kMoveMode, "cannot move", argument, rc) : kCommandOk;
      });
}

// ---- --attrib ----

struct AttributeLetter {
  char letter;
  std::uint8_t bit;
};
constexpr AttributeLetter kAttributeLetters[] = {
    {'R', kAttrReadOnly}, {'H', kAttrHidden}, {'S', kAttrSystem}, {'A', kAttrArchive}};

// "-R" and the like would read as options: they are the options that clear.
constexpr ModeOption kAttribOptions[] = {{"clear-read-only", 'R', false},
                                         {"clear-hidden", 'H', false},
                                         {"clear-system", 'S', false},
                                         {"clear-archive", 'A', false}};

std::uint8_t attribute_bit(char letter) {
  const char upper = letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
  for (const AttributeLetter& a : kAttributeLetters)
    if (a.letter == upper) return a.bit;
  return 0;
}

struct AttributeChange {
  std::uint8_t set = 0;
  std::uint8_t clear = 0;
  bool any() const { return (set | clear) != 0; }
};

// The change arguments after the path ("+R", "-HS", "+a"...) and the
// clearing options; false after the failure line.
bool parse_attribute_changes(const ModeArguments& arguments, AttributeChange& out) {
  for (std::size_t i = kFourthArgument; i < arguments.positional.size(); ++i) {
    const std::string& change = arguments.positional[i];
    bool good = change.size() >= 2 && (change[0] == '+' || change[0] == '-');
    for (std::size_t k = 1; good && k < change.size(); ++k) {
      const std::uint8_t bit = attribute_bit(change[k]);
      good = bit != 0;
      (change[0] == '+' ? out.set : out.clear) |= bit;
    }
    if (!good) {
      print_mode_failure(kAttribMode, "not an attribute change: %s (+ or - and letters of RHSA)",
                         shown_argument(change).c_str());
      return false;
    }
  }
  for (const ModeOption& option : kAttribOptions)
    if (arguments.has(option.name)) out.clear |= attribute_bit(option.short_name);
  if ((out.set & out.clear) != 0) {
    print_mode_failure(kAttribMode, "an attribute both set and cleared");
    return false;
  }
  return true;
}

int run_attrib(const ModeArguments& arguments) {
  const std::string& argument = arguments.positional[kPathArgument];
  ImagePath path;
  AttributeChange change;
  if (!parse_path(argument, path) || !parse_attribute_changes(arguments, change)) return kCommandFailed;
  const bool report = !change.any();
  return run_on_volume(
      arguments.positional[kImageArgument], arguments.positional[kPartitionArgument], report, true,
      [&](VolumeSession& session) {
        WalkedEntry entry;
        if (!find_entry(session, path, entry)) return kCommandFailed;
        if (report) {
          std::printf("%s\t%s\n", attribute_letters(entry.record.attributes).c_str(), shown_argument(argument).c_str());
          return kCommandOk;
        }
        ListingRecord changed;
        const ResultCode rc =
            fat_set_attributes(session.volume, entry.folder, entry.record.index, change.set, change.clear, changed);
        return rc < 0 ? report_failure(kAttribMode, "cannot change the attributes of", argument, rc) : kCommandOk;
      });
}

// ---- --touch ----

constexpr ModeOption kTouchOptions[] = {{"reference", 'r', true}};

// `count` decimal digits at `at`, advancing it.
bool take_number(std::string_view text, std::size_t& at, std::size_t count, std::uint16_t& out) {
  if (text.size() - at < count) return false;
  std::uint16_t value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const char c = text[at + k];
    if (c < '0' || c > '9') return false;
    value = static_cast<std::uint16_t>(value * 10 + (c - '0'));
  }
  at += count;
  out = value;
  return true;
}

bool take_char(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

std::uint16_t days_in_month(std::uint16_t year, std::uint16_t month) {
  static constexpr std::uint16_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The time --touch sets, from its argument or the reference file; false
// after the failure line.
bool touch_time(const ModeArguments& arguments, SystemTime& out) {
  const std::string* reference = arguments.value("reference");
  const bool given = arguments.positional.size() > kFourthArgument;
  if (given == (reference != nullptr)) {
    print_mode_failure(kTouchMode, "give either TIME or --reference HOSTFILE");
    return false;
  }
  if (given) {
    const std::string& text = arguments.positional[kFourthArgument];
    if (parse_touch_time(text, out)) return true;
    print_mode_failure(kTouchMode, "not a time of 1980-01-01 to 2107-12-31 (YYYY-MM-DD[THH:MM[:SS]]): %s",
                       shown_argument(text).c_str());
    return false;
  }
  HostEntry entry;
  HostFileTimes times;
  if (!host_lookup_with_times(reference->c_str(), entry, times)) {
    print_message(kMsgSourceFileMissing, shown_argument(*reference).c_str());
    return false;
  }
  if (!host_time_to_local(times.written, out) || !in_fat_time_range(out)) {
    print_mode_failure(kTouchMode, "the time of %s lies outside 1980-01-01 to 2107-12-31",
                       shown_argument(*reference).c_str());
    return false;
  }
  out.millisecond = 0;
  return true;
}

int run_touch(const ModeArguments& arguments) {
  const std::string& argument = arguments.positional[kPathArgument];
  ImagePath path;
  SystemTime time;
  if (!parse_path(argument, path) || !touch_time(arguments, time)) return kCommandFailed;
  return run_on_volume(
      arguments.positional[kImageArgument], arguments.positional[kPartitionArgument], false, true,
      [&](VolumeSession& session) {
        WalkedEntry entry;
        if (!find_entry(session, path, entry)) return kCommandFailed;
        ListingRecord changed;
        const ResultCode rc = fat_set_written_time(session.volume, entry.folder, entry.record.index, time, changed);
        return rc < 0 ? report_failure(kTouchMode, "cannot set the time of", argument, rc) : kCommandOk;
      });
}

}  // namespace

bool in_fat_time_range(const SystemTime& time) { return time.year >= 1980 && time.year <= 2107; }

bool parse_touch_time(std::string_view text, SystemTime& out) {
  SystemTime t;
  std::size_t at = 0;
  if (!take_number(text, at, 4, t.year) || !take_char(text, at, '-') || !take_number(text, at, 2, t.month) ||
      !take_char(text, at, '-') || !take_number(text, at, 2, t.day)) {
    return false;
  }
  if (at < text.size()) {
    if (!take_char(text, at, 'T') && !take_char(text, at, ' ')) return false;
    if (!take_number(text, at, 2, t.hour) || !take_char(text, at, ':') || !take_number(text, at, 2, t.minute))
      return false;
    if (at < text.size() && (!take_char(text, at, ':') || !take_number(text, at, 2, t.second))) return false;
    if (at != text.size()) return false;
  }
  if (!in_fat_time_range(t) || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 59) {
    return false;
  }
  out = t;
  return true;
}

const Mode kMkdirMode = {
    .name = "mkdir",
    .summary = "make a folder in the volume (mmd)",
    .usage =
        "rvx --mkdir IMAGE PARTITION PATH [-p]\n"
        "  Makes the folder PATH. Its parent must exist; with -p (--parents) the\n"
        "  missing parents are made too, and a folder PATH that exists is no failure.\n",
    .options = kMkdirOptions,
    .min_positional = 3,
    .max_positional = 3,
    .run = run_mkdir,
};

const Mode kRenameMode = {
    .name = "rename",
    .summary = "rename a file or folder in its folder (mren)",
    .usage =
        "rvx --rename IMAGE PARTITION PATH NEWNAME\n"
        "  Gives the file or folder PATH the name NEWNAME in the same folder, with a\n"
        "  long name and a new 8.3 alias as PL makes them (Human68k: 18 + 3 names).\n"
        "  Its data, size, attributes and times stay as they are.\n",
    .options = {},
    .min_positional = 4,
    .max_positional = 4,
    .run = run_rename,
};

const Mode kMoveMode = {
    .name = "move",
    .summary = "move a file or folder into another folder (mmove)",
    .usage =
        "rvx --move IMAGE PARTITION PATH FOLDER\n"
        "  Moves the file or folder PATH into the folder FOLDER (\\ for the root) under\n"
        "  its name. The new entry is written before the old one is removed.\n",
    .options = {},
    .min_positional = 4,
    .max_positional = 4,
    .run = run_move,
};

const Mode kAttribMode = {
    .name = "attrib",
    .summary = "show or change the attributes of a file or folder (mattrib)",
    .usage =
        "rvx --attrib IMAGE PARTITION PATH [+-][RHSA]...\n"
        "  Sets (+) or clears (-) read-only (R), hidden (H), system (S) and archive (A),\n"
        "  e.g. +R -A; with no change it prints the attributes and the path.\n"
        "  Write an in-image path that starts with '-' after --.\n",
    .options = kAttribOptions,
    .min_positional = 3,
    .max_positional = 3 + 8,
    .run = run_attrib,
};

const Mode kTouchMode = {
    .name = "touch",
    .summary = "set the last-write time of a file or folder (touch)",
    .usage =
        "rvx --touch IMAGE PARTITION PATH TIME\n"
        "rvx --touch IMAGE PARTITION PATH --reference HOSTFILE\n"
        "  Sets the last-write time of PATH to TIME, local time as YYYY-MM-DD,\n"
        "  YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS (a space for T too), or to the\n"
        "  write time of HOSTFILE. FAT keeps even seconds from 1980 to 2107.\n",
    .options = kTouchOptions,
    .min_positional = 3,
    .max_positional = 4,
    .run = run_touch,
};

}  // namespace rvx
