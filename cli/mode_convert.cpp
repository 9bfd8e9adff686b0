#include "cli/mode_convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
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
    "                 qcow, vdi, vhd, vmdk, parallels, cowd, bochs; hard disks:\n"
    "                 hdi, nhd, thd, slh, vhd100, raw66m, towns, x68k-sasi,\n"
    "                 x68k-scsi; floppies: fdi, d88, nfd, dcp, dim, imz,\n"
    "                 sized-header (containers of several files are made by\n"
    "                 rvx --create)\n"
    "  --floppy N     the floppy of a set to convert (the number `rvx SRC` lists);\n"
    "                 a set of more than one floppy needs it\n"
    "  --force        replace an existing DST\n"
    "Geometry is kept where DST's container records it; a disk the container\n"
    "cannot hold (sector size, floppy shape, size limit) is refused before DST is\n"
    "made. DST is written under a temporary name beside it and renamed into place\n"
    "once it is on stable storage; after a failure no DST is left.\n";

void fail(const char* format, const std::string& a = "", const std::string& b = "") {
  print_mode_failure(kConvertMode, format, a.c_str(), b.c_str());
}

std::string shown(const std::string& path) { return host_path_for_display(path); }

// The folder part of a full path ("/" for a file at the root).
std::string folder_of(const std::string& full_path) {
  const std::size_t slash = full_path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : full_path.substr(0, slash);
}

// The name DST is built under: beside it, hidden, unique to this run, and
// ending in DST's own name so that its extension still says the container.
std::string temporary_name(const std::string& full_path) {
  const std::string folder = folder_of(full_path);
  return host_join(folder,
                   ".rvx-convert-" + std::to_string(::getpid()) + "-" + std::string(host_last_component(full_path)));
}

// The temporary's name for the signal handler, so that a run the user stops
// (Ctrl-C, a closed terminal, kill) removes it before it ends.
char g_temporary_name[kHostPathMax];
volatile std::sig_atomic_t g_temporary_made = 0;

void remove_temporary_and_stop(int signal_number) {
  if (g_temporary_made != 0) (void)::unlink(g_temporary_name);
  (void)std::signal(signal_number, SIG_DFL);
  (void)std::raise(signal_number);
}

// The temporary file while DST is being built: removed unless it was
// renamed into place, also when the run is stopped by a signal.
class TemporaryTarget {
 public:
  explicit TemporaryTarget(std::string path) : path_(std::move(path)) {}
  TemporaryTarget(const TemporaryTarget&) = delete;
  TemporaryTarget& operator=(const TemporaryTarget&) = delete;
  ~TemporaryTarget() {
    if (!made_) return;
    g_temporary_made = 0;
    (void)host_remove_file(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // The file exists now, made by this run (the path fits kHostPathMax).
  void made() {
    path_.copy(g_temporary_name, path_.size());
    g_temporary_name[path_.size()] = '\0';
    g_temporary_made = 1;
    made_ = true;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
      (void)std::signal(signal_number, remove_temporary_and_stop);
  }
  // Renamed into place: nothing to remove.
  void keep() {
    g_temporary_made = 0;
    made_ = false;
  }

 private:
  std::string path_;
  bool made_ = false;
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
      // Its companions or its base would be named after the temporary DST is
      // built under: rvx --create makes these.
      fail("cannot convert into %s: it is made of several files or over a base image; rvx --create makes it", *name);
    }
    return nullptr;
  }
  const ConvertTarget* target = convert_target_for_path(target_path, floppy);
  if (target == nullptr) fail("%s: the extension names no container; give --format NAME", shown(target_path));
  return target;
}

// A new file gets the permissions a new file of the user gets.
void give_new_file_mode(const char* path) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::chmod(path, 0666 & ~mask);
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

// The blank target at `path` (the temporary, made empty and exclusively):
// a raw disk is a file of the disk's size that is all hole; every other
// container is made by its creator, which makes its file new and names no
// companion beside it for the targets converted to. -207 with `refusal` for
// a container rvx cannot make.
ResultCode make_blank_target(const ConvertTarget& target, const char* path, const NewDisk& disk, std::string& refusal) {
  if (target.name == "raw") {
    HostFile file;
    if (!host_open(false, path, file, nullptr, HostFileKinds::Regular)) return kErrOpen;
    return host_set_size(file, disk.geometry.capacity()) && host_sync(file) ? kOk : kErrWrite;
  }
  const ContainerCreator* creator = find_container_creator(target.name);
  if (creator == nullptr || creator->create == nullptr) {
    refusal = "cannot make a container of format \"" + std::string(target.name) + "\"";
    return kErrUnsupported;
  }
  // The creator takes the name it makes itself; the empty file that held it
  // goes first.
  if (!host_remove_file(path)) return kErrOpen;
  std::vector<std::string> made;
  const ResultCode rc = creator->create(path, disk, ContainerOptions{}, made, refusal);
  if (rc >= 0 && made.size() <= 1) return rc;
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (*it != path) (void)::remove(it->c_str());
  }
  if (rc >= 0) {
    refusal = "a " + std::string(target.name) + " container of several files is not a conversion target";
    return kErrUnsupported;
  }
  return rc;
}

