// The editing modes end to end: on every container rvx writes, a folder
// tree made with --mkdir -p, a file renamed, a folder moved, attributes and
// a write time set, each failure case refused with the image unchanged;
// then the volume as BG copies it out is checked by fsck.fat -n and read by
// mtools, and the image by qemu-img check where the row has one. Formats
// that are never written refuse every edit with their bytes unchanged.
#include "cli/mode_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "cli/cli_fixtures.h"
#include "cli/end_to_end_formats.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kFileText = "a file to edit\r\n";

// The names of a row: long names on VFAT volumes, 8 + 3 on Human68k ones.
struct Names {
  std::string renamed;
};

Names names_of(const DiskPlan& disk) { return {disk.human68k ? "RENAMED.TXT" : "A renamed file.txt"}; }

std::string failed(const std::string& what, const CommandResult& r) {
  return what + " gave " + std::to_string(r.exit_code) + ": " + r.out.substr(0, 200) + r.err.substr(0, 200);
}

const std::string& done_line() {
  static const std::string line = sjis_line("正常に終了しました。");
  return line;
}

// rvx succeeds and says so.
std::string edit_ok(const RowFiles& f, const std::string& mode, std::vector<std::string> args) {
  args.insert(args.begin(), {"--" + mode, f.image, "0"});
  const CommandResult r = run_rvx(args);
  return r.exit_code == 0 && r.out.ends_with(done_line()) ? "" : failed("--" + mode, r);
}

// rvx fails with exit code 1, its output ends with `ending`, and no file of
// the image changed.
std::string edit_refused(const RowFiles& f, const std::string& mode, std::vector<std::string> args,
                         const std::string& ending) {
  const auto before = image_files(f);
  args.insert(args.begin(), {"--" + mode, f.image, "0"});
  const CommandResult r = run_rvx(args);
  if (r.exit_code != 1 || !r.out.ends_with(ending)) return failed("--" + mode + " (a refusal)", r) + " " + args[3];
  if (image_files(f) != before) return "--" + mode + " " + args[3] + " changed the image";
  return "";
}

std::string first_failure(std::initializer_list<std::function<std::string()>> steps) {
  for (const auto& step : steps)
    if (std::string why = step(); !why.empty()) return why;
  return "";
}

// The edits and their refusals, in order, on an image holding TOP/FILE.TXT.
std::string run_edits(const RowFiles& f) {
  const Names n = names_of(f.disk);
  const std::string file = "/TOP/" + n.renamed;
  const std::string exists = sjis("ファイルまたはフォルダ名がすでに存在します。") + "\n";
  const std::string missing = sjis_line("指定のフォルダが存在しません。");
  return first_failure({
      [&] {
        return edit_ok(f, "mkdir", {"-p", "/TOP/SUB/DEEP"});
      },
      [&] { return edit_ok(f, "mkdir", {"/TOP/SUB/DEEP/LEAF"}); },
      [&] {
        return edit_refused(
            f, "mkdir", {"/TOP/SUB"},
            sjis_line("フォルダの作成に失敗しました。<ファイルまたはフォルダ名がすでに存在します。>(%s)", "/TOP/SUB"));
      },
      [&] { return edit_refused(f, "mkdir", {"/NONE/NEW"}, missing); },
      [&] {
        return edit_ok(f, "rename", {"/TOP/FILE.TXT", n.renamed});
      },
      [&] {
        return edit_refused(f, "rename", {"/TOP/SUB", n.renamed}, exists);
      },
      [&] {
        return edit_refused(f, "rename", {"/TOP/FILE.TXT", "OTHER.TXT"}, missing);
      },
      [&] {
        return edit_ok(f, "move", {"/TOP/SUB", "/"});
      },
      [&] {
        return edit_refused(f, "move", {"/SUB", "/SUB/DEEP"},
                            "rvx --move: cannot move /SUB into itself or a folder inside it\n");
      },
      [&] { return edit_ok(f, "mkdir", {"/TOP/DEEP"}); },
      [&] {
        return edit_refused(f, "move", {"/TOP/DEEP", "/SUB"}, exists);
      },
      [&] {
        return edit_ok(f, "attrib", {file, "+R", "+H", "-A"});
      },
      [&] {
        return edit_ok(f, "touch", {file, "2003-04-05T06:07:09"});
      },
      [&] {
        return edit_refused(
            f, "touch", {file, "2108-01-01"},
            "rvx --touch: not a time of 1980-01-01 to 2107-12-31 (YYYY-MM-DD[THH:MM[:SS]]): 2108-01-01\n");
      },
  });
}

