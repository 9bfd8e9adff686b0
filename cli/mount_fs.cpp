#include "cli/mount_fs.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "image/host.h"
#include "text/host_text.h"

namespace rvx {

namespace {

// Attribute bits of a directory entry.
constexpr std::uint8_t kReadOnlyBit = 0x01;
constexpr std::uint8_t kLabelBit = 0x08;
constexpr std::uint8_t kFolderBit = 0x10;

// The image is brought to storage at most this long after it changed.
constexpr auto kWriteDelay = std::chrono::seconds(1);

MountState* g_state = nullptr;

std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The name a listing record is shown by in the folder (UTF-8); false for
// one that cannot be shown (a name that does not convert, "." and "..").
bool shown_name(const MountState& state, const ListingRecord& r, std::string& out) {
  if (!r.unicode_long_name.empty()) {
    if (!utf16_to_utf8(r.unicode_long_name, out)) return false;
  } else {
    const char* image = fat_human68k_names(state.volume) ? r.human68k_name : r.long_name;
    if (!image_name_to_host(image, out)) return false;
  }
  return !out.empty() && out != "." && out != ".." && out.find('/') == std::string::npos;
}

timespec host_timespec(const SystemTime& local) {
  SystemTime t = local;
  if (t.month == 0) t.month = 1;
  if (t.day == 0) t.day = 1;
  HostFileTime host;
  if (!local_to_host_time(t, host)) host = HostFileTime{};
  return timespec{.tv_sec = static_cast<time_t>(host.seconds), .tv_nsec = static_cast<long>(host.nanoseconds)};
}

void fill_stat(const MountState& state, const ResolvedPath& p, struct stat* st, std::uint32_t cluster_size) {
  std::memset(st, 0, sizeof(*st));
  st->st_uid = state.owner;
  st->st_gid = state.group;
  // Programs read and write in pieces of this size; FUSE requests carry
  // up to 1 MiB.
  st->st_blksize = 1 << 20;
  if (p.root) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return;
  }
  const ListingRecord& r = p.record;
  const bool read_only = (r.attributes & kReadOnlyBit) != 0;
  if (p.is_folder()) {
    st->st_mode = S_IFDIR | (read_only ? 0555 : 0755);
    st->st_nlink = 2;
    st->st_size = cluster_size;
  } else {
    st->st_mode = S_IFREG | (read_only ? 0444 : 0644);
    st->st_nlink = 1;
    st->st_size = r.size;
  }
  st->st_blocks = (static_cast<std::uint64_t>(st->st_size) + cluster_size - 1) / cluster_size * (cluster_size / 512);
  st->st_mtim = host_timespec(r.written);
  st->st_ctim = st->st_mtim;
  st->st_atim = host_timespec(r.accessed);
}

// The callbacks below run one at a time under the state's lock.
using Guard = std::lock_guard<std::mutex>;

int refuse_writing(const MountState& state) {
  if (state.read_only) return -EROFS;
  if (state.broken) return -EIO;
  return 0;
}

// The entry at `path` for a change: -EROFS on a read-only mount, -EIO once
// a write failed.
int resolve_to_change(MountState& state, const char* path, ResolvedPath& p) {
  if (const int rc = refuse_writing(state); rc != 0) return rc;
  return resolve_path(state, path, p);
}

int op_getattr(const char* path, struct stat* st, fuse_file_info*) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  ResolvedPath p;
  if (const int rc = resolve_path(state, path, p); rc != 0) return rc;
  fill_stat(state, p, st, state.cluster_size);
  return 0;
}

// A listing goes out in pieces, each entry with its offset: "." 1, ".." 2,
// and every other entry its index in the folder plus 3, so that a listing
// resumed at an offset starts after that entry even if the folder changed
// between the pieces. With FUSE_READDIR_PLUS each entry carries its
// attributes, and the kernel looks none of them up again (libfuse makes
// the nodes of such entries only when offsets are given).
int op_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, fuse_file_info*,
               fuse_readdir_flags flags) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  ResolvedPath p;
  if (const int rc = resolve_path(state, path, p); rc != 0) return rc;
  if (!p.is_folder()) return -ENOTDIR;
  EntryPath folder = p.folder;
  if (!p.root) folder.push_back(p.index);
  std::vector<ListingRecord> records;
  if (const int rc = errno_of(state, fat_list_folder(state.volume, folder, records)); rc != 0) return rc;
  if (offset < 1 && fill(buffer, ".", nullptr, 1, fuse_fill_dir_flags{}) != 0) return 0;
  if (offset < 2 && fill(buffer, "..", nullptr, 2, fuse_fill_dir_flags{}) != 0) return 0;
  const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
  std::string name;
  ResolvedPath entry;
  entry.folder = folder;
  struct stat st {};
  for (const ListingRecord& r : records) {
    const off_t at = static_cast<off_t>(r.index) + 3;
    if (at <= offset) continue;
    if ((r.attributes & kLabelBit) != 0 && (r.attributes & kFolderBit) == 0) continue;
    if (!shown_name(state, r, name)) continue;
    if (plus) {
      entry.index = r.index;
      entry.record = r;
      fill_stat(state, entry, &st, state.cluster_size);
    }
    if (fill(buffer, name.c_str(), plus ? &st : nullptr, at, plus ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags{}) != 0) {
      break;
    }
  }
  return 0;
}

