// Compressed floppy archives end to end: floppies made by mkfs.fat and
// mtools, archived with compressed, raw and filled cylinders, listed,
// selected, read and copied out by rvx and checked with fsck.fat and mtools;
// every writing command is refused and the archive stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "formats/floppy_archive_builder.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDone = "正常に終了しました。";
constexpr const char* kMsg40 = "フロッピーディスク番号が不正です。(%u)";

class ArchiveSet : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy", "fsck.fat"})
      if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
    Bytes big(30000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
    write_file(dir_.file("BIG.BIN"), big);
    write_file(dir_.file("A.TXT"), "floppy A\r\n");
    write_file(dir_.file("B.TXT"), "floppy B, 1024-byte sectors\r\n");

    // A 1.44 MB floppy; its first three cylinders that are not one byte
    // value throughout are compressed, the rest of those raw.
    ArchivedFloppy a;
    a.name = "DISK A";
    a.flat = make_volume({"1440"}, {"A.TXT", "BIG.BIN"});
    a.compress_first = 3;
    // A PC-98 2HD floppy, 2 heads of 8 sectors of 1024 bytes; its last
    // cylinder (free space) filled with 0xE5.
    ArchivedFloppy b;
    b.name = "\x83\x66\x83\x42\x83\x58\x83\x4E B";  // Shift_JIS, shown as stored
    b.sectors_per_track = 8;
    b.sector_bytes = 1024;
    b.flat = make_volume({"-S", "1024", "1232"}, {"B.TXT"});
    std::fill(b.flat.end() - 16384, b.flat.end(), 0xE5);
    b.compress_first = 2;
    floppies_ = {a, b};
    write_file(archive_, build_floppy_archive(floppies_));
  }

  Bytes make_volume(const std::vector<std::string>& mkfs, const std::vector<std::string>& files) {
    const std::string vol = dir_.file("vol.img");
    std::filesystem::remove(vol);
    std::vector<std::string> args = {"mkfs.fat", "-C", vol};
    args.insert(args.end(), mkfs.begin(), mkfs.end());
    EXPECT_EQ(run(args).exit_code, 0);
    for (const std::string& f : files) EXPECT_EQ(run({"mcopy", "-i", vol, dir_.file(f), "::" + f}).exit_code, 0);
    return read_file(vol);
  }

  TempDir dir_;
  std::string archive_ = dir_.file("set.arc");
  std::vector<ArchivedFloppy> floppies_;
};

TEST_F(ArchiveSet, ListsSelectsAndCopiesOutEachFloppy) {
  const Bytes before = read_file(archive_);
  const std::size_t second = 94 + build_archive_entry(floppies_[0]).size();
  const CommandResult list = run_rvx({archive_});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, "0 [OFFSET = 94 DISK A]\n1 [OFFSET = " + std::to_string(second) + " " + floppies_[1].name +
                          "]\n" + sjis_line(kDone));

  const std::vector<std::vector<std::string>> files = {{"A.TXT", "BIG.BIN"}, {"B.TXT"}};
  for (std::size_t n = 0; n < floppies_.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string flat = dir_.file("flat" + std::to_string(n));
    const CommandResult bg = run_rvx({"BG", archive_, std::to_string(n), flat});
    EXPECT_EQ(bg.exit_code, 0) << bg.out;
    EXPECT_TRUE(read_file(flat) == floppies_[n].flat);
    EXPECT_EQ(run({"fsck.fat", "-n", flat}).exit_code, 0);

    const std::string dest = dir_.file("dest" + std::to_string(n));
    std::filesystem::create_directory(dest);
    const CommandResult get = run_rvx({"G", archive_, std::to_string(n), dest});
    EXPECT_EQ(get.exit_code, 0) << get.out;
    for (const std::string& f : files[n]) {
      EXPECT_TRUE(read_file(dest + "/" + f) == read_file(dir_.file(f))) << f;
      const std::string peer = dir_.file("peer-" + f);
      EXPECT_EQ(run({"mcopy", "-n", "-i", flat, "::" + f, peer}).exit_code, 0);
      EXPECT_TRUE(read_file(peer) == read_file(dir_.file(f))) << f;
    }
  }
  EXPECT_TRUE(read_file(archive_) == before) << "read-only commands leave the archive as it was";
}

TEST_F(ArchiveSet, WritingCommandsAreRefusedAndChangeNothing) {
  const Bytes before = read_file(archive_);
  const std::string other = dir_.file("other.img");
  ASSERT_EQ(run({"mkfs.fat", "-C", other, "1440"}).exit_code, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"P", archive_, "0", dir_.file("B.TXT")},
      {"PL", archive_, "1", dir_.file("BIG.BIN")},
      {"D", archive_, "0", "A.TXT"},
      {"BP", archive_, "0", other},
  };
  for (const auto& c : commands) {
    const CommandResult r = run_rvx(c);
    // Refused before anything reached the file: a plain failure, never the
    // warning that the image may be damaged.
    EXPECT_EQ(r.exit_code, 1) << c[0] << ": " << r.out;
    EXPECT_EQ(r.out.find(sjis(kDone)), std::string::npos) << c[0];
    EXPECT_EQ(r.out.find(sjis("イメージファイルが壊れた可能性があります。")), std::string::npos) << c[0];
    // The failed write's message, then its cause.
    const std::string cause = sjis_line("このイメージファイルの形式は読み取り専用です。");
    EXPECT_NE(r.out.find(sjis("イメージファイルへの書き込みに失敗しました。")), std::string::npos) << c[0];
    EXPECT_TRUE(r.out.ends_with(cause)) << c[0] << ": " << r.out;
  }
  EXPECT_TRUE(read_file(archive_) == before);
  const CommandResult r = run_rvx({archive_, "2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sjis_line(kMsg40, "2"));
}

}  // namespace
}  // namespace rvx::test
