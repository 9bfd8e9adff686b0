// Host files: open with the locks that qemu also takes on its images, 64-bit
// positioned transfers that move exactly the count asked for.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "image/host.h"

namespace rvx {

HostFile& HostFile::operator=(HostFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void HostFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

// Locks owned by the open file description, in the byte-range scheme that
// qemu uses on its images, so that qemu and rvx see each other's opens. Byte
// 100 + b stands for holding permission b, byte 200 + b for refusing to
// share it with other users of the file; all of them are shared locks. An
// open takes its bytes first and only then looks for a conflicting holder,
// so of two opens racing each other at least one sees the other.
constexpr off_t kPermissionBase = 100;
constexpr off_t kUnsharedBase = 200;
// Permission bits: consistent read, write, write unchanged, resize, and
// changes of the graph of nodes (which older versions still lock).
constexpr unsigned kConsistentRead = 1u << 0;
constexpr unsigned kWrite = 1u << 1;
constexpr unsigned kResize = 1u << 3;
constexpr unsigned kAllPermissions = 0x1F;
constexpr unsigned kPermissionBits = 5;

struct LockSet {
  unsigned held;      // permissions taken
  unsigned unshared;  // permissions others may not hold meanwhile
};

// A reader needs the bytes to stay as they are: nobody may write or resize
// the file meanwhile, but other readers are welcome. A writer shares
// nothing.
constexpr LockSet kReaderLocks{.held = kConsistentRead, .unshared = kWrite | kResize};
constexpr LockSet kWriterLocks{.held = kConsistentRead | kWrite | kResize, .unshared = kAllPermissions};

struct flock lock_bytes(short type, off_t at, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = length;
  lock.l_pid = 0;
  return lock;
}

bool take_bytes(int fd, off_t at, off_t length) {
  struct flock lock = lock_bytes(F_RDLCK, at, length);
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether another open file description holds a lock on any of the bytes
// (ours never conflict with themselves).
bool held_elsewhere(int fd, off_t at, off_t length, bool& held) {
  struct flock lock = lock_bytes(F_WRLCK, at, length);
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  held = lock.l_type != F_UNLCK;
  return true;
}

void release_all(int fd) {
  struct flock lock = lock_bytes(F_UNLCK, 0, 0);
  (void)fcntl(fd, F_OFD_SETLK, &lock);
}

HostOpenError lock_failure(int fd, int error) {
  release_all(fd);
  // A conflicting lock is EAGAIN (EACCES on some systems); anything else
  // is a file system that cannot lock.
  return error == EAGAIN || error == EACCES ? HostOpenError::InUse : HostOpenError::Other;
}

// Calls step(first byte, count) for each run of consecutive permissions in
// `bits`, their bytes counted from `base`: a lock or a look at several
// bytes in one call is a lock or a look at each of them.
template <typename Step>
bool for_each_run(unsigned bits, off_t base, Step&& step) {
  for (unsigned bit = 0; bit < kPermissionBits;) {
    if ((bits & (1u << bit)) == 0) {
      ++bit;
      continue;
    }
    unsigned end = bit + 1;
    while (end < kPermissionBits && (bits & (1u << end)) != 0) ++end;
    if (!step(base + static_cast<off_t>(bit), static_cast<off_t>(end - bit))) return false;
    bit = end;
  }
  return true;
}

HostOpenError take_locks(int fd, const LockSet& set) {
  const auto take = [fd](off_t at, off_t length) { return take_bytes(fd, at, length); };
  if (!for_each_run(set.held, kPermissionBase, take) || !for_each_run(set.unshared, kUnsharedBase, take)) {
    return lock_failure(fd, errno);
  }
  // A permission we take must not be one another user refuses to share,
  // and one we refuse to share must not be held by another user.
  bool held = false;
  int error = 0;
  const auto look = [&](off_t at, off_t length) {
    if (!held_elsewhere(fd, at, length, held)) {
      error = errno;
      return false;
    }
    if (held) error = EAGAIN;
    return !held;
  };
  if (!for_each_run(set.held, kUnsharedBase, look) || !for_each_run(set.unshared, kPermissionBase, look)) {
    return lock_failure(fd, error);
  }
  return HostOpenError::None;
}

}  // namespace

HostOpenError host_lock(int fd, HostLock mode) {
  return take_locks(fd, mode == HostLock::Write ? kWriterLocks : kReaderLocks);
}

namespace {

// Folder, kinds left out, or none: what the open found at the descriptor.
HostOpenError kind_error(int fd, HostFileKinds kinds) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return HostOpenError::Other;
  if (S_ISDIR(st.st_mode)) return HostOpenError::Folder;
  const bool regular = S_ISREG(st.st_mode);
  switch (kinds) {
    case HostFileKinds::Any:
      return HostOpenError::None;
    case HostFileKinds::RegularOrBlockDevice:
      return regular || S_ISBLK(st.st_mode) ? HostOpenError::None : HostOpenError::NotRegular;
    case HostFileKinds::Regular:
      return regular ? HostOpenError::None : HostOpenError::NotRegular;
  }
  return HostOpenError::Other;
}

// The open was made non-blocking so that a FIFO could not hold it; the
// transfers that follow wait as usual.
bool clear_non_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

HostOpenError open_error_of(int error, bool read_only, const char* path) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return HostOpenError::Missing;
    case EISDIR:
      return HostOpenError::Folder;
    case EROFS:
      return HostOpenError::ReadOnly;
    case ETXTBSY:
      return HostOpenError::InUse;
    case ENXIO:  // a socket, or a device with nothing behind it
      return HostOpenError::NotRegular;
    case EACCES:
    case EPERM: {
      // Refused for writing: a file that still opens for reading is a
      // read-only one (its mode, or an immutable file). Non-blocking, so
      // that a FIFO does not wait for a writer here.
      if (read_only) return HostOpenError::AccessDenied;
      const HostFile reader(open_retrying(path, O_RDONLY | O_NONBLOCK, 0));
      return reader.is_open() ? HostOpenError::ReadOnly : HostOpenError::AccessDenied;
    }
    default:
      return HostOpenError::Other;
  }
}