// The blank target opened for writing, as its type opens it.
ResultCode open_blank_target(const ConvertTarget& target, const char* path, const NewDisk& disk, ImageHandle& handle) {
  const ContainerCreator* creator = target.name == "raw" ? nullptr : find_container_creator(target.name);
  if (creator == nullptr || creator->opened_as == kImageFlat)
    return open_flat_with_geometry(handle, path, false, 0, disk.geometry);
  const ImageFormat* row = image_format_for(creator->opened_as);
  const ResultCode rc = row == nullptr || row->probe == nullptr ? detect_and_open(handle, path, false)
                                                                : open_image_as(handle, row->probe, path, false);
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
  const bool read = open_image(true, info, made, made_path.c_str()) == kOk && made.type != kImageNone &&
                    volume_ranges(made, info, got);
  image_close(made);
  return read && got == want;
}

// Makes DST under its temporary name, copies the disk into it and renames
// it into place. 0, or 1 after the message (nothing is left at DST).
int build_target(ModeImage& source, const NewDisk& disk, const ConvertTarget& target, const std::string& target_path) {
  TemporaryTarget temporary(temporary_name(target_path));
  if (temporary.path().size() >= kHostPathMax) {
    fail("%s: the temporary name beside it would pass the longest host path", shown(target_path));
    return 1;
  }
  {
    HostFile reserved;  // the name is taken here, exclusively, and released for the creator
    if (!host_create_new(temporary.path().c_str(), nullptr, reserved)) {
      print_message(kMsgCannotCreateFile, shown(temporary.path()).c_str());
      return 1;  // not ours: whatever holds the name stays
    }
    temporary.made();
  }
  std::string refusal;
  const ResultCode made_rc = make_blank_target(target, temporary.path().c_str(), disk, refusal);
  // After the creator: it makes the file anew with its own permissions.
  give_new_file_mode(temporary.path().c_str());
  if (const ResultCode rc = made_rc; rc < 0) {
    if (!refusal.empty()) {
      fail("cannot convert into %s: %s", std::string(target.name), refusal);
    } else if (rc == kErrWrite) {
      fail("writing %s failed while it was made (is its file system full, or the file too large?)", shown(target_path));
    } else {
      fail("%s could not be made", shown(target_path));
    }
    return 1;
  }
  {
    ImageHandle made;
    if (open_blank_target(target, temporary.path().c_str(), disk, made) < 0) {
      fail("the new image %s could not be opened", shown(temporary.path()));
      return 1;
    }
    const ConvertOutcome outcome = convert_disk(source.handle, made, ConvertSettings{.target_blank = true});
    image_close(made);
    if (!outcome.ok()) {
      report_copy_failure(outcome, source, target_path);
      return 1;
    }
  }
  // A headerless target is the disk's bytes for whatever reads them; a
  // container is for the commands too.
  const bool headerless = target.name == "raw" || target.name == "flat";
  if (!headerless && !volumes_where_the_source_has_them(source, temporary.path())) {
    const DiskGeometry g = front_end_geometry(source.handle);
    const std::string shape = std::to_string(g.heads) + " heads, " + std::to_string(g.sectors_per_track) +
                              " sectors of " + std::to_string(g.bytes_per_sector) + " bytes";
    fail(
        "cannot convert into %s: it does not keep the disk's geometry (%s) or its kind of partition table, so "
        "its partitions would be read at other places",
        std::string(target.name), shape);
    return 1;
  }
  if (::rename(temporary.path().c_str(), target_path.c_str()) != 0) {
    fail("%s could not be renamed to %s", shown(temporary.path()), shown(target_path));
    return 1;
  }
  temporary.keep();
  if (!host_sync_folder(folder_of(target_path).c_str())) {
    fail("the folder of %s could not be brought to stable storage", shown(target_path));
    return 1;
  }
  return 0;
}

int run_convert(const ModeArguments& arguments) {
  // A file-size limit then fails the write that passes it, which removes the
  // temporary, instead of ending the process with the temporary left behind.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  std::string target_path;
  if (!host_full_path(arguments.positional[1], target_path)) {
    print_message(kMsgBadImagePath, shown(arguments.positional[1]).c_str());
    return 1;
  }
  const HostEntry existing = host_lookup(target_path.c_str());
  if (existing.kind == HostKind::Folder || existing.kind == HostKind::Other) {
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
  if (existing.kind == HostKind::File && !arguments.has("force")) {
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
  std::string refusal;
  if (!target_holds(*target, disk, refusal)) {
    fail("cannot convert into %s: %s", std::string(target->name), refusal);
    return 1;
  }
  const int result = build_target(source, disk, *target, target_path);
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
