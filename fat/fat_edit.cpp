#include "fat/fat_edit.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fat/fat_exception.h"
#include "fat/fat_file.h"
#include "fat/fat_folder.h"
#include "fat/fat_gather.h"
#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx {

namespace {

constexpr std::size_t kShortNameBytes = 11;

bool is_dot_entry(const DirEntry& e) {
  return e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' ')) &&
         std::all_of(e.begin() + 3, e.begin() + kShortNameBytes, [](std::uint8_t b) { return b == ' '; });
}

// Entry i must be a file or a folder other than "." and "..": the entries
// an edit works on. Anything else is not found.
EntryClass editable_entry(const CDirectory& directory, std::uint32_t i) {
  if (i >= directory.EndIndex()) throw CNotFoundException();
  const DirEntry& e = directory.Entries()[i];
  const EntryClass kind = classify_entry(e);
  if ((kind != EntryClass::File && kind != EntryClass::Folder) || is_dot_entry(e)) throw CNotFoundException();
  return kind;
}

// The name of entry i as a new entry of it would be given: the Human68k
// display, a long name beyond Shift_JIS in its marked form, else the long
// display.
std::string image_name_of(const CDirectory& directory, std::uint32_t i) {
  const std::span<const DirEntry> entries = directory.Entries();
  if (directory.Context().dialect.human68k_names) {
    char shown[kHuman68kDisplaySize];
    human68k_display(entries[i], shown);
    return shown;
  }
  if (std::u16string unicode; unicode_long_name(entries, i, unicode)) {
    std::string utf8;
    if (!utf16_to_utf8(unicode, utf8)) throw CInvalidNameException();
    return kUnicodeNameMark + utf8;
  }
  char shown[kLongDisplaySize];
  long_display(entries, i, shown);
  return shown;
}

// The short entry under a prepared name: everything but the name bytes kept.
// The lower-case bits of byte 12 belonged to the old short name (the new
// name's case is in its long name); in Human68k entries bytes 12-21 are the
// name's continuation.
DirEntry renamed_entry(const DirEntry& old, const PreparedName& name, const FatDialect& dialect) {
  DirEntry e = old;
  std::copy(name.name.begin(), name.name.end(), e.begin());
  if (dialect.human68k_names) {
    std::copy(name.continuation.begin(), name.continuation.end(), e.begin() + kHuman68kContinuation);
  } else {
    e[kEntryReserved] = 0;
  }
  return e;
}

