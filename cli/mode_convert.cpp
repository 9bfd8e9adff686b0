#include "cli/mode_convert.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli/mode_volume.h"
#include "cli/program.h"
#include "cli/run_command.h"
#include "formats/create/container_creators.h"
#include "image/flat_image.h"
#include "image/format_table.h"
#include "image/host.h"
#include "image/image_traits.h"
#include "ops/convert_targets.h"
#include "ops/disk_convert.h"
#include "ops/messages.h"
#include "partition/partition_table.h"
#include "text/host_text.h"

namespace rvx {
namespace {

constexpr ModeOption kConvertOptions[] = {
    {.name = "format", .takes_value = true},
    {.name = "floppy", .takes_value = true},
    {.name = "force"},
};

constexpr const char* kConvertUsage =
    "Usage: rvx --convert SRC DST [--format NAME] [--floppy N] [--force]\n"
    "Copies the whole emulated disk of SRC into a new image DST, in the container\n"
    "that DST's extension (or --format) names, with the same bytes at the same\n"
    "disk offsets. Parents, backing files and bases of SRC are read through: DST\n"
    "stands alone. SRC is only read.\n"
    "  --format NAME  the container of DST: raw, flat (a standard floppy), qcow2,\n"
    "                 qcow, vdi, vhd, vmdk, vmdk-flat, vmdk-split,\n"
    "                 vmdk-split-flat, parallels, parallels-bundle, cowd, bochs;\n"
    "                 hard disks: hdi, nhd, thd, slh, vhd100, raw66m, towns,\n"
    "                 x68k-sasi, x68k-scsi; floppies: fdi, d88, nfd, dcp, dim,\n"
    "                 imz, sector-index, sized-header (an image over a base is\n"
    "                 made by rvx --create)\n"
    "  --floppy N     the floppy of a set to convert (the number `rvx SRC` lists);\n"
    "                 a set of more than one floppy needs it\n"
    "  --force        replace an existing DST\n"
    "Geometry is kept where DST's container records it; a disk the container\n"
    "cannot hold (sector size, floppy shape, size limit) is refused before DST is\n"
    "made. DST and the files it names are written in a new folder beside it and\n"
    "moved into place once they are on stable storage, the file that names the\n"
    "others last; after a failure none of them is left and what was there stays.\n";

void fail(const char* format, const std::string& a = "", const std::string& b = "") {
  print_mode_failure(kConvertMode, format, a.c_str(), b.c_str());
}

std::string shown(const std::string& path) { return host_path_for_display(path); }

// The folder part of a full path ("/" for a file at the root).
std::string folder_of(const std::string& full_path) {
  const std::size_t slash = full_path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : full_path.substr(0, slash);
}

// The staging folder the new image is built in: made fresh beside DST, the
// image in it under DST's own name, so that every name the container records
// in itself (a descriptor's extents, a bundle's storage, a companion data
// file, an archive's member) is already the final one. Everything in it is
// removed when the run ends, also when it is stopped by a signal.
char g_staging_folder[kHostPathMax];
volatile std::sig_atomic_t g_staging_made = 0;

// Removes the folder `name` (under `parent`) with what it holds, down to
// `depth` folders below it; false when it is still there. Only system calls,
// so that the signal handler may use it too.
bool remove_folder_now(int parent, const char* name, int depth) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char listing[2048];
    // Each pass removes what it lists; the folder is read again until a pass
    // removes nothing.
    for (bool removed = true; removed;) {
      removed = false;
      (void)::lseek(fd, 0, SEEK_SET);
      for (long got; (got = ::syscall(SYS_getdents64, fd, listing, sizeof listing)) > 0;) {
        for (long at = 0; at < got;) {
          const auto* entry = reinterpret_cast<const struct dirent64*>(listing + at);
          at += entry->d_reclen;
          const char* item = entry->d_name;
          if (item[0] == '.' && (item[1] == '\0' || (item[1] == '.' && item[2] == '\0'))) continue;
          if (::unlinkat(fd, item, 0) == 0) {
            removed = true;
          } else if (errno == EISDIR && depth > 0) {
            removed = remove_folder_now(fd, item, depth - 1) || removed;
          }
        }
      }
    }
    (void)::close(fd);
  }
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// The deepest a staging folder goes: a bundle's folder and the files in it.
constexpr int kStagingDepth = 2;

void remove_staging_and_stop(int signal_number) {
  if (g_staging_made != 0) (void)remove_folder_now(AT_FDCWD, g_staging_folder, kStagingDepth);
  (void)std::signal(signal_number, SIG_DFL);
  (void)std::raise(signal_number);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

class StagingFolder {
 public:
  StagingFolder() = default;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() { remove(); }

  // Makes the folder beside `target_path`; false when it cannot be made or
  // the image's name in it would pass the longest host path.
  bool make(const std::string& target_path) {
    std::string pattern = host_join(folder_of(target_path), ".rvx-convert-XXXXXX");
    if (pattern.size() + 1 + host_last_component(target_path).size() >= kHostPathMax) return false;
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    path_ = pattern;
    path_.copy(g_staging_folder, path_.size());
    g_staging_folder[path_.size()] = '\0';
    g_staging_made = 1;
    for (const int signal_number : kStopSignals) (void)std::signal(signal_number, remove_staging_and_stop);
    return true;
  }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return host_join(path_, name); }

  // From here to release() a stopping signal waits: the files are being
  // moved into place, or back, and the handler would remove the wrong ones.
  void hold_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal_number : kStopSignals) sigaddset(&stops, signal_number);
    (void)::sigprocmask(SIG_BLOCK, &stops, &held_);
    holding_ = true;
  }

  // Removes the folder and what is left in it (the new files after a
  // failure, the files DST replaced after success).
  void remove() {
    if (path_.empty()) return;
    g_staging_made = 0;
    (void)remove_folder_now(AT_FDCWD, path_.c_str(), kStagingDepth);
    path_.clear();
    if (holding_) (void)::sigprocmask(SIG_SETMASK, &held_, nullptr);
    holding_ = false;
  }

 private:
  std::string path_;
  sigset_t held_{};
  bool holding_ = false;
};

