#include "cli/run_command.h"

#include <cstdio>
#include <string>

#include "cli/mount_and_run.h"
#include "cli/raw_transfer.h"
#include "ops/messages.h"
#include "partition/partition_table.h"

namespace rvx {
namespace {

constexpr std::uint64_t kPcSectorBytes = 512;  // PC/AT and FM-Towns tables count 512-byte sectors
constexpr int kMebibyteShift = 20;
constexpr std::size_t kPc98NameBytes = 16;
constexpr std::size_t kTownsNameBytes = 10;

// Partition picked from a list, or the reason why none was.
enum class Pick { Range, Listed, Failed, OutOfRange };

std::uint32_t mebibytes(std::uint64_t bytes) { return static_cast<std::uint32_t>(bytes >> kMebibyteShift); }

// A stored name with a terminating zero added for printing.
std::string printable_name(const std::uint8_t* name, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(name), length).c_str();
}

bool listing(const CommandRequest& request) { return request.action == CommandAction::PartitionList; }

Pick pick_index(const CommandRequest& request, std::size_t count) {
  if (request.partition < count) return Pick::Range;
  print_message(kMsgBadPartitionNumber, request.partition);
  return Pick::OutOfRange;
}

Pick pick_pcat(const ImageHandle& handle, const CommandRequest& request, DiskRange& range) {
  std::vector<PcAtPartitionEntry> entries;
  if (read_pcat_partitions(handle, 0, kMaxPartitions, entries) < 0) {
    print_message(kMsgPartitionsPcAtFailed);
    return Pick::Failed;
  }
  if (listing(request)) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const PcAtPartitionEntry& e = entries[i];
      std::printf("%d %02X[%s] %uMB %u-\n", static_cast<int>(i), e.type, partition_type_name(e.type),
                  mebibytes(std::uint64_t{e.sector_count} * kPcSectorBytes), e.start_sector);
    }
    return Pick::Listed;
  }
  const Pick pick = pick_index(request, entries.size());
  if (pick != Pick::Range) return pick;
  const PcAtPartitionEntry& e = entries[request.partition];
  range = {.offset = std::uint64_t{e.start_sector} * kPcSectorBytes,
           .size = std::uint64_t{e.sector_count} * kPcSectorBytes};
  return Pick::Range;
}

// A PC-98 entry's range by cylinders. An end cylinder before the start, or a
// range that no 64-bit offset can hold, is a damaged entry: it has no size,
// and it cannot be selected.
bool pc98_range(const Pc98PartitionEntry& e, std::uint64_t bytes_per_cylinder, DiskRange& range) {
  const std::uint64_t start = e.start_cylinder();
  const std::uint64_t end = e.end_cylinder();
  range = {};
  if (end < start) return false;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(start, bytes_per_cylinder, &offset) ||
      __builtin_mul_overflow(end - start + 1, bytes_per_cylinder, &size) || offset + size < offset)
    return false;
  range = {.offset = offset, .size = size};
  return true;
}

// Heads x sectors per track x bytes per sector, or false when the geometry
// is too large to be real.
bool pc98_bytes_per_cylinder(const DiskGeometry& g, std::uint64_t& out) {
  return !__builtin_mul_overflow(std::uint64_t{g.heads} * g.sectors_per_track, g.bytes_per_sector, &out);
}

Pick pick_pc98(const ImageHandle& handle, const CommandRequest& request, DiskRange& range) {
  DiskGeometry geometry;
  image_geometry(handle, geometry);
  std::vector<Pc98PartitionEntry> entries;
  if (read_pc98_partitions(handle, geometry.bytes_per_sector, kMaxPartitions, entries) < 0) {
    print_message(kMsgPartitionsPc98Failed);
    return Pick::Failed;
  }
  std::uint64_t bytes_per_cylinder = 0;
  if (!pc98_bytes_per_cylinder(geometry, bytes_per_cylinder)) {
    print_message(kMsgPartitionsPc98Failed);
    return Pick::Failed;
  }
  if (listing(request)) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      DiskRange r;
      pc98_range(entries[i], bytes_per_cylinder, r);
      std::printf("%d [%s] %uMB %u-\n", static_cast<int>(i), printable_name(entries[i].name(), kPc98NameBytes).c_str(),
                  mebibytes(r.size), static_cast<unsigned>(entries[i].start_cylinder()));
    }
    return Pick::Listed;
  }
  const Pick pick = pick_index(request, entries.size());
  if (pick != Pick::Range) return pick;
  if (!pc98_range(entries[request.partition], bytes_per_cylinder, range)) {
    print_message(kMsgPartitionsPc98Failed);
    return Pick::Failed;
  }
  return Pick::Range;
}

