// The per-item steps of the get, put and delete commands, called by the
// command routine at the end of its path walk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fat/fat_api.h"
#include "ops/messages.h"

namespace rvx {

// Results of the command routine and of every step.
constexpr int kCommandOk = 0;
constexpr int kCommandFailed = 1;   // failure already reported
constexpr int kCommandDamaged = 2;  // put only: reported, the image may be part-changed

struct CommandContext {
  MountedVolume& volume;
  bool long_names;
  bool human68k;  // the volume's names are Human68k names (fat_human68k_names)
};

// The detail text for an engine result code.
inline const char* code_text(ResultCode code) { return message_text(message_for_code(code)); }

// Whether a record of a folder listing is copied by G: not the volume label,
// not the "." and ".." entries.
bool is_copied_by_get(const ListingRecord& record);

// A host folder that G copies into: the open folder that every file and
// folder below it is made relative to (links in the way are replaced, never
// followed), and its path, for messages.
struct GetTarget {
  HostFolder folder;
  std::string path;
  // The folder of the image copied into it ("" for the root, else "\" and
  // the names down to it, Shift_JIS), for messages about its items.
  std::string image_path;
};

// Opens the destination folder the user named (links followed for it alone);
// reports and answers false when it cannot be opened.
bool open_get_target(const std::string& path, GetTarget& out);

// What a get of `records` (in `folder`) copies, for the progress display;
// zeros when the display is off or the tree is too deep to walk first.
struct GetTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
GetTotals measure_get(const CommandContext& context, EntryPath& folder, const std::vector<ListingRecord>& records);

// Copies one item of the folder at `folder` (a file, or a folder with all it
// holds) into `target`. `folder` is extended while recursing and given back
// unchanged. An item inside a folder that cannot be copied is reported
// (with its image path) and the rest are copied all the same; the result is
// kCommandFailed when anything was not copied.
int get_item(const CommandContext& context, EntryPath& folder, const ListingRecord& item, const GetTarget& target);
// get_item for every record G copies (see is_copied_by_get), in order.
int get_items(const CommandContext& context, EntryPath& folder, const std::vector<ListingRecord>& records,
              const GetTarget& target);

// Stores the host file or folder `host_path` into the folder at `folder`.
int put_item(const CommandContext& context, EntryPath& folder, const std::string& host_path);

// Deletes one entry (a file, or a folder with all it holds).
int delete_item(const CommandContext& context, const EntryPath& folder, const ListingRecord& item);
// delete_item for every record but the volume label, in order, up to the
// first failure; the changes of all of them are written together.
int delete_items(const CommandContext& context, const EntryPath& folder, const std::vector<ListingRecord>& records);

}  // namespace rvx
