#include "image/whole_file_rewrite.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace rvx {

namespace {

// The temporary file's name: the old name hidden behind a dot, with a
// unique tail that mkstemp fills in.
constexpr const char* kTemporaryTail = ".XXXXXX";

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

WholeFileRewrite::~WholeFileRewrite() { abandon(); }

void WholeFileRewrite::abandon() {
  if (committed_ || temporary_.empty()) return;
  // Only the file this rewrite made goes, even if the name was taken over.
  struct stat held {};
  struct stat named {};
  if (file_.is_open() && ::fstat(file_.fd(), &held) == 0 && ::lstat(temporary_.c_str(), &named) == 0 &&
      same_file(held, named))
    ::unlink(temporary_.c_str());
  file_.close();
  temporary_.clear();
}

ResultCode WholeFileRewrite::begin(const char* path) {
  abandon();
  committed_ = false;
  std::vector<char> real(kHostPathMax);
  if (path == nullptr || ::realpath(path, real.data()) == nullptr) return kErrOpen;
  target_ = real.data();
  struct stat old {};
  if (::stat(target_.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return kErrOpen;
  const std::size_t slash = target_.rfind('/');
  std::string name = target_.substr(0, slash + 1) + "." + target_.substr(slash + 1) + kTemporaryTail;
  if (name.size() >= kHostPathMax) return kErrOpen;
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return kErrOpen;
  file_ = HostFile(fd);
  temporary_ = name;
  // The owner first: a change of owner clears the set-id bits that the
  // mode then puts back. Only a privileged process can give a file away;
  // any process may give it a group it belongs to.
  if (::geteuid() == 0)
    (void)::fchown(fd, old.st_uid, old.st_gid);
  else
    (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  if (::fchmod(fd, old.st_mode & 07777) != 0) {
    abandon();
    return kErrOpen;
  }
  return kOk;
}

ResultCode WholeFileRewrite::commit() {
  if (temporary_.empty() || !file_.is_open()) return kErrRewriteKeptOld;
  struct stat held {};
  struct stat named {};
  if (!host_sync(file_) || ::fstat(file_.fd(), &held) != 0 || ::lstat(temporary_.c_str(), &named) != 0 ||
      !same_file(held, named) || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    abandon();
    return kErrRewriteKeptOld;
  }
  committed_ = true;
  file_.close();
  const std::size_t slash = target_.rfind('/');
  // The rename is durable once the folder that holds the name is written out.
  const bool durable = host_sync_folder(target_.substr(0, slash == 0 ? 1 : slash).c_str());
  temporary_.clear();
  return durable ? kOk : kErrWrite;
}

}  // namespace rvx
