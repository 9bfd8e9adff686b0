#include "cli/run_command.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/mount_and_run.h"
#include "cli/raw_transfer.h"
#include "ops/messages.h"
#include "partition/partition_table.h"
#include "text/terminal_text.h"

namespace rvx {
namespace {

// Partition picked from a list, or the reason why none was.
enum class Pick { Range, Listed, Failed, OutOfRange };

bool listing(const CommandRequest& request) { return request.action == CommandAction::PartitionList; }

// The listing prints one line per entry; every other action needs a number
// below the count.
template <typename PrintLine>
Pick list_or_check_number(const CommandRequest& request, std::size_t count, MessageId bad_number,
                          PrintLine print_line) {
  if (listing(request)) {
    for (std::size_t i = 0; i < count; ++i) print_line(i);
    return Pick::Listed;
  }
  if (request.partition < count) return Pick::Range;
  print_message(bad_number, request.partition);
  return Pick::OutOfRange;
}

// The message that a scheme's table could not be read, or the chosen entry
// of it is damaged, by scheme value.
constexpr std::array<MessageId, 4> kTableFailureMessages = {kMsgPartitionsPcAtFailed, kMsgPartitionsPc98Failed,
                                                            kMsgPartitionsFmTownsFailed, kMsgPartitionsX68000Failed};

MessageId table_failure_message(PartitionScheme scheme) {
  const auto index = static_cast<std::size_t>(scheme);
  return index < kTableFailureMessages.size() ? kTableFailureMessages[index] : kMsgImageOpenFailed;
}

Pick pick_partition(const ImageHandle& handle, const OpenedImageInfo& info, const CommandRequest& request,
                    DiskRange& range) {
  std::vector<PartitionSlot> slots;
  if (!read_listed_partitions(handle, info, slots)) return Pick::Failed;
  const Pick pick = list_or_check_number(request, slots.size(), kMsgBadPartitionNumber, [&](std::size_t i) {
    std::printf("%d%s\n", static_cast<int>(i), shown_image_text(slots[i].listed).c_str());
  });
  if (pick != Pick::Range) return pick;
  const PartitionSlot& slot = slots[request.partition];
  if (!slot.selectable) {
    print_message(table_failure_message(info.scheme));
    return Pick::Failed;
  }
  range = {.offset = slot.offset, .size = slot.size};
  return Pick::Range;
}

Pick pick_floppy(ImageHandle& handle, const CommandRequest& request) {
  std::vector<std::string> slots;
  if (!read_listed_floppies(handle, slots)) return Pick::Failed;
  const Pick pick = list_or_check_number(request, slots.size(), kMsgBadFloppyNumber, [&](std::size_t i) {
    std::printf("%d [%s]\n", static_cast<int>(i), shown_image_text(slots[i]).c_str());
  });
  if (pick != Pick::Range) return pick;
  if (select_floppy(handle, request.partition) < 0) {
    print_message(kMsgImageOpenFailed);
    return Pick::Failed;
  }
  return Pick::Range;
}

DiskRange whole_disk(const ImageHandle& handle) { return {.offset = 0, .size = front_end_geometry(handle).capacity()}; }

int use_range(ImageHandle& handle, const OpenedImageInfo& info, const CommandRequest& request, const DiskRange& range) {
  if (request.action == CommandAction::RawGet) return raw_get(handle, range, request.target);
  if (request.action == CommandAction::RawPut) return raw_put(handle, range, request.target);
  return mount_and_run(handle, info, request, range);
}

}  // namespace

// The disk's geometry as its type's row (an overlay's: its base's) says the
// front end sees it.
DiskGeometry front_end_geometry(const ImageHandle& handle) {
  DiskGeometry geometry;
  image_geometry(handle, geometry);
  return apply_geometry_override(image_disk_traits(handle), geometry);
}

bool read_listed_partitions(const ImageHandle& handle, const OpenedImageInfo& info, std::vector<PartitionSlot>& slots) {
  if (read_partition_slots(handle, info.scheme, front_end_geometry(handle), slots) >= 0) return true;
  print_message(table_failure_message(info.scheme));
  return false;
}

bool read_listed_floppies(ImageHandle& handle, std::vector<std::string>& slots) {
  if (image_traits(handle.type).disk_kind == DiskKind::FloppySet && describe_floppies(handle, slots) >= 0) return true;
  print_message(kMsgFloppySetFailed);
  return false;
}

namespace {

Pick pick_range(ImageHandle& handle, const OpenedImageInfo& info, const CommandRequest& request, DiskRange& range) {
  Pick pick = Pick::Range;
  switch (info.disk_kind) {
    case DiskKind::FloppySet:
      pick = pick_floppy(handle, request);
      // A floppy selected from a set is used from offset 0 with its own capacity.
      if (pick == Pick::Range) range = whole_disk(handle);
      break;
    case DiskKind::SingleFloppy:
      range = whole_disk(handle);  // the partition number is not looked at
      break;
    default:
      pick = pick_partition(handle, info, request, range);
      break;
  }
  return pick;
}

}  // namespace

bool choose_volume_range(ImageHandle& handle, const OpenedImageInfo& info, std::uint32_t number, DiskRange& range) {
  const CommandRequest request{.action = CommandAction::ListFolder, .partition = number};
  return pick_range(handle, info, request, range) == Pick::Range;
}

bool volume_slots(ImageHandle& handle, const OpenedImageInfo& info, std::vector<bool>& selectable) {
  selectable.clear();
  switch (info.disk_kind) {
    case DiskKind::SingleFloppy:
      selectable.push_back(true);
      return true;
    case DiskKind::FloppySet: {
      std::vector<std::string> slots;
      if (!read_listed_floppies(handle, slots)) return false;
      selectable.assign(slots.size(), true);
      return true;
    }
    default:
      break;
  }
  std::vector<PartitionSlot> slots;
  if (!read_listed_partitions(handle, info, slots)) return false;
  for (const PartitionSlot& slot : slots) selectable.push_back(slot.selectable);
  return true;
}

int run_command(ImageHandle& handle, const OpenedImageInfo& info, const CommandRequest& request) {
  DiskRange range;
  switch (pick_range(handle, info, request, range)) {
    case Pick::Listed:
      return 0;
    case Pick::OutOfRange:  // a script must not go on as if the partition had been read or written
    case Pick::Failed:
      return 1;
    case Pick::Range:
      break;
  }
  return use_range(handle, info, request, range);
}

}  // namespace rvx
