// A raw PC/AT disk (a copy of a whole drive, a raw virtual disk) opens by
// its partition table whatever its name: list, G, P, BG, checked by the
// partitioners and fsck.fat. Files without such a table keep their old
// fallbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_fixtures.h"

namespace rvx {
namespace {

using test::run_rvx;
using test::run_shell;
using test::shell_quote;

constexpr std::uint64_t kStartSector = 2048;

struct RawDisk {
  const char* what;
  const char* name;
  const char* table;  // "mbr", "gpt", or "mbr-qemu" for a raw disk made by qemu-img
  const char* listed;
};

void make_disk(const RawDisk& c, const std::string& path, const std::string& payload) {
  const std::string q = shell_quote(path);
  const std::string made =
      std::string(c.table) == "mbr-qemu" ? "qemu-img create -q -f raw " + q + " 64M" : "truncate -s 64M " + q;
  ASSERT_EQ(run_shell(made).exit_code, 0);
  if (std::string(c.table) == "gpt") {
    ASSERT_EQ(run_shell("sgdisk -o -n 1:2048:+48M -t 1:0700 " + q + " >/dev/null").exit_code, 0);
  } else {
    ASSERT_EQ(run_shell("printf 'label: dos\\nstart=2048, size=98304, type=6\\n' | sfdisk -q " + q).exit_code, 0);
  }
  const std::string at = shell_quote(path + "@@" + std::to_string(kStartSector * 512));
  ASSERT_EQ(run_shell("mkfs.fat -F 16 --offset 2048 " + q + " 49152 >/dev/null").exit_code, 0);
  ASSERT_EQ(run_shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + at + " " + shell_quote(payload) + " ::OLD.TXT").exit_code, 0);
}

TEST(RawDisk, APartitionedDiskOpensWhateverItsName) {
  for (const char* tool : {"sfdisk", "sgdisk", "mkfs.fat", "mcopy", "fsck.fat", "qemu-img"}) {
    if (!test::tool_available(tool)) GTEST_SKIP() << tool << " missing";
  }
  test::TempDir dir;
  const std::string payload = dir.file("payload.txt");
  test::write_file(payload, "kept on the raw disk\n");
  test::write_file(dir.file("NEW.TXT"), "stored by rvx\n");
  const RawDisk cases[] = {
      {"MBR, .img", "disk.img", "mbr", "0 06[DOS FAT16(32M-2G)] 48MB 2048-\n"},
      {"MBR, no extension", "drive", "mbr", "0 06[DOS FAT16(32M-2G)] 48MB 2048-\n"},
      {"MBR, .dd", "sda.dd", "mbr", "0 06[DOS FAT16(32M-2G)] 48MB 2048-\n"},
      {"MBR on a qemu-img raw disk", "vm.raw", "mbr-qemu", "0 06[DOS FAT16(32M-2G)] 48MB 2048-\n"},
      {"GUID table, .img", "gpt.img", "gpt", "0 00[UNKNOWN] 48MB 2048-\n"},
  };
  for (const RawDisk& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.file(c.name);
    make_disk(c, image, payload);
    const test::CommandResult listed = run_rvx({image});
    EXPECT_EQ(listed.exit_code, 0) << listed.out;
    EXPECT_EQ(listed.out, c.listed + test::sjis_line("正常に終了しました。"));

    const std::string out = dir.file(std::string(c.name) + ".out");
    ASSERT_EQ(run_shell("mkdir -p " + shell_quote(out)).exit_code, 0);
    EXPECT_EQ(run_rvx({"G", image, "0", out}).exit_code, 0);
    EXPECT_EQ(test::read_file(out + "/OLD.TXT"), test::read_file(payload));
    const test::CommandResult put = run_rvx({"P", image, "0", dir.file("NEW.TXT")});
    EXPECT_EQ(put.exit_code, 0) << put.out;

    const std::string flat = dir.file(std::string(c.name) + ".flat");
    EXPECT_EQ(run_rvx({"BG", image, "0", flat}).exit_code, 0);
    EXPECT_EQ(run_shell("fsck.fat -n " + shell_quote(flat) + " >/dev/null 2>&1").exit_code, 0);
    EXPECT_NE(run_shell("MTOOLS_SKIP_CHECK=1 mtype -i " + shell_quote(flat) + " ::NEW.TXT").out.find("stored by rvx"),
              std::string::npos);
    const std::string verify = std::string(c.table) == "gpt" ? "sgdisk -v " : "sfdisk --verify ";
    EXPECT_EQ(run_shell(verify + shell_quote(image) + " >/dev/null 2>&1").exit_code, 0);
  }
}

// Without a PC/AT table the old rules hold: a volume from sector 0 and a
// file of random bytes with the mark are handed on unopened (the partition
// message). A file of a standard floppy's size with a table in it stays a
// floppy dump when its extension says so, and unopened when it does not.
TEST(RawDisk, FilesWithoutATableKeepTheirFallbacks) {
  for (const char* tool : {"mkfs.fat", "sfdisk"}) {
    if (!test::tool_available(tool)) GTEST_SKIP() << tool << " missing";
  }
  test::TempDir dir;
  const std::string no_table = test::sjis_line("パーティション情報(PC/AT)の取得に失敗しました。");
  ASSERT_EQ(run_shell("mkfs.fat -C " + shell_quote(dir.file("volume.img")) + " 65536 >/dev/null").exit_code, 0);
  std::vector<std::uint8_t> noise(1 << 20);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  noise[510] = 0x55;
  noise[511] = 0xAA;
  test::write_file(dir.file("noise.dat"), noise);
  const std::string floppy = dir.file("floppy.ima");
  ASSERT_EQ(run_shell("truncate -s 1440K " + shell_quote(floppy) +
                      " && printf 'label: dos\nstart=1, size=2000, type=1\n' | sfdisk -q " + shell_quote(floppy))
                .exit_code,
            0);
  ASSERT_EQ(run_shell("cp " + shell_quote(floppy) + " " + shell_quote(dir.file("floppy.dat"))).exit_code, 0);
  const struct {
    const char* name;
    int exit_code;
    std::string out;
  } cases[] = {
      {"volume.img", 1, no_table},
      {"noise.dat", 1, no_table},
      // Mounted as the floppy it claims to be (which holds no volume).
      {"floppy.ima", 1, test::sjis_line("FAT情報の取得に失敗しました。<FAT構造が不正です。>")},
      {"floppy.dat", 1, no_table},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::CommandResult r = run_rvx({dir.file(c.name)});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
}  // namespace rvx
