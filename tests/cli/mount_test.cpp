// Mounting the chosen range and running a file command on it: FAT volumes
// made by mkfs.fat and filled by mtools, inside a PC-98 disk and as floppies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx::test {
namespace {

constexpr const char* kDone = "正常に終了しました。";
constexpr const char* kMsg42 = "FAT情報の取得に失敗しました。<%s>";
constexpr const char* kMsg63 = "FAT構造が不正です。";
constexpr const char* kOutOfSpace = "<容量不足です。>";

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

// A volume whose boot record claims more sectors than its range holds: made
// by mkfs.fat at the size the record claims, then cut to the range.
struct OverlongVolume {
  const char* name;
  const char* mkfs_options;
  std::uint32_t claimed_kib;
};

const OverlongVolume kOverlong[] = {
    {"fat12", "-F 12", 8192}, {"fat16", "-F 16 -s 1", 8192}, {"fat32", "-F 32 -s 1", 40960},  // FSInfo counters too
};

// The whole of a file of some MiB (read in one transfer).
std::vector<std::uint8_t> whole_file(const std::string& path) {
  return file_range(path, 0, std::filesystem::file_size(path));
}

// The volume's file, `range_bytes` long.
std::string overlong_volume(const TempDir& dir, const OverlongVolume& v, std::uint64_t range_bytes) {
  const std::string vol = dir.file(std::string(v.name) + ".vol");
  const std::string cmd = std::string("mkfs.fat ") + v.mkfs_options + " -C " + shell_quote(vol) + " " +
                          std::to_string(v.claimed_kib) + " >/dev/null && truncate -s " + std::to_string(range_bytes) +
                          " " + shell_quote(vol);
  EXPECT_EQ(run_shell(cmd).exit_code, 0) << cmd;
  return vol;
}

// Writes the file into the disk from sector `start` on.
void lay_into(const std::string& disk, const std::string& file, std::uint32_t start) {
  EXPECT_EQ(run_shell("dd if=" + shell_quote(file) + " of=" + shell_quote(disk) +
                      " bs=512 seek=" + std::to_string(start) + " conv=notrunc status=none")
                .exit_code,
            0);
}

// Puts files of 512 KiB (each of its own bytes) into the partition until one
// no longer fits; answers the host paths of the files stored.
std::vector<std::string> fill_with_files(const TempDir& dir, const std::string& image, const std::string& part) {
  std::vector<std::string> stored;
  for (int i = 0; i < 24; ++i) {
    const std::string file = dir.file("F" + std::to_string(i) + ".BIN");
    write_file(file, std::string(512 * 1024, static_cast<char>('a' + i)));
    const CommandResult r = run_rvx({i % 2 == 0 ? "P" : "PL", image, part, file});
    if (r.exit_code != 0) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.out.find(sjis(kOutOfSpace)), std::string::npos) << r.out;
      return stored;
    }
    stored.push_back(file);
  }
  ADD_FAILURE() << "the partition never filled up";
  return stored;
}

// Gets every stored file back and compares it with the host file.
void expect_files_read_back(const TempDir& dir, const std::string& image, const std::string& part,
                            const std::vector<std::string>& files) {
  const std::string dest = dir.file("back");
  ASSERT_EQ(run({"mkdir", "-p", dest}).exit_code, 0);
  for (const std::string& file : files) {
    const std::string name = file.substr(file.rfind('/') + 1);
    ASSERT_EQ(run_rvx({"G", image, part, name, dest}).exit_code, 0) << name;
    EXPECT_EQ(whole_file(dest + "/" + name), whole_file(file)) << name;
  }
}

// fsck.fat on the volume's bytes with the record's total cut to what they
// hold: the tables, the free count and the files must agree on the clusters
// the volume could use.
void expect_fsck_clean(const TempDir& dir, std::vector<std::uint8_t> volume, std::size_t files) {
  const std::uint32_t sectors = static_cast<std::uint32_t>(volume.size() / 512);
  if (load_le16(volume.data() + 19) != 0) {
    store_le16(volume.data() + 19, static_cast<std::uint16_t>(sectors));
  } else {
    store_le32(volume.data() + 32, sectors);
  }
  const std::string path = dir.file("checked.vol");
  write_file(path, volume);
  const CommandResult fsck = run_shell("fsck.fat -n " + shell_quote(path) + " 2>&1");
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
  EXPECT_NE(fsck.out.find(" " + std::to_string(files) + " files, "), std::string::npos) << fsck.out;
}

