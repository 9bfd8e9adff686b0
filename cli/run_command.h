// Choosing the piece of the emulated disk that a command works on (a
// partition, one floppy of a set, or the whole floppy), listing the
// partitions, and handing the range on to the raw transfer or the mount.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/open_image.h"
#include "image/image_handle.h"
#include "ops/file_command.h"
#include "partition/partition_table.h"
#include "text/text_slice.h"

namespace rvx {

// A byte range of the emulated disk.
struct DiskRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct CommandRequest {
  CommandAction action = CommandAction::PartitionList;
  std::uint32_t partition = 0;
  const std::vector<TextSlice>* components = nullptr;  // never null when run
  const char* target = nullptr;                        // resolved host path, or null
  bool long_names = false;
};

// 0 success, 1 failure already reported, 2 a put failure after which the
// image may be damaged.
int run_command(ImageHandle& handle, const OpenedImageInfo& info, const CommandRequest& request);

// The range of partition (or floppy of a set) `number`, as the file commands
// choose it: a single floppy is the whole disk whatever the number. False
// after the message of why none was chosen has been printed.
bool choose_volume_range(ImageHandle& handle, const OpenedImageInfo& info, std::uint32_t number, DiskRange& range);

// The disk's geometry as the front end uses it (its type's override applied).
DiskGeometry front_end_geometry(const ImageHandle& handle);

// The partitions of a partitioned disk as the list shows them; false after
// the message of the scheme's table failure.
bool read_listed_partitions(const ImageHandle& handle, const OpenedImageInfo& info, std::vector<PartitionSlot>& slots);

// The floppies of a floppy set, as the list shows them; false after message
// 39.
bool read_listed_floppies(ImageHandle& handle, std::vector<std::string>& slots);

// The volumes a number may choose: one per partition listed (or floppy of a
// set; a single floppy has one), each marked whether it can be chosen.
// False after the message of why the list could not be read.
bool volume_slots(ImageHandle& handle, const OpenedImageInfo& info, std::vector<bool>& selectable);

}  // namespace rvx
