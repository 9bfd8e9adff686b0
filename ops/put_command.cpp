#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "image/host.h"
#include "ops/command_steps.h"
#include "ops/name_match.h"
#include "ops/progress.h"
#include "text/host_text.h"
#include "text/terminal_text.h"

namespace rvx {
namespace {

int fatal_or_failed(ResultCode rc) {
  if (!is_fatal(rc)) return kCommandFailed;
  print_message(kMsgImageMayBeDamaged);
  return kCommandDamaged;
}

void print_folder_failure(const char* detail, const std::string& host_path) {
  print_message(kMsgMakeFolderFailed, detail, host_path_for_display(host_path).c_str());
  std::printf("%s\n", detail);
}

int report_folder_failure(ResultCode rc, const std::string& host_path) {
  print_folder_failure(code_text(rc), host_path);
  return fatal_or_failed(rc);
}

// With 8.3 names only, an item whose name the 8.3 form cannot hold (a long
// name, "+" or a space in it, a character CP932 lacks) is stored under a
// name made for it; the user is told which. A change of letter case alone is
// no other name: FAT names compare without it.
void report_other_name(const CommandContext& context, std::string_view image_name, const ListingRecord& stored,
                       const std::string& host_path) {
  if (context.long_names || context.human68k) return;
  const std::string_view short_name(stored.short_name, strnlen(stored.short_name, sizeof stored.short_name));
  if (!is_unicode_image_name(image_name) && sjis_names_equal(image_name, short_name)) return;
  print_message(kMsgStoredUnderOtherName, shown_image_text(short_name).c_str(),
                host_path_for_display(host_path).c_str());
}

int report_file_failure(ResultCode rc, const std::string& host_path) {
  print_message(kMsgPutFileFailed, code_text(rc), host_path_for_display(host_path).c_str());
  return fatal_or_failed(rc);
}

// One host item as the put walks it. A folder is listed once, before the
// image folder is made, so that a folder that cannot be read is reported
// before anything is made for it; a put that replaces an entry lists and
// measures the whole tree first, and then stores what it measured.
struct HostItem {
  std::string name;
  HostKind kind = HostKind::Missing;  // Missing: not recorded by the folder, look it up
  bool listed = false;                // a folder whose children are filled in
  std::vector<HostItem> children;
};

bool list_folder(const std::string& host_path, HostItem& folder) {
  std::vector<HostFolderItem> items;
  if (!host_list_folder(host_path.c_str(), items)) return false;
  folder.children.clear();
  folder.children.reserve(items.size());
  for (HostFolderItem& item : items) {
    HostItem& child = folder.children.emplace_back();
    child.name = std::move(item.name);
    child.kind = item.kind;
  }
  folder.listed = true;
  return true;
}

// The host folders being stored, outermost first: a link inside one of them
// that leads back to it would otherwise be followed round until the path
// grew too long, filling the image with copies on the way.
using FolderChain = std::vector<HostEntry>;

bool on_chain(const FolderChain& chain, const HostEntry& folder) {
  for (const HostEntry& outer : chain) {
    if (outer.device == folder.device && outer.inode == folder.inode) return true;
  }
  return false;
}

// Why a tree cannot be stored, found before anything was changed; reported
// as the put itself would report it.
struct Refusal {
  enum class Kind { Vanished, Folder, File } kind;
  MessageId detail;
  std::string host_path;
};

int report(const Refusal& r) {
  switch (r.kind) {
    case Refusal::Kind::Vanished:
      print_message(kMsgHostItemMissing, host_path_for_display(r.host_path).c_str());
      break;
    case Refusal::Kind::Folder:
      print_folder_failure(message_text(r.detail), r.host_path);
      break;
    case Refusal::Kind::File:
      print_message(kMsgPutFileFailed, message_text(r.detail), host_path_for_display(r.host_path).c_str());
      break;
  }
  return kCommandFailed;
}

// Whether the put will be able to open the host file `name` of `folder` for
// reading; `found` receives what it is. Asked of the kernel's permission
// check rather than by opening each file twice: a file that turns unreadable
// between the measure and the store fails then as any read failure does.
bool can_open(const HostFolder& folder, const std::string& name, HostEntry& found) {
  return host_readable_file_at(folder, name.c_str(), found);
}

// A folder's descriptor is let go while a folder inside it is walked and
// opened again afterwards, so that a deep tree holds no more descriptors
// open than a shallow one. False when it opens no more.
bool walk_into_folder(HostFolder& here, const std::string& host_path, const std::function<void()>& walk) {
  here = HostFolder();
  walk();
  return host_open_folder(host_path.c_str(), here);
}

// Child paths stay within the host's path limit.
bool child_path_fits(const std::string& child) { return child.size() < kHostPathMax; }

// Measures the folder at host_path (already known to be a folder) and
// everything beneath it into `size`, listing what is not listed yet and
// recording each item's kind. Adds a refusal for everything the put would
// fail on and goes on with the rest, so that one pass names every item that
// cannot be stored: a folder that cannot be read or that leads back into the
// tree, a name that cannot cross or that the engine refuses, a file that is
// not a plain file, cannot be opened or is too large, or a file whose image
// name an earlier item of the same folder already takes (a.txt after A.TXT:
// it would fail as existing once the old entry is gone; a folder after an
// item of its name replaces it, as any folder put does).
void measure_folder(const CommandContext& context, const std::string& host_path, HostItem& folder, FolderChain& chain,
                    FolderTreeSize& size, std::vector<Refusal>& refusals) {
  const HostEntry self = host_lookup(host_path.c_str());
  if (self.kind != HostKind::Folder || on_chain(chain, self)) {
    refusals.push_back({Refusal::Kind::Folder, kMsgUnknownCause, host_path});
    return;
  }
  HostFolder here;
  if (!host_open_folder(host_path.c_str(), here) || (!folder.listed && !list_folder(host_path, folder))) {
    refusals.push_back({Refusal::Kind::Folder, kMsgFileReadFailed, host_path});
    return;
  }
  const std::size_t slot = size.folder_entries.size();
  size.folder_entries.push_back(2);  // "." and ".."
  chain.push_back(self);
  std::unordered_set<std::string> taken;
  for (HostItem& child : folder.children) {
    const std::string child_path = host_join(host_path, child.name);
    if (!child_path_fits(child_path)) {
      refusals.push_back({Refusal::Kind::File, kMsgUnknownCause, child_path});
      continue;
    }
    HostEntry found;
    if (child.kind == HostKind::Missing) child.kind = (found = host_lookup_at(here, child.name.c_str())).kind;
    const Refusal::Kind as = child.kind == HostKind::Folder ? Refusal::Kind::Folder : Refusal::Kind::File;
    std::string image_name;
    if (!host_name_to_image(child.name, image_name)) {
      refusals.push_back({as, kMsgInvalidName, child_path});
      continue;
    }
    std::uint32_t entries = 0;
    if (const ResultCode rc = fat_check_new_name(context.volume, TextSlice(image_name), !context.long_names, entries);
        rc < 0) {
      refusals.push_back({as, message_for_code(rc), child_path});
      continue;
    }
    size.folder_entries[slot] += entries;
    if (!taken.insert(image_name_key(image_name)).second && child.kind != HostKind::Folder) {
      refusals.push_back({as, kMsgAlreadyExists, child_path});
      continue;
    }
    if (child.kind == HostKind::Missing) {
      refusals.push_back({Refusal::Kind::Vanished, kMsgUnknownCause, child_path});
    } else if (child.kind == HostKind::Folder) {
      if (!walk_into_folder(here, host_path,
                            [&] { measure_folder(context, child_path, child, chain, size, refusals); })) {
        refusals.push_back({Refusal::Kind::Folder, kMsgFileReadFailed, host_path});
        break;
      }
    } else if (child.kind != HostKind::File || !can_open(here, child.name, found)) {
      refusals.push_back({Refusal::Kind::File, kMsgFileReadFailed, child_path});
    } else if (found.size > kFatMaxFileSize) {
      refusals.push_back({Refusal::Kind::File, kMsgFileTooLarge, child_path});
    } else {
      size.file_sizes.push_back(found.size);
    }
  }
  chain.pop_back();
}

// A folder put is all or nothing: the whole tree is measured before the
// first write, and the engine makes the folder (or replaces the entry of its
// name) only when all of it fits.
struct MeasuredTree {
  FolderTreeSize size;
  std::vector<Refusal> refusals;
};

bool describe_measured_tree(void* user_data, std::uint32_t, TextSlice, FolderTreeSize& incoming) {
  incoming = static_cast<const MeasuredTree*>(user_data)->size;
  return true;
}

// Lists and measures the tree at host_path; false (every refusal reported)
// when any part of it cannot be stored.
bool measure_tree(const CommandContext& context, const std::string& host_path, HostItem& top, MeasuredTree& tree) {
  FolderChain chain;
  try {
    measure_folder(context, host_path, top, chain, tree.size, tree.refusals);
  } catch (const std::bad_alloc&) {
    tree.refusals.push_back({Refusal::Kind::Folder, kMsgOutOfMemory, host_path});
  }
  for (const Refusal& r : tree.refusals) report(r);
  return tree.refusals.empty();
}

// The file at host_path; with `here`, the file of that name in the open
// folder `here`, reached relative to it.
int put_file(const CommandContext& context, const EntryPath& folder, const std::string& host_path,
             const HostFolder* here, const std::string& name) {
  // Checked here as well as by the engine so that a name that cannot cross
  // never reaches the image.
  std::string image_name;
  if (!host_name_to_image(host_last_component(host_path), image_name)) {
    return report_file_failure(kFsInvalidName, host_path);
  }
  ListingRecord stored;
  std::uint32_t existing_index = 0;
  const ResultCode rc =
      here != nullptr
          ? fat_put_file_at(context.volume, folder, *here, name.c_str(), !context.long_names, stored, existing_index)
          : fat_put_file(context.volume, folder, host_path.c_str(), !context.long_names, stored, existing_index);
  if (rc < 0) return report_file_failure(rc, host_path);
  report_other_name(context, image_name, stored, host_path);
  progress_add(stored.size, 1);
  return kCommandOk;
}

int put_item_of_kind(const CommandContext& context, EntryPath& folder, const std::string& host_path, HostItem& item,
                     FolderChain& chain, const HostFolder* here);

int put_folder_contents(const CommandContext& context, EntryPath& folder, const std::string& host_path, HostItem& item,
                        FolderChain& chain, HostFolder& here) {
  for (HostItem& child : item.children) {
    const std::string child_path = host_join(host_path, child.name);
    if (!child_path_fits(child_path)) {
      print_message(kMsgPutFileFailed, message_text(kMsgUnknownCause), host_path_for_display(child_path).c_str());
      return kCommandFailed;
    }
    // The kind the folder records saves a lookup; the engine still makes
    // sure that what it opens is a file.
    if (child.kind == HostKind::Missing) child.kind = host_lookup_at(here, child.name.c_str()).kind;
    if (child.kind != HostKind::Folder) {
      if (const int result = put_item_of_kind(context, folder, child_path, child, chain, &here); result != kCommandOk) {
        return result;
      }
      continue;
    }
    int result = kCommandOk;
    if (!walk_into_folder(here, host_path,
                          [&] { result = put_item_of_kind(context, folder, child_path, child, chain, nullptr); }) &&
        result == kCommandOk) {
      return report_folder_failure(kFsFileRead, host_path);
    }
    if (result != kCommandOk) return result;
  }
  return kCommandOk;
}

// `tree` is the measurement of the whole put when this folder is its top,
// null for the folders beneath it.
int put_folder(const CommandContext& context, EntryPath& folder, const std::string& host_path, HostItem& item,
               FolderChain& chain, const MeasuredTree* tree = nullptr) {
  const HostEntry self = host_lookup(host_path.c_str());
  if (self.kind != HostKind::Folder || on_chain(chain, self)) {
    print_folder_failure(message_text(kMsgUnknownCause), host_path);
    return kCommandFailed;
  }
  std::string image_name;
  if (!host_name_to_image(host_last_component(host_path), image_name)) {
    return report_folder_failure(kFsInvalidName, host_path);
  }
  // A folder that cannot be read is not stored as an empty one.
  HostFolder here;
  if (!host_open_folder(host_path.c_str(), here) || (!item.listed && !list_folder(host_path, item))) {
    return report_folder_failure(kFsFileRead, host_path);
  }
  ListingRecord made;
  std::uint32_t existing_index = 0;
  const ResultCode rc = fat_make_folder(context.volume, folder, TextSlice(image_name), !context.long_names, made,
                                        tree != nullptr ? describe_measured_tree : nullptr,
                                        const_cast<MeasuredTree*>(tree), existing_index);
  if (rc < 0) return report_folder_failure(rc, host_path);
  report_other_name(context, image_name, made, host_path);
  folder.push_back(made.index);
  chain.push_back(self);
  int result = put_folder_contents(context, folder, host_path, item, chain, here);
  chain.pop_back();
  folder.pop_back();
  // The folder's items are written together: their data is on the image
  // already, then the table, then the folder's entries.
  if (result == kCommandOk) {
    if (const ResultCode written = fat_write_changes(context.volume); written < 0) {
      result = report_folder_failure(written, host_path);
    }
  }
  item.children.clear();  // stored: its listing is no longer needed
  item.children.shrink_to_fit();
  return result;
}

int put_item_of_kind(const CommandContext& context, EntryPath& folder, const std::string& host_path, HostItem& item,
                     FolderChain& chain, const HostFolder* here) {
  switch (item.kind) {
    case HostKind::Missing:
      print_message(kMsgHostItemMissing, host_path_for_display(host_path).c_str());
      return kCommandFailed;
    case HostKind::Folder:
      return put_folder(context, folder, host_path, item, chain);
    case HostKind::Other:
      // Pipes, sockets and devices are not files to store: reading a pipe
      // with no writer would never end.
      return report_file_failure(kFsFileRead, host_path);
    default:
      return put_file(context, folder, host_path, here, item.name);
  }
}

int put_held(const CommandContext& context, EntryPath& folder, const std::string& host_path) {
  HostItem top;
  top.name = host_last_component(host_path);
  top.kind = host_lookup(host_path.c_str()).kind;
  FolderChain chain;
  if (top.kind != HostKind::Folder) return put_item_of_kind(context, folder, host_path, top, chain, nullptr);
  std::string image_name;
  if (!host_name_to_image(top.name, image_name)) return report_folder_failure(kFsInvalidName, host_path);
  MeasuredTree tree;
  if (!measure_tree(context, host_path, top, tree)) return kCommandFailed;
  std::uint64_t bytes = 0;
  for (const std::uint64_t size : tree.size.file_sizes) bytes += size;
  const ProgressScope shown(bytes, tree.size.file_sizes.size());
  return put_folder(context, folder, host_path, top, chain, &tree);
}

}  // namespace

// The engine gathers the put's changes; each folder's are written once it
// is stored, and what is left (a single file's, or those up to a failure)
// at the end.
int put_item(const CommandContext& context, EntryPath& folder, const std::string& host_path) {
  fat_hold_changes(context.volume, true);
  const int result = put_held(context, folder, host_path);
  fat_hold_changes(context.volume, false);
  const ResultCode written = fat_write_changes(context.volume);
  if (written >= 0) return result;
  if (result == kCommandOk) return report_file_failure(written, host_path);
  if (result != kCommandDamaged) print_message(kMsgImageMayBeDamaged);
  return kCommandDamaged;
}

}  // namespace rvx