Pick pick_towns(const ImageHandle& handle, const CommandRequest& request, DiskRange& range) {
  std::vector<TownsPartitionEntry> entries;
  if (read_towns_partitions(handle, kMaxPartitions, entries) < 0) {
    print_message(kMsgPartitionsFmTownsFailed);
    return Pick::Failed;
  }
  if (listing(request)) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const TownsPartitionEntry& e = entries[i];
      std::printf("%d %02X[%s] %uMB %u-\n", static_cast<int>(i), e.type(),
                  printable_name(e.name(), kTownsNameBytes).c_str(),
                  mebibytes(std::uint64_t{e.sector_count()} * kPcSectorBytes), e.start_sector());
    }
    return Pick::Listed;
  }
  const Pick pick = pick_index(request, entries.size());
  if (pick != Pick::Range) return pick;
  const TownsPartitionEntry& e = entries[request.partition];
  range = {.offset = std::uint64_t{e.start_sector()} * kPcSectorBytes,
           .size = std::uint64_t{e.sector_count()} * kPcSectorBytes};
  return Pick::Range;
}

// X68000 partition tables are not read yet; such a disk reports the table as
// unreadable.
Pick pick_x68k() {
  print_message(kMsgPartitionsX68000Failed);
  return Pick::Failed;
}

Pick pick_partition(const ImageHandle& handle, const OpenedImageInfo& info, const CommandRequest& request,
                    DiskRange& range) {
  switch (info.scheme) {
    case PartitionScheme::PcAt:
      return pick_pcat(handle, request, range);
    case PartitionScheme::Pc98:
      return pick_pc98(handle, request, range);
    case PartitionScheme::X68000:
      return pick_x68k();
    default:
      return pick_towns(handle, request, range);
  }
}

Pick pick_floppy(ImageHandle& handle, const CommandRequest& request) {
  std::vector<std::string> slots;
  if ((handle.type != kImageD88 && handle.type != kImageFloppyArchive) || describe_floppies(handle, slots) < 0) {
    print_message(kMsgFloppySetFailed);
    return Pick::Failed;
  }
  if (listing(request)) {
    for (std::size_t i = 0; i < slots.size(); ++i) std::printf("%d [%s]\n", static_cast<int>(i), slots[i].c_str());
    return Pick::Listed;
  }
  if (request.partition >= slots.size()) {
    print_message(kMsgBadFloppyNumber, request.partition);
    return Pick::OutOfRange;
  }
  if (select_floppy(handle, request.partition) < 0) {
    print_message(kMsgImageOpenFailed);
    return Pick::Failed;
  }
  return Pick::Range;
}

DiskRange whole_disk(const ImageHandle& handle) {
  DiskGeometry geometry;
  image_geometry(handle, geometry);
  return {.offset = 0, .size = geometry.capacity()};
}

int use_range(ImageHandle& handle, const OpenedImageInfo& info, const CommandRequest& request, const DiskRange& range) {
  if (request.action == CommandAction::RawGet) return raw_get(handle, range, request.target);
  if (request.action == CommandAction::RawPut) return raw_put(handle, range, request.target);
  return mount_and_run(handle, info, request, range);
}

}  // namespace

int run_command(ImageHandle& handle, const OpenedImageInfo& info, const CommandRequest& request) {
  DiskRange range;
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
  switch (pick) {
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