// The floppy of a set that is converted. A set of one needs no choice; a
// larger one is refused without --floppy, naming its count.
bool choose_floppy(const ModeArguments& arguments, ModeImage& source) {
  const std::string* choice = arguments.value("floppy");
  if (source.info.disk_kind != DiskKind::FloppySet) {
    if (choice != nullptr && *choice != "0") {
      fail("%s holds one disk; --floppy chooses from a set of floppies", source.full_path);
      return false;
    }
    return true;
  }
  std::vector<std::string> slots;
  if (describe_floppies(source.handle, slots) < 0) {
    print_message(kMsgFloppySetFailed);
    return false;
  }
  if (choice == nullptr && slots.size() > 1) {
    fail("%s holds %s floppies: choose one with --floppy N", source.full_path, std::to_string(slots.size()));
    return false;
  }
  std::uint32_t number = 0;
  if (choice != nullptr && !parse_mode_partition(*choice, number)) return false;
  DiskRange range;
  return choose_volume_range(source.handle, source.info, number, range);
}

NewDisk disk_of(const ModeImage& source) {
  NewDisk disk;
  image_geometry(source.handle, disk.geometry);
  disk.geometry = apply_geometry_override(image_disk_traits(source.handle), disk.geometry);
  disk.floppy = source.info.disk_kind != DiskKind::Partitioned;
  return disk;
}

const ConvertTarget* choose_target(const ModeArguments& arguments, const std::string& target_path, bool floppy) {
  if (const std::string* name = arguments.value("format")) {
    const ConvertTarget* target = find_convert_target(*name);
    if (target != nullptr) return target;
    const ContainerCreator* creator = find_container_creator(*name);
    if (creator == nullptr) {
      fail("no container is named \"%s\"; rvx --convert --help lists them", *name);
    } else if (!creator->read_only_reason.empty()) {
      fail("cannot convert into %s: %s", *name, std::string(creator->read_only_reason));
    } else {
      // A container over a base reads through a file it names: the
      // converted disk stands alone.
      fail(
          "cannot convert into %s: it reads through a base image it names, and a converted disk stands alone; "
          "rvx --create makes it",
          *name);
    }
    return nullptr;
  }
  const ConvertTarget* target = convert_target_for_path(target_path, floppy);
  if (target == nullptr) fail("%s: the extension names no container; give --format NAME", shown(target_path));
  return target;
}

