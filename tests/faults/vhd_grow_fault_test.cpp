// A put into a dynamic VHD whose Nth write fails, for every write the put
// makes, most of them while blocks are appended: the run reports the
// failure (a failed grow with the damage warning and exit code 2), and the
// file still opens with no table entry pointing at unwritten data.
#include <gtest/gtest.h>

#include "faults/grow_faults.h"
#include "formats/vm/vhd.h"

namespace rvx {
namespace {

// 16 MiB disk, one FAT16 partition, converted by qemu-img with 2 MiB blocks;
// the file put is 5 MiB, so the put appends new blocks.
struct Disk {
  test::TempDir dir;
  std::vector<std::uint8_t> vhd;
  Disk() {
    test::make_grow_fault_disk(dir, 28000, 5000000,
                               "qemu-img convert -f raw -O vpc -o subformat=dynamic disk.img disk.vhd");
    vhd = test::read_file(dir.file("disk.vhd"));
  }
};

TEST(VhdGrowFaults, EveryFailedWriteOfAPut) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  const Disk disk;
  const std::string source = disk.dir.file("big.bin");
  test::expect_every_failed_write_reported(
      disk.vhd.size(),
      [&](std::uint64_t n) {
        return test::put_failing_write<VhdDynamicState>(disk.vhd, kImageVhdDynamic, open_vhd_dynamic, source, n);
      },
      [](const std::vector<std::uint8_t>& file) {
        // The file opens again: its footer ends it and every table entry
        // lies in its data, clear of the headers.
        auto memory = std::make_shared<MemoryStream>(file);
        VhdDynamicState state;
        ASSERT_EQ(open_vhd_dynamic(state, test::memory_context(*memory), "", true), kOk);
      });
}

}  // namespace
}  // namespace rvx