// A PC/AT disk whose first partition (sectors 2048 .. 10239) holds a volume
// claiming more: the extended partition's record follows at sector 10240,
// its logical drive's boot sector at 12288. Filling the volume leaves every
// byte outside the partition as it was.
TEST(MountAndRun, VolumeStaysInsideItsPcAtPartition) {
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("fsck.fat");
  constexpr std::uint64_t kStart = 2048 * 512;
  constexpr std::uint64_t kSize = 8192 * 512;
  for (const OverlongVolume& v : kOverlong) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    const std::string raw = dir.file("disk.raw");
    const std::string vhd = dir.file("disk.vhd");
    ASSERT_EQ(run({"truncate", "-s", "12M", raw}).exit_code, 0);
    ASSERT_EQ(run_shell("printf 'label: dos\n1 : start=2048, size=8192, type=6\n"
                        "2 : start=10240, size=14336, type=5\n5 : size=8192, type=6\n' | sfdisk -q " +
                        shell_quote(raw))
                  .exit_code,
              0);
    ASSERT_EQ(run_shell("mkfs.fat --offset=12288 " + shell_quote(raw) + " 4096 >/dev/null 2>&1").exit_code, 0);
    lay_into(raw, overlong_volume(dir, v, kSize), 2048);
    ASSERT_EQ(run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed", raw, vhd}).exit_code, 0);
    const std::vector<std::uint8_t> before = whole_file(vhd);
    const std::string table_before = run({"sfdisk", "-d", vhd}).out;

    const std::vector<std::string> stored = fill_with_files(dir, vhd, "0");
    EXPECT_FALSE(stored.empty());

    const std::vector<std::uint8_t> after = whole_file(vhd);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + kStart, after.begin())) << "bytes before the partition";
    EXPECT_TRUE(std::equal(before.begin() + kStart + kSize, before.end(), after.begin() + kStart + kSize))
        << "bytes after the partition";
    EXPECT_EQ(run({"sfdisk", "-d", vhd}).out, table_before);
    expect_files_read_back(dir, vhd, "0", stored);
    expect_fsck_clean(dir, std::vector<std::uint8_t>(after.begin() + kStart, after.begin() + kStart + kSize),
                      stored.size());
  }
}

// A floppy whose record claims a 2.88 MB volume in a 1.44 MB image: the
// volume ends with the image.
TEST(MountAndRun, VolumeStaysInsideItsFloppy) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("fsck.fat");
  TempDir dir;
  const std::string ima = dir.file("disk.ima");
  ASSERT_EQ(run({"mv", overlong_volume(dir, {"floppy", "-F 12", 2880}, 1474560), ima}).exit_code, 0);
  const std::vector<std::string> stored = fill_with_files(dir, ima, "0");
  EXPECT_FALSE(stored.empty());
  const std::vector<std::uint8_t> after = whole_file(ima);
  EXPECT_EQ(after.size(), 1474560u);
  expect_files_read_back(dir, ima, "0", stored);
  expect_fsck_clean(dir, after, stored.size());
}

// A partition entry that reaches past the disk's end (a cut-off dump): the
// volume ends with the disk, and filling it is a plain "volume full".
TEST(MountAndRun, VolumeEndsWithTheDisk) {
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("fsck.fat");
  constexpr std::uint64_t kStart = 2048 * 512;
  constexpr std::uint64_t kOnDisk = 3 * 1024 * 1024;  // of the partition's 4 MiB
  TempDir dir;
  const std::string raw = dir.file("disk.raw");
  const std::string vhd = dir.file("disk.vhd");
  ASSERT_EQ(run({"truncate", "-s", "12M", raw}).exit_code, 0);
  ASSERT_EQ(run_shell("printf 'label: dos\n1 : start=2048, size=8192, type=6\n' | sfdisk -q " + shell_quote(raw))
                .exit_code,
            0);
  lay_into(raw, overlong_volume(dir, kOverlong[1], 8192 * 512), 2048);
  ASSERT_EQ(run({"truncate", "-s", std::to_string(kStart + kOnDisk), raw}).exit_code, 0);
  ASSERT_EQ(run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed", raw, vhd}).exit_code, 0);

  const std::vector<std::string> stored = fill_with_files(dir, vhd, "0");
  EXPECT_FALSE(stored.empty());
  const std::vector<std::uint8_t> after = whole_file(vhd);
  expect_files_read_back(dir, vhd, "0", stored);
  expect_fsck_clean(dir, std::vector<std::uint8_t>(after.begin() + kStart, after.begin() + kStart + kOnDisk),
                    stored.size());
}

// Tables that reach past the partition's end cannot be used at all.
TEST(MountAndRun, VolumeWhoseTablesLeaveThePartitionIsRefused) {
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  const std::string raw = dir.file("disk.raw");
  const std::string vhd = dir.file("disk.vhd");
  ASSERT_EQ(run({"truncate", "-s", "8M", raw}).exit_code, 0);
  // 96 sectors: less than the boot sector, two 64-sector tables and the root.
  ASSERT_EQ(
      run_shell("printf 'label: dos\n1 : start=2048, size=96, type=6\n' | sfdisk -q " + shell_quote(raw)).exit_code, 0);
  lay_into(raw, overlong_volume(dir, kOverlong[1], 4096 * 512), 2048);
  ASSERT_EQ(run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed", raw, vhd}).exit_code, 0);
  const std::vector<std::uint8_t> before = whole_file(vhd);
  write_file(dir.file("A.TXT"), std::string("a"));
  const CommandResult r = run_rvx({"P", vhd, "0", dir.file("A.TXT")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sjis_line(kMsg42, sjis(kMsg63)));
  EXPECT_TRUE(whole_file(vhd) == before) << "the refused put changed the disk";
}

}  // namespace
}  // namespace rvx::test
