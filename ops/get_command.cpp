#include <cstring>
#include <vector>

#include "image/host.h"
#include "ops/command_steps.h"
#include "ops/listing.h"
#include "ops/name_match.h"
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

int get_file(const CommandContext& context, const EntryPath& folder, const ListingRecord& item,
             const std::string& host_folder) {
  if (!is_safe_host_component(display_name(item, context.human68k))) {
    print_message(kMsgGetFileFailed, message_text(kMsgInvalidName));
    return kCommandFailed;
  }
  const ResultCode rc = fat_get_file(context.volume, folder, host_folder.c_str(), item.index, context.human68k);
  if (rc >= 0) return kCommandOk;
  print_message(kMsgGetFileFailed, code_text(rc));
  return kCommandFailed;
}

// The host folder that receives a got folder: an existing folder is merged
// into, anything else in its place is refused, a missing one is created.
// The folder is made first and looked at only when that fails, so the
// usual case (a new folder) costs one call.
bool prepare_host_folder(const std::string& host_path) {
  if (host_make_folder(host_path.c_str())) return true;  // made, or a folder already
  const HostKind kind = host_lookup(host_path.c_str()).kind;
  if (kind == HostKind::File || kind == HostKind::Other) {
    print_message(kMsgFolderIsFile);
    return false;
  }
  print_message(kMsgMakeFolderFailed, message_text(kMsgUnknownCause), host_path_for_display(host_path).c_str());
  return false;
}

// The host path of a got folder, or "" after reporting why there is none.
std::string host_folder_path(const ListingRecord& item, bool human68k, const std::string& host_folder) {
  const std::string_view image_name = display_name(item, human68k);
  std::string host_name;
  if (!is_safe_host_component(image_name) || !image_name_to_host(image_name, host_name)) {
    // The name cannot cross to the host: show the folder as the host would
    // see it and the image's own bytes for the name.
    const std::string shown = host_path_for_display(host_folder) + "/" + std::string(image_name);
    print_message(kMsgMakeFolderFailed, message_text(kMsgInvalidName), shown.c_str());
    return {};
  }
  std::string host_path = host_join(host_folder, host_name);
  if (!fits_host_path(host_path)) {
    print_message(kMsgMakeFolderFailed, message_text(kMsgUnknownCause), host_path_for_display(host_path).c_str());
    return {};
  }
  return host_path;
}

int get_folder_contents(const CommandContext& context, EntryPath& folder, const ListingRecord& item,
                        const std::string& host_folder) {
  std::vector<ListingRecord> records;
  if (const ResultCode rc = fat_list_folder(context.volume, folder, records); rc < 0) {
    print_message(kMsgFolderInfoFailed, code_text(rc));
    return kCommandFailed;
  }
  const std::string host_path = host_folder_path(item, context.human68k, host_folder);
  if (host_path.empty() || !prepare_host_folder(host_path)) return kCommandFailed;
  for (const ListingRecord& record : records) {
    if (!is_copied_by_get(record)) continue;
    if (const int result = get_item(context, folder, record, host_path); result != kCommandOk) return result;
  }
  return kCommandOk;
}

}  // namespace

bool is_copied_by_get(const ListingRecord& record) {
  if (is_volume_label(record)) return false;
  const std::string_view short_name(record.short_name, strnlen(record.short_name, sizeof record.short_name));
  return !(is_folder(record) && is_dot_name(short_name));
}

int get_item(const CommandContext& context, EntryPath& folder, const ListingRecord& item,
             const std::string& host_folder) {
  if (!is_folder(item)) return get_file(context, folder, item, host_folder);
  folder.push_back(item.index);
  const int result = get_folder_contents(context, folder, item, host_folder);
  folder.pop_back();
  return result;
}

}  // namespace rvx
