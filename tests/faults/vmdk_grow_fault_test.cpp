// A put into a monolithic sparse VMDK whose Nth write fails, for every write
// the put makes, most of them while grains are appended: the run reports
// the failure (a failed grow with the damage warning and exit code 2), and
// the file still opens with no grain table entry pointing at unwritten
// data: every grain a table names lies whole in the file.
#include <gtest/gtest.h>

#include "faults/grow_faults.h"
#include "formats/vm/vmdk.h"

namespace rvx {
namespace {

// 16 MiB disk, one FAT16 partition, converted by qemu-img (64 KiB grains);
// the 1 MiB file put needs new grains.
struct Disk {
  test::TempDir dir;
  std::vector<std::uint8_t> vmdk;
  Disk() {
    test::make_grow_fault_disk(dir, 28000, 1000000, "qemu-img convert -f raw -O vmdk disk.img disk.vmdk");
    vmdk = test::read_file(dir.file("disk.vmdk"));
  }
};

TEST(VmdkGrowFaults, EveryFailedWriteOfAPut) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  const Disk disk;
  const std::string source = disk.dir.file("big.bin");
  test::expect_every_failed_write_reported(
      disk.vmdk.size(),
      [&](std::uint64_t n) { return test::put_failing_write<VmdkState>(disk.vmdk, kImageVmdk, open_vmdk, source, n); },
      [](const std::vector<std::uint8_t>& file) {
        // Every grain the tables name lies in the file: the whole disk reads.
        auto memory = std::make_shared<MemoryStream>(file);
        VmdkState state;
        ASSERT_EQ(open_vmdk(state, test::memory_context(*memory), "", true), kOk);
        std::vector<std::uint8_t> all(state.geometry.capacity());
        EXPECT_EQ(state.read(0, static_cast<std::uint32_t>(all.size()), all.data()), kOk);
      });
}

}  // namespace
}  // namespace rvx
