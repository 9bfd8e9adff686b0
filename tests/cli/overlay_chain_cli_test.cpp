// Overlay and chained sparse images end to end. An overlay over a raw
// FM-Towns disk (found by its .h0 extension) is classified by the disk under
// it: its FM-Towns partition is listed, read and written, the writes landing
// in the overlay alone. A chain of three numbered files reads as one disk and
// takes writes in its last file. The partitions copied out by BG pass
// fsck.fat and hold what mtools sees.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/cli_fixtures.h"
#include "formats/sparse_builders.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDone = "正常に終了しました。";

void require_tools() {
  for (const char* tool : {"sfdisk", "mkfs.fat", "fsck.fat", "mcopy"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
}

// The partition `number` copied out by BG passes fsck.fat, and mtools reads
// each (image path, host file) pair from it.
void expect_partition_holds(const TempDir& dir, const std::string& image, const std::string& number,
                            const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string flat = dir.file("part.bin");
  const CommandResult bg = run_rvx({"BG", image, number, flat});
  ASSERT_EQ(bg.exit_code, 0) << bg.out;
  const CommandResult fsck = run({"fsck.fat", "-n", flat});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
  for (const auto& [path, host] : files) {
    const std::string out = dir.file("mcopy.out");
    std::filesystem::remove(out);
    EXPECT_EQ(run({"mcopy", "-n", "-i", flat, "::" + path, out}).exit_code, 0) << path;
    EXPECT_TRUE(read_file(out) == read_file(host)) << path;
  }
}

// 8 MiB: the FM-Towns marks, one partition entry (type 1, sectors 64 to
// 16063, named "MS-DOS"), and a FAT volume in it holding TOWNS.TXT.
TEST(OverlayImage, FmTownsDiskUnderAnOverlay) {
  require_tools();
  TempDir dir;
  const std::string base = dir.file("towns.h0");
  Bytes disk(8 << 20, 0);
  std::memcpy(&disk[0], "IPL4", 4);
  const std::uint8_t maker[] = {0x95, 0x78, 0x8E, 0x6D, 0x92, 0xCA};
  std::memcpy(&disk[512], maker, sizeof maker);
  disk[544 + 1] = 0x01;
  sparse_put32(disk, 544 + 2, 64);
  sparse_put32(disk, 544 + 6, 16000);
  std::memcpy(&disk[544 + 16], "MS-DOS    ", 10);
  write_file(base, disk);
  write_file(dir.file("towns.txt"), "on a Towns disk\r\n");
  write_file(dir.file("new.bin"), Bytes(300000, 0x4E));
  ASSERT_EQ(run({"mkfs.fat", "--offset=64", base, "8000"}).exit_code, 0);
  ASSERT_EQ(run({"mcopy", "-i", base + "@@32768", dir.file("towns.txt"), "::TOWNS.TXT"}).exit_code, 0);
  const Bytes base_bytes = read_file(base);
  const std::string overlay = dir.file("towns.ovl");
  write_file(overlay, build_overlay("towns.h0", {}));

  const CommandResult list = run_rvx({overlay});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, run_rvx({base}).out) << "listed as the disk under it";
  EXPECT_NE(list.out.find("MS-DOS"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(sjis(kDone)), std::string::npos);

  const std::string dest = dir.file("dest");
  std::filesystem::create_directory(dest);
  EXPECT_EQ(run_rvx({"G", overlay, "0", dest}).exit_code, 0);
  EXPECT_TRUE(read_file(dest + "/TOWNS.TXT") == read_file(dir.file("towns.txt")));

  const CommandResult put = run_rvx({"P", overlay, "0", dir.file("new.bin")});
  EXPECT_EQ(put.exit_code, 0) << put.out;
  EXPECT_TRUE(read_file(base) == base_bytes) << "the base is never written";
  EXPECT_GT(read_file(overlay).size(), 2048u);
  expect_partition_holds(dir, overlay, "0", {{"TOWNS.TXT", dir.file("towns.txt")}, {"NEW.BIN", dir.file("new.bin")}});
  EXPECT_EQ(run_rvx({base, "0"}).out.find("NEW"), std::string::npos) << "the base alone lacks the new file";
}

// disk.0: a 16 MiB PC/AT disk with one FAT16 partition holding A.TXT;
// disk.1 adds B.TXT, disk.2 C.TXT, each file holding the blocks that differ
// from its parent.
TEST(ChainedImage, ThreeGenerationsReadAndWrite) {
  require_tools();
  TempDir dir;
  const CommandResult made =
      run_shell("set -e; cd " + shell_quote(dir.path()) +
                "; truncate -s 16M disk.img; echo 'start=2048, size=30000, type=6' | sfdisk -q disk.img"
                "; mkfs.fat -C -F 16 vol.img 15000 >/dev/null; echo a > a.txt; echo b > b.txt; echo c > c.txt"
                "; head -c 400000 /dev/urandom > new.bin; export MTOOLS_SKIP_CHECK=1"
                "; mcopy -i vol.img a.txt ::A.TXT; dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"
                "; cp disk.img raw0; mcopy -i disk.img@@1048576 b.txt ::B.TXT; cp disk.img raw1"
                "; mcopy -i disk.img@@1048576 c.txt ::C.TXT; cp disk.img raw2");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Bytes raw0 = read_file(dir.file("raw0"));
  const Bytes raw1 = read_file(dir.file("raw1"));
  const Bytes raw2 = read_file(dir.file("raw2"));
  write_file(dir.file("disk.0"), build_chained(raw0, 65536));
  write_file(dir.file("disk.1"), build_chained(raw1, 65536, &raw0));
  write_file(dir.file("disk.2"), build_chained(raw2, 65536, &raw1));
  const Bytes level0 = read_file(dir.file("disk.0"));
  const Bytes level1 = read_file(dir.file("disk.1"));

  const CommandResult top = run_rvx({dir.file("disk.2"), "0"});
  EXPECT_EQ(top.exit_code, 0);
  for (const char* name : {"A.TXT\t", "B.TXT\t", "C.TXT\t"})
    EXPECT_NE(top.out.find(name), std::string::npos) << name << "\n" << top.out;
  const CommandResult middle = run_rvx({dir.file("disk.1"), "0"});
  EXPECT_NE(middle.out.find("B.TXT\t"), std::string::npos) << middle.out;
  EXPECT_EQ(middle.out.find("C.TXT\t"), std::string::npos) << middle.out;
  const CommandResult bottom = run_rvx({dir.file("disk.0"), "0"});
  EXPECT_EQ(bottom.out.find("B.TXT\t"), std::string::npos) << "disk.0 has no parent: " << bottom.out;

  const CommandResult put = run_rvx({"P", dir.file("disk.2"), "0", dir.file("new.bin")});
  EXPECT_EQ(put.exit_code, 0) << put.out;
  EXPECT_TRUE(read_file(dir.file("disk.0")) == level0);
  EXPECT_TRUE(read_file(dir.file("disk.1")) == level1);
  expect_partition_holds(dir, dir.file("disk.2"), "0",
                         {{"A.TXT", dir.file("a.txt")},
                          {"B.TXT", dir.file("b.txt")},
                          {"C.TXT", dir.file("c.txt")},
                          {"NEW.BIN", dir.file("new.bin")}});
}

}  // namespace
}  // namespace rvx::test