// What rvx itself shows afterwards: the attributes and the listing line.
std::string check_shown(const RowFiles& f) {
  const std::string file = "/TOP/" + names_of(f.disk).renamed;
  CommandResult r = run_rvx({"--attrib", f.image, "0", file});
  if (r.exit_code != 0 || r.out != "RH\t" + file + "\n" + done_line()) return failed("--attrib without changes", r);
  r = run_rvx({f.image, "0", "/TOP"});
  const std::string line =
      names_of(f.disk).renamed + "\tRH\t" + std::to_string(kFileText.size()) + "\t2003/04/05 06:07:08\n";
  if (r.exit_code != 0 || r.out.find(line) == std::string::npos) return failed("the listing of /TOP", r);
  return "";
}

// The peers: qemu-img check, fsck.fat -n on the volume, and mtools seeing
// the tree, the attributes and the file's bytes.
std::string check_peers(const FormatRow& row, const RowFiles& f) {
  if (!row.qemu_check.empty()) {
    const CommandResult r = run({"qemu-img", "check", "-q", "-f", row.qemu_check, f.image});
    if (r.exit_code != 0) return failed("qemu-img check", r);
  }
  // The volume a peer reads out of the image where the row has one (a ROM
  // disk's sector 0 holds no boot record: its peer supplies one), else
  // BG's copy.
  const std::string flat = f.file("bg.img"), volume = row.peer_volume ? f.file("peer.img") : flat;
  if (const CommandResult r = run_rvx({"BG", f.image, "0", flat}); r.exit_code != 0) return failed("BG", r);
  if (row.peer_volume)
    if (std::string why = row.peer_volume(f, volume); !why.empty()) return "the peer: " + why;
  if (const CommandResult r = run({"fsck.fat", "-n", volume}); r.exit_code != 0) return failed("fsck.fat -n", r);
  const auto mtools = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"});
    argv.insert(argv.begin() + 4, {"-i", volume});
    return run(argv);
  };
  const std::string file = "::/TOP/" + names_of(f.disk).renamed;
  CommandResult r = mtools({"mdir", "-/", "-b", "-a", "::"});
  std::vector<std::string> listed;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    listed.push_back(r.out.substr(at, end - at));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> tree = {"::/SUB/", "::/SUB/DEEP/", "::/SUB/DEEP/LEAF/", "::/TOP/", "::/TOP/DEEP/", file};
  std::sort(tree.begin(), tree.end());
  if (r.exit_code != 0 || listed != tree) return failed("mdir -/ -b -a", r);
  r = mtools({"mattrib", file});
  if (r.exit_code != 0 || r.out != "      HR     " + file + "\n") return failed("mattrib", r);
  const std::string copy = f.file("copy.txt");
  r = mtools({"mcopy", "-n", file, copy});
  if (r.exit_code != 0 || read_file(copy) != Bytes(kFileText.begin(), kFileText.end())) return failed("mcopy", r);
  return "";
}

// A format that is never written: each edit fails on its first write (the
// write failure, then that the format is read-only) and nothing changes.
std::string check_read_only(const RowFiles& f) {
  const std::string write_failed = sjis("イメージファイルへの書き込みに失敗しました。");
  const std::string cause = sjis_line("このイメージファイルの形式は読み取り専用です。");
  const std::string file = "/TOP/FILE.TXT";
  for (const auto& [mode, args] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{"mkdir", {"/TOP/NEW"}},
                                                                     {"rename", {file, "NEW.TXT"}},
                                                                     {"move", {file, "/"}},
                                                                     {"attrib", {file, "+R"}},
                                                                     {"touch", {file, "2003-04-05"}}}) {
    if (std::string why = edit_refused(f, mode, args, cause); !why.empty()) return why;
  }
  const CommandResult r = run_rvx({"--rename", f.image, "0", file, "NEW.TXT"});
  if (r.out.find(write_failed) == std::string::npos) return failed("--rename (expected the write failure)", r);
  return "";
}

