// Where new clusters come from once clusters have been freed: folder growth
// searches from the front of the volume, and must find clusters freed below
// everything it has passed before.
#include <gtest/gtest.h>

#include "fat/fat_fixture.h"
#include "fat/fat_layout.h"

namespace rvx {
namespace {

std::uint32_t fat12_entry(const std::vector<std::uint8_t>& bytes, const VolumeLayout& l, std::uint32_t n) {
  const std::uint8_t* p = &bytes[l.table_offset(0) + n / 2 * 3];
  return n % 2 == 0 ? (p[0] | ((p[1] & 0x0Fu) << 8)) : ((p[1] >> 4) | (std::uint32_t{p[2]} << 4));
}

TEST(FatAllocation, FolderGrowthFindsClustersFreedBelowEarlierSearches) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  test::TempDir dir;
  const std::string image = dir.file("disk.img");
  test::make_volume_image(test::volume_kind("fat12"), image);  // 512-byte clusters: 16 entries
  std::vector<std::uint8_t> bytes = test::load_image(image);
  BootRecord boot;
  std::copy_n(bytes.begin(), boot.size(), boot.begin());
  VolumeLayout l;
  ASSERT_TRUE(compute_layout(boot, l));
  ASSERT_EQ(l.entries_per_cluster, 16u);

  test::MountedMemory m(bytes, 512);
  ASSERT_EQ(m.mount_result(), 0);
  ListingRecord out;
  std::uint32_t existing = 0;
  ASSERT_EQ(fat_make_folder(m.volume(), {}, TextSlice("SUB"), true, out, nullptr, nullptr, existing), 0);
  const EntryPath sub{out.index};
  const auto put = [&](const EntryPath& path, const std::string& name, std::size_t size) {
    const std::string host = dir.file(name);
    test::write_file(host, std::string(size, 'x'));
    ListingRecord stored;
    ASSERT_EQ(fat_put_file(m.volume(), path, host.c_str(), true, stored, existing), 0) << name;
  };
  put({}, "A.BIN", 512);   // cluster 3 (the folder holds 2)
  put({}, "B.BIN", 1024);  // clusters 4 and 5
  put({}, "C.BIN", 512);   // cluster 6
  // "." and ".." and 14 files fill the folder's cluster; the 15th grows it
  // from the front of the volume, past every cluster in use.
  for (int i = 0; i < 15; ++i) put(sub, "F" + std::to_string(i) + ".BIN", 1);
  ASSERT_EQ(fat_delete_entry(m.volume(), {}, test::index_of(m.volume(), {}, "B.BIN")), 0);
  ASSERT_EQ(fat12_entry(m.memory().bytes, l, 4), 0u);
  // Fill the grown cluster (17 entries used of 32), then grow once more:
  // the freed cluster 4 is the first free one from the front.
  for (int i = 15; i < 31; ++i) put(sub, "F" + std::to_string(i) + ".BIN", 1);
  EXPECT_EQ(fat12_entry(m.memory().bytes, l, 4), 0xFFFu) << "the folder's new last cluster";
}

}  // namespace
}  // namespace rvx
