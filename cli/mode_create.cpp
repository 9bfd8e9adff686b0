// rvx --create FILE SIZE: a new disk image with its partition table and
// formatted FAT volumes. The image is built under a temporary name beside
// FILE and renamed into place only once it is complete and on storage, so a
// failure at any step leaves no FILE and no temporary file behind.
#include "cli/mode_create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/mode.h"
#include "cli/mode_volume.h"
#include "cli/mount_and_run.h"
#include "cli/open_image.h"
#include "cli/run_command.h"
#include "formats/create/container_creators.h"
#include "image/container_create.h"
#include "image/flat_image.h"
#include "image/format_table.h"
#include "image/host.h"
#include "image/image_traits.h"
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
    {.name = "fixed"},
    {.name = "compat", .takes_value = true},
    {.name = "base", .takes_value = true},
    {.name = "floppies", .takes_value = true},
};

constexpr const char* kCreateUsage =
    "Usage: rvx --create FILE SIZE [options]\n"
    "Makes the new disk image FILE with a partition table and formatted FAT volumes.\n"
    "  SIZE               bytes with an optional K, M, G or T, or a floppy:\n"
    "                     2HD (1232K), 1440K (2HQ), 1200K (2HC), 720K, 640K (2DD), 2880K (2ED)\n"
    "  --format NAME      the container, when FILE's extension does not say it (rvx --formats\n"
    "                     lists them): raw (.img .raw), hdi, thd, nhd, slh, vhd100 (.hdd), raw66m,\n"
    "                     towns (.h0-.h4), x68k-sasi (.hdf), x68k-scsi (.hds), flat (.ima .flp .vfd\n"
    "                     .tfd .bin .hdm), xdf, fdi, sized-header, nfd, d88, dcp (.dcp .dcu), dim,\n"
    "                     sector-index (.2hd .2dd .2d), imz, qcow2, qcow, vhd, vdi, cowd (.dsk),\n"
    "                     vmdk, vmdk-flat, vmdk-split, vmdk-split-flat, parallels,\n"
    "                     parallels-bundle, bochs, chained-sparse (.0-.9), overlay\n"
    "  --fixed            vhd, vdi: every block allocated (default: dynamic)\n"
    "  --compat 1.1|0.10  qcow2: version 3 (default) or version 2\n"
    "  --floppies N       d88: a set of N floppies (default 1)\n"
    "  --base PATH        qcow2, qcow, vhd, vmdk, vmdk-split, chained-sparse, overlay: made over\n"
    "                     the existing image PATH (opened read-only, never written); the new\n"
    "                     image starts as its base and takes no layout options\n"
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
    if (f.alias) continue;
    if (!names.empty()) names += ", ";
    names += f.name;
  }
  return names;
}

// The files and folders a create made, removed (in the reverse order) on
// every path that does not keep them.
class MadeFiles {
 public:
  MadeFiles() = default;
  MadeFiles(const MadeFiles&) = delete;
  MadeFiles& operator=(const MadeFiles&) = delete;
  ~MadeFiles() { remove(); }
  void remove() {
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      if (::unlink(it->c_str()) != 0) ::rmdir(it->c_str());
    }
    paths.clear();
  }
  void keep() { paths.clear(); }
  // The permissions a newly made file or folder gets (0666 or 0777 less
  // the umask), not the 0600 of an exclusive create.
  static void give_new_file_permissions(const std::vector<std::string>& made) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const std::string& path : made) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      ::chmod(path.c_str(), (S_ISDIR(st.st_mode) ? 0777 : 0666) & ~mask);
    }
  }

  std::vector<std::string> paths;
};

// A free name ".NAME.rvx-XXXXXX.EXT" in FILE's folder; the extension stays
// so that the image opens by it as FILE will. The name is taken with
// O_EXCL and given up again: the creator takes it back exclusively.
bool temporary_name(const std::string& folder, std::string_view name, std::string& out) {
  const std::string_view extension = path_extension(name);
  std::string suffix;
  if (!extension.empty()) suffix.append(1, '.').append(extension);
  std::string leaf(1, '.');
  leaf.append(name).append(".rvx-XXXXXX").append(suffix);
  std::string pattern = host_join(folder, leaf);
  if (pattern.size() >= kHostPathMax) return false;
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(pattern.c_str());
  out = pattern;
  return true;
}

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
    if (format == nullptr && !read_only_container_reason(*v).empty()) {
      const std::string_view reason = read_only_container_reason(*v);
      print_mode_failure(mode, "--format %s: %.*s", v->c_str(), static_cast<int>(reason.size()), reason.data());
    } else if (format == nullptr) {
      print_mode_failure(mode, "--format %s: cannot create a container of format \"%s\" (it creates %s)", v->c_str(),
                         v->c_str(), format_names().c_str());
    }
    return format;
  }
  const CreatableFormat* format = creatable_format_for_path(file);
  const std::string_view extension = path_extension(file);
  if (format == nullptr && !read_only_container_reason(extension).empty()) {
    const std::string_view reason = read_only_container_reason(extension);
    print_mode_failure(mode, "%s: %.*s", shown(file).c_str(), static_cast<int>(reason.size()), reason.data());
  } else if (format == nullptr) {
    print_mode_failure(mode, "%s: cannot create a container of format \"%.*s\"; --format NAME chooses one of %s",
                       shown(file).c_str(), static_cast<int>(extension.size()), extension.data(),
                       format_names().c_str());
  }
  return format;
}