bool open_failed(HostOpenError* error, HostOpenError cause) {
  if (error != nullptr) *error = cause;
  return false;
}

}  // namespace

bool host_open(bool read_only, const char* path, HostFile& out, HostOpenError* error, HostFileKinds kinds) {
  out.close();
  if (path == nullptr || *path == '\0') return open_failed(error, HostOpenError::Missing);
  HostFile file(open_retrying(path, (read_only ? O_RDONLY : O_RDWR) | O_NONBLOCK, 0));
  if (!file.is_open()) return open_failed(error, open_error_of(errno, read_only, path));
  if (const HostOpenError kind = kind_error(file.fd(), kinds); kind != HostOpenError::None) {
    return open_failed(error, kind);
  }
  if (!clear_non_blocking(file.fd())) return open_failed(error, HostOpenError::Other);
  if (const HostOpenError locked = host_lock(file.fd(), read_only ? HostLock::Read : HostLock::Write);
      locked != HostOpenError::None) {
    return open_failed(error, locked);
  }
  out = std::move(file);
  return true;
}

bool host_create(const char* path, HostFile& out) {
  out.close();
  if (path == nullptr || *path == '\0') return false;
  // A file made by this open is new and empty: nobody else can hold it and
  // there is nothing to empty. (A truncate of a new file would also make
  // ext4 write its data back at close, as for a file replaced by truncation.)
  HostFile file(open_retrying(path, O_RDWR | O_CREAT | O_EXCL, 0666));
  if (file.is_open()) {
    if (host_lock(file.fd(), HostLock::Write) != HostOpenError::None) return false;
    out = std::move(file);
    return true;
  }
  if (errno != EEXIST) return false;
  // An existing file is emptied only once the lock is held, so a file that
  // another process has locked is left untouched; one already empty is left
  // as it is.
  file = HostFile(open_retrying(path, O_RDWR | O_CREAT, 0666));
  if (!file.is_open()) return false;
  if (host_lock(file.fd(), HostLock::Write) != HostOpenError::None) return false;
  struct stat st {};
  if (fstat(file.fd(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (st.st_size != 0 && ftruncate(file.fd(), 0) != 0) return false;
  out = std::move(file);
  return true;
}

bool host_may_hold_data(const HostFile& file, std::uint64_t offset, std::uint64_t length) {
  if (!file.is_open() || length == 0) return true;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return true;
  const off_t data = lseek(file.fd(), static_cast<off_t>(offset), SEEK_DATA);
  // ENXIO: no data at or after the offset. Anything else (EINVAL where holes
  // are not reported) says nothing.
  if (data < 0) return errno != ENXIO;
  return static_cast<std::uint64_t>(data) - offset < length;
}

bool host_size(const HostFile& file, std::uint64_t& size) {
  if (!file.is_open()) return false;
  // Seeking to the end also gives the size of block devices, where st_size
  // is 0. Transfers are positioned, so the file offset does not matter.
  const off_t end = lseek(file.fd(), 0, SEEK_END);
  if (end < 0) return false;
  size = static_cast<std::uint64_t>(end);
  return true;
}

namespace {

constexpr std::uint64_t kMaxFileOffset = static_cast<std::uint64_t>(INT64_MAX);

bool range_addressable(std::uint64_t offset, std::uint32_t length) {
  return offset <= kMaxFileOffset && length <= kMaxFileOffset - offset;
}

}  // namespace

bool host_read_at(std::uint64_t offset, void* buffer, const HostFile& file, std::uint32_t length) {
  if (!file.is_open() || !range_addressable(offset, length)) return false;
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::uint32_t done = 0;
  while (done < length) {
    const ssize_t n = pread(file.fd(), p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or the end of the file before the count
    done += static_cast<std::uint32_t>(n);
  }
  return true;
}

bool host_write_at(std::uint64_t offset, const void* buffer, const HostFile& file, std::uint32_t length) {
  if (!file.is_open() || !range_addressable(offset, length)) return false;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  std::uint32_t done = 0;
  while (done < length) {
    const ssize_t n = pwrite(file.fd(), p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint32_t>(n);
  }
  return true;
}

bool host_is_regular(const HostFile& file) {
  struct stat st {};
  return file.is_open() && fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode);
}

bool host_set_size(const HostFile& file, std::uint64_t size) {
  if (!file.is_open() || size > kMaxFileOffset) return false;
  int rc;
  do {
    rc = ftruncate(file.fd(), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool host_sync(const HostFile& file) { return file.is_open() && host_sync_descriptor(file.fd()); }

bool host_sync_descriptor(int fd) {
  if (fd < 0) return false;
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool host_create_new(const char* path, const char* model, HostFile& out) {
  out.close();
  if (path == nullptr || *path == '\0') return false;
  struct stat like {};
  if (model != nullptr && stat(model, &like) != 0) return false;
  // O_EXCL fails on any name already taken, a link included, so nothing
  // that lay there is reached or emptied.
  HostFile file(open_retrying(path, O_RDWR | O_CREAT | O_EXCL, 0600));
  if (!file.is_open()) return false;
  if (host_lock(file.fd(), HostLock::Write) != HostOpenError::None ||
      (model != nullptr && fchmod(file.fd(), like.st_mode & 0777) != 0)) {
    unlink(path);
    return false;
  }
  out = std::move(file);
  return true;
}

bool host_sync_folder(const char* folder) {
  const int fd = open_retrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // File systems that cannot sync a folder say EINVAL: nothing more can be
  // done there.
  const bool synced = rc == 0 || errno == EINVAL;
  ::close(fd);
  return synced;
}

bool host_remove_file(const char* path) {
  struct stat named {};
  if (path == nullptr || lstat(path, &named) != 0) return false;
  if (!S_ISREG(named.st_mode) && !S_ISLNK(named.st_mode)) return false;
  return unlink(path) == 0;
}

}  // namespace rvx