// A new file gets the permissions a new file of the user gets.
void give_new_file_mode(const std::string& path) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (host_lookup(path.c_str()).kind == HostKind::File) (void)::chmod(path.c_str(), 0666 & ~mask);
}

// The copy's failure, said as what failed and where.
void report_copy_failure(const ConvertOutcome& outcome, const ModeImage& source, const std::string& target_path) {
  const std::string at = std::to_string(outcome.offset);
  switch (outcome.failure) {
    case ConvertFailure::SourceRead:
      fail("reading %s failed at disk offset %s", shown(source.full_path), at);
      break;
    case ConvertFailure::TargetWrite:
      fail("writing %s failed at disk offset %s (is its file system full, or the file too large?)", shown(target_path),
           at);
      break;
    case ConvertFailure::TargetFlush:
      fail("%s could not be brought to stable storage", shown(target_path));
      break;
    default:
      fail("%s", convert_failure_text(outcome.failure));
      break;
  }
}

// The blank target at `path` (in the staging folder, under DST's name): a
// raw disk is a file of the disk's size that is all hole; every other
// container is made by its creator, which lists every file and folder it
// made in `made`. -207 with `refusal` for a container rvx cannot make.
ResultCode make_blank_target(const ConvertTarget& target, const std::string& path, const NewDisk& disk,
                             std::vector<std::string>& made, std::string& refusal) {
  if (target.name == "raw") {
    HostFile file;
    if (!host_create_new(path.c_str(), nullptr, file)) return kErrOpen;
    made.push_back(path);
    return host_set_size(file, disk.geometry.capacity()) && host_sync(file) ? kOk : kErrWrite;
  }
  const ContainerCreator* creator = find_container_creator(target.name);
  if (creator == nullptr || creator->create == nullptr) {
    refusal = "cannot make a container of format \"" + std::string(target.name) + "\"";
    return kErrUnsupported;
  }
  return creator->create(path.c_str(), disk, ContainerOptions{}, made, refusal);
}

// The file the made image is opened by: the image itself, or for a bundle
// the descriptor in its folder.
std::string opened_path(const ConvertTarget& target, const std::string& path) {
  const ContainerCreator* creator = target.name == "raw" ? nullptr : find_container_creator(target.name);
  return creator == nullptr || creator->opened_by == nullptr ? path : host_join(path, creator->opened_by);
}

// The blank target opened for writing, as its type opens it.
ResultCode open_blank_target(const ConvertTarget& target, const std::string& path, const NewDisk& disk,
                             ImageHandle& handle) {
  const ContainerCreator* creator = target.name == "raw" ? nullptr : find_container_creator(target.name);
  const std::string opened = opened_path(target, path);
  if (creator == nullptr || creator->opened_as == kImageFlat)
    return open_flat_with_geometry(handle, opened.c_str(), false, 0, disk.geometry);
  const ImageFormat* row = image_format_for(creator->opened_as);
  const ResultCode rc = row == nullptr || row->probe == nullptr
                            ? detect_and_open(handle, opened.c_str(), false)
                            : open_image_as(handle, row->probe, opened.c_str(), false);
  // A floppy set (D88) shows no disk until one of its floppies is chosen:
  // the target is a set of one.
  const ImageOps* ops = rc >= 0 ? image_ops_for(handle.type) : nullptr;
  if (ops == nullptr || ops->select_floppy == nullptr) return rc;
  const ResultCode selected = select_floppy(handle, 0);
  if (selected < 0) image_close(handle);
  return selected;
}

