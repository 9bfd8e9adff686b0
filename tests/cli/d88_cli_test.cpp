// D88 floppy sets end to end: floppies made by mkfs.fat and mtools, packed
// into one D88 file (some with interleaved tracks), listed, read and written
// by rvx and checked by floptool's own reading of each disk, fsck.fat and
// mtools.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "formats/d88_files.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDone = "正常に終了しました。";
constexpr const char* kMsg40 = "フロッピーディスク番号が不正です。(%u)";
constexpr const char* kMsg41 = "イメージのオープンに失敗しました。";

// One floppy of the set: its D88 shape, how mkfs.fat makes it, the floptool
// format that writes it as a flat file, and one file stored on it.
struct Floppy {
  D88Disk disk;
  std::vector<std::string> mkfs;  // arguments after "mkfs.fat -C FILE"
  const char* flat_format;
  std::string file_name;
};

Floppy floppy_2dd() {
  Floppy f{.disk = {}, .mkfs = {"720"}, .flat_format = "pc", .file_name = "A.TXT"};
  f.disk.name = "DISK A";
  f.disk.media = 0x10;
  f.disk.sectors = 9;
  return f;
}

Floppy floppy_2hd_interleaved() {
  Floppy f{.disk = {}, .mkfs = {"1200"}, .flat_format = "pc", .file_name = "B.TXT"};
  f.disk.name = "\x83\x66\x81\x5B\x83\x5E DISK B";  // Shift_JIS, shown as stored
  f.disk.sectors = 15;
  f.disk.ids = interleaved_ids(15);
  return f;
}

Floppy floppy_pc98() {
  Floppy f{.disk = {}, .mkfs = {"-S", "1024", "1232"}, .flat_format = "pc98", .file_name = "C.TXT"};
  f.disk.name = "SIXTEEN BYTE NAM";  // no terminating zero within the 16 bytes
  f.disk.tracks = 154;
  f.disk.sectors = 8;
  f.disk.sector_bytes = 1024;
  return f;
}

// Makes the floppy's FAT volume with one file holding its own name.
void format_floppy(const TempDir& dir, Floppy& f) {
  const std::string vol = dir.file("vol.img");
  std::filesystem::remove(vol);
  std::vector<std::string> mkfs = {"mkfs.fat", "-C", vol};
  mkfs.insert(mkfs.end(), f.mkfs.begin(), f.mkfs.end());
  ASSERT_EQ(run(mkfs).exit_code, 0);
  write_file(dir.file("content"), "file " + f.file_name + "\n");
  ASSERT_EQ(run({"mcopy", "-i", vol, dir.file("content"), "::" + f.file_name}).exit_code, 0);
  f.disk.flat = read_file(vol);
}

std::vector<D88Disk> disks_of(const std::vector<Floppy>& floppies) {
  std::vector<D88Disk> disks;
  for (const Floppy& f : floppies) disks.push_back(f.disk);
  return disks;
}

// Disk `index` of a set file on its own, converted to a flat floppy by floptool.
Bytes floptool_flat(const TempDir& dir, const std::string& set, const std::vector<Floppy>& floppies,
                    std::size_t index) {
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start += floppies[i].disk.size();
  const std::string one = dir.file("one.d88");
  const std::string flat = dir.file("one.flat");
  std::filesystem::remove(flat);
  write_file(one, file_range(set, start, floppies[index].disk.size()));
  const CommandResult r = run({"floptool", "flopconvert", "d88", floppies[index].flat_format, one, flat});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_file(flat);
}

void require_tools() {
  for (const char* tool : {"mkfs.fat", "mcopy", "floptool", "fsck.fat"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
}

class D88Set : public ::testing::Test {
 protected:
  void SetUp() override {
    require_tools();
    if (IsSkipped()) return;
    floppies_ = {floppy_2dd(), floppy_2hd_interleaved(), floppy_pc98()};
    for (Floppy& f : floppies_) {
      format_floppy(dir_, f);
      if (HasFatalFailure()) return;
    }
    write_file(set_, build_d88_set(disks_of(floppies_)));
  }

  TempDir dir_;
  std::string set_ = dir_.file("set.d88");
  std::vector<Floppy> floppies_;
};

TEST_F(D88Set, ListsTheFloppiesAndReadsTheOneNamed) {
  const Bytes before = read_file(set_);
  const CommandResult list = run_rvx({set_});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out,
            "0 [OFFSET =        0DISK A]\n"
            "1 [OFFSET =   761008\x83\x66\x81\x5B\x83\x5E DISK B]\n"
            "2 [OFFSET =  2028896SIXTEEN BYTE NAM]\n" +
                sjis_line(kDone));

  for (std::size_t n = 0; n < floppies_.size(); ++n) {
    SCOPED_TRACE(n);
    const Floppy& f = floppies_[n];
    // floptool reads each disk (the interleaved one by its sector IDs) as the
    // floppy it was made from; BG of floppy n writes exactly that.
    const Bytes peer = floptool_flat(dir_, set_, floppies_, n);
    EXPECT_TRUE(peer == f.disk.flat);
    const std::string raw = dir_.file("raw" + std::to_string(n));
    const CommandResult bg = run_rvx({"BG", set_, std::to_string(n), raw});
    EXPECT_EQ(bg.exit_code, 0) << bg.out;
    EXPECT_TRUE(read_file(raw) == peer);

    const std::string dest = dir_.file("dest" + std::to_string(n));
    std::filesystem::create_directory(dest);
    const CommandResult get = run_rvx({"G", set_, std::to_string(n), f.file_name, dest});
    EXPECT_EQ(get.exit_code, 0) << get.out;
    const std::string content = "file " + f.file_name + "\n";
    EXPECT_EQ(read_file(dest + "/" + f.file_name), Bytes(content.begin(), content.end()));
    const CommandResult folder = run_rvx({set_, std::to_string(n)});
    EXPECT_NE(folder.out.find(f.file_name), std::string::npos) << folder.out;
  }
  EXPECT_TRUE(read_file(set_) == before) << "read-only commands leave the file as it was";
}

TEST_F(D88Set, FloppyNumbersOutOfRangeFail) {
  const Bytes before = read_file(set_);
  // Like a partition number out of range: the command did not run, and a
  // script must not go on as if it had.
  struct Case {
    std::vector<std::string> args;
    const char* number;
  };
  const Case cases[] = {
      {{set_, "3"}, "3"},
      {{"BG", set_, "3", dir_.file("out")}, "3"},
      {{"P", set_, "4294967295", dir_.file("content")}, "4294967295"},
      {{"D", set_, "7", "A.TXT"}, "7"},
  };
  for (const Case& c : cases) {
    const CommandResult r = run_rvx(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.out, sjis_line(kMsg40, c.number)) << c.args[0];
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("out")));
  EXPECT_TRUE(read_file(set_) == before);
}

