// A put into a qcow2 image whose Nth write fails, for every write the put
// makes: the run reports the failure, and qemu-img check finds at worst
// leaked clusters in the file left behind, never a table entry pointing at
// a table, a count or data that was not written.
#include <gtest/gtest.h>

#include "faults/grow_faults.h"
#include "formats/vm/qcow2.h"

namespace rvx {
namespace {

struct Case {
  const char* name;
  const char* options;
  std::uint32_t source_bytes;
};

// 512-byte clusters make the put add L2 tables and refcount blocks as well
// as data clusters; 64 KiB clusters are the common form.
const Case kCases[] = {
    {"512-byte clusters", "cluster_size=512", 150000},
    {"64 KiB clusters, version 2", "compat=0.10", 1000000},
};

TEST(Qcow2GrowFaults, EveryFailedWriteOfAPutLeavesAtWorstALeak) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::make_grow_fault_disk(dir, 28000, c.source_bytes,
                               std::string("qemu-img convert -O qcow2 -o ") + c.options + " disk.img disk.qcow2");
    const std::vector<std::uint8_t> image = test::read_file(dir.file("disk.qcow2"));
    const std::string source = dir.file("big.bin");
    const std::string left = dir.file("left.qcow2");
    int leaks = 0;
    test::expect_every_failed_write_reported(
        image.size(),
        [&](std::uint64_t n) { return test::put_failing_write<Qcow2State>(image, kImageQcow2, open_qcow2, source, n); },
        [&](const std::vector<std::uint8_t>& file) {
          test::write_file(left, file);
          const auto checked = test::run({"qemu-img", "check", "-f", "qcow2", left});
          // 0: clean; 3: leaked clusters only; 2 would be corruption.
          EXPECT_TRUE(checked.exit_code == 0 || checked.exit_code == 3) << checked.out << checked.err;
          if (checked.exit_code == 3) ++leaks;
        });
    EXPECT_GT(leaks, 0) << "some stops fall between a count and its entry";
    // The clean put leaves no leak.
    const test::GrowFaultOutcome clean = test::put_failing_write<Qcow2State>(image, kImageQcow2, open_qcow2, source, 0);
    test::write_file(left, clean.memory->bytes);
    const auto checked = test::run({"qemu-img", "check", "-f", "qcow2", left});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  }
}

}  // namespace
}  // namespace rvx
