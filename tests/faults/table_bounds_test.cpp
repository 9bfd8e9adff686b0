// Images whose tables claim far more than the file holds: the memory and
// time of an open follow what is read, not what a table claims. The files
// are sparse: their tables are holes that read as zeros, apart from a first
// page of entries that say "not stored".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "formats/vhd_builder.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

constexpr long kMaxPeakKib = 256 * 1024;

// A plan of 512-byte blocks: a table entry for every sector.
VhdPlan sector_blocks(std::uint32_t disk_type) {
  VhdPlan plan;
  plan.block_bytes = 512;
  plan.disk_type = disk_type;
  return plan;
}

// A differencing image naming `parent` (a file in the same folder).
VhdPlan naming(VhdPlan plan, const std::string& parent) {
  plan.locators.push_back({kVhdLocatorW2ru, utf16le(parent)});
  plan.parent_name = std::u16string(parent.begin(), parent.end());
  return plan;
}

TEST(TableBounds, TableBombsStayWithinMemory) {
  const TempDir dir;
  // 2^24 sectors (8 GiB) in 512-byte blocks: a table of 64 MiB.
  VhdPlan wide = sector_blocks(kVhdDiskDifferencing);
  wide.cylinders = 16384;
  wide.heads = 16;
  wide.sectors_per_track = 64;
  ASSERT_EQ(wide.block_count(), 1u << 24);
  // 2^28 sectors (128 GiB, past what the geometry describes) in 512-byte
  // blocks: a table of 1 GiB.
  VhdPlan huge = sector_blocks(kVhdDiskDynamic);
  huge.cylinders = 65535;
  huge.heads = 16;
  huge.sectors_per_track = 255;
  huge.current_size = std::uint64_t{1} << 37;
  ASSERT_EQ(huge.block_count(), 1u << 28);
  struct Case {
    const char* name;
    std::string image;
  };
  // Two differencing images naming each other, each a 2^24-entry table;
  // a dynamic image of a 2^28-entry table; a child of 2^24 entries over it.
  VhdPlan a = naming(wide, "b.vhd");
  a.unique_id = {1};
  a.parent_unique_id = {2};
  VhdPlan b = naming(wide, "a.vhd");
  b.unique_id = {2};
  b.parent_unique_id = {1};
  VhdPlan child = naming(wide, "huge.vhd");
  child.parent_unique_id = huge.unique_id;
  ASSERT_TRUE(write_sparse_vhd(dir.file("a.vhd"), a, 1024));
  ASSERT_TRUE(write_sparse_vhd(dir.file("b.vhd"), b, 1024));
  ASSERT_TRUE(write_sparse_vhd(dir.file("huge.vhd"), huge, 1024));
  ASSERT_TRUE(write_sparse_vhd(dir.file("child.vhd"), child, 1024));
  const Case cases[] = {
      {"images naming each other", dir.file("a.vhd")},
      {"a 2^28-entry table", dir.file("huge.vhd")},
      {"a child of 2^24 entries over a parent of 2^28", dir.file("child.vhd")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st_before {};
    ASSERT_EQ(::stat(c.image.c_str(), &st_before), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{c.image}, std::vector<std::string>{"G", c.image, "1", dir.path()}}) {
      const CommandResult r = run_rvx(args);
      EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << "\n" << r.err;
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
      EXPECT_GT(r.peak_rss_kib, 0);
      EXPECT_LT(r.peak_rss_kib, kMaxPeakKib);
    }
    struct stat st_after {};
    ASSERT_EQ(::stat(c.image.c_str(), &st_after), 0);
    EXPECT_EQ(st_after.st_size, st_before.st_size);
    EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
    EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
  }
}

}  // namespace
}  // namespace rvx::test