// The volume ranges a later command would find on the image: the
// partitions (offset and size of each), or one range for a floppy. False
// when the image gives none.
bool volume_ranges(ImageHandle& handle, const OpenedImageInfo& info,
                   std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
  out.clear();
  if (info.disk_kind != DiskKind::Partitioned) {
    out.emplace_back(0, front_end_geometry(handle).capacity());
    return true;
  }
  std::vector<PartitionSlot> slots;
  if (read_partition_slots(handle, info.scheme, front_end_geometry(handle), slots) < 0) return false;
  for (const PartitionSlot& slot : slots) out.emplace_back(slot.offset, slot.size);
  return true;
}

// The same bytes are not yet the same disk: a table that counts in
// cylinders (PC-98, X68000) is read by the geometry the container records,
// and a container that records none gives the partitions other places. The
// made image, opened as the commands will open it, must show the source's
// volumes where the source has them.
bool volumes_where_the_source_has_them(ModeImage& source, const std::string& made_path) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
  if (source.info.disk_kind == DiskKind::FloppySet) return true;      // one floppy of the set was taken
  if (!volume_ranges(source.handle, source.info, want)) return true;  // nothing to keep
  ImageHandle made;
  OpenedImageInfo info;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  bool read = open_image(true, info, made, made_path.c_str()) == kOk && made.type != kImageNone;
  // A set made of the floppy (D88) is read by its one floppy.
  if (read && info.disk_kind == DiskKind::FloppySet) read = select_floppy(made, 0) >= 0;
  read = read && volume_ranges(made, info, got);
  image_close(made);
  return read && got == want;
}

// One name the new image takes in DST's folder, and what was there.
struct Placement {
  enum class Way : std::uint8_t { Fresh, Exchanged, SetAside };
  std::string name;
  bool replaces = false;  // a file (or an old bundle) has the name: --force replaces it
  Way way = Way::Fresh;
};

constexpr const char* kBundleDescriptor = "DiskDescriptor.xml";

// A folder --force may replace: an old bundle, holding only files, one of
// them its descriptor.
bool replaceable_bundle(const std::string& folder) {
  std::vector<HostFolderItem> items;
  if (!host_list_folder(folder.c_str(), items)) return false;
  bool descriptor = false;
  for (const HostFolderItem& item : items) {
    const HostKind kind =
        item.kind == HostKind::Missing ? host_lookup(host_join(folder, item.name).c_str()).kind : item.kind;
    if (kind != HostKind::File) return false;
    descriptor = descriptor || item.name == kBundleDescriptor;
  }
  return descriptor;
}

// The names the staged image takes beside DST, the file that names the
// others last, each checked: a name taken needs --force, and neither the
// source nor a folder that is no old bundle is ever replaced. False after
// the message.
bool plan_placements(const StagingFolder& staging, const std::string& target_path, const ConvertTarget& target,
                     bool force, const HostEntry& source_entry, std::vector<Placement>& placements) {
  std::vector<std::string> names;
  if (!host_list_folder(staging.path().c_str(), names)) {
    fail("the new image's files in %s cannot be listed", shown(staging.path()));
    return false;
  }
  const std::string own(host_last_component(target_path));
  std::stable_partition(names.begin(), names.end(), [&](const std::string& name) { return name != own; });
  const std::string folder = folder_of(target_path);
  for (const std::string& name : names) {
    const std::string final_path = host_join(folder, name);
    const HostEntry found = host_lookup(final_path.c_str());
    Placement placement{.name = name, .replaces = found.kind != HostKind::Missing};
    if (found.kind != HostKind::Missing && found.device == source_entry.device && found.inode == source_entry.inode) {
      fail("%s is the source itself", shown(final_path));
      return false;
    }
    if (found.kind == HostKind::Other ||
        (found.kind == HostKind::Folder &&
         !(name == own && target.name == "parallels-bundle" && replaceable_bundle(final_path)))) {
      fail("%s is not a file", shown(final_path));
      return false;
    }
    if (placement.replaces && !force) {
      fail("%s exists; --force replaces it", shown(final_path));
      return false;
    }
    placements.push_back(placement);
  }
  return true;
}