OpenFile* open_file_of(MountState& state, const fuse_file_info* fi) {
  if (fi == nullptr || fi->fh == 0) return nullptr;
  const auto it = state.open_files.find(fi->fh);
  return it == state.open_files.end() ? nullptr : &it->second;
}

// Keeps the place of the entry `p` with the opening `fi`.
int keep_open(MountState& state, const ResolvedPath& p, fuse_file_info* fi) {
  try {
    const std::uint64_t handle = state.next_handle++;
    state.open_files.emplace(handle, OpenFile{.folder = p.folder, .index = p.index, .generation = state.generation});
    fi->fh = handle;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return 0;
}

// The entry of an open file: its kept place, or (after a remove or rename
// since) the one its path leads to now.
int resolve_open(MountState& state, const char* path, const fuse_file_info* fi, ResolvedPath& p) {
  OpenFile* file = open_file_of(state, fi);
  if (file == nullptr || file->generation != state.generation) {
    if (path == nullptr) return -ENOENT;
    if (const int rc = resolve_path(state, path, p); rc != 0) return rc;
    if (p.is_folder()) return -EISDIR;
    if (file != nullptr) {
      file->folder = p.folder;
      file->index = p.index;
      file->generation = state.generation;
    }
    return 0;
  }
  p = ResolvedPath{};
  p.folder = file->folder;
  p.index = file->index;
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  ResolvedPath p;
  if (const int rc = resolve_path(state, path, p); rc != 0) return rc;
  if (p.is_folder()) return -EISDIR;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    if (const int rc = refuse_writing(state); rc != 0) return rc;
    if ((p.record.attributes & kReadOnlyBit) != 0) return -EACCES;
  }
  // Where the kernel can, it opens files from then on without asking (and
  // sends no release): a request less at every open, where a copy of many
  // small files spends its time. Reads and writes then find the entry by
  // its path, and a write checks the read-only attribute itself.
  if (state.kernel_opens) return -ENOSYS;
  return keep_open(state, p, fi);
}

// The folder and image name of a new entry at `path`, once the name is one
// the volume stores as it is given and no entry has.
int new_entry(MountState& state, const char* path, EntryPath& folder, std::string& name) {
  if (const int rc = refuse_writing(state); rc != 0) return rc;
  if (const int rc = resolve_new_entry(state, path, folder, name); rc != 0) return rc;
  std::uint32_t existing = 0;
  return errno_of(state, fat_check_exact_name(state.volume, folder, TextSlice(name), state.short_names, existing));
}

int make_file(MountState& state, const char* path, mode_t mode, ResolvedPath& made) {
  if (!S_ISREG(mode)) return -EPERM;  // FAT holds no devices, FIFOs or sockets
  std::string name;
  if (const int rc = new_entry(state, path, made.folder, name); rc != 0) return rc;
  std::uint32_t existing = 0;
  const int rc = changed(state, errno_of(state, fat_create_file(state.volume, made.folder, TextSlice(name),
                                                                state.short_names, made.record, existing)));
  made.index = made.record.index;
  return rc;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  ResolvedPath made;
  if (const int rc = make_file(state, path, mode | S_IFREG, made); rc != 0) return rc;
  return keep_open(state, made, fi);
}

int op_mknod(const char* path, mode_t mode, dev_t) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  ResolvedPath made;
  return make_file(state, path, mode, made);
}

