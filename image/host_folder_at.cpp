// Files and folders made below an open folder descriptor. The last component
// of every name is reached without following links, so a link that someone
// else left in the destination is replaced, never written through.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "image/host.h"

namespace rvx {

namespace {

int open_at_retrying(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(folder, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The writer's locks that host_create takes.
bool lock_exclusive(int fd) { return host_lock(fd, HostLock::Write) == HostOpenError::None; }

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What holds `name` in `folder`, the name itself looked at (a link is seen
// as a link). False when nothing can be looked up there.
bool look_here(int folder, const char* name, struct stat& st) {
  return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A folder descriptor for reaching names only: O_PATH needs no read
// permission on the folder, just as making a file by its full path needs
// none. O_NOFOLLOW with O_DIRECTORY refuses a link.
int open_folder_here(int folder, const char* name) {
  return open_at_retrying(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
}

HostMade made_folder(int folder, const char* name, HostFolder& out) {
  HostFolder opened(open_folder_here(folder, name));
  if (!opened.is_open()) return HostMade::Failed;
  out = std::move(opened);
  return HostMade::Ok;
}

HostMade new_file(int folder, const char* name, HostFile& out) {
  HostFile file(open_at_retrying(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  if (!file.is_open() || !lock_exclusive(file.fd())) return HostMade::Failed;
  out = std::move(file);
  return HostMade::Ok;
}

// Replaces the existing regular file `name`. It is emptied only once its
// lock is held, so a file that another process has locked is left as it is,
// and only when it holds bytes (a truncate to zero makes ext4 write the new
// data back at close). A file with further hard links shares its data with
// names outside our reach: it is unlinked and made anew instead.
HostMade replace_file(int folder, const char* name, const struct stat& seen, HostFile& out) {
  // O_NONBLOCK keeps the open from waiting should the name have become a
  // device or a pipe since it was looked at; regular files ignore it.
  HostFile file(open_at_retrying(folder, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK));
  if (!file.is_open()) return HostMade::Failed;
  struct stat st {};
  if (fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) || !same_object(st, seen)) return HostMade::Failed;
  if (!lock_exclusive(file.fd())) return HostMade::Failed;
  if (st.st_nlink > 1) {
    if (unlinkat(folder, name, 0) != 0) return HostMade::Failed;
    return new_file(folder, name, out);
  }
  if (st.st_size != 0 && ftruncate(file.fd(), 0) != 0) return HostMade::Failed;
  out = std::move(file);
  return HostMade::Ok;
}

}  // namespace

bool host_open_folder(const char* path, HostFolder& out) {
  out = HostFolder();
  if (path == nullptr || *path == '\0') return false;
  HostFolder folder(open_at_retrying(AT_FDCWD, path, O_PATH | O_DIRECTORY));
  if (!folder.is_open()) return false;
  out = std::move(folder);
  return true;
}

HostMade host_make_folder_at(const HostFolder& parent, const char* name, HostFolder& out) {
  out = HostFolder();
  if (!parent.is_open()) return HostMade::Failed;
  const int at = parent.fd();
  if (mkdirat(at, name, 0777) == 0) return made_folder(at, name, out);
  if (errno != EEXIST) return HostMade::Failed;
  // A real folder is merged into.
  if (made_folder(at, name, out) == HostMade::Ok) return HostMade::Ok;
  struct stat st {};
  if (!look_here(at, name, st)) return HostMade::Failed;
  if (S_ISDIR(st.st_mode)) return HostMade::Failed;  // a folder that cannot be opened
  if (!S_ISLNK(st.st_mode)) return HostMade::InTheWay;
  // A link, dangling or not, gives way to a real folder; its target stays.
  if (unlinkat(at, name, 0) != 0 || mkdirat(at, name, 0777) != 0) return HostMade::Failed;
  return made_folder(at, name, out);
}

HostMade host_create_at(const HostFolder& folder, const char* name, HostFile& out) {
  out.close();
  if (!folder.is_open()) return HostMade::Failed;
  const int at = folder.fd();
  // A name that holds nothing yet (the usual case) costs one open; with
  // O_EXCL an existing link, even a dangling one, is never followed.
  HostFile file(open_at_retrying(at, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  if (file.is_open()) {
    if (!lock_exclusive(file.fd())) return HostMade::Failed;
    out = std::move(file);
    return HostMade::Ok;
  }
  if (errno != EEXIST) return HostMade::Failed;
  struct stat st {};
  if (!look_here(at, name, st)) return HostMade::Failed;
  if (S_ISREG(st.st_mode)) return replace_file(at, name, st, out);
  if (!S_ISLNK(st.st_mode)) return HostMade::InTheWay;  // a folder, a pipe, a device
  // A link gives way to a real file; its target stays as it was.
  if (unlinkat(at, name, 0) != 0) return HostMade::Failed;
  return new_file(at, name, out);
}

HostEntry host_lookup_at(const HostFolder& folder, const char* name) {
  HostEntry entry;
  struct stat st {};
  if (!folder.is_open() || name == nullptr || fstatat(folder.fd(), name, &st, 0) != 0) return entry;
  entry.device = static_cast<std::uint64_t>(st.st_dev);
  entry.inode = static_cast<std::uint64_t>(st.st_ino);
  if (S_ISREG(st.st_mode)) {
    entry.kind = HostKind::File;
    entry.size = static_cast<std::uint64_t>(st.st_size);
  } else {
    entry.kind = S_ISDIR(st.st_mode) ? HostKind::Folder : HostKind::Other;
  }
  return entry;
}

bool host_open_source_at(const HostFolder* folder, const char* name, HostFile& out, HostEntry& entry,
                         HostFileTimes& times) {
  out.close();
  if (name == nullptr || *name == '\0' || (folder != nullptr && !folder->is_open())) return false;
  // O_NONBLOCK lets a FIFO's open return at once (it is refused below);
  // regular files ignore the flag, so it is left set for the reads.
  HostFile file(open_at_retrying(folder != nullptr ? folder->fd() : AT_FDCWD, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.is_open() || !host_lookup_with_times(file, entry, times) || entry.kind != HostKind::File) return false;
  out = std::move(file);
  return true;
}

bool host_readable_file_at(const HostFolder& folder, const char* name, HostEntry& entry) {
  entry = host_lookup_at(folder, name);
  return entry.kind == HostKind::File && faccessat(folder.fd(), name, R_OK, AT_EACCESS) == 0;
}

bool host_remove_at(const HostFolder& folder, const char* name, const HostFile& file) {
  struct stat held {};
  struct stat named {};
  if (!folder.is_open() || !file.is_open() || fstat(file.fd(), &held) != 0) return false;
  if (!look_here(folder.fd(), name, named) || !same_object(held, named)) return false;
  return unlinkat(folder.fd(), name, 0) == 0;
}

bool host_remove_created(const char* path, const HostFile& file) {
  struct stat held {};
  if (path == nullptr || !file.is_open() || fstat(file.fd(), &held) != 0) return false;
  // The path may lead to the file through links: the file itself is removed.
  const std::unique_ptr<char, decltype(&::free)> real(realpath(path, nullptr), &::free);
  struct stat named {};
  if (!real || lstat(real.get(), &named) != 0 || !same_object(held, named)) return false;
  return unlink(real.get()) == 0;
}

}  // namespace rvx