std::string run_row(const FormatRow& row) try {
  for (const std::string& tool : row.tools)
    if (!tool_available(tool)) return "SKIPPED: " + tool + " missing";
  TempDir dir;
  RowFiles f{
      .dir = dir.path(), .raw = dir.file("raw.img"), .image = dir.file("image/" + row.file_name), .disk = row.disk};
  fs::create_directories(fs::path(f.image).parent_path());
  fs::create_directories(f.file("src/TOP"));
  write_file(f.file("src/TOP/FILE.TXT"), kFileText);
  std::string made = build_flat_disk(f, f.file("src/TOP"));
  if (made.empty()) made = row.make(f);
  if (!made.empty()) return "not made: " + made;
  if (!row.writable) return check_read_only(f);
  const auto companions = image_files(f);
  if (std::string why = run_edits(f); !why.empty()) return why;
  for (const std::string& name : row.unchanged)
    if (image_files(f).at(name) != companions.at(name)) return name + " was written";
  if (std::string why = check_shown(f); !why.empty()) return why;
  return check_peers(row, f);
} catch (const std::exception& e) {
  return std::string("stopped: ") + e.what();
}

TEST(ModeEdit, EveryContainerFormat) {
  for (const char* tool : {"mkfs.fat", "mcopy", "mdir", "mattrib", "fsck.fat", "sfdisk"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  const std::vector<FormatRow> rows = built_end_to_end_rows();
  ASSERT_FALSE(rows.empty());
  const std::vector<std::string> outcomes = run_rows<std::string>(rows, run_row);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::printf("%-40s %s\n", rows[i].name.c_str(), outcomes[i].empty() ? "ok" : outcomes[i].c_str());
    if (outcomes[i].starts_with("SKIPPED")) continue;
    EXPECT_EQ(outcomes[i], "") << rows[i].name;
  }
}

// Arguments refused before the image is touched, and the reference file of
// --touch, on a floppy holding FILE.TXT and DIR.
class ModeEditFloppy : public ::testing::Test {
 protected:
  void SetUp() override {
    RVX_REQUIRE_TOOL("mkfs.fat");
    RVX_REQUIRE_TOOL("mcopy");
    ASSERT_EQ(run({"mkfs.fat", "-C", image, "1440"}).exit_code, 0);
    write_file(dir.file("FILE.TXT"), kFileText);
    ASSERT_EQ(run({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", image, dir.file("FILE.TXT"), "::/FILE.TXT"}).exit_code,
              0);
    ASSERT_EQ(run({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", image, "::/DIR"}).exit_code, 0);
  }

  TempDir dir;
  const std::string image = dir.file("disk.xdf");
};

TEST_F(ModeEditFloppy, RefusedArgumentsLeaveTheImage) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const std::string missing = sjis_line("読み込み元ファイルが存在しません。[%s]", dir.file("none"));
  const Case cases[] = {
      {{"--rename", image, "0", "/FILE.TXT", "DIR/NEW.TXT"},
       sjis_line("イメージ内パスが不正です。[%s]", "DIR/NEW.TXT")},
      {{"--rename", image, "0", "/FILE.TXT", "/"}, sjis_line("イメージ内パスが不正です。[%s]", "/")},
      {{"--mkdir", image, "0", "/DIR/../NEW"}, sjis_line("イメージ内パスが不正です。[%s]", "/DIR/../NEW")},
      {{"--attrib", image, "0", "/FILE.TXT", "+X"},
       "rvx --attrib: not an attribute change: +X (+ or - and letters of RHSA)\n"},
      {{"--attrib", image, "0", "/FILE.TXT", "+R", "-R"}, "rvx --attrib: an attribute both set and cleared\n"},
      {{"--touch", image, "0", "/FILE.TXT"}, "rvx --touch: give either TIME or --reference HOSTFILE\n"},
      {{"--touch", image, "0", "/FILE.TXT", "2003-04-05", "--reference", image},
       "rvx --touch: give either TIME or --reference HOSTFILE\n"},
      {{"--touch", image, "0", "/FILE.TXT", "--reference", dir.file("none")}, missing},
      {{"--move", image, "0", "/FILE.TXT", "/FILE.TXT"}, sjis_line("指定のフォルダがファイルとして存在します。")},
      {{"--move", image, "0", "/", "/DIR"}, sjis_line("指定のフォルダが存在しません。")},
      {{"--attrib", image, "0", "/DIR/."}, sjis_line("指定のフォルダが存在しません。")},
  };
  const Bytes before = read_file(image);
  for (const Case& c : cases) {
    const CommandResult r = run_rvx(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.args[3];
    EXPECT_EQ(r.out, c.output) << c.args[0] << " " << c.args[3];
  }
  EXPECT_EQ(read_file(image), before);
}

TEST_F(ModeEditFloppy, TouchTakesTheReferenceFilesWriteTime) {
  const std::string reference = dir.file("reference");
  write_file(reference, std::string("x"));
  ASSERT_EQ(run({"touch", "-m", "-d", "2001-02-03 04:05:07", reference}).exit_code, 0);
  CommandResult r = run_rvx({"--touch", image, "0", "/FILE.TXT", "--reference", reference});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  r = run_rvx({image, "0"});
  EXPECT_NE(r.out.find("FILE.TXT\tA\t" + std::to_string(kFileText.size()) + "\t2001/02/03 04:05:06\n"),
            std::string::npos)
      << r.out;
}

// The time argument of --touch: the forms it takes, FAT's range and the
// calendar.
TEST(ModeEdit, TouchTimes) {
  struct Case {
    const char* text;
    bool good;
    SystemTime time;
  };
  const Case cases[] = {
      {"2024-05-06T07:08:09", true, {.year = 2024, .month = 5, .day = 6, .hour = 7, .minute = 8, .second = 9}},
      {"2024-05-06 07:08:09", true, {.year = 2024, .month = 5, .day = 6, .hour = 7, .minute = 8, .second = 9}},
      {"2024-05-06T07:08", true, {.year = 2024, .month = 5, .day = 6, .hour = 7, .minute = 8}},
      {"2024-05-06", true, {.year = 2024, .month = 5, .day = 6}},
      {"1980-01-01", true, {.year = 1980, .month = 1, .day = 1}},
      {"2107-12-31T23:59:59", true, {.year = 2107, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 59}},
      {"2024-02-29", true, {.year = 2024, .month = 2, .day = 29}},
      {"1979-12-31T23:59:59", false, {}},
      {"2108-01-01", false, {}},
      {"2023-02-29", false, {}},
      {"2100-02-29", false, {}},
      {"2024-13-01", false, {}},
      {"2024-04-31", false, {}},
      {"2024-05-06T24:00", false, {}},
      {"2024-05-06T07:60", false, {}},
      {"2024-05-06T07:08:60", false, {}},
      {"2024-05-06T07", false, {}},
      {"2024-05-06T07:08:09Z", false, {}},
      {"2024-5-6", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SystemTime t;
    ASSERT_EQ(parse_touch_time(c.text, t), c.good) << c.text;
    if (!c.good) continue;
    EXPECT_EQ(t.year, c.time.year) << c.text;
    EXPECT_EQ(t.month, c.time.month) << c.text;
    EXPECT_EQ(t.day, c.time.day) << c.text;
    EXPECT_EQ(t.hour, c.time.hour) << c.text;
    EXPECT_EQ(t.minute, c.time.minute) << c.text;
    EXPECT_EQ(t.second, c.time.second) << c.text;
  }
}

}  // namespace
}  // namespace rvx::test