// The file the made container is opened by: the descriptor within a bundle.
std::string opened_path(const CreatableFormat& format, const std::string& path) {
  return format.creator->opened_by == nullptr ? path : host_join(path, format.creator->opened_by);
}

ResultCode open_new_container(const CreatableFormat& format, const ContainerOptions& options, const char* path,
                              const NewDisk& disk, ImageHandle& handle) {
  if (format.opened_as == kImageFlat) return open_flat_with_geometry(handle, path, false, 0, disk.geometry);
  const ImageType type = options.fixed && format.creator->fixed_opened_as != kImageNone
                             ? format.creator->fixed_opened_as
                             : format.opened_as;
  const ImageFormat* row = image_format_for(type);
  if (row == nullptr || row->probe == nullptr) return kErrUnsupported;
  return open_image_as(handle, row->probe, path, false);
}

// The made image opens as FILE will be opened, as the kind of disk it was
// made for, and every volume of the layout is found where it was put and
// mounts, as the file commands will find and mount it.
bool opens_as_made(const char* path, const NewDisk& disk, const DiskLayout& layout) {
  ModeImage image;
  if (open_image(true, image.info, image.handle, path) != kOk || image.handle.type == kImageNone) return false;
  const DiskKind kind = image.info.disk_kind;
  if (disk.floppy ? kind != DiskKind::SingleFloppy && kind != DiskKind::FloppySet : kind != DiskKind::Partitioned)
    return false;
  // Each floppy of a set holds the one volume of the layout.
  std::uint32_t floppies = 1;
  if (kind == DiskKind::FloppySet) {
    std::vector<std::string> slots;
    if (describe_floppies(image.handle, slots) < 0) return false;
    floppies = static_cast<std::uint32_t>(slots.size());
  }
  for (std::uint32_t i = 0; i < std::max<std::size_t>(layout.volumes.size(), floppies); ++i) {
    const NewVolume& made = layout.volumes[kind == DiskKind::FloppySet ? 0 : i];
    DiskRange range;
    if (!choose_volume_range(image.handle, image.info, i, range) || range.offset != made.offset) return false;
    MountedVolume volume;
    if (!mount_volume(image.handle, image.info, range, volume)) return false;
    fat_unmount(volume);
  }
  return true;
}

// The layout onto the disk, or onto every floppy of a set.
ResultCode write_layout(ImageHandle& handle, const DiskLayout& layout) {
  if (image_traits(handle.type).disk_kind != DiskKind::FloppySet) return write_disk_layout(handle, layout);
  std::vector<std::string> slots;
  if (const ResultCode rc = describe_floppies(handle, slots); rc < 0) return rc;
  for (std::uint32_t i = 0; i < slots.size(); ++i) {
    if (const ResultCode rc = select_floppy(handle, i); rc < 0) return rc;
    if (const ResultCode rc = write_disk_layout(handle, layout); rc < 0) return rc;
  }
  return kOk;
}

