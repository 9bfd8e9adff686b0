// Replacing an entry by a new folder: the engine deletes the old entry only
// when the tree the caller describes fits in the free clusters plus those the
// deletion frees, counting each folder's clusters by its entries and the
// growth of the folder that receives the new entry.
#include <gtest/gtest.h>

#include "fat/fat_fixture.h"

namespace rvx {
namespace {

bool describe_incoming(void* user_data, std::uint32_t, TextSlice, FolderTreeSize& incoming) {
  incoming = *static_cast<const FolderTreeSize*>(user_data);
  return true;
}

TEST(FatReplace, TheNewTreeMustFitBeforeTheOldEntryGoes) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  RVX_REQUIRE_TOOL("fsck.fat");
  test::TempDir dir;
  const std::string image = dir.file("disk.img");
  test::make_volume_image(test::volume_kind("fat12"), image);  // 512-byte clusters of 16 entries
  // SUB is one full cluster: ".", "..", 13 files and DATA, which holds 4
  // clusters (its own and X.BIN's 3). Ten clusters stay free.
  test::write_file(dir.file("one"), "1");
  test::write_file(dir.file("x"), std::string(1536, 'x'));
  test::mtools("mmd", image, "::SUB ::SUB/DATA");
  for (int i = 1; i <= 13; ++i) test::mtools("mcopy", image, dir.file("one") + " ::SUB/F" + std::to_string(i) + ".TXT");
  test::mtools("mcopy", image, dir.file("x") + " ::SUB/DATA/X.BIN");
  const std::uint32_t left = 10;
  test::write_file(dir.file("filler"), std::string((test::fsck_free_clusters(image) - left) * 512, 'f'));
  test::mtools("mcopy", image, dir.file("filler") + " ::FILLER.BIN");
  ASSERT_EQ(test::fsck_free_clusters(image), left);
  const std::vector<std::uint8_t> before = test::load_image(image);
  const std::uint64_t available = left + 4;  // free, and what deleting DATA frees

  const struct {
    const char* what;
    const char* name;
    bool long_names;
    std::uint64_t folder_entries;
    std::uint64_t file_clusters;
    ResultCode expected;
  } cases[] = {
      {"exact fit", "Data", false, 16, available - 1, 0},
      {"a folder of 17 entries takes two clusters", "Data", false, 17, available - 1, kFsOutOfClusters},
      {"one file cluster too many", "Data", false, 16, available, kFsOutOfClusters},
      {"a long name makes the full SUB grow", "Data", true, 16, available - 1, kFsOutOfClusters},
      {"growth included", "Data", true, 16, available - 2, 0},
      {"an upper-case 8.3 name needs no long name", "DATA", true, 16, available - 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::MountedMemory m(before, 512);
    ASSERT_EQ(m.mount_result(), 0);
    const std::uint32_t sub = test::index_of(m.volume(), {}, "SUB");
    FolderTreeSize incoming;
    incoming.folder_entries = {c.folder_entries};
    incoming.file_sizes = {c.file_clusters * 512};
    ListingRecord out;
    std::uint32_t existing = 0;
    EXPECT_EQ(fat_make_folder(m.volume(), {sub}, TextSlice(c.name), !c.long_names, out, describe_incoming,
                              &incoming, existing),
              c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(m.memory().writes, 0u);
      EXPECT_EQ(m.memory().bytes, before);
      continue;
    }
    test::write_file(dir.file("after.img"), m.memory().bytes);
    EXPECT_EQ(test::fsck(dir.file("after.img")).exit_code, 0);
    // The old DATA is gone, the new one (and SUB's growth) taken: what is
    // left free is exactly what the files were reckoned to need.
    EXPECT_EQ(test::fsck_free_clusters(dir.file("after.img")), c.file_clusters);
    EXPECT_EQ(test::list(m.volume(), {sub, out.index}).size(), 2u);
  }
}

}  // namespace
}  // namespace rvx
