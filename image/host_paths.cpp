// Host paths and folders.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "image/host.h"

namespace rvx {

namespace {

bool working_folder(std::string& out) {
  std::vector<char> buffer(kHostPathMax);
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return false;
  out = buffer.data();
  return true;
}

// Lexical normalisation of an absolute path: "." dropped, ".." removes the
// component before it (and stays at the root), repeated "/" collapse.
std::string normalise_absolute(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    pos = end + 1;
  }
  if (kept.empty()) return "/";
  std::string result;
  for (const std::string_view part : kept) {
    result += '/';
    result += part;
  }
  return result;
}

}  // namespace

bool host_full_path(std::string_view path, std::string& out) {
  if (path.empty()) return false;
  std::string absolute;
  if (path.front() != '/') {
    if (!working_folder(absolute)) return false;
    absolute += '/';
  }
  absolute += path;
  std::string normal = normalise_absolute(absolute);
  if (normal.size() >= kHostPathMax) return false;
  out = std::move(normal);
  return true;
}

HostEntry host_lookup(const char* path) {
  HostEntry entry;
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return entry;
  entry.device = static_cast<std::uint64_t>(st.st_dev);
  entry.inode = static_cast<std::uint64_t>(st.st_ino);
  if (S_ISREG(st.st_mode)) {
    entry.kind = HostKind::File;
    entry.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = HostKind::Folder;
  } else {
    entry.kind = HostKind::Other;
  }
  return entry;
}

namespace {

HostKind recorded_kind(unsigned char type) {
  switch (type) {
    case DT_REG:
      return HostKind::File;
    case DT_DIR:
      return HostKind::Folder;
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
      return HostKind::Other;
    default:  // a link (followed by a lookup), or not recorded
      return HostKind::Missing;
  }
}

}  // namespace

bool host_list_folder(const char* path, std::vector<HostFolderItem>& items) {
  struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(opendir(path));
  if (!dir) return false;
  std::vector<HostFolderItem> found;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return false;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    found.push_back({std::string(name), recorded_kind(entry->d_type)});
  }
  // std::string compares bytes as unsigned char.
  std::sort(found.begin(), found.end(),
            [](const HostFolderItem& a, const HostFolderItem& b) { return a.name < b.name; });
  items = std::move(found);
  return true;
}

bool host_list_folder(const char* path, std::vector<std::string>& names) {
  std::vector<HostFolderItem> items;
  if (!host_list_folder(path, items)) return false;
  std::vector<std::string> found;
  found.reserve(items.size());
  for (HostFolderItem& item : items) found.push_back(std::move(item.name));
  names = std::move(found);
  return true;
}

bool host_make_folder(const char* path) {
  if (mkdir(path, 0777) == 0) return true;
  if (errno != EEXIST) return false;
  return host_lookup(path).kind == HostKind::Folder;
}

std::string host_join(std::string_view folder, std::string_view name) {
  std::string result(folder);
  if (result.empty() || result.back() != '/') result += '/';
  result += name;
  return result;
}

std::string_view host_last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace rvx