int op_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  ResolvedPath p;
  if (const int rc = resolve_open(state, path, fi, p); rc != 0) return rc;
  std::uint32_t count = 0;
  const auto length = static_cast<std::uint32_t>(std::min<size_t>(size, 1u << 30));
  if (const int rc = errno_of(state, fat_read_at(state.volume, p.folder, p.index, static_cast<std::uint64_t>(offset),
                                                 length, reinterpret_cast<std::uint8_t*>(buffer), count));
      rc != 0) {
    return rc;
  }
  return static_cast<int>(count);
}

// A read answered with the places of the file's bytes in the image file:
// libfuse moves them from there into the reply (by splice where the kernel
// allows it), so they are not copied here.
int op_read_buf(const char* path, fuse_bufvec** out, size_t size, off_t offset, fuse_file_info* fi) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  ResolvedPath p;
  if (const int rc = resolve_open(state, path, fi, p); rc != 0) return rc;
  const auto length = static_cast<std::uint32_t>(std::min<size_t>(size, 1u << 30));
  std::vector<FileRun> runs;
  std::uint32_t count = 0;
  if (const int rc = errno_of(
          state, fat_map_at(state.volume, p.folder, p.index, static_cast<std::uint64_t>(offset), length, runs, count));
      rc != 0) {
    return rc;
  }
  const std::size_t pieces = std::max<std::size_t>(runs.size(), 1);
  auto* bufs = static_cast<fuse_bufvec*>(std::calloc(1, sizeof(fuse_bufvec) + (pieces - 1) * sizeof(fuse_buf)));
  if (bufs == nullptr) return -ENOMEM;
  bufs->count = runs.size();
  const std::uint64_t base = state.plain.offset + state.volume.partition_offset;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if (state.volume.partition_offset + runs[k].offset + runs[k].length > state.plain.length) {
      std::free(bufs);
      return -EIO;
    }
    fuse_buf& b = bufs->buf[k];
    b.size = runs[k].length;
    b.flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    b.fd = state.plain.fd;
    b.pos = static_cast<off_t>(base + runs[k].offset);
  }
  *out = bufs;
  return 0;
}

int op_write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  if (const int rc = refuse_writing(state); rc != 0) return rc;
  ResolvedPath p;
  if (const int rc = resolve_open(state, path, fi, p); rc != 0) return rc;
  // An opening the kernel made without asking (see op_open) is checked here.
  if ((p.record.attributes & kReadOnlyBit) != 0) return -EACCES;
  const auto length = static_cast<std::uint32_t>(std::min<size_t>(size, 1u << 30));
  if (static_cast<std::uint64_t>(offset) + length > kFatMaxFileSize) return -EFBIG;
  if (const int rc = errno_of(state, fat_write_at(state.volume, p.folder, p.index, static_cast<std::uint64_t>(offset),
                                                  reinterpret_cast<const std::uint8_t*>(buffer), length));
      rc != 0) {
    return rc;
  }
  // What the write changed is in the image before write() returns.
  if (const int rc = changed(state, 0); rc != 0) return rc;
  return static_cast<int>(length);
}

int op_truncate(const char* path, off_t size, fuse_file_info*) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  ResolvedPath p;
  if (const int rc = resolve_to_change(state, path, p); rc != 0) return rc;
  if (p.is_folder()) return -EISDIR;
  if ((p.record.attributes & kReadOnlyBit) != 0) return -EACCES;
  if (size < 0) return -EINVAL;
  if (static_cast<std::uint64_t>(size) > kFatMaxFileSize) return -EFBIG;
  return changed(state,
                 errno_of(state, fat_set_size(state.volume, p.folder, p.index, static_cast<std::uint64_t>(size))));
}

int op_mkdir(const char* path, mode_t) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  EntryPath folder;
  std::string name;
  if (const int rc = new_entry(state, path, folder, name); rc != 0) return rc;
  std::uint32_t existing = 0;
  ListingRecord record;
  return changed(state, errno_of(state, fat_make_folder(state.volume, folder, TextSlice(name), state.short_names,
                                                        record, nullptr, nullptr, existing)));
}

}  // namespace

// Whether the folder entry `p` holds anything but "." and "..".
int folder_is_empty(MountState& state, const ResolvedPath& p, bool& empty) {
  EntryPath within = p.folder;
  within.push_back(p.index);
  std::vector<ListingRecord> records;
  if (const int rc = errno_of(state, fat_list_folder(state.volume, within, records)); rc != 0) return rc;
  empty = true;
  for (const ListingRecord& r : records) {
    const std::string_view name = r.short_name;
    if (name != "." && name != ".." && (r.attributes & kLabelBit) == 0) empty = false;
  }
  return 0;
}

