// What each target container holds: the row an extension chooses for a
// hard disk or a floppy, and the limit a refusal names.
#include "ops/convert_targets.h"

#include <gtest/gtest.h>

#include <string>

namespace rvx::test {
namespace {

NewDisk disk_of(std::uint64_t sectors, std::uint32_t bytes, std::uint32_t heads, std::uint32_t spt, bool floppy) {
  NewDisk disk;
  disk.geometry =
      DiskGeometry{.total_sectors = sectors, .heads = heads, .sectors_per_track = spt, .bytes_per_sector = bytes};
  disk.floppy = floppy;
  return disk;
}

TEST(ConvertTargets, TheExtensionChoosesByMedia) {
  struct Case {
    const char* path;
    bool floppy;
    const char* chosen;  // null: none
  };
  const Case cases[] = {
      {"/d/out.img", false, "raw"},   {"/d/out.img", true, "flat"},         {"/d/OUT.IMA", true, "flat"},
      {"/d/out.raw", true, "raw"},    {"/d/out.hdd", false, "parallels"},   {"/d/out.VHD", false, "vhd"},
      {"/d/out.ima", false, "flat"},  // refused afterwards, by its media
      {"/d/out.vmdk", false, "vmdk"}, {"/d/out.2HD", true, "sector-index"}, {"/d/out", false, nullptr},
      {"/d.x/out", false, nullptr},   {"/d/.img", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ConvertTarget* target = convert_target_for_path(c.path, c.floppy);
    if (c.chosen == nullptr) {
      EXPECT_EQ(target, nullptr);
    } else {
      ASSERT_NE(target, nullptr);
      EXPECT_EQ(target->name, c.chosen);
    }
  }
  EXPECT_EQ(find_convert_target("QCOW2"), find_convert_target("qcow2"));
  EXPECT_EQ(find_convert_target("tape"), nullptr);
}

TEST(ConvertTargets, EachLimitIsNamed) {
  constexpr std::uint64_t kGiBSectors = 2 * 1024 * 1024;
  struct Case {
    const char* target;
    NewDisk disk;
    const char* refusal;  // "" when held
  };
  const Case cases[] = {
      {"vhd", disk_of(2040 * kGiBSectors, 512, 16, 63, false), ""},
      {"vhd", disk_of(2040 * kGiBSectors + 1, 512, 16, 63, false), "vhd holds at most 2040 GiB"},
      {"qcow2", disk_of(4096, 256, 8, 33, false), "qcow2 holds sectors of 512 bytes only, not of 256"},
      {"hdi", disk_of(8 * 17 * 600, 512, 8, 17, false), ""},
      {"hdi", disk_of(8 * 17 * 600 + 1, 512, 8, 17, false), "hdi records whole cylinders"},
      {"hdi", disk_of(8 * 17 * 10, 512, 8, 17, false), "hdi holds disks of at least 4121440 bytes"},
      {"hdi", disk_of(1232, 1024, 2, 8, true), "hdi holds hard disks, not a floppy"},
      {"thd", disk_of(8 * 33 * 100, 256, 8, 33, false), ""},
      {"thd", disk_of(4 * 33 * 100, 256, 4, 33, false), "thd holds 8 heads of 33 sectors only, not 4 of 33"},
      {"flat", disk_of(2880, 512, 2, 18, true), ""},
      {"flat", disk_of(1600, 512, 2, 10, true), "flat holds the standard floppies only"},
      {"raw", disk_of(1600, 512, 2, 10, true), ""},
      {"fdi", disk_of(1600, 512, 2, 10, true), ""},
      {"d88", disk_of(640, 256, 2, 16, true), ""},
      {"d88", disk_of(2048, 512, 16, 63, false), "d88 holds floppies, not a hard disk"},
      {"vmdk-split", disk_of(1000ull * 2047 * 2048, 512, 16, 63, false), ""},
      {"vmdk-split", disk_of(1000ull * 2047 * 2048 + 1, 512, 16, 63, false),
       "vmdk-split holds at most 1000 extents of 2047 MiB"},
      {"parallels-bundle", disk_of(2048, 1024, 16, 63, false), "parallels-bundle holds sectors of 512 bytes only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + ": " + c.refusal);
    const ConvertTarget* target = find_convert_target(c.target);
    ASSERT_NE(target, nullptr);
    std::string refusal;
    EXPECT_EQ(target_holds(*target, c.disk, refusal), std::string(c.refusal).empty());
    EXPECT_TRUE(refusal.starts_with(c.refusal)) << refusal;
  }
}

}  // namespace
}  // namespace rvx::test
