// The partition-table readers, and the slots made from their tables, on a
// disk held in memory.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/harnesses.h"
#include "partition/gpt.h"
#include "partition/lvm2.h"
#include "partition/partition_table.h"
#include "partition/x68k_disk.h"

namespace rvx::fuzz {
namespace {

constexpr std::uint32_t kSectorSizes[] = {512, 256, 1024, 2048};

template <typename Entry>
std::string check_count(const std::vector<Entry>& entries, const char* reader) {
  if (entries.size() > kMaxPartitions) return std::string(reader) + " returned more entries than allowed";
  return {};
}

}  // namespace

std::string check_partitions(const std::uint8_t* bytes, std::size_t size) {
  PackedInput input;
  if (!unpack(bytes, size, input)) return {};
  ViewDisk disk;
  disk.input = &input;
  const std::uint32_t bytes_per_sector = kSectorSizes[input.selector & 3];
  ImageHandle handle;
  if (open_view_image(handle, disk, bytes_per_sector) != kOk) return {};

  std::vector<PcAtPartitionEntry> pcat;
  (void)read_pcat_partitions(handle, 0, kMaxPartitions, pcat);
  std::string broken = check_count(pcat, "the PC/AT reader");
  std::vector<PcAtPartitionEntry> few;
  (void)read_pcat_partitions(handle, 0, 2, few);
  if (few.size() > 2 && broken.empty()) broken = "the PC/AT reader passed its maximum";

  // The GUID table and LVM2 readers straight, whatever the MBR holds: GUID
  // entries lie on the disk, LVM2 volumes inside their physical volume.
  DiskGeometry disk_geometry;
  image_geometry(handle, disk_geometry);
  const std::uint64_t disk_sectors = disk_geometry.capacity() / 512;
  std::vector<PcAtPartitionEntry> gpt;
  if (read_gpt_partitions(handle, kMaxPartitions, gpt) == kOk && broken.empty()) {
    broken = check_count(gpt, "the GUID table reader");
    for (const PcAtPartitionEntry& e : gpt)
      if (e.sector_count == 0 || e.start_sector >= disk_sectors || e.sector_count > disk_sectors - e.start_sector)
        broken = "a GUID table entry outside the disk";
  }
  for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{2048}}) {
    if (start >= disk_sectors) break;
    std::vector<PcAtPartitionEntry> lvm;
    const ResultCode rc = read_lvm2_volumes(handle, start, disk_sectors - start, kMaxPartitions, lvm);
    if (!broken.empty()) continue;
    if (rc < 0 && !lvm.empty()) broken = "a refused LVM2 volume appended entries";
    for (const PcAtPartitionEntry& e : lvm)
      if (e.start_sector < start || e.sector_count > disk_sectors - e.start_sector)
        broken = "an LVM2 volume outside its physical volume";
  }

  std::vector<Pc98PartitionEntry> pc98;
  (void)read_pc98_partitions(handle, bytes_per_sector, kMaxPartitions, pc98);
  if (broken.empty()) broken = check_count(pc98, "the PC-98 reader");

  std::vector<TownsPartitionEntry> towns;
  (void)read_towns_partitions(handle, kMaxPartitions, towns);
  if (broken.empty()) broken = check_count(towns, "the FM-Towns reader");

  std::vector<X68kPartitionEntry> x68k;
  (void)read_x68k_partitions(handle, kMaxPartitions, x68k);
  if (broken.empty()) broken = check_count(x68k, "the X68000 reader");
  (void)read_x68k_partitions(handle, 2, x68k);
  if (x68k.size() > 2 && broken.empty()) broken = "the X68000 reader passed its maximum";

  // The boot examination of the disk's first sector, and the record it
  // builds, read nothing past the sector and write nothing.
  X68kBootRecord record{};
  for (const std::optional<std::uint8_t> media :
       {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{1}, std::optional<std::uint8_t>{3}})
    (void)prepare_x68k_boot_record(handle, 0, record, media);

  // The slots the front end selects from: bounded like the readers, and a
  // range that wraps or a damaged entry with a size would reach past any disk.
  DiskGeometry geometry;
  image_geometry(handle, geometry);
  for (const PartitionScheme scheme :
       {PartitionScheme::PcAt, PartitionScheme::Pc98, PartitionScheme::FmTowns, PartitionScheme::X68000}) {
    std::vector<PartitionSlot> slots;
    const ResultCode rc = read_partition_slots(handle, scheme, geometry, slots);
    if (!broken.empty()) break;
    broken = check_count(slots, "the slot reader");
    if (rc < 0 && !slots.empty()) broken = "a failed slot read left slots behind";
    for (const PartitionSlot& slot : slots) {
      if (slot.offset + slot.size < slot.offset) broken = "a slot's range wraps";
      if (!slot.selectable && slot.size != 0) broken = "a damaged slot has a size";
    }
  }

  if (broken.empty() && disk.write_attempts != 0) broken = "a partition reader wrote to the disk";
  return broken;
}

}  // namespace rvx::fuzz
