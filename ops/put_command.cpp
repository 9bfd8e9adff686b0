#include <cstdio>
#include <vector>

#include "image/host.h"
#include "ops/command_steps.h"
#include "text/host_text.h"

namespace rvx {
namespace {

// A folder put into the image replaces whatever of that name is there.
bool always_replace(void*, std::uint32_t, TextSlice) { return true; }

int fatal_or_failed(ResultCode rc) {
  if (!is_fatal(rc)) return kCommandFailed;
  print_message(kMsgImageMayBeDamaged);
  return kCommandDamaged;
}

int report_folder_failure(ResultCode rc, const std::string& host_path) {
  print_message(kMsgMakeFolderFailed, code_text(rc), host_path_for_display(host_path).c_str());
  std::printf("%s\n", code_text(rc));
  return fatal_or_failed(rc);
}

int report_file_failure(ResultCode rc, const std::string& host_path) {
  print_message(kMsgPutFileFailed, code_text(rc), host_path_for_display(host_path).c_str());
  return fatal_or_failed(rc);
}

int put_file(const CommandContext& context, const EntryPath& folder, const std::string& host_path) {
  // Checked here as well as by the engine so that a name that cannot cross
  // never reaches the image.
  std::string image_name;
  if (!host_name_to_image(host_last_component(host_path), image_name)) {
    return report_file_failure(kFsInvalidName, host_path);
  }
  ListingRecord stored;
  std::uint32_t existing_index = 0;
  const ResultCode rc = fat_put_file(context.volume, folder, host_path.c_str(), context.human68k, !context.long_names,
                                     stored, existing_index);
  if (rc < 0) return report_file_failure(rc, host_path);
  return kCommandOk;
}

// The host folders being stored, outermost first: a link inside one of them
// that leads back to it would otherwise be followed round until the path
// grew too long, filling the image with copies on the way.
using FolderChain = std::vector<HostEntry>;

int put_item_of_kind(const CommandContext& context, EntryPath& folder, const std::string& host_path, HostKind kind,
                     FolderChain& chain);

int put_folder_contents(const CommandContext& context, EntryPath& folder, const std::string& host_path,
                        FolderChain& chain) {
  std::vector<HostFolderItem> items;
  // A folder that cannot be enumerated is stored empty.
  if (!host_list_folder(host_path.c_str(), items)) items.clear();
  for (const HostFolderItem& item : items) {
    const std::string child = host_join(host_path, item.name);
    if (child.size() >= kHostPathMax) {
      print_message(kMsgPutFileFailed, message_text(kMsgUnknownCause), host_path_for_display(child).c_str());
      return kCommandFailed;
    }
    // The kind the folder records saves a lookup; the engine still makes
    // sure that what it opens is a file.
    const HostKind kind = item.kind != HostKind::Missing ? item.kind : host_lookup(child.c_str()).kind;
    if (const int result = put_item_of_kind(context, folder, child, kind, chain); result != kCommandOk) return result;
  }
  return kCommandOk;
}

bool on_chain(const FolderChain& chain, const HostEntry& folder) {
  for (const HostEntry& outer : chain) {
    if (outer.device == folder.device && outer.inode == folder.inode) return true;
  }
  return false;
}

int put_folder(const CommandContext& context, EntryPath& folder, const std::string& host_path, FolderChain& chain) {
  const HostEntry self = host_lookup(host_path.c_str());
  if (self.kind != HostKind::Folder || on_chain(chain, self)) {
    print_message(kMsgMakeFolderFailed, message_text(kMsgUnknownCause), host_path_for_display(host_path).c_str());
    std::printf("%s\n", message_text(kMsgUnknownCause));
    return kCommandFailed;
  }
  std::string image_name;
  if (!host_name_to_image(host_last_component(host_path), image_name)) {
    return report_folder_failure(kFsInvalidName, host_path);
  }
  ListingRecord made;
  std::uint32_t existing_index = 0;
  const ResultCode rc = fat_make_folder(context.volume, folder, TextSlice(image_name), context.human68k,
                                        !context.long_names, made, always_replace, nullptr, existing_index);
  if (rc < 0) return report_folder_failure(rc, host_path);
  folder.push_back(made.index);
  chain.push_back(self);
  const int result = put_folder_contents(context, folder, host_path, chain);
  chain.pop_back();
  folder.pop_back();
  return result;
}

}  // namespace

int put_item(const CommandContext& context, EntryPath& folder, const std::string& host_path) {
  FolderChain chain;
  return put_item_of_kind(context, folder, host_path, host_lookup(host_path.c_str()).kind, chain);
}

namespace {

int put_item_of_kind(const CommandContext& context, EntryPath& folder, const std::string& host_path, HostKind kind,
                     FolderChain& chain) {
  if (kind == HostKind::Missing) {
    print_message(kMsgHostItemMissing, host_path_for_display(host_path).c_str());
    return kCommandFailed;
  }
  if (kind == HostKind::Folder) return put_folder(context, folder, host_path, chain);
  // Pipes, sockets and devices are not files to store: reading a pipe with
  // no writer would never end.
  if (kind == HostKind::Other) return report_file_failure(kFsFileRead, host_path);
  return put_file(context, folder, host_path);
}

}  // namespace

}  // namespace rvx
