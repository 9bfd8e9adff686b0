// Finding what an in-image path names, one folder listing at a time, for
// the file commands and the modes that work on one entry.
#pragma once

#include <vector>

#include "fat/fat_api.h"
#include "text/text_slice.h"

namespace rvx {

// The first record, in listing order, whose display name equals the
// component, or (outside Human68k, whose names have no alias) whose 8.3 name
// does: DOS programs and their users know a long-named entry by its alias,
// MAINPR~1.EXE. Volume labels are never matched.
// A component beyond Shift_JIS (typed in UTF-8) matches by its UTF-16 the
// long names that Shift_JIS cannot spell either.
const ListingRecord* find_component(const std::vector<ListingRecord>& records, TextSlice component, bool human68k);

// The entry a non-empty path names: the folder that holds it and its
// record. False after the message the file commands print: 43 for a folder
// that cannot be listed, 44 for a name not there (or "." and "..", which
// lead back to folders loaded under another path), 45 for a file where a
// folder is needed.
struct WalkedEntry {
  EntryPath folder;
  ListingRecord record;
};
bool walk_to_entry(MountedVolume& volume, const std::vector<TextSlice>& components, WalkedEntry& out);

// The folder a path names (the root for no components); false after the
// message as above.
bool walk_to_folder(MountedVolume& volume, const std::vector<TextSlice>& components, EntryPath& out);

}  // namespace rvx