bool rename_no_replace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Puts one staged name back where it was, and what it replaced in place.
void undo_placement(const StagingFolder& staging, const std::string& folder, const Placement& p) {
  const std::string staged = staging.file(p.name);
  const std::string final_path = host_join(folder, p.name);
  switch (p.way) {
    case Placement::Way::Exchanged:
      (void)::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, final_path.c_str(), RENAME_EXCHANGE);
      break;
    case Placement::Way::SetAside:
      (void)rename_no_replace(final_path, staged);
      (void)rename_no_replace(staging.file(".replaced-" + p.name), final_path);
      break;
    case Placement::Way::Fresh:
      (void)rename_no_replace(final_path, staged);
      break;
  }
}

// Moves every staged name into DST's folder in order: a new name only where
// none is, a replaced one exchanged with the new (set aside in the staging
// folder first where the file system exchanges no names), so that the old
// files wait in the staging folder until the end. On a failure every move
// made is undone and false is returned with errno of the failed one.
bool move_into_place(const StagingFolder& staging, const std::string& folder, std::vector<Placement>& placements) {
  for (std::size_t i = 0; i < placements.size(); ++i) {
    Placement& p = placements[i];
    const std::string staged = staging.file(p.name);
    const std::string final_path = host_join(folder, p.name);
    bool moved = false;
    if (!p.replaces) {
      moved = rename_no_replace(staged, final_path);
    } else if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, final_path.c_str(), RENAME_EXCHANGE) == 0) {
      p.way = Placement::Way::Exchanged;
      moved = true;
    } else if (errno == ENOENT) {
      moved = rename_no_replace(staged, final_path);  // the old file went meanwhile
    } else if (errno == EINVAL || errno == ENOTSUP) {
      const std::string aside = staging.file(".replaced-" + p.name);
      if (rename_no_replace(final_path, aside)) {
        p.way = Placement::Way::SetAside;
        moved = rename_no_replace(staged, final_path);
        if (!moved) {
          const int error = errno;
          (void)rename_no_replace(aside, final_path);
          errno = error;
        }
      }
    }
    if (!moved) {
      const int error = errno;
      for (std::size_t j = i; j-- > 0;) undo_placement(staging, folder, placements[j]);
      errno = error;
      return false;
    }
  }
  return true;
}

void report_make_failure(const ConvertTarget& target, const std::string& target_path, ResultCode rc,
                         const std::string& refusal) {
  if (!refusal.empty()) {
    fail("cannot convert into %s: %s", std::string(target.name), refusal);
  } else if (rc == kErrWrite) {
    fail("writing %s failed while it was made (is its file system full, or the file too large?)", shown(target_path));
  } else {
    fail("%s could not be made", shown(target_path));
  }
}

