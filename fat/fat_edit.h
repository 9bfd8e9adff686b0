// Changes to an entry that leave its data where it is: a new name in its
// folder, a move into another folder, its attribute bits, its write time.
// The entry's first cluster, size and (but for what is asked) attributes
// and times stay as they are.
#pragma once

#include <cstdint>

#include "fat/fat_api.h"
#include "fat/fat_directory.h"

namespace rvx {

// Gives entry i (a file or a folder other than "." and "..") the name
// `name` (Shift_JIS, or the marked form of a name beyond it), prepared as a
// new entry's name is (alias, long name, Human68k rules) against every other
// entry of the folder; a change of letter case alone is a new name. A name
// that takes no more entries than the old one is written over the old run;
// a longer one goes to a new run, written before the old one is marked
// deleted.
void RenameEntry(CDirectory& directory, std::uint32_t i, TextSlice name, bool short_names_only, ListingRecord& out);

// Moves entry i of `from` into `to` under its own name. The entry keeps its
// short name and long-name entries when `to` holds no entry of that short
// name; otherwise it gets a new alias as a new entry of its name would. The
// order of the writes: the new entry in `to`, then (a folder) its ".." entry
// naming `to`, then the old entry marked deleted; a stop between them leaves
// the entry seen in both folders, never in neither.
void MoveEntry(CDirectory& from, std::uint32_t i, CDirectory& to, bool short_names_only, ListingRecord& out);

// The attribute bits an edit may change: read-only, hidden, system, archive.
constexpr std::uint8_t kAttrEditable = 0x27;

// Sets and then clears bits of kAttrEditable in entry i's attributes.
void SetAttributes(CDirectory& directory, std::uint32_t i, std::uint8_t set, std::uint8_t clear, ListingRecord& out);

// Gives entry i the last-write time `written` (local calendar time, in FAT's
// 2-second steps) and, where entries keep one, the same last-access date.
void SetWrittenTime(CDirectory& directory, std::uint32_t i, const SystemTime& written, ListingRecord& out);

}  // namespace rvx
