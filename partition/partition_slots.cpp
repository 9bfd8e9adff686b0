// The partition tables of every family turned into one kind of record: the
// byte range each entry covers and the text its list line shows.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "image/checked_math.h"
#include "partition/partition_table.h"
#include "partition/x68k_disk.h"

namespace rvx {
namespace {

constexpr std::uint64_t kPcSectorBytes = 512;  // PC/AT and FM-Towns tables count 512-byte sectors
constexpr int kMebibyteShift = 20;
constexpr std::size_t kPc98NameBytes = 16;
constexpr std::size_t kTownsNameBytes = 10;

// Sizes are printed at their full width: below 4 PiB the number is the one
// a 32-bit field shows.
std::uint64_t mebibytes(std::uint64_t bytes) { return bytes >> kMebibyteShift; }

// A stored name up to its first zero byte, as printing it shows it.
std::string printable_name(const std::uint8_t* name, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(name), length).c_str();
}

template <typename... Args>
std::string format_line(const char* format, Args... args) {
  const int length = std::snprintf(nullptr, 0, format, args...);
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

// A range in 512-byte sectors; 32-bit start and count cannot overflow it.
PartitionSlot sector_slot(std::uint32_t start, std::uint32_t count) {
  return {.offset = std::uint64_t{start} * kPcSectorBytes, .size = std::uint64_t{count} * kPcSectorBytes};
}

// A PC/AT list entry's range. Entries of GUID tables and LVM2 volumes carry
// 64-bit sector numbers; a range that no 64-bit byte offset can hold is
// listed with no size and cannot be selected.
PartitionSlot pcat_slot(const PcAtPartitionEntry& e) {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t past_end = 0;
  if (!checked_mul(e.start_sector, kPcSectorBytes, offset) || !checked_mul(e.sector_count, kPcSectorBytes, size) ||
      !checked_add(offset, size, past_end))
    return {.selectable = false};
  return {.offset = offset, .size = size};
}

// The start is printed at its full width: below 2^32 sectors the line reads
// as the MBR's 32-bit form does.
ResultCode pcat_slots(const ImageHandle& handle, std::vector<PartitionSlot>& slots) {
  std::vector<PcAtPartitionEntry> entries;
  if (const ResultCode rc = read_pcat_partitions(handle, 0, kMaxPartitions, entries); rc < 0) return rc;
  for (const PcAtPartitionEntry& e : entries) {
    PartitionSlot slot = pcat_slot(e);
    slot.type = e.type;
    slot.details = e.details;
    slot.listed = format_line(" %02X[%s] %" PRIu64 "MB %" PRIu64 "-", e.type, partition_type_name(e.type),
                              mebibytes(slot.size), e.start_sector);
    slots.push_back(std::move(slot));
  }
  return kOk;
}

// Heads x sectors per track x bytes per sector, or false when the geometry
// is too large to be real.
bool bytes_per_cylinder_of(const DiskGeometry& g, std::uint64_t& out) {
  return checked_mul(std::uint64_t{g.heads} * g.sectors_per_track, g.bytes_per_sector, out);
}

// A PC-98 entry's range by cylinders. An end cylinder before the start, or a
// range that no 64-bit offset can hold, is a damaged entry: it has no size,
// and it cannot be selected.
PartitionSlot pc98_slot(const Pc98PartitionEntry& e, std::uint64_t bytes_per_cylinder) {
  const std::uint64_t start = e.start_cylinder();
  const std::uint64_t end = e.end_cylinder();
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t past_end = 0;
  if (end < start || !checked_mul(start, bytes_per_cylinder, offset) ||
      !checked_mul(end - start + 1, bytes_per_cylinder, size) || !checked_add(offset, size, past_end))
    return {.selectable = false};
  return {.offset = offset, .size = size};
}

ResultCode pc98_slots(const ImageHandle& handle, const DiskGeometry& geometry, std::vector<PartitionSlot>& slots) {
  std::vector<Pc98PartitionEntry> entries;
  if (const ResultCode rc = read_pc98_partitions(handle, geometry.bytes_per_sector, kMaxPartitions, entries); rc < 0)
    return rc;
  std::uint64_t bytes_per_cylinder = 0;
  if (!bytes_per_cylinder_of(geometry, bytes_per_cylinder)) return kErrFormat;
  for (const Pc98PartitionEntry& e : entries) {
    PartitionSlot slot = pc98_slot(e, bytes_per_cylinder);
    slot.sector_bytes = geometry.bytes_per_sector;
    slot.name = printable_name(e.name(), kPc98NameBytes);
    slot.listed = format_line(" [%s] %" PRIu64 "MB %u-", printable_name(e.name(), kPc98NameBytes).c_str(),
                              mebibytes(slot.size), static_cast<unsigned>(e.start_cylinder()));
    slots.push_back(std::move(slot));
  }
  return kOk;
}

ResultCode towns_slots(const ImageHandle& handle, std::vector<PartitionSlot>& slots) {
  std::vector<TownsPartitionEntry> entries;
  if (const ResultCode rc = read_towns_partitions(handle, kMaxPartitions, entries); rc < 0) return rc;
  for (const TownsPartitionEntry& e : entries) {
    PartitionSlot slot = sector_slot(e.start_sector(), e.sector_count());
    slot.type = e.type();
    slot.name = printable_name(e.name(), kTownsNameBytes);
    slot.listed =
        format_line(" %02X[%s] %" PRIu64 "MB %u-", e.type(), printable_name(e.name(), kTownsNameBytes).c_str(),
                    mebibytes(slot.size), e.start_sector());
    slots.push_back(std::move(slot));
  }
  return kOk;
}

// An X68000 entry's range in the disk's own sectors. An entry of no sectors,
// one that runs past the end of the disk, or one that shares sectors with
// another entry is listed but cannot be selected: a write through it would
// land outside its partition.
bool x68k_range_usable(const PartitionSlot& slot, std::uint64_t capacity) {
  return slot.size != 0 && slot.offset <= capacity && slot.size <= capacity - slot.offset;
}

bool overlaps(const PartitionSlot& a, const PartitionSlot& b) {
  return a.size != 0 && b.size != 0 && a.offset < b.offset + b.size && b.offset < a.offset + a.size;
}

// The line shows the entry as the table holds it; a damaged entry's slot
// has no size.
ResultCode x68k_slots(const ImageHandle& handle, const DiskGeometry& geometry, std::vector<PartitionSlot>& slots) {
  std::vector<X68kPartitionEntry> entries;
  if (const ResultCode rc = read_x68k_partitions(handle, kMaxPartitions, entries); rc < 0) return rc;
  const std::uint64_t sector_bytes = geometry.bytes_per_sector;
  for (const X68kPartitionEntry& e : entries) {
    // A 24-bit start and a 32-bit count of sectors below 2^32 bytes each
    // fit 64 bits; their sum may not.
    const std::uint64_t size = e.sector_count * sector_bytes;
    PartitionSlot slot{.offset = e.start_sector() * sector_bytes, .size = size};
    slot.sector_bytes = geometry.bytes_per_sector;
    slot.name = printable_name(e.name.data(), e.name.size());
    std::uint64_t past_end = 0;
    slot.selectable = checked_add(slot.offset, size, past_end) && x68k_range_usable(slot, geometry.capacity());
    slot.listed = format_line(" %" PRIu64 "MB %u-", mebibytes(size), e.start_sector());
    slots.push_back(std::move(slot));
  }
  // Every entry that shares sectors with another whole one is refused.
  std::vector<bool> shared(slots.size(), false);
  for (std::size_t i = 0; i < slots.size(); ++i)
    for (std::size_t j = i + 1; j < slots.size(); ++j)
      if (slots[i].selectable && slots[j].selectable && overlaps(slots[i], slots[j])) shared[i] = shared[j] = true;
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (shared[i]) slots[i].selectable = false;
  for (PartitionSlot& slot : slots)
    if (!slot.selectable) slot.size = 0;
  return kOk;
}

ResultCode slots_of_scheme(const ImageHandle& handle, PartitionScheme scheme, const DiskGeometry& geometry,
                           std::vector<PartitionSlot>& slots) {
  switch (scheme) {
    case PartitionScheme::PcAt:
      return pcat_slots(handle, slots);
    case PartitionScheme::Pc98:
      return pc98_slots(handle, geometry, slots);
    case PartitionScheme::FmTowns:
      return towns_slots(handle, slots);
    case PartitionScheme::X68000:
      return x68k_slots(handle, geometry, slots);
  }
  return kErrUnsupported;
}

}  // namespace

ResultCode read_partition_slots(const ImageHandle& handle, PartitionScheme scheme, const DiskGeometry& geometry,
                                std::vector<PartitionSlot>& slots) {
  slots.clear();
  const ResultCode rc = slots_of_scheme(handle, scheme, geometry, slots);
  if (rc < 0) slots.clear();
  return rc;
}

}  // namespace rvx
