// What a put takes as its source: only regular files are stored. A pipe
// opened for reading would wait for a writer for ever, so it must be refused
// before it is opened, with the image untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fat/fat_fixture.h"

namespace rvx {
namespace {

TEST(FatPutSource, PipesAndFoldersAreRefusedUnopened) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  test::TempDir dir;
  const std::string image = dir.file("disk.img");
  test::make_volume_image(test::volume_kind("fat12"), image);
  const std::vector<std::uint8_t> before = test::load_image(image);
  const std::string fifo = dir.file("PIPE");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.file("SUB");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

  test::MountedMemory m(before, 512);
  ASSERT_EQ(m.mount_result(), 0);
  for (const std::string& source : {fifo, folder}) {
    ListingRecord out;
    std::uint32_t existing = 0;
    EXPECT_EQ(fat_put_file(m.volume(), {}, source.c_str(), false, false, out, existing), kFsFileOpen) << source;
  }
  ListingRecord out;
  std::uint32_t existing = 0;
  EXPECT_EQ(fat_put_file(m.volume(), {}, dir.file("ABSENT").c_str(), false, false, out, existing), kFsFileRead);
  EXPECT_EQ(m.memory().writes, 0u);
  EXPECT_EQ(m.memory().bytes, before);
}

}  // namespace
}  // namespace rvx
