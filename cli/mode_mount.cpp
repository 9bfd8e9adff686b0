// rvx --mount: a partition's volume (or a floppy's) as a folder of the host,
// served through FUSE until it is unmounted.
#include "cli/mode_mount.h"

#include <string>

#include "cli/mode.h"
#include "cli/mode_volume.h"
#include "cli/mount_fs.h"
#include "image/host.h"
#include "image/image_traits.h"
#include "text/host_text.h"

namespace rvx {

namespace {

constexpr ModeOption kMountOptions[] = {
    {.name = "read-only", .short_name = 'r', .takes_value = false},
    {.name = "foreground", .short_name = 'f', .takes_value = false},
    {.name = "short-names", .short_name = '\0', .takes_value = false},
};

constexpr const char* kMountUsage =
    "Usage: rvx --mount IMAGE PART MOUNTPOINT [--read-only] [--foreground] [--short-names]\n"
    "Mounts the FAT volume of partition PART (or of the floppy) at the folder\n"
    "MOUNTPOINT, as the user who runs it. Programs then use it as any folder;\n"
    "names are UTF-8 in the folder and Shift_JIS on the image.\n"
    "  -r, --read-only    open the image read-only (images of a format rvx never\n"
    "                     writes are mounted read-only by themselves)\n"
    "  -f, --foreground   stay in the foreground; Ctrl-C unmounts\n"
    "      --short-names  new names must be 8.3 names (stored upper-cased)\n"
    "Unmount with: fusermount3 -u MOUNTPOINT\n"
    "While mounted the image is locked: no other program may open it.\n"
    "What FAT cannot hold fails as a program expects: links and devices (EPERM),\n"
    "names Shift_JIS cannot spell or the volume would store otherwise (EINVAL),\n"
    "files of 4 GiB or more (EFBIG), more than the free space (ENOSPC).\n";

// Images whose format rvx reads but never writes, or whose variant of a
// written format refuses every write (deflated VMDK grains).
bool never_written(const ImageHandle& handle) {
  return image_traits(handle.type).read_only_format || image_never_written(handle);
}

int run_mount(const ModeArguments& arguments) {
  const std::string& mountpoint = arguments.positional[2];
  std::string full_mountpoint;
  if (!host_full_path(mountpoint, full_mountpoint) || host_lookup(full_mountpoint.c_str()).kind != HostKind::Folder) {
    print_mode_failure(kMountMode, "%s is not a folder", host_path_for_display(mountpoint).c_str());
    return 1;
  }
  const bool read_only = arguments.has("read-only");
  return run_on_volume(arguments.positional[0], arguments.positional[1], read_only, false, [&](VolumeSession& session) {
    MountState state(session.volume, session.image.handle);
    state.read_only = read_only || never_written(session.image.handle);
    state.short_names = arguments.has("short-names");
    state.flush_each_change = image_traits(session.image.handle.type).written_at_flush;
    fat_hold_changes(session.volume, true);
    std::string failure;
    const int result = serve_folder(state, full_mountpoint.c_str(), arguments.has("foreground"), failure);
    if (result == 1) print_mode_failure(kMountMode, "%s", failure.c_str());
    return result;
  });
}

}  // namespace

const Mode kMountMode = {
    .name = "mount",
    .summary = "mount a partition's FAT volume as a folder (FUSE)",
    .usage = kMountUsage,
    .options = kMountOptions,
    .min_positional = 3,
    .max_positional = 3,
    .run = run_mount,
};

}  // namespace rvx
