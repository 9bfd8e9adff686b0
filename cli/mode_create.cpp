// rvx --create FILE SIZE: a new disk image with its partition table and
// formatted FAT volumes. The image is built under a temporary name beside
// FILE and renamed into place only once it is complete and on storage, so a
// failure at any step leaves no FILE and no temporary file behind.
#include "cli/mode_create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/mode.h"
#include "cli/mode_volume.h"
#include "cli/mount_and_run.h"
#include "cli/open_image.h"
#include "cli/run_command.h"
#include "image/container_create.h"
#include "image/flat_image.h"
#include "image/format_table.h"
#include "image/host.h"
#include "ops/disk_layout.h"
#include "ops/messages.h"
#include "text/host_text.h"
#include "text/path_extension.h"

namespace rvx {
namespace {

constexpr ModeOption kCreateOptions[] = {
    {.name = "format", .takes_value = true},
    {.name = "force"},
    {.name = "fat", .takes_value = true},
    {.name = "table", .takes_value = true},
    {.name = "empty"},
    {.name = "partition", .takes_value = true},
    {.name = "label", .takes_value = true},
    {.name = "cluster", .takes_value = true},
};

constexpr const char* kCreateUsage =
    "Usage: rvx --create FILE SIZE [options]\n"
    "Makes the new disk image FILE with a partition table and formatted FAT volumes.\n"
    "  SIZE               bytes with an optional K, M, G or T, or a floppy:\n"
    "                     2HD (1232K), 1440K (2HQ), 1200K (2HC), 720K, 640K (2DD), 2880K (2ED)\n"
    "  --format NAME      the container, when FILE's extension does not say it:\n"
    "                     img (.img .raw: PC/AT disk), ima (.ima .flp .vfd .tfd .bin .hdm: floppy),\n"
    "                     xdf (X68000 floppy), h0 (.h0-.h4: FM-Towns disk), hds (X68000 SCSI disk),\n"
    "                     hdf (X68000 SASI disk), raw66m (PC-98 disk of 66M)\n"
    "  --force            replace FILE when it is a regular file\n"
    "  --table KIND       mbr (default on PC/AT disks), gpt, or none for one whole-disk volume\n"
    "  --empty            a disk of zeros: no table, no volume\n"
    "  --partition SIZE[:NAME]  one partition of SIZE (repeat for several); without it one\n"
    "                     partition takes the disk\n"
    "  --fat 12|16|32|human68k  the FAT width (default: by the size)\n"
    "  --cluster BYTES    the cluster size (default: by the size)\n"
    "  --label TEXT       the volume label (at most 11 bytes of Shift_JIS)\n";

int run_create(const ModeArguments& arguments);

}  // namespace

extern const Mode kCreateMode = {
    .name = "create",
    .summary = "make a new disk image with a partition table and FAT volumes",
    .usage = kCreateUsage,
    .options = kCreateOptions,
    .min_positional = 2,
    .max_positional = 2,
    .run = run_create,
};

namespace {

std::string shown(std::string_view host_path) { return host_path_for_display(host_path); }

std::string format_names() {
  std::string names;
  for (const CreatableFormat& f : creatable_formats()) {
    if (!names.empty()) names += ", ";
    names += f.name;
  }
  return names;
}

// The temporary file beside FILE, removed on every path that does not
// rename it into place.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // ".NAME.rvx-XXXXXX.EXT" in FILE's folder, made with O_EXCL; the
  // extension stays so that the image opens by it as FILE will.
  bool make(const std::string& folder, std::string_view name) {
    const std::string_view extension = path_extension(name);
    const std::string suffix = extension.empty() ? std::string() : "." + std::string(extension);
    std::string pattern = host_join(folder, "." + std::string(name) + ".rvx-XXXXXX" + suffix);
    if (pattern.size() >= kHostPathMax) return false;
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return false;
    path_ = pattern;
    // The permissions a newly created file gets, not mkstemp's 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
    ::close(fd);
    return ok;
  }

  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

struct CreateTarget {
  std::string full_path;
  std::string folder;
  std::string name;
};

bool check_target(const Mode& mode, const std::string& argument, bool force, CreateTarget& target) {
  if (!host_full_path(argument, target.full_path)) {
    print_mode_failure(mode, "%s: the path cannot be used (empty or too long)", shown(argument).c_str());
    return false;
  }
  const std::string_view name = host_last_component(target.full_path);
  target.name = std::string(name);
  target.folder = target.full_path.substr(0, target.full_path.size() - name.size());
  if (target.folder.size() > 1) target.folder.pop_back();
  if (host_lookup(target.folder.c_str()).kind != HostKind::Folder) {
    print_mode_failure(mode, "%s: the folder %s does not exist", shown(argument).c_str(), shown(target.folder).c_str());
    return false;
  }
  struct stat st {};
  if (::lstat(target.full_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    print_mode_failure(mode, "%s: cannot be looked up", shown(argument).c_str());
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    print_mode_failure(mode, "%s exists and is not a regular file; it is never replaced", shown(argument).c_str());
    return false;
  }
  if (!force) {
    print_mode_failure(mode, "%s exists; --force replaces it", shown(argument).c_str());
    return false;
  }
  // An image another program holds (an emulator running on it) is not
  // replaced under it.
  HostFile held;
  HostOpenError cause = HostOpenError::None;
  if (!host_open(false, target.full_path.c_str(), held, &cause) && cause == HostOpenError::InUse) {
    print_mode_failure(mode, "%s is in use by another program and is not replaced", shown(argument).c_str());
    return false;
  }
  return true;
}

bool read_request(const Mode& mode, const ModeArguments& a, LayoutRequest& request) {
  if (const std::string* v = a.value("table")) request.table = *v;
  if (const std::string* v = a.value("fat")) request.fat = *v;
  if (const std::string* v = a.value("label")) request.label = *v;
  request.empty = a.has("empty");
  request.partitions = a.values("partition");
  if (const std::string* v = a.value("cluster")) {
    std::uint64_t bytes = 0;
    if (!parse_byte_size(*v, bytes) || bytes == 0 || bytes > UINT32_MAX) {
      print_mode_failure(mode, "--cluster %s: a byte count (512 to 32768, a power of two)", v->c_str());
      return false;
    }
    request.cluster_bytes = static_cast<std::uint32_t>(bytes);
  }
  return true;
}

const CreatableFormat* choose_format(const Mode& mode, const ModeArguments& a, const std::string& file) {
  if (const std::string* v = a.value("format")) {
    const CreatableFormat* format = creatable_format_named(*v);
    if (format == nullptr) {
      print_mode_failure(mode, "--format %s: cannot create a container of format \"%s\" (it creates %s)", v->c_str(),
                         v->c_str(), format_names().c_str());
    }
    return format;
  }
  const CreatableFormat* format = creatable_format_for_path(file);
  if (format == nullptr) {
    const std::string_view extension = path_extension(file);
    print_mode_failure(mode, "%s: cannot create a container of format \"%.*s\"; --format NAME chooses one of %s",
                       shown(file).c_str(), static_cast<int>(extension.size()), extension.data(),
                       format_names().c_str());
  }
  return format;
}

ResultCode open_new_container(const CreatableFormat& format, const char* path, const NewDisk& disk,
                              ImageHandle& handle) {
  if (format.opened_as == kImageFlat) return open_flat_with_geometry(handle, path, false, 0, disk.geometry);
  const ImageFormat* row = image_format_for(format.opened_as);
  if (row == nullptr || row->probe == nullptr) return kErrUnsupported;
  return open_image_as(handle, row->probe, path, false);
}

// The made image opens as FILE will be opened, as the kind of disk it was
// made for, and every volume of the layout is found where it was put and
// mounts, as the file commands will find and mount it.
bool opens_as_made(const char* path, const NewDisk& disk, const DiskLayout& layout) {
  ModeImage image;
  if (open_image(true, image.info, image.handle, path) != kOk || image.handle.type == kImageNone) return false;
  const DiskKind kind = disk.floppy ? DiskKind::SingleFloppy : DiskKind::Partitioned;
  if (image.info.disk_kind != kind) return false;
  for (std::uint32_t i = 0; i < layout.volumes.size(); ++i) {
    DiskRange range;
    if (!choose_volume_range(image.handle, image.info, i, range) || range.offset != layout.volumes[i].offset)
      return false;
    MountedVolume volume;
    if (!mount_volume(image.handle, image.info, range, volume)) return false;
    fat_unmount(volume);
  }
  return true;
}

// Makes the disk in the temporary file: container, layout, storage.
int build_image(const Mode& mode, const CreatableFormat& format, const NewDisk& disk, const DiskLayout& layout,
                bool empty, const std::string& shown_file, const std::string& path) {
  std::string refusal;
  if (create_blank_container(format.name, path.c_str(), disk, ContainerOptions{}, refusal) < 0) {
    print_mode_failure(mode, "%s: %s", shown_file.c_str(), refusal.c_str());
    return 1;
  }
  ImageHandle handle;
  if (open_new_container(format, path.c_str(), disk, handle) != kOk) {
    print_mode_failure(mode, "%s: the new container does not open", shown_file.c_str());
    return 1;
  }
  const ResultCode written = write_disk_layout(handle, layout);
  const ResultCode flushed = written < 0 ? written : image_flush(handle);
  image_close(handle);
  if (written < 0 || flushed < 0) {
    print_message(kMsgImageWriteFailed);
    print_mode_failure(mode, "%s was not made", shown_file.c_str());
    return 1;
  }
  if (!empty && !opens_as_made(path.c_str(), disk, layout)) {
    print_mode_failure(mode, "%s: the disk as made would not be opened and mounted as made; nothing was made",
                       shown_file.c_str());
    return 1;
  }
  return 0;
}

bool put_in_place(const std::string& from, const CreateTarget& target, bool force) {
  if (force) return ::rename(from.c_str(), target.full_path.c_str()) == 0;
  // Without --force a FILE that appeared meanwhile is not replaced.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.full_path.c_str(), RENAME_NOREPLACE) == 0;
}

int run_create(const ModeArguments& a) {
  const Mode& mode = kCreateMode;
  const std::string& file = a.positional[0];
  const CreatableFormat* format = choose_format(mode, a, file);
  if (format == nullptr) return 1;
  std::string refusal;
  NewDisk disk;
  if (!describe_new_disk(*format, a.positional[1], disk, refusal)) {
    print_mode_failure(mode, "%s", refusal.c_str());
    return 1;
  }
  LayoutRequest request;
  if (!read_request(mode, a, request)) return 1;
  DiskLayout layout;
  if (!choose_disk_layout(*format, disk, request, layout, refusal)) {
    print_mode_failure(mode, "%s", refusal.c_str());
    return 1;
  }
  const bool force = a.has("force");
  CreateTarget target;
  if (!check_target(mode, file, force, target)) return 1;
  TemporaryFile temporary;
  if (!temporary.make(target.folder, target.name)) {
    print_mode_failure(mode, "%s: cannot create a file in %s", shown(file).c_str(), shown(target.folder).c_str());
    return 1;
  }
  if (const int rc = build_image(mode, *format, disk, layout, request.empty, shown(file), temporary.path()); rc != 0)
    return rc;
  if (!put_in_place(temporary.path(), target, force)) {
    print_mode_failure(mode, "%s: %s", shown(file).c_str(),
                       errno == EEXIST ? "appeared meanwhile and is not replaced" : "cannot be put in place");
    return 1;
  }
  temporary.keep();
  if (!host_sync_folder(target.folder.c_str())) {
    print_mode_failure(mode, "%s: its folder could not be brought to storage", shown(file).c_str());
    return 1;
  }
  print_message(kMsgDone);
  return 0;
}

}  // namespace

}  // namespace rvx
