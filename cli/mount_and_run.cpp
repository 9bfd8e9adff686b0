#include "cli/mount_and_run.h"

#include <algorithm>
#include <optional>

#include "ops/messages.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

// The boot-record fields that the ROM-disk record fills.
constexpr std::size_t kJumpOffset = 0;
constexpr std::size_t kOemNameOffset = 3;
constexpr std::size_t kBytesPerSectorOffset = 11;
constexpr std::size_t kSectorsPerClusterOffset = 13;
constexpr std::size_t kReservedSectorsOffset = 14;
constexpr std::size_t kTableCopiesOffset = 16;
constexpr std::size_t kRootEntriesOffset = 17;
constexpr std::size_t kTotalSectorsOffset = 19;
constexpr std::size_t kMediaOffset = 21;
constexpr std::size_t kSectorsPerTableOffset = 22;
constexpr std::size_t kSectorsPerTrackOffset = 24;
constexpr std::size_t kHeadsOffset = 26;

struct MountChoice {
  std::optional<BootRecord> prepared;
  bool human68k = false;
  ResultCode examination = kOk;  // a failed examination fails the mount
};

MountChoice choose_mount(const ImageHandle& handle, const OpenedImageInfo& info) {
  MountChoice choice;
  if (handle.type == kImageRomDisk) {
    choice.prepared = rom_disk_boot_record();
  } else if (info.scheme == PartitionScheme::X68000) {
    // Human68k volumes need the X68000 boot examination, which this build
    // does not have; such a mount fails as an invalid FAT structure.
    choice.human68k = true;
    choice.examination = kFsInvalidFat;
  }
  return choice;
}

}  // namespace

BootRecord rom_disk_boot_record() {
  BootRecord r{};
  std::fill_n(r.begin() + kJumpOffset, 3, ' ');
  std::fill_n(r.begin() + kOemNameOffset, 8, ' ');
  store_le16(r.data() + kBytesPerSectorOffset, 512);
  r[kSectorsPerClusterOffset] = 2;
  store_le16(r.data() + kReservedSectorsOffset, 1);
  r[kTableCopiesOffset] = 2;
  store_le16(r.data() + kRootEntriesOffset, 112);
  store_le16(r.data() + kTotalSectorsOffset, 512);
  r[kMediaOffset] = 0xFB;
  store_le16(r.data() + kSectorsPerTableOffset, 2);
  store_le16(r.data() + kSectorsPerTrackOffset, 8);
  store_le16(r.data() + kHeadsOffset, 2);
  return r;
}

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
  const int result = run_file_command(request.action, volume, *request.components, request.target, request.long_names,
                                      choice.human68k);
  fat_unmount(volume);
  return result;
}

}  // namespace rvx
