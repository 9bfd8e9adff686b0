// A mounted FAT volume served as a folder through FUSE: the state every
// callback shares, the path lookups they make, and the turn of engine
// results into the errno a program expects.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "fat/fat_api.h"
#include "image/image_handle.h"

struct fuse_operations;

namespace rvx {

// A file opened through the mount: where its entry stood when it was
// found, and the count of removes and renames then (see generation).
struct OpenFile {
  EntryPath folder;
  std::uint32_t index = 0;
  std::uint64_t generation = 0;
};

struct MountState {
  MountedVolume& volume;
  const ImageHandle& image;
  bool read_only = false;
  bool short_names = false;
  // The kernel opens files without asking the mount (set once it can).
  bool kernel_opens = false;
  // The image's file is written only when the image is flushed (a floppy
  // image made anew as a whole): every change is flushed at once.
  bool flush_each_change = false;
  uid_t owner = 0;
  gid_t group = 0;
  // One operation at a time on the volume: the requests and the background
  // sync of the image take it.
  std::mutex lock;
  // Changes gathered and not yet written to the image; writes made to the
  // image since it was last brought to storage.
  bool pending = false;
  bool unsynced = false;
  // The background is bringing the image to storage without the lock.
  bool syncing_outside_lock = false;
  // The volume's cluster size (what a folder's size is shown as).
  std::uint32_t cluster_size = 512;
  // Counts the removes and renames: an open file's entry, found by its path
  // when the file was opened, is found again after one.
  std::uint64_t generation = 0;
  // Where the image keeps the disk as plain bytes of its file (fd -1: it
  // does not), for reads answered straight from the file and for bringing
  // it to storage while the volume goes on being used.
  PlainBytes plain;
  // A write failed after the image may have changed: nothing more is
  // written, and the run ends with exit code 2.
  bool broken = false;
  // The files opened with a handle of their own (those the kernel opened
  // without asking have none), by handle.
  std::unordered_map<std::uint64_t, OpenFile> open_files;
  std::uint64_t next_handle = 1;
  // Folders already found, by their path in the mount ("/a/b"); forgotten
  // whenever an entry is removed or renamed (a folder's entry never moves
  // otherwise).
  std::unordered_map<std::string, EntryPath> folders;

  MountState(MountedVolume& v, const ImageHandle& i) : volume(v), image(i) {}
};

// The state of the mount the running callback serves.
MountState& mount_state();

// A path of the mounted folder resolved to its entry: the folder that holds
// it and its index there (the root has neither).
struct ResolvedPath {
  bool root = false;
  EntryPath folder;
  std::uint32_t index = 0;
  ListingRecord record;
  bool is_folder() const;
};

// 0, or -ENOENT / -ENOTDIR / -EIO... for a path that does not lead to an
// entry.
int resolve_path(MountState& state, const char* path, ResolvedPath& out);
// The folder a new entry goes into and the entry's image name: -EINVAL for
// a name CP932 cannot spell, -ENAMETOOLONG past 255 bytes.
int resolve_new_entry(MountState& state, const char* path, EntryPath& folder, std::string& image_name);

// After an entry was removed or renamed: the folders found and the file
// chains kept are forgotten.
void forget_places(MountState& state);

// -errno for an engine result (0 for success); a fatal result marks the
// mount broken.
int errno_of(MountState& state, ResultCode rc);
// Whether the folder `p` holds nothing but "." and ".." (and a label): 0 and
// `empty` set, or -errno.
int folder_is_empty(MountState& state, const ResolvedPath& p, bool& empty);
// An operation that changed the volume ends with its changes in the image:
// `result`, or the failure of writing them.
int changed(MountState& state, int result);
// Writes the gathered changes to the image; with `sync` the image is
// brought to storage as well, otherwise that is left to the background
// (asked for here whenever the image changed). -EIO when that fails.
int write_pending(MountState& state, bool sync);

// Mounts the volume of `state` at `mountpoint` and serves it until it is
// unmounted (in the background unless `foreground`). 0 after a clean
// unmount with every change written to the image; 1 with `failure` set when
// the mount could not be made; 2 when a write failed on the way.
int serve_folder(MountState& state, const char* mountpoint, bool foreground, std::string& failure);

// The callbacks that change names, attributes and times (rename, chmod,
// utimens), filled into `ops`.
void add_edit_operations(fuse_operations& ops);

}  // namespace rvx
