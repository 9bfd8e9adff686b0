// FM-Towns partition table: the first 1024 bytes of the disk carry "IPL4" at
// 0 and the maker's name in Shift_JIS at 512; ten 48-byte entries follow at
// 544. Starts and sizes are in 512-byte units whatever the sector size.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "partition/partition_table.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

constexpr std::uint32_t kHeaderBytes = 1024;
constexpr std::array<std::uint8_t, 4> kIplMark = {'I', 'P', 'L', '4'};
constexpr std::size_t kMakerMarkOffset = 512;
constexpr std::array<std::uint8_t, 6> kMakerMark = {0x95, 0x78, 0x8E, 0x6D, 0x92, 0xCA};
constexpr std::size_t kEntryTableOffset = 544;
constexpr std::size_t kEntryBytes = 48;
constexpr std::size_t kEntriesPerTable = 10;
// An entry is empty when this many leading bytes are zero (the name after
// them does not count).
constexpr std::size_t kEntryKeyBytes = 16;

constexpr std::size_t kStartOffset = 2;
constexpr std::size_t kSizeOffset = 6;

static_assert(kEntryTableOffset + kEntriesPerTable * kEntryBytes <= kHeaderBytes);

}  // namespace

std::uint32_t TownsPartitionEntry::start_sector() const { return load_le32(raw.data() + kStartOffset); }
std::uint32_t TownsPartitionEntry::sector_count() const { return load_le32(raw.data() + kSizeOffset); }

ResultCode read_towns_partitions(const ImageHandle& handle, std::uint32_t maximum,
                                 std::vector<TownsPartitionEntry>& entries) {
  entries.clear();
  if (maximum == 0) return kOk;
  std::array<std::uint8_t, kHeaderBytes> header{};
  if (const ResultCode rc = image_read(handle, 0, kHeaderBytes, header.data()); rc < 0) return rc;
  if (!std::equal(kIplMark.begin(), kIplMark.end(), header.begin())) return kErrFormat;
  if (!std::equal(kMakerMark.begin(), kMakerMark.end(), header.begin() + kMakerMarkOffset)) return kErrFormat;

  for (std::size_t i = 0; i < kEntriesPerTable && entries.size() < maximum; ++i) {
    const std::uint8_t* p = header.data() + kEntryTableOffset + i * kEntryBytes;
    if (std::all_of(p, p + kEntryKeyBytes, [](std::uint8_t b) { return b == 0; })) continue;
    TownsPartitionEntry entry;
    std::copy_n(p, kEntryBytes, entry.raw.begin());
    entries.push_back(entry);
  }
  return kOk;
}

}  // namespace rvx