int changed(MountState& state, int result) {
  state.pending = true;
  const int written = write_pending(state, false);
  return result != 0 ? result : written;
}

namespace {

int remove_entry(MountState& state, const ResolvedPath& p) {
  const int rc = errno_of(state, fat_delete_entry(state.volume, p.folder, p.index));
  forget_places(state);
  return changed(state, rc);
}

int op_unlink(const char* path) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  ResolvedPath p;
  if (const int rc = resolve_to_change(state, path, p); rc != 0) return rc;
  if (p.is_folder()) return -EISDIR;
  return remove_entry(state, p);
}

int op_rmdir(const char* path) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  ResolvedPath p;
  if (const int rc = resolve_to_change(state, path, p); rc != 0) return rc;
  if (p.root) return -EBUSY;
  if (!p.is_folder()) return -ENOTDIR;
  bool empty = false;
  if (const int rc = folder_is_empty(state, p, empty); rc != 0) return rc;
  if (!empty) return -ENOTEMPTY;
  return remove_entry(state, p);
}

// FAT holds neither links nor owners other than the one it is mounted for.
int op_symlink(const char*, const char*) { return -EPERM; }
int op_link(const char*, const char*) { return -EPERM; }

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  ResolvedPath p;
  if (const int rc = resolve_path(state, path, p); rc != 0) return rc;
  const bool same_owner = uid == static_cast<uid_t>(-1) || uid == state.owner;
  const bool same_group = gid == static_cast<gid_t>(-1) || gid == state.group;
  return same_owner && same_group ? 0 : -EPERM;
}

int op_statfs(const char*, struct statvfs* st) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  VolumeSpace space;
  if (const int rc = errno_of(state, fat_volume_space(state.volume, space)); rc != 0) return rc;
  std::memset(st, 0, sizeof(*st));
  st->f_bsize = space.cluster_size;
  st->f_frsize = space.cluster_size;
  st->f_blocks = space.clusters;
  st->f_bfree = space.free_clusters;
  st->f_bavail = space.free_clusters;
  st->f_namemax = fat_human68k_names(state.volume) ? 22 : state.short_names ? 12 : 255;
  return 0;
}

int op_fsync(const char*, int, fuse_file_info*) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  return write_pending(state, true);
}

int op_fsyncdir(const char*, int, fuse_file_info*) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  return write_pending(state, true);
}

// There is no flush callback: every write is in the image before its
// reply, so a close has nothing to wait for (the kernel, answered ENOSYS
// once, stops asking at every close).
int op_release(const char*, fuse_file_info* fi) {
  MountState& state = mount_state();
  Guard guard(state.lock);
  state.open_files.erase(fi->fh);
  return write_pending(state, false);
}

// Brings the image to storage after it changed. An image that is the
// plain bytes of its file is synced at once, outside the volume's lock, so
// the programs that use the folder go on meanwhile; any other image is
// flushed under the lock, at most once a second.
class BackgroundSync {
 public:
  void start(MountState& state) {
    state_ = &state;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Called with the volume's lock held, after the image changed.
  void ask() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      asked_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> guard(mutex_);
    const bool at_once = state_->plain.fd >= 0;
    while (!stopping_) {
      wake_.wait_for(guard, kWriteDelay, [this, at_once] { return stopping_ || (asked_ && at_once); });
      if (stopping_) break;
      asked_ = false;
      guard.unlock();
      sync_once(*state_);
      guard.lock();
    }
  }

  static void sync_once(MountState& state) {
    std::unique_lock<std::mutex> volume_guard(state.lock);
    if (state.pending) (void)write_pending(state, false);
    if (!state.unsynced || state.broken) return;
    if (state.plain.fd < 0) {
      (void)write_pending(state, true);
      return;
    }
    // Whatever is written from here on is synced by the next round. A
    // program's fsync meanwhile syncs as well (see write_pending): this sync
    // may not be done when its call returns.
    state.unsynced = false;
    state.syncing_outside_lock = true;
    const int fd = state.plain.fd;
    volume_guard.unlock();
    const bool synced = host_sync_descriptor(fd);
    volume_guard.lock();
    state.syncing_outside_lock = false;
    if (!synced) state.broken = true;
  }

  MountState* state_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool asked_ = false;
};

BackgroundSync g_sync;

