#include "ops/path_walk.h"

#include <cstring>
#include <string>

#include "ops/command_steps.h"
#include "ops/listing.h"
#include "ops/name_match.h"
#include "text/host_text.h"

namespace rvx {

const ListingRecord* find_component(const std::vector<ListingRecord>& records, TextSlice component, bool human68k) {
  if (std::u16string unicode; unicode_image_name_to_utf16(component.view(), unicode)) {
    if (human68k) return nullptr;
    for (const ListingRecord& record : records) {
      if (!is_volume_label(record) && unicode_names_equal(record.unicode_long_name, unicode)) return &record;
    }
    return nullptr;
  }
  for (const ListingRecord& record : records) {
    if (is_volume_label(record)) continue;
    if (sjis_names_equal(display_name(record, human68k), component.view())) return &record;
    if (human68k) continue;
    const std::string_view alias(record.short_name, strnlen(record.short_name, sizeof record.short_name));
    if (sjis_names_equal(alias, component.view())) return &record;
  }
  return nullptr;
}

namespace {

// The record of `component` in the folder at `folder`; false after 43 or 44.
bool find_in_folder(MountedVolume& volume, const EntryPath& folder, TextSlice component, ListingRecord& out) {
  std::vector<ListingRecord> records;
  if (const ResultCode rc = fat_list_folder(volume, folder, records); rc < 0) {
    print_message(kMsgFolderInfoFailed, code_text(rc));
    return false;
  }
  const ListingRecord* match =
      is_dot_name(component.view()) ? nullptr : find_component(records, component, fat_human68k_names(volume));
  if (match == nullptr) {
    print_message(kMsgFolderNotFound);
    return false;
  }
  out = *match;
  return true;
}

// The folders of components[0 .. count - 1], from the root.
bool walk_folders(MountedVolume& volume, const std::vector<TextSlice>& components, std::size_t count, EntryPath& out) {
  out.clear();
  for (std::size_t level = 0; level < count; ++level) {
    ListingRecord record;
    if (!find_in_folder(volume, out, components[level], record)) return false;
    if (!is_folder(record)) {
      print_message(kMsgFolderIsFile);
      return false;
    }
    out.push_back(record.index);
  }
  return true;
}

}  // namespace

bool walk_to_entry(MountedVolume& volume, const std::vector<TextSlice>& components, WalkedEntry& out) {
  if (components.empty()) {
    print_message(kMsgFolderNotFound);
    return false;
  }
  return walk_folders(volume, components, components.size() - 1, out.folder) &&
         find_in_folder(volume, out.folder, components.back(), out.record);
}

bool walk_to_folder(MountedVolume& volume, const std::vector<TextSlice>& components, EntryPath& out) {
  return walk_folders(volume, components, components.size(), out);
}

}  // namespace rvx
