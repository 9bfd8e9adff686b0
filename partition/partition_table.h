// Partition-table readers of the machine families. They only read.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/image_handle.h"
#include "image/image_traits.h"

namespace rvx {

// Where a PC/AT list entry comes from, and what that table says of it
// beyond its range: the reports that describe a disk show it, the list line
// does not.
enum class EntryOrigin : std::uint8_t { Mbr, Gpt, Lvm2 };
struct EntryDetails {
  EntryOrigin origin = EntryOrigin::Mbr;
  std::array<std::uint8_t, 16> type_guid{};  // GUID entries: both GUIDs as stored
  std::array<std::uint8_t, 16> partition_guid{};
  std::u16string gpt_name{};  // the entry's name up to its first zero
  std::string group{};        // LVM2: the volume group and the logical volume
  std::string volume{};
};

// One PC/AT partition entry as found, with the start sector made absolute.
// The readers of GUID tables and LVM2 volumes append entries of the same
// form (type 0); their sector numbers are 64-bit, so start and count are
// carried at that width, never cut to the MBR's 32 bits.
struct PcAtPartitionEntry {
  std::uint8_t boot_indicator = 0;
  std::array<std::uint8_t, 3> start_chs{};
  std::uint8_t type = 0;
  std::array<std::uint8_t, 3> end_chs{};
  std::uint64_t start_sector = 0;  // absolute 512-byte sector number on the disk
  std::uint64_t sector_count = 0;
  EntryDetails details{};
};

// One PC-98 partition entry, kept exactly as read (32 bytes).
struct Pc98PartitionEntry {
  std::array<std::uint8_t, 32> raw{};

  std::uint16_t start_cylinder() const;
  std::uint16_t end_cylinder() const;
  const std::uint8_t* name() const { return raw.data() + 16; }  // 16 bytes, Shift_JIS, padded
};

// One FM-Towns partition entry, kept exactly as read (48 bytes).
struct TownsPartitionEntry {
  std::array<std::uint8_t, 48> raw{};

  std::uint8_t type() const { return raw[1]; }
  std::uint32_t start_sector() const;                           // in 512-byte sectors
  std::uint32_t sector_count() const;                           // in 512-byte sectors
  const std::uint8_t* name() const { return raw.data() + 16; }  // 10 bytes, Shift_JIS
};

constexpr std::uint32_t kMaxPartitions = 256;

// The list is appended to, in order of discovery, up to `maximum` entries.
[[nodiscard]] ResultCode read_pcat_partitions(const ImageHandle& handle, std::uint32_t base_sector,
                                              std::uint32_t maximum, std::vector<PcAtPartitionEntry>& entries);
[[nodiscard]] ResultCode walk_extended_partition(const ImageHandle& handle, std::uint32_t record_sector,
                                                 std::uint32_t extended_base, std::uint32_t maximum,
                                                 std::vector<PcAtPartitionEntry>& entries);
const char* partition_type_name(std::uint8_t type);
// Whether `head` (the first two 512-byte sectors of a disk of `disk_sectors`
// sectors) starts a PC/AT-partitioned disk: the mark, boot indicators of
// 0x00 or 0x80 only, and either a protective entry in the first slot with a
// GUID header in sector 1, or at least one entry and every entry inside the
// disk. Pure; a volume's boot record (code and text where the entries would
// be) does not pass.
bool looks_like_pcat_disk(std::span<const std::uint8_t> head, std::uint64_t disk_sectors);

[[nodiscard]] ResultCode read_pc98_partitions(const ImageHandle& handle, std::uint32_t bytes_per_sector,
                                              std::uint32_t maximum, std::vector<Pc98PartitionEntry>& entries);

[[nodiscard]] ResultCode read_towns_partitions(const ImageHandle& handle, std::uint32_t maximum,
                                               std::vector<TownsPartitionEntry>& entries);

// One partition as the front end uses it, whatever table it came from: its
// byte range on the disk and what its line of the partition list shows after
// the index. A damaged entry is listed (with no size) but cannot be selected.
struct PartitionSlot {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // offset + size never wraps
  bool selectable = true;
  std::string listed{};  // e.g. " 06[DOS FAT16(32M-2G)] 15MB 2048-"
  // What the entry holds beyond its range, for the reports that describe
  // the table: the sectors it counts in (512 for PC/AT and FM-Towns, the
  // disk's own for PC-98 and X68000), its type byte (-1 where the table has
  // none), its stored name (Shift_JIS, up to its first zero) and, for
  // PC/AT lists, where the entry comes from.
  std::uint32_t sector_bytes = 512;
  int type = -1;
  std::string name{};
  EntryDetails details{};
};

// Reads the partition table of `scheme` into slots, in table order, up to
// kMaxPartitions. `geometry` is the disk's geometry as the front end uses it.
// A table that cannot be read, a geometry too large to address or a value
// that names no scheme is a failure; the slots are then empty.
[[nodiscard]] ResultCode read_partition_slots(const ImageHandle& handle, PartitionScheme scheme,
                                              const DiskGeometry& geometry, std::vector<PartitionSlot>& slots);

}  // namespace rvx