void* op_init(fuse_conn_info* conn, fuse_config* config) {
  // A removed file goes at once: the hidden rename FUSE would make instead
  // is a name the volume must not be left holding.
  config->hard_remove = 1;
  config->use_ino = 0;
  // Every change reaches the volume through this mount, so what the kernel
  // has cached stays true: names and attributes are kept for a minute, and
  // file pages across opens.
  config->entry_timeout = 60;
  config->attr_timeout = 60;
  config->negative_timeout = 60;
  config->kernel_cache = 1;
  // Transfers of up to 1 MiB a request (the kernel then allows as many
  // pages a request for reads as well).
  conn->max_readahead = std::max<unsigned>(conn->max_readahead, 1u << 20);
  conn->max_write = std::max<unsigned>(conn->max_write, 1u << 20);
  // The bytes of reads answered from the image file go into the reply by
  // splice, page references rather than copies.
  conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  mount_state().kernel_opens = (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
  g_sync.start(mount_state());
  return g_state;
}

void op_destroy(void*) { g_sync.stop(); }

// A request that follows closely on the last is taken without the thread
// going to sleep in between: a program copying many small files waits for
// each answer, and waking a sleeping thread costs more than the answer.
constexpr auto kKeepAwake = std::chrono::microseconds(200);

// Takes the kernel's requests one at a time on this thread (the volume
// serves one operation at a time anyway) until the folder is unmounted:
// after each request the device is asked again without sleeping for a
// short while, then waited on. 0, or -1 when reading the device failed.
int serve_requests(fuse_session* session) {
  const int fd = fuse_session_fd(session);
  const int flags = fcntl(fd, F_GETFL);
  const bool polling = flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  fuse_buf buffer{};
  int result = 0;
  auto awake_until = std::chrono::steady_clock::now();
  while (!fuse_session_exited(session)) {
    const int got = fuse_session_receive_buf(session, &buffer);
    if (got == -EAGAIN) {
      if (std::chrono::steady_clock::now() < awake_until) continue;
      pollfd wait_for{.fd = fd, .events = POLLIN, .revents = 0};
      (void)::poll(&wait_for, 1, -1);
      continue;
    }
    if (got == -EINTR) continue;
    if (got <= 0) {
      if (got < 0) result = -1;
      break;
    }
    fuse_session_process_buf(session, &buffer);
    if (polling) awake_until = std::chrono::steady_clock::now() + kKeepAwake;
  }
  std::free(buffer.mem);
  fuse_session_reset(session);
  return result;
}

}  // namespace

MountState& mount_state() { return *g_state; }

bool ResolvedPath::is_folder() const { return root || (record.attributes & kFolderBit) != 0; }

namespace {

constexpr std::size_t kFoldersKept = 4096;

// Resolves parts[0..count) from the root, as far as the folder that holds
// the last one: out.folder then names that folder, out.index and
// out.record the last entry.
int resolve_parts(MountState& state, const std::vector<std::string_view>& parts, ResolvedPath& out) {
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k != 0) {
      if ((out.record.attributes & kFolderBit) == 0) return -ENOTDIR;
      out.folder.push_back(out.index);
    }
    std::string image;
    if (!host_name_to_image(parts[k], image)) return -ENOENT;
    if (const int rc =
            errno_of(state, fat_find_entry(state.volume, out.folder, TextSlice(image), out.index, out.record));
        rc != 0) {
      return rc;
    }
  }
  return 0;
}

}  // namespace

int resolve_path(MountState& state, const char* path, ResolvedPath& out) {
  out = ResolvedPath{};
  const std::string_view whole(path);
  std::vector<std::string_view> parts = components_of(whole);
  if (parts.empty()) {
    out.root = true;
    return 0;
  }
  if (parts.size() == 1) return resolve_parts(state, parts, out);
  // The folder that holds the entry, once found, is kept by its path.
  const std::string parent(whole.substr(0, static_cast<std::size_t>(parts.back().data() - whole.data())));
  const std::string key = parent.substr(0, parent.find_last_not_of('/') + 1);
  if (const auto it = state.folders.find(key); it != state.folders.end()) {
    out.folder = it->second;
    return resolve_parts(state, {parts.back()}, out);
  }
  if (const int rc = resolve_parts(state, parts, out); rc != 0) return rc;
  if (state.folders.size() >= kFoldersKept) state.folders.clear();
  state.folders.emplace(key, out.folder);
  return 0;
}

void forget_places(MountState& state) {
  ++state.generation;
  state.folders.clear();
  fat_forget_chains(state.volume);
}

