// What a put takes as its source: only regular files are stored, and only
// those an entry's 32-bit size field can describe. A pipe opened for reading
// would wait for a writer for ever, so it must be refused before it is
// opened; every refusal leaves the image untouched and names the host file's
// fault, not the image's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fat/fat_fixture.h"

namespace rvx {
namespace {

TEST(FatPutSource, SourcesThatCannotBeStoredAreRefusedUnopened) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  test::TempDir dir;
  const std::string image = dir.file("disk.img");
  test::make_volume_image(test::volume_kind("fat12"), image);
  const std::vector<std::uint8_t> before = test::load_image(image);
  const std::string fifo = dir.file("PIPE");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.file("SUB");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // Sparse files: the size is all that is looked at before the refusal.
  const std::string just_under = dir.file("UNDER4G.BIN");
  const std::string four_gib = dir.file("FOUR4G.BIN");
  test::write_file(just_under, "");
  test::write_file(four_gib, "");
  ASSERT_EQ(truncate(just_under.c_str(), 0xFFFFFFFFll), 0);
  ASSERT_EQ(truncate(four_gib.c_str(), 0x100000000ll), 0);

  const struct {
    std::string source;
    ResultCode expected;
  } cases[] = {
      {fifo, kFsFileRead},
      {folder, kFsFileRead},
      {dir.file("ABSENT"), kFsFileRead},
      {just_under, kFsOutOfClusters},  // describable, but more than a floppy holds
      {four_gib, kFsFileTooLarge},
  };
  test::MountedMemory m(before, 512);
  ASSERT_EQ(m.mount_result(), 0);
  for (const auto& c : cases) {
    ListingRecord out;
    std::uint32_t existing = 0;
    EXPECT_EQ(fat_put_file(m.volume(), {}, c.source.c_str(), false, out, existing), c.expected) << c.source;
  }
  EXPECT_EQ(m.memory().writes, 0u);
  EXPECT_EQ(m.memory().bytes, before);
}

}  // namespace
}  // namespace rvx
