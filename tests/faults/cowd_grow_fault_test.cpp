// A put into a COWD disk whose Nth write fails, for every write the put
// makes, most of them while tables and grains are appended: the run reports
// the failure (a failed grow with the damage warning and exit code 2), and
// the file still opens with every directory and table entry lying below the
// next free sector it records, so none points at unwritten bytes.
#include <gtest/gtest.h>

#include "faults/grow_faults.h"
#include "formats/cowd_builder.h"
#include "formats/vm/cowd.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 16 MiB disk, one FAT16 partition, as a version 3 COWD disk holding only
// the grains that are not zeros; the file put is 1.5 MB, so the put
// appends new grains and a table.
struct Disk {
  test::TempDir dir;
  Bytes cowd;
  Disk() {
    test::make_grow_fault_disk(dir, 30000, 1500000, "");
    cowd = test::build_cowd(test::cowd3_plan(32768), test::read_file(dir.file("disk.img")), 32768);
  }
};

// Every table and grain the file names lies wholly below its next free
// sector, and that sector within the file.
void expect_entries_below_next_free(const Bytes& file) {
  const std::uint32_t next_free = load_le32(&file[kCowdNextFree]);
  ASSERT_LE(std::uint64_t{next_free} * 512, file.size());
  const std::uint32_t grain = load_le32(&file[kCowdGrainSectors]);
  const std::uint32_t tables = load_le32(&file[kCowdTableCount]);
  for (std::uint32_t t = 0; t < tables; ++t) {
    const std::uint32_t table = load_le32(&file[2048 + t * 4]);
    if (table == 0) continue;
    ASSERT_LE(table + 4, next_free) << "table " << t;
    for (std::uint32_t e = 0; e < 512; ++e) {
      const std::uint32_t at = load_le32(&file[table * 512ull + e * 4]);
      if (at != 0) {
        EXPECT_LE(std::uint64_t{at} + grain, next_free) << "grain " << e;
      }
    }
  }
}

TEST(CowdGrowFaults, EveryFailedWriteOfAPut) {
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  const Disk disk;
  const std::string source = disk.dir.file("big.bin");
  test::expect_every_failed_write_reported(
      disk.cowd.size(),
      [&](std::uint64_t n) {
        return test::put_failing_write<CowdState>(disk.cowd, kImageCowd3Base, open_cowd<CowdKind::Split3Base>, source,
                                                  n);
      },
      [](const Bytes& file) {
        expect_entries_below_next_free(file);
        auto memory = std::make_shared<MemoryStream>(file);
        CowdState state;
        ASSERT_EQ(open_cowd<CowdKind::Split3Base>(state, test::memory_context(*memory), "", true), kOk);
      });
}

}  // namespace
}  // namespace rvx