// The long-name entries and the short entry in disk order.
std::vector<DirEntry> named_run(const DirEntry& short_entry, std::u16string_view long_name) {
  try {
    std::vector<DirEntry> run;
    if (!long_name.empty()) {
      const std::vector<DirEntry> parts = build_long_name_entries(long_name, short_name_checksum(short_entry.data()));
      run.assign(parts.rbegin(), parts.rend());
    }
    run.push_back(short_entry);
    return run;
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
}

// Entry i's run as it stands: its long-name entries and itself.
std::vector<DirEntry> present_run(const CDirectory& directory, std::uint32_t i) {
  const std::uint32_t held = directory.EntriesHeldBy(i);
  const auto first = directory.Entries().begin() + (i + 1 - held);
  try {
    return std::vector<DirEntry>(first, first + held);
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
}

// Writes `run` (disk order) as a new run of `to` for entry i of `from`, then
// rewrites a moved folder's ".." to name `to`, then marks the old run
// deleted, each step on the disk before the next begins: a stop leaves the
// entry in both places (a check finds two entries sharing a chain), never in
// neither.
void relocate(CDirectory& from, std::uint32_t i, CDirectory& to, const std::vector<DirEntry>& run, ListingRecord& out) {
  const FatContext& context = from.Context();
  CChangeGather& gather = *context.gather;
  const bool moved_folder = classify_entry(from.Entries()[i]) == EntryClass::Folder && &from != &to;
  // Loaded, and its head checked, before the first write.
  CClusterDirectory* child = moved_folder ? &from.Child(i) : nullptr;
  const auto count = static_cast<std::uint32_t>(run.size());

  gather.Begin(ChangeKind::Put);
  const std::uint32_t s = to.ReserveEntries(count);
  to.WriteEntries(s + 1 - count, run);
  to.NameAdded(s);
  gather.Flush();

  if (child != nullptr) {
    DirEntry dotdot = child->Entries()[1];
    set_cluster(dotdot, to.Parent() != nullptr ? to.FirstCluster() : 0, context.dialect);
    gather.Begin(ChangeKind::Put);
    child->WriteEntry(1, dotdot);
    gather.Flush();
  }

  gather.Begin(ChangeKind::Delete);
  from.MarkDeleted(i);
  from.ReleaseChild(i);
  fill_listing_record(to.Entries(), s, out);
}

// Writes a changed short entry i over itself.
void rewrite_entry(CDirectory& directory, std::uint32_t i, const DirEntry& e, ListingRecord& out) {
  directory.Context().gather->Begin(ChangeKind::Put);
  directory.WriteEntry(i, e);
  fill_listing_record(directory.Entries(), i, out);
}

}  // namespace

void RenameEntry(CDirectory& directory, std::uint32_t i, TextSlice name, bool short_names_only, ListingRecord& out) {
  static_cast<void>(editable_entry(directory, i));
  const FatDialect& dialect = directory.Context().dialect;
  // The name is tested against every entry but this one, so a change of
  // case alone, or the entry's own alias, is free to take.
  DirectoryNameIndex others;
  try {
    others = directory.NameIndex();
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
  others.remove(directory.Entries(), i);
  const PreparedName prepared = prepare_name(directory.Entries(), others, name, name_regime(dialect, short_names_only));
  const DirEntry short_entry = renamed_entry(directory.Entries()[i], prepared, dialect);
  std::vector<DirEntry> run = named_run(short_entry, prepared.long_name);
  const std::uint32_t held = directory.EntriesHeldBy(i);
  if (run.size() > held) {
    relocate(directory, i, directory, run, out);
    return;
  }
  // Over the old run, its short entry in the same place; long-name entries
  // the new name does not need are marked deleted in front of it. Within one
  // sector this is one write; across two, a stop leaves the old short entry
  // with stray long-name entries in front, which a check removes.
  DirEntry unused = directory.Entries()[i + 1 - held];
  unused[0] = kEntryDeleted;
  run.insert(run.begin(), held - run.size(), unused);
  directory.Context().gather->Begin(ChangeKind::Put);
  directory.NameRemoved(i);
  directory.WriteEntries(i + 1 - held, run);
  directory.NameAdded(i);
  fill_listing_record(directory.Entries(), i, out);
}

void MoveEntry(CDirectory& from, std::uint32_t i, CDirectory& to, bool short_names_only, ListingRecord& out) {
  const EntryClass kind = editable_entry(from, i);
  const DirEntry& e = from.Entries()[i];
  if (kind == EntryClass::Folder) {
    // Into itself or below itself: the folder would hang from its own tree.
    const std::uint32_t cluster = from.EntryCluster(e);
    for (const CDirectory* a = &to; a != nullptr; a = a->Parent()) {
      if (a->FirstCluster() == cluster) throw CInvalidNameException();
    }
  }
  const FatDialect& dialect = from.Context().dialect;
  const std::string name = image_name_of(from, i);
  // Refuses a name that `to` has, and gives the alias a new entry would get.
  const PreparedName prepared =
      prepare_name(to.Entries(), to.NameIndex(), TextSlice(name), name_regime(dialect, short_names_only));
  DirectoryNameIndex::ShortName short_name;
  std::copy_n(e.begin(), kShortNameBytes, short_name.begin());
  const bool keeps_name = dialect.human68k_names || !to.NameIndex().has_short_name(short_name);
  const std::vector<DirEntry> run =
      keeps_name ? present_run(from, i) : named_run(renamed_entry(e, prepared, dialect), prepared.long_name);
  relocate(from, i, to, run, out);
}

void SetAttributes(CDirectory& directory, std::uint32_t i, std::uint8_t set, std::uint8_t clear, ListingRecord& out) {
  static_cast<void>(editable_entry(directory, i));
  DirEntry e = directory.Entries()[i];
  const std::uint8_t old = e[kEntryAttributes];
  e[kEntryAttributes] = static_cast<std::uint8_t>((old & ~kAttrEditable) | (((old | set) & ~clear) & kAttrEditable));
  rewrite_entry(directory, i, e, out);
}

void SetWrittenTime(CDirectory& directory, std::uint32_t i, const SystemTime& written, ListingRecord& out) {
  static_cast<void>(editable_entry(directory, i));
  std::uint16_t date = 0, time = 0;
  std::uint8_t fine = 0;
  encode_fat_date_time(written, date, time, fine);
  DirEntry e = directory.Entries()[i];
  store_le16(e.data() + kEntryWrittenTime, time);
  store_le16(e.data() + kEntryWrittenDate, date);
  if (!directory.Context().dialect.bare_entries) store_le16(e.data() + kEntryAccessedDate, date);
  rewrite_entry(directory, i, e, out);
}

}  // namespace rvx
