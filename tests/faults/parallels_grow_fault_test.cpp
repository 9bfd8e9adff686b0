// A put into a Parallels disk file whose Nth write fails, for every write
// the put makes: the run reports the failure (a failed grow with the damage
// warning and exit code 2), and the file still opens with no table entry
// pointing at unwritten data. The qemu-img file carries room at its end
// filled with a marker, so that an entry written before its cluster would
// show as a cluster of marker sectors.
#include <gtest/gtest.h>

#include <algorithm>

#include "faults/grow_faults.h"
#include "formats/vm/parallels.h"

namespace rvx {
namespace {

constexpr std::uint8_t kRoomMarker = 0xEE;

// 16 MiB disk, one FAT16 partition, converted by qemu-img with 256 KiB
// clusters, then 2 MiB of marked room; the file put is 5 MiB, so the put
// fills the room and then appends.
struct Disk {
  test::TempDir dir;
  std::vector<std::uint8_t> hdd;
  Disk() {
    test::make_grow_fault_disk(dir, 28000, 5000000,
                               "qemu-img convert -f raw -O parallels -o cluster_size=262144 disk.img disk.hdd");
    hdd = test::read_file(dir.file("disk.hdd"));
    hdd.resize(hdd.size() + (2u << 20), kRoomMarker);
  }
};

// True when some 512-byte sector of the stored cluster holds only the marker.
bool holds_room_sector(const std::vector<std::uint8_t>& file, std::uint64_t offset, std::uint32_t cluster) {
  for (std::uint64_t s = offset; s < offset + cluster; s += 512) {
    if (std::all_of(file.begin() + static_cast<std::ptrdiff_t>(s), file.begin() + static_cast<std::ptrdiff_t>(s + 512),
                    [](std::uint8_t b) { return b == kRoomMarker; })) {
      return true;
    }
  }
  return false;
}

TEST(ParallelsGrowFaults, EveryFailedWriteOfAPut) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  const Disk disk;
  const std::string source = disk.dir.file("big.bin");
  test::expect_every_failed_write_reported(
      disk.hdd.size(),
      [&](std::uint64_t n) {
        return test::put_failing_write<ParallelsState>(disk.hdd, kImageParallels, open_parallels, source, n);
      },
      [](const std::vector<std::uint8_t>& file) {
        auto memory = std::make_shared<MemoryStream>(file);
        ParallelsSparse sparse;
        ASSERT_EQ(open_parallels_sparse(sparse, test::memory_context(*memory), "", true, ParallelsRole::DiskFile, 0, 0),
                  kOk);
        for (const std::uint32_t entry : sparse.table) {
          if (entry == 0) continue;
          ASSERT_FALSE(holds_room_sector(file, sparse.cluster_offset(entry), sparse.cluster_bytes))
              << "an entry names a cluster that was not written, at " << sparse.cluster_offset(entry);
        }
      });
}

}  // namespace
}  // namespace rvx
