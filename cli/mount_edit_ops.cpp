// The callbacks of the mounted folder that change an entry's name, place,
// attributes or times. Each one resolves its paths and checks what the
// folder allows here; the change itself is the FAT engine's.
#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>

#include "cli/mount_fs.h"
#include "image/host.h"

namespace rvx {

namespace {

constexpr std::uint8_t kReadOnlyBit = 0x01;

using Guard = std::lock_guard<std::mutex>;

std::string_view last_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool inside(const ResolvedPath& folder, const EntryPath& path) {
  EntryPath self = folder.folder;
  self.push_back(folder.index);
  return path.size() >= self.size() && std::equal(self.begin(), self.end(), path.begin());
}

// The entry of the target name that a rename replaces, as rename(2) allows
// it: a file by a file, an empty folder by a folder. Removed first; a stop
// after that leaves the source under its old name and the target gone,
// which is what the program asked for the target.
int clear_target(MountState& state, const ResolvedPath& source, const char* to, unsigned int flags, bool& same) {
  same = false;
  ResolvedPath target;
  const int found = resolve_path(state, to, target);
  if (found == -ENOENT) return 0;
  if (found != 0) return found;
  if (target.root) return -EBUSY;
  if (target.folder == source.folder && target.index == source.index) {
    same = true;  // the same entry: nothing to clear (a change of case alone still renames it)
    return 0;
  }
  if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
  if (source.is_folder() != target.is_folder()) return source.is_folder() ? -ENOTDIR : -EISDIR;
  if (target.is_folder()) {
    bool empty = false;
    if (const int rc = folder_is_empty(state, target, empty); rc != 0) return rc;
    if (!empty) return -ENOTEMPTY;
  }
  const int rc = errno_of(state, fat_delete_entry(state.volume, target.folder, target.index));
  forget_places(state);
  return changed(state, rc);
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  if (state.read_only) return -EROFS;
  if (state.broken) return -EIO;
  if ((flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) != 0) return -EINVAL;
  ResolvedPath source;
  if (const int rc = resolve_path(state, from, source); rc != 0) return rc;
  if (source.root) return -EBUSY;
  EntryPath target_folder;
  std::string target_name;
  if (const int rc = resolve_new_entry(state, to, target_folder, target_name); rc != 0) return rc;
  if (source.is_folder() && inside(source, target_folder)) return -EINVAL;  // into itself
  bool same = false;
  if (const int rc = clear_target(state, source, to, flags, same); rc != 0) return rc;
  if (same && last_name(from) == last_name(to)) return 0;
  // The indexes of a folder stay as they were after a delete (the entry is
  // marked, not moved), so the source is found where it was.
  ListingRecord moved = source.record;
  std::uint32_t index = source.index;
  std::uint32_t existing = 0;
  if (target_folder != source.folder) {
    // The entry moves under its own name, then takes the new one there.
    const int rc = errno_of(state, fat_move_entry(state.volume, source.folder, source.index, target_folder,
                                                  state.short_names, moved, existing));
    forget_places(state);
    if (const int done = changed(state, rc); done != 0) return done;
    index = moved.index;
  }
  if (last_name(from) != last_name(to)) {
    const int rc = errno_of(state, fat_rename_entry(state.volume, target_folder, index, TextSlice(target_name),
                                                    state.short_names, moved, existing));
    forget_places(state);
    return changed(state, rc);
  }
  return 0;
}

// Only the owner's write bit has a place on FAT: the read-only attribute.
int op_chmod(const char* path, mode_t mode, fuse_file_info*) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  ResolvedPath p;
  if (const int rc = resolve_path(state, path, p); rc != 0) return rc;
  if (p.root) return 0;
  const bool read_only = (mode & S_IWUSR) == 0;
  if (read_only == ((p.record.attributes & kReadOnlyBit) != 0)) return 0;  // nothing FAT keeps changes
  if (state.read_only) return -EROFS;
  if (state.broken) return -EIO;
  ListingRecord record;
  const std::uint8_t set = read_only ? kReadOnlyBit : 0;
  const std::uint8_t clear = read_only ? 0 : kReadOnlyBit;
  return changed(state, errno_of(state, fat_set_attributes(state.volume, p.folder, p.index, set, clear, record)));
}

// FAT keeps the last-write time and, beside it, an access date; the write
// time given is what is stored (UTIME_NOW: now).
int op_utimens(const char* path, const timespec times[2], fuse_file_info*) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  ResolvedPath p;
  if (const int rc = resolve_path(state, path, p); rc != 0) return rc;
  if (times != nullptr && times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return 0;
  if (state.read_only) return -EROFS;
  if (state.broken) return -EIO;
  if (p.root) return 0;  // the root folder has no entry to hold times
  if (times != nullptr && times[1].tv_nsec == UTIME_OMIT)
    return 0;  // only the access date: FAT keeps it with the write time
  timespec written{};
  if (times == nullptr || times[1].tv_nsec == UTIME_NOW) {
    clock_gettime(CLOCK_REALTIME, &written);
  } else {
    written = times[1];
  }
  SystemTime local;
  const HostFileTime host{.seconds = written.tv_sec, .nanoseconds = static_cast<std::uint32_t>(written.tv_nsec)};
  if (!host_time_to_local(host, local) || local.year < 1980 || local.year > 2107) return -EINVAL;
  local.millisecond = 0;
  ListingRecord record;
  return changed(state, errno_of(state, fat_set_written_time(state.volume, p.folder, p.index, local, record)));
}

}  // namespace

void add_edit_operations(fuse_operations& ops) {
  ops.rename = op_rename;
  ops.chmod = op_chmod;
  ops.utimens = op_utimens;
}

}  // namespace rvx
