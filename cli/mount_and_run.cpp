#include "cli/mount_and_run.h"

#include <optional>

#include "fat/fat_layout.h"
#include "ops/messages.h"

namespace rvx {
namespace {

struct MountChoice {
  std::optional<BootRecord> prepared;
  bool human68k = false;
  ResultCode examination = kOk;  // a failed examination fails the mount
};

MountChoice choose_mount(const ImageHandle& handle, const OpenedImageInfo& info) {
  MountChoice choice;
  choice.prepared = fixed_boot_record(image_traits(handle.type).boot_record);
  if (!choice.prepared && info.scheme == PartitionScheme::X68000) {
    // Human68k volumes need the X68000 boot examination, which this build
    // does not have; such a mount fails as an invalid FAT structure.
    choice.human68k = true;
    choice.examination = kFsInvalidFat;
  }
  return choice;
}

}  // namespace

int mount_and_run(const ImageHandle& handle, const OpenedImageInfo& info, const CommandRequest& request,
                  const DiskRange& range) {
  const MountChoice choice = choose_mount(handle, info);
  MountedVolume volume;
  ResultCode rc = choice.examination;
  if (rc == kOk) {
    rc = fat_mount(volume, handle, range.offset, range.size, choice.prepared ? &*choice.prepared : nullptr,
                   choice.human68k);
  }
  if (rc != kOk) {
    print_message(kMsgFatInfoFailed, message_text(message_for_code(rc)));
    return 1;
  }
  const int result = run_file_command(request.action, volume, *request.components, request.target, request.long_names);
  fat_unmount(volume);
  return result;
}

}  // namespace rvx