int resolve_new_entry(MountState& state, const char* path, EntryPath& folder, std::string& image_name) {
  const std::string_view whole(path);
  const std::size_t slash = whole.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  if (name.size() > 255) return -ENAMETOOLONG;
  const std::string parent(whole.substr(0, slash == std::string_view::npos ? 0 : slash));
  ResolvedPath p;
  if (const int rc = resolve_path(state, parent.empty() ? "/" : parent.c_str(), p); rc != 0) return rc;
  if (!p.is_folder()) return -ENOTDIR;
  folder = p.folder;
  if (!p.root) folder.push_back(p.index);
  // Names on the image are CP932; one it cannot spell is refused, never
  // stored in another form.
  if (!utf8_to_cp932(name, image_name)) return -EINVAL;
  return 0;
}

int errno_of(MountState& state, ResultCode rc) {
  if (rc >= 0) return 0;
  if (rc <= -300) state.broken = true;
  switch (rc) {
    case kFsInvalidName:
      return -EINVAL;
    case kFsAlreadyExists:
      return -EEXIST;
    case kFsNotFound:
      return -ENOENT;
    case kFsOutOfClusters:
      return -ENOSPC;
    case kFsFileTooLarge:
      return -EFBIG;
    case kFsMemory:
    case kFsMemoryFatal:
      return -ENOMEM;
    case kFsDiskWrite:
      return state.image.refused_read_only_write ? -EROFS : -EIO;
    default:
      return -EIO;
  }
}

int write_pending(MountState& state, bool sync) {
  if (state.broken) return -EIO;
  if (state.pending) {
    state.pending = false;
    state.unsynced = true;
    if (errno_of(state, fat_write_changes(state.volume)) != 0) {
      state.broken = true;
      return -EIO;
    }
  }
  if (state.flush_each_change) sync = true;
  if (!sync && state.unsynced) g_sync.ask();
  if (sync && (state.unsynced || state.syncing_outside_lock)) {
    state.unsynced = false;
    if (image_flush(state.image) < 0) {
      state.broken = true;
      return -EIO;
    }
  }
  return 0;
}

int serve_folder(MountState& state, const char* mountpoint, bool foreground, std::string& failure) {
  fuse_operations ops{};
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.create = op_create;
  ops.mknod = op_mknod;
  ops.read = op_read;
  ops.write = op_write;
  ops.truncate = op_truncate;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.link = op_link;
  ops.chown = op_chown;
  ops.statfs = op_statfs;
  ops.fsync = op_fsync;
  ops.fsyncdir = op_fsyncdir;
  ops.release = op_release;
  ops.init = op_init;
  ops.destroy = op_destroy;
  add_edit_operations(ops);

  state.owner = getuid();
  state.group = getgid();
  VolumeSpace space;
  if (fat_volume_space(state.volume, space) == kOk && space.cluster_size != 0) state.cluster_size = space.cluster_size;
  if (image_plain_bytes(state.image, state.plain)) {
    ops.read = nullptr;
    ops.read_buf = op_read_buf;
  } else {
    state.plain = PlainBytes{};
  }
  g_state = &state;
  std::string options = "fsname=rvx,subtype=rvx,default_permissions";
  if (state.read_only) options += ",ro";
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  if (fuse_opt_add_arg(&args, "rvx") != 0 || fuse_opt_add_arg(&args, "-o") != 0 ||
      fuse_opt_add_arg(&args, options.c_str()) != 0) {
    fuse_opt_free_args(&args);
    failure = "out of memory";
    return 1;
  }
  fuse* f = fuse_new(&args, &ops, sizeof(ops), nullptr);
  fuse_opt_free_args(&args);
  if (f == nullptr) {
    failure = "FUSE could not be set up";
    return 1;
  }
  if (fuse_mount(f, mountpoint) != 0) {
    fuse_destroy(f);
    failure = "the folder could not be mounted (is /dev/fuse usable and fusermount3 installed?)";
    return 1;
  }
  fuse_session* session = fuse_get_session(f);
  if (!foreground && fuse_daemonize(0) != 0) {
    fuse_unmount(f);
    fuse_destroy(f);
    failure = "could not go into the background";
    return 1;
  }
  const bool signals = fuse_set_signal_handlers(session) == 0;
  const int looped = serve_requests(session);
  if (signals) fuse_remove_signal_handlers(session);
  fuse_unmount(f);
  fuse_destroy(f);
  g_sync.stop();
  {
    Guard guard(state.lock);
    (void)write_pending(state, false);
  }
  g_state = nullptr;
  if (state.broken) return 2;
  return looped < 0 ? 1 : 0;
}

}  // namespace rvx
