#include <cstring>
#include <vector>

#include "image/host.h"
#include "ops/command_steps.h"
#include "ops/listing.h"
#include "ops/name_match.h"
#include "ops/progress.h"
#include "text/host_text.h"

namespace rvx {
namespace {

// An image name may only become a host name that stays inside the target
// folder: no "/" (never a Shift_JIS trail byte, so a byte test is exact), no
// NUL, not empty, "." or "..". Entries of a damaged or hostile directory can
// hold any bytes.
bool is_safe_host_component(std::string_view image_name) {
  if (image_name.empty() || is_dot_name(image_name)) return false;
  return image_name.find('/') == std::string_view::npos && image_name.find('\0') == std::string_view::npos;
}

bool fits_host_path(const std::string& path) { return path.size() < kHostPathMax; }

// The detail shown for a file that could not be got. The file is on the
// host's side when it cannot be created: that is not the image's fault.
const char* get_failure_text(ResultCode rc) {
  if (rc == kFsFileOpen) return message_text(kMsgFileWriteFailed);
  return code_text(rc);
}

// Where an item of the image folder copied into `target` is in the image.
std::string image_path_of(const ListingRecord& item, bool human68k, const GetTarget& target) {
  return target.image_path + "\\" + std::string(display_name(item, human68k));
}

// The host name an item is got under: the UTF-16 long name when Shift_JIS
// cannot spell it (the display then shows the short name), else the display
// name; false when it cannot cross or would leave the target folder.
bool host_name_of(const ListingRecord& item, bool human68k, std::string& host_name) {
  if (!human68k && !item.unicode_long_name.empty()) {
    return utf16_to_utf8(item.unicode_long_name, host_name) && is_safe_host_component(host_name);
  }
  const std::string_view image_name = display_name(item, human68k);
  return is_safe_host_component(image_name) && image_name_to_host(image_name, host_name);
}

// Failures of the host file the data goes to; the others are the image's.
bool is_host_side(ResultCode rc) { return rc == kFsFileOpen || rc == kFsFileWrite || rc == kFsAlreadyExists; }

// The report of a file that could not be got: the host file it was (or
// would have been) written to when the host refused it, else the file in
// the image.
void report_get_failure(ResultCode rc, const ListingRecord& item, bool human68k, const GetTarget& target) {
  std::string host_name;
  if (is_host_side(rc) && host_name_of(item, human68k, host_name)) {
    const std::string shown = host_path_for_display(host_join(target.path, host_name));
    print_message_with_path(PathBrackets::Round, shown.c_str(), kMsgGetFileFailed, get_failure_text(rc));
    return;
  }
  const std::string shown = image_path_of(item, human68k, target);
  print_message_with_path(PathBrackets::Round, shown.c_str(), kMsgGetFileFailed, get_failure_text(rc));
}

// A file's host path is not held to kHostPathMax: the file is made relative
// to its folder's descriptor and no full path is formed for it. Folders are,
// which also bounds how many folders a get holds open at once.
int get_file(const CommandContext& context, const EntryPath& folder, const ListingRecord& item,
             const GetTarget& target) {
  if (!is_safe_host_component(display_name(item, context.human68k))) {
    const std::string shown = image_path_of(item, context.human68k, target);
    print_message_with_path(PathBrackets::Round, shown.c_str(), kMsgGetFileFailed, message_text(kMsgInvalidName));
    return kCommandFailed;
  }
  const ResultCode rc = fat_get_file(context.volume, folder, target.folder, item.index);
  if (rc >= 0) {
    progress_add(item.size, 1);
    return kCommandOk;
  }
  report_get_failure(rc, item, context.human68k, target);
  return kCommandFailed;
}

// Opens the host folder that receives a got folder: an existing folder is
// merged into, a link in its place is replaced by a new folder, anything else
// there is refused; a missing one is created.
bool prepare_host_folder(const GetTarget& parent, const std::string& host_name, GetTarget& out) {
  const std::string shown = host_path_for_display(out.path);
  switch (host_make_folder_at(parent.folder, host_name.c_str(), out.folder)) {
    case HostMade::Ok:
      return true;
    case HostMade::InTheWay:
      print_message_with_path(PathBrackets::Round, shown.c_str(), kMsgFolderIsFile);
      return false;
    case HostMade::Failed:
      break;
  }
  print_message(kMsgMakeFolderFailed, message_text(kMsgUnknownCause), shown.c_str());
  return false;
}

// The host folder of a got folder, opened in `out`; false after reporting why
// there is none.
bool open_host_folder_of(const ListingRecord& item, bool human68k, const GetTarget& parent, GetTarget& out) {
  const std::string_view image_name = display_name(item, human68k);
  std::string host_name;
  if (!host_name_of(item, human68k, host_name)) {
    // The name cannot cross to the host: show the folder as the host would
    // see it and the image's own bytes for the name.
    const std::string shown = host_path_for_display(parent.path) + "/" + std::string(image_name);
    print_message(kMsgMakeFolderFailed, message_text(kMsgInvalidName), shown.c_str());
    return false;
  }
  out.path = host_join(parent.path, host_name);
  out.image_path = image_path_of(item, human68k, parent);
  if (!fits_host_path(out.path)) {
    print_message(kMsgMakeFolderFailed, message_text(kMsgUnknownCause), host_path_for_display(out.path).c_str());
    return false;
  }
  return prepare_host_folder(parent, host_name, out);
}

int get_folder_contents(const CommandContext& context, EntryPath& folder, const ListingRecord& item,
                        const GetTarget& parent) {
  std::vector<ListingRecord> records;
  if (const ResultCode rc = fat_list_folder(context.volume, folder, records); rc < 0) {
    const std::string shown = image_path_of(item, context.human68k, parent);
    print_message_with_path(PathBrackets::Round, shown.c_str(), kMsgFolderInfoFailed, code_text(rc));
    return kCommandFailed;
  }
  GetTarget target;
  if (!open_host_folder_of(item, context.human68k, parent, target)) return kCommandFailed;
  return get_items(context, folder, records, target);
}

}  // namespace

bool is_copied_by_get(const ListingRecord& record) {
  if (is_volume_label(record)) return false;
  const std::string_view short_name(record.short_name, strnlen(record.short_name, sizeof record.short_name));
  return !(is_folder(record) && is_dot_name(short_name));
}

namespace {

// A walk of the image for the display's totals only: bounded, since a
// damaged folder tree can lead back into itself (the get itself stops
// there when the host path grows too long).
constexpr std::size_t kMeasureDepth = 2048;
constexpr std::uint64_t kMeasureFolders = 100000;

bool measure_records(const CommandContext& context, EntryPath& folder, const std::vector<ListingRecord>& records,
                     GetTotals& totals, std::uint64_t& folders) {
  for (const ListingRecord& record : records) {
    if (!is_copied_by_get(record)) continue;
    if (!is_folder(record)) {
      ++totals.files;
      totals.bytes += record.size;
      continue;
    }
    if (folder.size() >= kMeasureDepth || ++folders > kMeasureFolders) return false;
    std::vector<ListingRecord> inner;
    folder.push_back(record.index);
    const bool listed = fat_list_folder(context.volume, folder, inner) >= 0;
    const bool measured = !listed || measure_records(context, folder, inner, totals, folders);
    folder.pop_back();
    if (!measured) return false;
  }
  return true;
}

}  // namespace

GetTotals measure_get(const CommandContext& context, EntryPath& folder, const std::vector<ListingRecord>& records) {
  GetTotals totals;
  if (!progress_enabled()) return totals;
  std::uint64_t folders = 0;
  if (!measure_records(context, folder, records, totals, folders)) totals = {};
  return totals;
}

bool open_get_target(const std::string& path, GetTarget& out) {
  out.path = path;
  if (host_open_folder(path.c_str(), out.folder)) return true;
  print_message(kMsgBadTargetFolder, host_path_for_display(path).c_str());
  return false;
}

int get_items(const CommandContext& context, EntryPath& folder, const std::vector<ListingRecord>& records,
              const GetTarget& target) {
  int result = kCommandOk;
  for (const ListingRecord& record : records) {
    if (!is_copied_by_get(record)) continue;
    if (get_item(context, folder, record, target) != kCommandOk) result = kCommandFailed;
  }
  return result;
}

int get_item(const CommandContext& context, EntryPath& folder, const ListingRecord& item, const GetTarget& target) {
  if (!is_folder(item)) return get_file(context, folder, item, target);
  folder.push_back(item.index);
  const int result = get_folder_contents(context, folder, item, target);
  folder.pop_back();
  return result;
}

}  // namespace rvx
