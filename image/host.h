// The host layer: files, paths, folders and times of the Linux host.
//
// Host paths are the host's own bytes (UTF-8) for every call; text crosses to
// and from the image's Shift_JIS only in the boundary functions of
// text/host_text.h. Files are reached with 64-bit positioned transfers that
// move exactly the count asked for. Opening an image takes the byte-range
// locks that qemu takes on its images (owned by the open file description):
// readers share the file with other readers, a writer with nobody, and qemu
// and rvx refuse each other's conflicting opens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rvx {

// Longest host path accepted, terminating zero included (PATH_MAX).
constexpr std::size_t kHostPathMax = 4096;

class HostFile {
 public:
  HostFile() = default;
  explicit HostFile(int fd) : fd_(fd) {}
  HostFile(HostFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HostFile& operator=(HostFile&& other) noexcept;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
  ~HostFile() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

// Why an existing file could not be opened.
enum class HostOpenError {
  None,
  Missing,       // no such file (any more)
  Folder,        // the path names a folder
  AccessDenied,  // the user may not read it (or not write it, nor read it)
  ReadOnly,      // readable, but it or its file system cannot be written
  InUse,         // another program holds a lock on it
  NotRegular,    // a FIFO, socket or device where the open takes none
  Other,
};

enum class HostLock {
  Read,   // reads the file, which nobody may write or resize meanwhile
  Write,  // reads, writes and resizes it, sharing it with nobody
};
// Takes the locks for `mode` on an open file, never waiting. None when
// they are held; InUse when another open of the file conflicts (its locks
// are left as they were and ours released); Other when the file system
// cannot lock.
HostOpenError host_lock(int fd, HostLock mode);

// The kinds of file an open accepts. Every open is made without blocking,
// so that a FIFO never waits for a writer; the kinds say what is kept.
enum class HostFileKinds {
  Any,                   // whatever opens, folders apart
  RegularOrBlockDevice,  // a disk image the user named: a file or a whole disk
  Regular,               // a file an image names: regular files only
};

// Opens an existing file (never creates one). Read-only: read access and the
// reader's locks; otherwise read and write access and the writer's locks. A
// file locked against the open fails to open; so does one of a kind that
// `kinds` leaves out (NotRegular). On failure `error`, when given, receives
// the cause.
bool host_open(bool read_only, const char* path, HostFile& out, HostOpenError* error = nullptr,
               HostFileKinds kinds = HostFileKinds::Any);
// Creates or replaces a file for reading and writing, with the writer's locks.
bool host_create(const char* path, HostFile& out);
// Creates a file that does not exist yet (any name taken, a link included,
// fails), for reading and writing, with the writer's locks and the
// permission bits of the file `model` names (when given).
bool host_create_new(const char* path, const char* model, HostFile& out);
// Brings the folder's names to stable storage (after a rename in it).
bool host_sync_folder(const char* folder);
// Removes a file or a link (never a folder or another kind).
bool host_remove_file(const char* path);
bool host_size(const HostFile& file, std::uint64_t& size);
// False when the file is known to hold no data in [offset, offset + length):
// a hole of a sparse file, or past its end. True whenever that cannot be told
// (file systems without hole reporting, devices).
bool host_may_hold_data(const HostFile& file, std::uint64_t offset, std::uint64_t length);
bool host_read_at(std::uint64_t offset, void* buffer, const HostFile& file, std::uint32_t length);
bool host_write_at(std::uint64_t offset, const void* buffer, const HostFile& file, std::uint32_t length);
// Whether the open file is a regular file (not a device or a FIFO).
bool host_is_regular(const HostFile& file);
// Sets the file's size (ftruncate): cuts it, or extends it with a hole that
// reads as zeros.
bool host_set_size(const HostFile& file, std::uint64_t size);
// Waits until every write to the file is on stable storage (fsync); false
// when the host reports that it could not be written.
bool host_sync(const HostFile& file);
// The same for a file open as `fd` that someone else owns (the image file
// under a mounted folder, synced from a thread of its own).
bool host_sync_descriptor(int fd);

// Full-path resolution: made absolute against the working folder and
// normalised ("." and ".." components, repeated "/") without requiring the
// path to exist. False for an empty path or a result that does not fit in
// kHostPathMax bytes with its terminating zero.
bool host_full_path(std::string_view path, std::string& out);

enum class HostKind { Missing, File, Folder, Other };
struct HostEntry {
  HostKind kind = HostKind::Missing;
  std::uint64_t size = 0;
  // Which file system object it is (st_dev, st_ino): two paths that reach
  // the same folder, through a link, have the same pair.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
// Looks up one path (following links). A missing path is kind Missing.
HostEntry host_lookup(const char* path);
// The names in a folder, "." and ".." left out, sorted bytewise so that every
// run visits them in one order. False when the folder cannot be read.
bool host_list_folder(const char* path, std::vector<std::string>& names);
// The same, with each name's kind as the folder records it, so that a walk
// need not look every name up. Missing stands for "not recorded" (links,
// and file systems that keep no kinds in their folders): look it up.
struct HostFolderItem {
  std::string name;
  HostKind kind = HostKind::Missing;
};
bool host_list_folder(const char* path, std::vector<HostFolderItem>& items);
// Creates a folder; true also when a folder of that name already exists.
bool host_make_folder(const char* path);
// folder + "/" + name.
std::string host_join(std::string_view folder, std::string_view name);
// The part after the last "/" (the whole path when there is none).
std::string_view host_last_component(std::string_view path);

// Calendar time in the local time zone, laid out like the Windows SYSTEMTIME
// record that the FAT times are converted through.
struct SystemTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t day_of_week = 0;
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t millisecond = 0;
};

// A point in time as the host file system keeps it (UTC, since 1970).
struct HostFileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};
struct HostFileTimes {
  bool has_created = false;  // Linux keeps a birth time only on some file systems
  HostFileTime created;
  HostFileTime accessed;
  HostFileTime written;
};

bool host_get_times(const char* path, HostFileTimes& out);
// host_lookup and host_get_times of one path in one look (following links).
// False when the path cannot be looked up (a missing one included).
bool host_lookup_with_times(const char* path, HostEntry& entry, HostFileTimes& times);
// The same of a file already open.
bool host_lookup_with_times(const HostFile& file, HostEntry& entry, HostFileTimes& times);
// Linux cannot set a creation time: only access and write times are set.
bool host_set_times(const HostFile& file, const HostFileTime& accessed, const HostFileTime& written);
bool host_set_times(const char* path, const HostFileTime& accessed, const HostFileTime& written);
// Conversions through the process's local time zone.
bool host_time_to_local(const HostFileTime& time, SystemTime& out);
bool local_to_host_time(const SystemTime& local, HostFileTime& out);
void host_local_now(SystemTime& out);

}  // namespace rvx

