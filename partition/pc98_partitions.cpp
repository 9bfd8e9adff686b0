// PC-98 partition table: eight 32-byte entries in the second sector,
// addressed by cylinder. The boot sector carries a mark at 254-255; only the
// combination "anything but 0x55, then 0xAA" is refused, since formatters of
// the machine leave every other pair behind.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "partition/partition_table.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

constexpr std::uint64_t kMarkOffset = 254;
constexpr std::uint32_t kMarkBytes = 2;
constexpr std::uint8_t kMarkFirst = 0x55;
constexpr std::uint8_t kMarkSecond = 0xAA;

constexpr std::size_t kEntryBytes = 32;
constexpr std::size_t kEntriesPerTable = 8;
constexpr std::uint32_t kTableBytes = kEntryBytes * kEntriesPerTable;

constexpr std::size_t kStartCylinderOffset = 10;
constexpr std::size_t kEndCylinderOffset = 14;

bool mark_refused(const std::array<std::uint8_t, kMarkBytes>& mark) {
  return mark[0] != kMarkFirst && mark[1] == kMarkSecond;
}

}  // namespace

std::uint16_t Pc98PartitionEntry::start_cylinder() const { return load_le16(raw.data() + kStartCylinderOffset); }
std::uint16_t Pc98PartitionEntry::end_cylinder() const { return load_le16(raw.data() + kEndCylinderOffset); }

ResultCode read_pc98_partitions(const ImageHandle& handle, std::uint32_t bytes_per_sector, std::uint32_t maximum,
                                std::vector<Pc98PartitionEntry>& entries) {
  entries.clear();
  if (maximum == 0) return kOk;
  std::array<std::uint8_t, kMarkBytes> mark{};
  if (const ResultCode rc = image_read(handle, kMarkOffset, kMarkBytes, mark.data()); rc < 0) return rc;
  if (mark_refused(mark)) return kErrFormat;

  std::array<std::uint8_t, kTableBytes> table{};
  if (const ResultCode rc = image_read(handle, bytes_per_sector, kTableBytes, table.data()); rc < 0) return rc;
  for (std::size_t i = 0; i < kEntriesPerTable && entries.size() < maximum; ++i) {
    const std::uint8_t* p = table.data() + i * kEntryBytes;
    if (std::all_of(p, p + kEntryBytes, [](std::uint8_t b) { return b == 0; })) continue;
    Pc98PartitionEntry entry;
    std::copy_n(p, kEntryBytes, entry.raw.begin());
    entries.push_back(entry);
  }
  return kOk;
}

}  // namespace rvx
