#include "cli/mount_and_run.h"

#include <optional>

#include "fat/fat_layout.h"
#include "ops/messages.h"
#include "partition/x68k_disk.h"

namespace rvx {
namespace {

struct MountChoice {
  std::optional<BootRecord> prepared;
  bool human68k = false;
  ResultCode examination = kOk;  // a failed examination fails the mount
};

MountChoice choose_mount(const ImageHandle& handle, const OpenedImageInfo& info, const DiskRange& range) {
  MountChoice choice;
  choice.prepared = fixed_boot_record(image_disk_traits(handle).boot_record);
  if (!choice.prepared && info.scheme == PartitionScheme::X68000) {
    // Human68k volumes: a boot sector of a known kind is mounted through the
    // PC record built from it; any other is read by the mount itself.
    choice.human68k = true;
    X68kBootRecord record{};
    // A DIM header's media byte names the layout of a boot sector that
    // carries no known text.
    switch (prepare_x68k_boot_record(handle, range.offset, record, image_media_type(handle))) {
      case X68kBootExamination::Prepared:
        choice.prepared = record;
        break;
      case X68kBootExamination::Failed:
        choice.examination = kFsInvalidFat;
        break;
      case X68kBootExamination::NoRecord:
        break;
    }
  }
  return choice;
}

}  // namespace

bool mount_volume(const ImageHandle& handle, const OpenedImageInfo& info, const DiskRange& range,
                  MountedVolume& volume, ResultCode* failure) {
  const MountChoice choice = choose_mount(handle, info, range);
  ResultCode rc = choice.examination;
  if (rc == kOk) {
    rc = fat_mount(volume, handle, range.offset, range.size, choice.prepared ? &*choice.prepared : nullptr,
                   choice.human68k);
  }
  if (rc != kOk && failure != nullptr) {
    *failure = rc;
    return false;
  }
  if (rc != kOk) {
    print_message(kMsgFatInfoFailed, message_text(message_for_code(rc)));
    return false;
  }
  return true;
}

int mount_and_run(const ImageHandle& handle, const OpenedImageInfo& info, const CommandRequest& request,
                  const DiskRange& range) {
  MountedVolume volume;
  if (!mount_volume(handle, info, range, volume)) return 1;
  const int result = run_file_command(request.action, volume, *request.components, request.target, request.long_names);
  fat_unmount(volume);
  return result;
}

}  // namespace rvx