TEST_F(D88Set, WritesChangeSectorDataOnlyAndPassTheFatCheck) {
  const std::vector<D88Disk> disks = disks_of(floppies_);
  const Bytes before = read_file(set_);
  const std::string host = dir_.file("host");
  std::filesystem::create_directories(host + "/Sub Folder");
  write_file(host + "/Sub Folder/long file name.txt", std::string(5000, 'L'));
  write_file(host + "/NEW.BIN", std::string(70000, 'N'));

  // Floppy 1 (interleaved) gains a tree with long names, floppy 2 loses its
  // file, floppy 0 is replaced whole by BP.
  EXPECT_EQ(run_rvx({"PL", set_, "1", host + "/Sub Folder"}).exit_code, 0);
  EXPECT_EQ(run_rvx({"P", set_, "1", host + "/NEW.BIN"}).exit_code, 0);
  EXPECT_EQ(run_rvx({"D", set_, "2", "C.TXT"}).exit_code, 0);
  const std::string other = dir_.file("other.img");
  ASSERT_EQ(run({"mkfs.fat", "-C", other, "720"}).exit_code, 0);
  ASSERT_EQ(run({"mcopy", "-i", other, host + "/NEW.BIN", "::OTHER.BIN"}).exit_code, 0);
  EXPECT_EQ(run_rvx({"BP", set_, "0", other}).exit_code, 0);

  const Bytes after = read_file(set_);
  ASSERT_EQ(after.size(), before.size());
  const std::vector<bool> headers = d88_header_bytes(disks);
  std::size_t changed_headers = 0;
  for (std::size_t i = 0; i < after.size(); ++i) changed_headers += headers[i] && after[i] != before[i];
  EXPECT_EQ(changed_headers, 0u);

  // Each disk, read by floptool as a flat floppy, passes fsck.fat and shows
  // in mtools what rvx stored.
  struct Expect {
    std::size_t disk;
    std::string path;
    std::string content;  // empty: the file must be gone
  };
  const Expect expects[] = {
      {0, "::OTHER.BIN", std::string(70000, 'N')},
      {1, "::/Sub Folder/long file name.txt", std::string(5000, 'L')},
      {1, "::NEW.BIN", std::string(70000, 'N')},
      {1, "::B.TXT", "file B.TXT\n"},
      {2, "::C.TXT", ""},
  };
  for (std::size_t n = 0; n < disks.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes flat = floptool_flat(dir_, set_, floppies_, n);
    const std::string flat_file = dir_.file("check" + std::to_string(n) + ".img");
    write_file(flat_file, flat);
    const CommandResult fsck = run({"fsck.fat", "-n", flat_file});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
    for (const Expect& e : expects) {
      if (e.disk != n) continue;
      const CommandResult type = run({"mtype", "-i", flat_file, e.path});
      if (e.content.empty()) {
        EXPECT_NE(type.exit_code, 0) << e.path;
      } else {
        EXPECT_EQ(type.exit_code, 0) << e.path << type.err;
        EXPECT_EQ(type.out, e.content) << e.path;
      }
    }
  }
  EXPECT_TRUE(floptool_flat(dir_, set_, floppies_, 0) == read_file(other));
}

TEST_F(D88Set, ARefusedShapeFailsTheSelection) {
  // A 2HD disk of 154 tracks must have 1024-byte sectors.
  std::vector<D88Disk> disks = disks_of(floppies_);
  disks[2].media = 0x20;
  disks[2].sector_bytes = 512;
  disks[2].flat.resize(154 * 8 * 512);
  write_file(set_, build_d88_set(disks));
  const Bytes before = read_file(set_);
  const CommandResult r = run_rvx({"P", set_, "2", dir_.file("content")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sjis_line(kMsg41));
  EXPECT_TRUE(read_file(set_) == before);
  EXPECT_EQ(run_rvx({set_, "1"}).exit_code, 0) << "the other floppies stay usable";
}

}  // namespace
}  // namespace rvx::test
