// Mounting the chosen range and running a file command on it: FAT volumes
// made by mkfs.fat and filled by mtools, inside a PC-98 disk and as floppies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

constexpr const char* kDone = "正常に終了しました。";
constexpr const char* kMsg42 = "FAT情報の取得に失敗しました。<%s>";
constexpr const char* kMsg63 = "FAT構造が不正です。";

// A FAT volume made by mkfs.fat holding one file, HELLO.TXT.
std::vector<std::uint8_t> make_volume(const TempDir& dir, std::uint32_t kib, const std::string& name) {
  const std::string vol = dir.file(name);
  EXPECT_EQ(run({"mkfs.fat", "-C", vol, std::to_string(kib)}).exit_code, 0);
  write_file(dir.file("hello.txt"), std::string("hello from the host\n"));
  EXPECT_EQ(run({"mcopy", "-i", vol, dir.file("hello.txt"), "::HELLO.TXT"}).exit_code, 0);
  return read_file(vol);
}

TEST(MountAndRun, Pc98PartitionListsAndGets) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  TempDir dir;
  HdiDisk disk;
  disk.partitions = {{1, 40, "MS-DOS"}};
  std::vector<std::uint8_t> image = disk.build();
  const std::vector<std::uint8_t> volume = make_volume(dir, 40 * HdiDisk::kCylinderBytes / 1024, "vol.img");
  std::copy(volume.begin(), volume.end(), image.begin() + HdiDisk::kHeaderBytes + HdiDisk::kCylinderBytes);
  const std::string img = dir.file("disk.hdi");
  write_file(img, image);

  const CommandResult list = run_rvx({img, "0"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_NE(list.out.find("HELLO"), std::string::npos) << list.out;
  EXPECT_TRUE(list.out.ends_with(sjis_line(kDone)));

  const std::string dest = dir.file("dest");
  ASSERT_EQ(run({"mkdir", dest}).exit_code, 0);
  const CommandResult get = run_rvx({"G", img, "0", "HELLO.TXT", dest});
  EXPECT_EQ(get.exit_code, 0) << get.out;
  EXPECT_EQ(read_file(dest + "/HELLO.TXT"), read_file(dir.file("hello.txt")));
}

TEST(MountAndRun, SingleFloppyMountsForTheBareForm) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  TempDir dir;
  make_volume(dir, 1440, "disk.ima");
  const std::string ima = dir.file("disk.ima");
  // The bare form mounts the floppy and reads its root but lists nothing.
  const CommandResult bare = run_rvx({ima});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.out, sjis_line(kDone));
  // Any partition number means the floppy itself.
  const CommandResult listed = run_rvx({ima, "7"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.out.find("HELLO"), std::string::npos) << listed.out;
}

TEST(MountAndRun, FloppyWithoutBootRecordFailsToMount) {
  TempDir dir;
  const std::string ima = dir.file("blank.ima");
  write_file(ima, std::vector<std::uint8_t>(1474560, 0));
  const CommandResult r = run_rvx({ima, "0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sjis_line(kMsg42, sjis(kMsg63)));
}

}  // namespace
}  // namespace rvx::test