// Makes the disk at `path`: container, layout (none over a base), storage.
int build_image(const Mode& mode, const CreatableFormat& format, const NewDisk& disk, const ContainerOptions& options,
                const DiskLayout& layout, bool empty, const std::string& shown_file, const std::string& path,
                MadeFiles& made) {
  std::string refusal;
  if (const ResultCode rc = create_blank_container(format.name, path.c_str(), disk, options, made.paths, refusal);
      rc < 0) {
    if (refusal.empty()) {
      refusal = rc == kErrOpen ? "a file of the container exists already or cannot be made; nothing was made"
                               : "the container could not be written; nothing was made";
    }
    print_mode_failure(mode, "%s: %s", shown_file.c_str(), refusal.c_str());
    return 1;
  }
  const std::string opened = opened_path(format, path);
  ImageHandle handle;
  if (open_new_container(format, options, opened.c_str(), disk, handle) != kOk) {
    print_mode_failure(mode, "%s: the new container does not open", shown_file.c_str());
    return 1;
  }
  const bool over_base = !options.base.empty();
  const ResultCode written = over_base ? kOk : write_layout(handle, layout);
  const ResultCode flushed = written < 0 ? written : image_flush(handle);
  image_close(handle);
  if (written < 0 || flushed < 0) {
    print_message(kMsgImageWriteFailed);
    print_mode_failure(mode, "%s was not made", shown_file.c_str());
    return 1;
  }
  if (!empty && !over_base && !opens_as_made(opened.c_str(), disk, layout)) {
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

bool any_layout_option(const ModeArguments& a) {
  for (const char* option : {"table", "fat", "label", "cluster", "partition", "empty"}) {
    if (a.has(option)) return true;
  }
  return false;
}

// The container options, each checked against the format that takes it.
bool read_container_options(const Mode& mode, const ModeArguments& a, const CreatableFormat& format,
                            ContainerOptions& options) {
  const std::string_view name = format.creator->name;
  options.fixed = a.has("fixed");
  if (options.fixed && name != "vhd" && name != "vdi") {
    print_mode_failure(mode, "--fixed: only a vhd or vdi container is made fixed");
    return false;
  }
  if (const std::string* v = a.value("compat")) {
    if (name != "qcow2") {
      print_mode_failure(mode, "--compat: only a qcow2 container has a compat level");
      return false;
    }
    options.compat = *v;
  }
  if (const std::string* v = a.value("floppies")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(v->c_str(), &end, 10);
    if (name != "d88") {
      print_mode_failure(mode, "--floppies: only a d88 container holds a set of floppies");
      return false;
    }
    if (v->empty() || *end != '\0' || n == 0 || n > 32) {
      print_mode_failure(mode, "--floppies %s: a number of floppies from 1 to 32", v->c_str());
      return false;
    }
    options.floppies = static_cast<std::uint32_t>(n);
  }
  if (const std::string* v = a.value("base")) {
    if (!format.creator->takes_base) {
      print_mode_failure(mode, "--base: a %.*s container is not made over a base", static_cast<int>(name.size()),
                         name.data());
      return false;
    }
    if (any_layout_option(a)) {
      print_mode_failure(mode, "--base: the new image starts as its base; no layout option is taken with it");
      return false;
    }
    if (!host_full_path(*v, options.base) || host_lookup(options.base.c_str()).kind != HostKind::File) {
      print_mode_failure(mode, "--base %s: no such image file", shown(*v).c_str());
      return false;
    }
  }
  return true;
}

int run_create(const ModeArguments& a) {
  const Mode& mode = kCreateMode;
  const std::string& file = a.positional[0];
  const CreatableFormat* format = choose_format(mode, a, file);
  if (format == nullptr) return 1;
  ContainerOptions options;
  if (!read_container_options(mode, a, *format, options)) return 1;
  std::string refusal;
  NewDisk disk;
  if (!describe_new_disk(*format, a.positional[1], disk, refusal)) {
    print_mode_failure(mode, "%s", refusal.c_str());
    return 1;
  }
  LayoutRequest request;
  if (!read_request(mode, a, request)) return 1;
  DiskLayout layout;
  if (options.base.empty() && !choose_disk_layout(*format, disk, request, layout, refusal)) {
    print_mode_failure(mode, "%s", refusal.c_str());
    return 1;
  }
  const bool force = a.has("force");
  CreateTarget target;
  if (!check_target(mode, file, force, target)) return 1;
  const bool exists = host_lookup(target.full_path.c_str()).kind != HostKind::Missing;
  std::string temporary;
  if ((!format->named_in_place || exists) && !temporary_name(target.folder, target.name, temporary)) {
    print_mode_failure(mode, "%s: cannot create a file in %s", shown(file).c_str(), shown(target.folder).c_str());
    return 1;
  }
  MadeFiles made;
  if (format->named_in_place) {
    // The container names its files after FILE: it is made under its final
    // names, each created exclusively, and the file --force replaces waits
    // under the temporary name until the new one is complete.
    if (exists && ::rename(target.full_path.c_str(), temporary.c_str()) != 0) {
      print_mode_failure(mode, "%s: cannot be replaced", shown(file).c_str());
      return 1;
    }
    const int rc =
        build_image(mode, *format, disk, options, layout, request.empty, shown(file), target.full_path, made);
    if (rc != 0) {
      made.remove();
      if (exists) ::rename(temporary.c_str(), target.full_path.c_str());
      return rc;
    }
    if (exists) ::unlink(temporary.c_str());
  } else {
    if (const int rc = build_image(mode, *format, disk, options, layout, request.empty, shown(file), temporary, made);
        rc != 0)
      return rc;
    if (!put_in_place(temporary, target, force)) {
      print_mode_failure(mode, "%s: %s", shown(file).c_str(),
                         errno == EEXIST ? "appeared meanwhile and is not replaced" : "cannot be put in place");
      return 1;
    }
  }
  made.give_new_file_permissions(format->named_in_place ? made.paths : std::vector<std::string>{target.full_path});
  made.keep();
  if (!host_sync_folder(target.folder.c_str())) {
    print_mode_failure(mode, "%s: its folder could not be brought to storage", shown(file).c_str());
    return 1;
  }
  print_message(kMsgDone);
  return 0;
}

}  // namespace

}  // namespace rvx