namespace rvx {

// Folders reached through open descriptors. Below a folder, files and
// folders are made relative to its descriptor and the last component of a
// name is never followed: an existing link where a file or folder goes is
// removed and the real file or folder made in its place, and whatever the
// link pointed at is left alone. Only the folder opened by path (the one
// the user named) is reached through links.
class HostFolder {
 public:
  HostFolder() = default;
  explicit HostFolder(int fd) : handle_(fd) {}

  bool is_open() const { return handle_.is_open(); }
  int fd() const { return handle_.fd(); }

 private:
  HostFile handle_;
};

enum class HostMade {
  Ok,
  InTheWay,  // something else holds the name: a file where a folder goes, a folder or device where a file goes
  Failed,
};

// Opens a folder by its path, links followed.
bool host_open_folder(const char* path, HostFolder& out);
// Makes the folder `name` in `parent` and opens it; an existing folder is
// opened as it is, to be merged into.
HostMade host_make_folder_at(const HostFolder& parent, const char* name, HostFolder& out);
// Creates or replaces the file `name` in `folder`, with the writer's locks, as
// host_create does by path. A regular file with further hard links is
// unlinked and made anew rather than emptied, so its other names keep their
// bytes.
HostMade host_create_at(const HostFolder& folder, const char* name, HostFile& out);
// Looks up `name` in `folder` (following links), as host_lookup does a path.
HostEntry host_lookup_at(const HostFolder& folder, const char* name);
// Opens the regular file `name` in `folder` for reading (links followed),
// with its size and times from one look at the open file. Without a folder
// `name` is a path. The open never waits (a FIFO has no writer to wait for)
// and takes no locks: the file is only read, by positioned reads. False,
// with nothing open, for anything but a regular file that can be read.
bool host_open_source_at(const HostFolder* folder, const char* name, HostFile& out, HostEntry& entry,
                         HostFileTimes& times);
// Whether `name` in `folder` (links followed) is a regular file this process
// may open for reading, as the kernel's permission check for an open decides
// it, without opening it; `entry` receives what it is. Two system calls
// against the open, look and close of host_open_source_at.
bool host_readable_file_at(const HostFolder& folder, const char* name, HostEntry& entry);
// Removes `name` from `folder` if it is still the file that `file` holds.
bool host_remove_at(const HostFolder& folder, const char* name, const HostFile& file);
// Removes the file that `file` holds, reached by `path` (links in it
// followed, so a link the user named stays and its target goes).
bool host_remove_created(const char* path, const HostFile& file);

}  // namespace rvx