// Makes DST in a staging folder beside it under its final names, copies the
// disk into it, brings it to stable storage and moves its files into place.
// 0, or 1 after the message (nothing is left at DST, and what was there
// stays).
int build_target(ModeImage& source, const NewDisk& disk, const ConvertTarget& target, const std::string& target_path,
                 bool force, const HostEntry& source_entry) {
  StagingFolder staging;
  if (!staging.make(target_path)) {
    fail("%s: no folder to build it in can be made beside it (is its folder writable, or the path too long?)",
         shown(target_path));
    return 1;
  }
  const std::string built = staging.file(host_last_component(target_path));
  std::vector<std::string> made;
  std::string refusal;
  const ResultCode made_rc = make_blank_target(target, built, disk, made, refusal);
  // After the creator: it makes its files with permissions of its own.
  for (const std::string& path : made) give_new_file_mode(path);
  if (made_rc < 0) {
    report_make_failure(target, target_path, made_rc, refusal);
    return 1;
  }
  std::vector<Placement> placements;
  if (!plan_placements(staging, target_path, target, force, source_entry, placements)) return 1;
  {
    ImageHandle made_image;
    if (open_blank_target(target, built, disk, made_image) < 0) {
      fail("the new image %s could not be opened", shown(built));
      return 1;
    }
    const ConvertOutcome outcome = convert_disk(source.handle, made_image, ConvertSettings{.target_blank = true});
    image_close(made_image);
    if (!outcome.ok()) {
      report_copy_failure(outcome, source, target_path);
      return 1;
    }
  }
  // A headerless target is the disk's bytes for whatever reads them; a
  // container is for the commands too.
  const bool headerless = target.name == "raw" || target.name == "flat";
  if (!headerless && !volumes_where_the_source_has_them(source, opened_path(target, built))) {
    const DiskGeometry g = front_end_geometry(source.handle);
    const std::string shape = std::to_string(g.heads) + " heads, " + std::to_string(g.sectors_per_track) +
                              " sectors of " + std::to_string(g.bytes_per_sector) + " bytes";
    fail(
        "cannot convert into %s: it does not keep the disk's geometry (%s) or its kind of partition table, so "
        "its partitions would be read at other places",
        std::string(target.name), shape);
    return 1;
  }
  const std::string folder = folder_of(target_path);
  if (!host_sync_folder(staging.path().c_str())) {
    fail("the new image's names in %s could not be brought to stable storage", shown(staging.path()));
    return 1;
  }
  staging.hold_signals();
  if (!move_into_place(staging, folder, placements)) {
    const int error = errno;
    fail("%s could not be put in place: %s", shown(target_path),
         error == EEXIST ? "a name it takes appeared meanwhile and is not replaced" : std::strerror(error));
    return 1;
  }
  if (!host_sync_folder(folder.c_str())) {
    fail("the folder of %s could not be brought to stable storage", shown(target_path));
    return 1;
  }
  return 0;
}

int run_convert(const ModeArguments& arguments) {
  // A file-size limit then fails the write that passes it, which removes the
  // staging folder, instead of ending the process with it left behind.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  std::string target_path;
  if (!host_full_path(arguments.positional[1], target_path)) {
    print_message(kMsgBadImagePath, shown(arguments.positional[1]).c_str());
    return 1;
  }
  const HostEntry existing = host_lookup(target_path.c_str());
  if (existing.kind == HostKind::Other) {
    fail("%s is not a file", shown(target_path));
    return 1;
  }
  if (host_lookup(folder_of(target_path).c_str()).kind != HostKind::Folder) {
    fail("%s: its folder does not exist", shown(target_path));
    return 1;
  }
  ModeImage source;
  if (!open_mode_image(arguments.positional[0], true, source)) return 1;
  const HostEntry source_entry = host_lookup(source.full_path.c_str());
  if (existing.kind == HostKind::File && existing.device == source_entry.device &&
      existing.inode == source_entry.inode) {
    fail("%s is the source itself", shown(target_path));
    return 1;
  }
  if (existing.kind != HostKind::Missing && !arguments.has("force")) {
    fail("%s exists; --force replaces it", shown(target_path));
    return 1;
  }
  if (source.handle.type == kImageNone || image_refused_as_disk(source.handle)) {
    print_message(kMsgImageOpenFailed);
    return 1;
  }
  if (!choose_floppy(arguments, source)) return 1;
  const NewDisk disk = disk_of(source);
  const ConvertTarget* target = choose_target(arguments, target_path, disk.floppy);
  if (target == nullptr) return 1;
  // A folder is replaced only by a bundle, and only when it holds one.
  if (existing.kind == HostKind::Folder && (target->name != "parallels-bundle" || !replaceable_bundle(target_path))) {
    fail("%s is not a file", shown(target_path));
    return 1;
  }
  std::string refusal;
  if (!target_holds(*target, disk, refusal)) {
    fail("cannot convert into %s: %s", std::string(target->name), refusal);
    return 1;
  }
  const int result = build_target(source, disk, *target, target_path, arguments.has("force"), source_entry);
  return finish_image_run(source.handle, false, result, true);
}

}  // namespace

const Mode kConvertMode = {
    .name = "convert",
    .summary = "copy the whole disk of an image into a new image of another container",
    .usage = kConvertUsage,
    .options = kConvertOptions,
    .min_positional = 2,
    .max_positional = 2,
    .run = run_convert,
};

}  // namespace rvx
