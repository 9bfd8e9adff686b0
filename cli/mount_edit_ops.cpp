// The callbacks of the mounted folder that change an entry's name, place,
// attributes or times. Each one resolves its paths and checks what the
// folder allows here; the change itself is the FAT engine's.
#include <fuse.h>

#include <cerrno>

#include "cli/mount_fs.h"

namespace rvx {

namespace {

constexpr std::uint8_t kReadOnlyBit = 0x01;

using Guard = std::lock_guard<std::mutex>;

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
  // Renaming within a folder and moving between folders (replacing a file
  // of the target name unless RENAME_NOREPLACE) are engine operations this
  // build does not have yet.
  return -ENOSYS;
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
  // Setting or clearing the attribute is an engine operation this build
  // does not have yet.
  return -ENOSYS;
}

int op_utimens(const char* path, const timespec times[2], fuse_file_info*) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  ResolvedPath p;
  if (const int rc = resolve_path(state, path, p); rc != 0) return rc;
  if (times != nullptr && times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return 0;
  if (state.read_only) return -EROFS;
  if (state.broken) return -EIO;
  if (p.root) return 0;  // the root folder has no entry to hold times
  // Setting the entry's access and write times is an engine operation this
  // build does not have yet.
  return -ENOSYS;
}

}  // namespace

void add_edit_operations(fuse_operations& ops) {
  ops.rename = op_rename;
  ops.chmod = op_chmod;
  ops.utimens = op_utimens;
}

}  // namespace rvx
