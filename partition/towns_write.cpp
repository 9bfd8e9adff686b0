// The FM-Towns table of a new disk: the first 1024 bytes, with the "IPL4"
// mark, the maker's mark at 512 and ten 48-byte entries after it.
#include <algorithm>

#include "partition/table_write.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

constexpr std::size_t kMakerMark = 512;
constexpr std::uint8_t kMakerText[] = {0x95, 0x78, 0x8E, 0x6D, 0x92, 0xCA};  // 富士通, Shift_JIS
constexpr std::size_t kEntries = 544;
constexpr std::size_t kEntryBytes = 48;
constexpr std::size_t kType = 1;
constexpr std::size_t kStart = 2;
constexpr std::size_t kCount = 6;
constexpr std::size_t kName = 16;

}  // namespace

std::array<std::uint8_t, 1024> encode_towns_table(std::span<const NewPartition> partitions) {
  std::array<std::uint8_t, 1024> t{};
  std::copy_n("IPL4", 4, t.begin());
  std::copy(std::begin(kMakerText), std::end(kMakerText), t.begin() + kMakerMark);
  const std::size_t n = std::min(partitions.size(), kTownsMaxPartitions);
  for (std::size_t i = 0; i < n; ++i) {
    const NewPartition& p = partitions[i];
    std::uint8_t* e = &t[kEntries + i * kEntryBytes];
    e[kType] = p.type;
    store_le32(e + kStart, static_cast<std::uint32_t>(p.start));
    store_le32(e + kCount, static_cast<std::uint32_t>(p.count));
    std::fill_n(e + kName, kTownsNameBytes, ' ');
    std::copy_n(p.name.begin(), std::min(p.name.size(), kTownsNameBytes), e + kName);
  }
  return t;
}

ResultCode write_towns_table(const ImageHandle& image, std::span<const NewPartition> partitions) {
  const std::array<std::uint8_t, 1024> t = encode_towns_table(partitions);
  return image_write(image, 0, static_cast<std::uint32_t>(t.size()), t.data());
}

}  // namespace rvx
