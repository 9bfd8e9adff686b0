// The file commands end to end: listing, G, P/PL and D through the rvx
// binary on FAT images made by mkfs.fat and mtools, checked against mtools
// and fsck.fat.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image/host.h"
#include "support/test_support.h"

namespace rvx {
namespace {

using test::CommandResult;
using test::run_rvx;
using test::run_shell;
using test::shell_quote;
namespace fs = std::filesystem;

// UTF-8 test text as the CP932 bytes rvx prints.
std::string sjis(const std::string& utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  EXPECT_NE(iconv(cd, &in, &in_left, &dst, &out_left), static_cast<std::size_t>(-1)) << utf8;
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

std::string line(const std::string& utf8) { return sjis(utf8) + "\n"; }
const std::string kDone = "正常に終了しました。";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The name fields (first column) of a listing.
std::vector<std::string> listed_names(const std::string& listing) {
  std::vector<std::string> names;
  for (const std::string& l : split_lines(listing)) {
    const std::size_t tab = l.find('\t');
    if (tab != std::string::npos) names.push_back(l.substr(0, tab));
  }
  return names;
}

std::string file_text(const std::string& path) {
  const std::vector<std::uint8_t> bytes = test::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

void make_file(const std::string& path, std::size_t size, char seed = 'a') {
  fs::create_directories(fs::path(path).parent_path());
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7 + i / 509) % 23);
  test::write_file(path, bytes);
}

// A file-size limit on the rvx process makes every write beyond the first
// 20 KiB of a file fail: of an image, the boot sector, both tables and the
// root directory of a 1.44 MB floppy lie below it, the data area from
// 16.5 KiB on mostly above; a host file that G writes fails likewise.
CommandResult run_rvx_with_write_limit(const std::vector<std::string>& args) {
  std::string command = "trap '' XFSZ; ulimit -f 40; exec " + shell_quote(test::rvx_binary());
  for (const std::string& a : args) command += " " + shell_quote(a);
  return run_shell(command);
}

class FloppyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdir", "fsck.fat"}) {
      if (!test::tool_available(tool)) GTEST_SKIP() << tool << " missing";
    }
    image_ = dir_.file("disk.ima");
    sh("mkfs.fat -C -n TESTVOL " + shell_quote(image_) + " 1440 >/dev/null");
  }

  // Runs a shell line with mtools set up for a UTF-8 host; must succeed.
  std::string sh(const std::string& command) {
    const CommandResult r = run_shell("MTOOLS_SKIP_CHECK=1 LANG=C.UTF-8 " + command);
    EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
    return r.out;
  }
  std::string img() const { return shell_quote(image_); }

  // Copies a host tree's top-level items into the image root with mtools,
  // keeping modification times.
  void mtools_put(const std::string& host_item, const std::string& image_folder = "::/") {
    sh("mcopy -m -s -i " + img() + " " + shell_quote(host_item) + " " + shell_quote(image_folder));
  }

  std::uint64_t free_bytes() {
    const std::string out = sh("mdir -i " + img() + " ::/ | grep 'bytes free'");
    std::string digits;
    for (char c : out) {
      if (c >= '0' && c <= '9') digits += c;
    }
    return std::stoull(digits);
  }

  bool fsck_clean() { return run_shell("fsck.fat -n " + img() + " >/dev/null 2>&1").exit_code == 0; }

  // Patches the 11-byte short name of the root entry `name11` in place.
  void patch_root_entry(const std::string& name11, const std::string& replacement11, int date_word = -1) {
    std::vector<std::uint8_t> bytes = test::read_file(image_);
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t at = text.find(name11);
    ASSERT_NE(at, std::string::npos) << name11;
    ASSERT_EQ(at % 32, 0u);
    std::copy(replacement11.begin(), replacement11.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    if (date_word >= 0) {
      bytes[at + 24] = static_cast<std::uint8_t>(date_word);
      bytes[at + 25] = static_cast<std::uint8_t>(date_word >> 8);
    }
    test::write_file(image_, bytes);
  }

  test::TempDir dir_;
  std::string image_;
};

// ---------------------------------------------------------------- listing

TEST_F(FloppyTest, ListingShowsEveryEntryWithItsFields) {
  const std::string src = dir_.file("src");
  make_file(src + "/SIZE.BIN", 1234);
  make_file(src + "/EMPTY.DAT", 0);
  make_file(src + "/Mixed Case Name.txt", 10);
  make_file(src + "/日本語フォルダ/ファイル.txt", 3);
  fs::create_directories(src + "/SUB");
  sh("touch -d '2021-03-04 05:06:08' " + shell_quote(src + "/SIZE.BIN"));
  for (const char* item : {"SIZE.BIN", "EMPTY.DAT", "Mixed Case Name.txt", "日本語フォルダ", "SUB"}) {
    mtools_put(src + "/" + item);
  }
  sh("mattrib -i " + img() + " +r +h ::/EMPTY.DAT");

  const CommandResult root = run_rvx({image_, "0"});
  ASSERT_EQ(root.exit_code, 0) << root.out;
  const std::vector<std::string> lines = split_lines(root.out);
  ASSERT_EQ(lines.size(), 7u) << root.out;
  EXPECT_EQ(lines[0].substr(0, lines[0].find('\t')), "TESTVOL");
  EXPECT_NE(lines[0].find("\t<VOL>\t"), std::string::npos);
  EXPECT_EQ(lines[1], "SIZE.BIN\tA\t1,234\t2021/03/04 05:06:08");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("EMPTY\\.DAT\tRHA\t0\t\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d")))
      << lines[2];
  EXPECT_EQ(lines[3].substr(0, lines[3].find('\t')), "Mixed Case Name.txt");
  EXPECT_EQ(lines[4].substr(0, lines[4].find('\t') + 7), sjis("日本語フォルダ") + "\t\t<DIR>");
  EXPECT_EQ(lines[5].substr(0, 11), "SUB\t\t<DIR>\t");
  EXPECT_EQ(lines[6], sjis(kDone));

  // The same names as mtools sees them, apart from the label.
  const std::vector<std::string> mdir = split_lines(sh("mdir -a -b -i " + img() + " ::/"));
  std::set<std::string> expected;
  for (const std::string& m : mdir) {
    std::string name = m.substr(3);  // "::/"
    if (!name.empty() && name.back() == '/') name.pop_back();
    expected.insert(sjis(name));
  }
  std::vector<std::string> names = listed_names(root.out);
  names.erase(names.begin());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);

  // A sub-folder lists its "." and ".." first.
  const CommandResult sub = run_rvx({image_, "0", "日本語フォルダ"});
  ASSERT_EQ(sub.exit_code, 0) << sub.out;
  EXPECT_EQ(listed_names(sub.out), (std::vector<std::string>{".", "..", sjis("ファイル.txt")}));
}

TEST_F(FloppyTest, PathWalkMatchesCaseAndReportsWhatIsMissing) {
  const std::string src = dir_.file("src");
  make_file(src + "/DOCS/Deep/NOTE.TXT", 1000);
  make_file(src + "/DOCS/FILE.TXT", 5);
  mtools_put(src + "/DOCS");
  const std::string not_found = line("指定のフォルダが存在しません。");
  const std::string is_file = line("指定のフォルダがファイルとして存在します。");
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out_prefix;
  } cases[] = {
      // A file named by the path is printed alone, even with components left.
      {{image_, "0", "docs\\deep\\note.txt"}, 0, "NOTE.TXT\tA\t1,000\t"},
      {{image_, "0", "/DOCS/FILE.TXT/MORE"}, 0, "FILE.TXT\tA\t5\t"},
      {{image_, "0", "docs/nothing"}, 1, not_found},
      {{image_, "0", "DOCS\\..\\DOCS"}, 1, not_found},
      {{"G", image_, "0", "DOCS\\FILE.TXT\\X", dir_.path()}, 1, is_file},
      {{"D", image_, "0", "DOCS\\FILE.TXT\\X"}, 1, is_file},
      {{"P", image_, "0", src, "DOCS\\FILE.TXT"}, 1, is_file},
      {{"P", image_, "0", src, "NOPE"}, 1, not_found},
  };
  for (const auto& c : cases) {
    const CommandResult r = run_rvx(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[c.args.size() > 3 ? 3 : 2];
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << r.out;
  }
  EXPECT_TRUE(fsck_clean());
}

TEST_F(FloppyTest, FirstEntryInOrderWinsAMatch) {
  // "Ab.txt" has a long name; the later entry's short name is patched to
  // the same text, so both match the component "ab.txt".
  make_file(dir_.file("Ab.txt"), 11, 'f');
  make_file(dir_.file("XB.TXT"), 22, 's');
  mtools_put(dir_.file("Ab.txt"));
  mtools_put(dir_.file("XB.TXT"));
  patch_root_entry("XB      TXT", "AB      TXT");
  const std::string out = dir_.file("out");
  fs::create_directories(out);
  const CommandResult r = run_rvx({"G", image_, "0", "ab.txt", out});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(file_text(out + "/Ab.txt"), file_text(dir_.file("Ab.txt")));
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST_F(FloppyTest, UnsetDateShowsStar) {
  make_file(dir_.file("DATE.TXT"), 1);
  mtools_put(dir_.file("DATE.TXT"));
  patch_root_entry("DATE    TXT", "DATE    TXT", 0);
  const CommandResult r = run_rvx({image_, "0", "DATE.TXT"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^DATE\\.TXT\tA\t1\t\\* \\d\\d:\\d\\d:\\d\\d\n"))) << r.out;
}

// ---------------------------------------------------------------- get

TEST_F(FloppyTest, GetOfRootMatchesMcopyTreeAndTimes) {
  const std::string src = dir_.file("src");
  make_file(src + "/A.BIN", 1500, 'a');
  make_file(src + "/B.BIN", 1500, 'b');
  make_file(src + "/C.BIN", 700, 'c');
  make_file(src + "/Long File Name.text", 3000, 'l');
  make_file(src + "/EMPTY", 0);
  make_file(src + "/日本語フォルダ/ファイル名.txt", 2048, 'j');
  make_file(src + "/TREE/LEVEL1/LEVEL2/DEEP.BIN", 9000, 'd');
  fs::create_directories(src + "/TREE/ONLYDOTS");
  sh("touch -d '2019-07-08 09:10:12' " + shell_quote(src + "/TREE/LEVEL1/LEVEL2/DEEP.BIN"));
  for (const char* item : {"A.BIN", "B.BIN", "C.BIN"}) mtools_put(src + "/" + item);
  // Deleting B leaves a hole that the next file fills first: FRAG.BIN is
  // stored in two pieces.
  sh("mdel -i " + img() + " ::/B.BIN");
  make_file(src + "/FRAG.BIN", 20000, 'f');
  for (const char* item : {"FRAG.BIN", "Long File Name.text", "EMPTY", "日本語フォルダ", "TREE"}) {
    mtools_put(src + "/" + item);
  }
  fs::remove(src + "/B.BIN");

  const std::string by_rvx = dir_.file("rvx");
  const std::string by_mtools = dir_.file("mtools");
  fs::create_directories(by_rvx);
  fs::create_directories(by_mtools);
  const CommandResult r = run_rvx({"G", image_, "0", by_rvx});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, line(kDone));
  sh("mcopy -m -s -i " + img() + " '::/*' " + shell_quote(by_mtools));
  EXPECT_EQ(run_shell("diff -r " + shell_quote(by_mtools) + " " + shell_quote(by_rvx)).exit_code, 0);
  EXPECT_EQ(run_shell("diff -r " + shell_quote(src) + " " + shell_quote(by_rvx)).exit_code, 0);
  const std::string times = "find . -type f -printf '%P %T@\\n' | sort";
  EXPECT_EQ(sh("cd " + shell_quote(by_rvx) + " && " + times), sh("cd " + shell_quote(by_mtools) + " && " + times));
  EXPECT_TRUE(fs::is_directory(by_rvx + "/TREE/ONLYDOTS"));
  EXPECT_TRUE(fs::is_empty(by_rvx + "/TREE/ONLYDOTS"));
  EXPECT_FALSE(fs::exists(by_rvx + "/TESTVOL"));
}

TEST_F(FloppyTest, GetMergesIntoExistingHostFolders) {
  const std::string src = dir_.file("src");
  make_file(src + "/DOCS/NEW.TXT", 100, 'n');
  make_file(src + "/DOCS/SAME.TXT", 200, 's');
  mtools_put(src + "/DOCS");
  const std::string out = dir_.file("out");
  make_file(out + "/DOCS/KEEP.TXT", 10, 'k');
  make_file(out + "/DOCS/SAME.TXT", 5000, 'x');

  const CommandResult r = run_rvx({"G", image_, "0", "docs", out});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(test::read_file(out + "/DOCS/SAME.TXT"), test::read_file(src + "/DOCS/SAME.TXT"));
  EXPECT_EQ(test::read_file(out + "/DOCS/NEW.TXT"), test::read_file(src + "/DOCS/NEW.TXT"));
  EXPECT_EQ(fs::file_size(out + "/DOCS/KEEP.TXT"), 10u);

  // A single file lands directly in the destination folder.
  const CommandResult one = run_rvx({"G", image_, "0", "DOCS\\new.txt", out});
  ASSERT_EQ(one.exit_code, 0) << one.out;
  EXPECT_EQ(test::read_file(out + "/NEW.TXT"), test::read_file(src + "/DOCS/NEW.TXT"));
}

// What holds a name in the destination where G must put something else is
// refused, and the message names it; nothing of it is changed.
TEST_F(FloppyTest, GetNamesTheHostEntryInTheWay) {
  make_file(dir_.file("DOCS/IN.TXT"), 10);
  make_file(dir_.file("FILE.TXT"), 10);
  mtools_put(dir_.file("DOCS"));
  mtools_put(dir_.file("FILE.TXT"));
  const std::string in_the_way = sjis("ファイルの取得に失敗しました。<ファイルまたはフォルダ名がすでに存在します。>(");
  const struct {
    const char* what;
    const char* item;
    std::function<void(const std::string&)> plant;
    std::string out;
  } cases[] = {
      {"a file where a folder goes", "DOCS", [](const std::string& p) { make_file(p, 1); },
       sjis("指定のフォルダがファイルとして存在します。(")},
      {"a folder where a file goes", "FILE.TXT", [](const std::string& p) { make_file(p + "/KEEP", 1); }, in_the_way},
      // A pipe would swallow the file's bytes, or never take them all.
      {"a pipe where a file goes", "FILE.TXT", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       in_the_way},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string out = dir_.file("out" + std::to_string(n++));
    fs::create_directories(out);
    c.plant(out + "/" + c.item);
    const fs::file_status before = fs::symlink_status(out + "/" + c.item);
    const CommandResult r = run_rvx({"G", image_, "0", c.item, out});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.out, c.out + out + "/" + c.item + ")\n") << c.what;
    EXPECT_EQ(fs::symlink_status(out + "/" + c.item).type(), before.type()) << c.what;
  }
}

TEST_F(FloppyTest, GetRefusesNamesThatCannotBecomeHostNames) {
  // 0x81 0x7F is a lead byte with a byte that is no trail byte: not Shift_JIS.
  const std::string bad_name = sjis("ファイルまたはフォルダ名が不正です。");
  const struct {
    bool folder;
    const char* host_name;
    const char* name11;
    const char* patched11;
    std::string out_prefix;
  } cases[] = {
      {false, "BADNAME.TXT", "BADNAME TXT", "BAD\x81\x7FNM TXT",
       sjis("ファイルの取得に失敗しました。<") + bad_name + ">(\\BAD\x81\x7FNM.TXT)\n"},
      {true, "BADDIR", "BADDIR     ",
       "BAD\x81\x7F"
       "DR    ",
       sjis("フォルダの作成に失敗しました。<") + bad_name + ">(" + dir_.path() + "/out/BAD"},
  };
  const std::string out = dir_.file("out");
  fs::create_directories(out);
  for (const auto& c : cases) {
    sh("mkfs.fat -C -n TESTVOL " + img() + ".new 1440 >/dev/null && mv " + img() + ".new " + img());
    const std::string host = dir_.file(c.host_name);
    if (c.folder) {
      make_file(host + "/IN.TXT", 3);
    } else {
      make_file(host, 4);
    }
    mtools_put(host);
    patch_root_entry(c.name11, c.patched11);
    const CommandResult r = run_rvx({"G", image_, "0", out});
    EXPECT_EQ(r.exit_code, 1) << c.name11 << ": " << r.out;
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << r.out;
  }
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(FloppyTest, GetNeverWritesOutsideTheDestination) {
  for (const char* name : {"SLASH.TXT", "DOTDOT.TXT"}) {
    make_file(dir_.file(name), 4);
    mtools_put(dir_.file(name));
  }
  // Damaged entries whose names would climb out of the destination folder.
  patch_root_entry("SLASH   TXT", "../X       ");
  patch_root_entry("DOTDOT  TXT", "..         ");
  const auto bad_get = [](const std::string& image_path) {
    return sjis("ファイルの取得に失敗しました。<") + sjis("ファイルまたはフォルダ名が不正です。") + ">(" + image_path +
           ")\n";
  };
  const std::string out = dir_.file("a/b");
  fs::create_directories(out);
  const CommandResult r = run_rvx({"G", image_, "0", out});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, bad_get("\\../X") + bad_get("\\.."));
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_FALSE(fs::exists(dir_.file("a/X")));
  // The ".." file alone, once the first entry is marked deleted.
  std::vector<std::uint8_t> bytes = test::read_file(image_);
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t at = text.find("../X       ");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 0xE5;
  test::write_file(image_, bytes);
  const CommandResult dots = run_rvx({"G", image_, "0", out});
  EXPECT_EQ(dots.exit_code, 1);
  EXPECT_EQ(dots.out, bad_get("\\.."));
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.file("a")), fs::directory_iterator()), 1);
}

// G copies every entry it can: one it cannot (a blank 8.3 name, a chain
// shorter than its size, a folder that cannot be read) is reported with its
// place in the image and the rest are copied; the run ends with exit 1.
TEST_F(FloppyTest, GetCopiesWhatItCanAndNamesWhatItCannot) {
  const std::string src = dir_.file("src");
  for (const char* name : {"A.TXT", "BLANK.TXT", "BAD.TXT", "DIR/BAD2.TXT", "DIR/GOOD.TXT", "LOST/X.TXT", "Z.TXT"}) {
    make_file(src + "/" + name, 700, name[0]);
  }
  for (const char* item : {"A.TXT", "BLANK.TXT", "BAD.TXT", "DIR", "LOST", "Z.TXT"}) mtools_put(src + "/" + item);
  std::vector<std::uint8_t> bytes = test::read_file(image_);
  const auto entry_of = [&](const std::string& name11) {
    const std::size_t at = std::string(bytes.begin(), bytes.end()).find(name11);
    EXPECT_NE(at, std::string::npos) << name11;
    return at;
  };
  std::copy_n("           ", 11, bytes.begin() + entry_of("BLANK   TXT"));
  for (const char* name11 : {"BAD     TXT", "BAD2    TXT"}) bytes[entry_of(name11) + 29] = 0x10;  // 4 KiB in 2 clusters
  bytes[entry_of("LOST       ") + 26] = 0;  // a folder without a cluster
  test::write_file(image_, bytes);
  const std::string out = dir_.file("out");
  fs::create_directories(out);

  const CommandResult r = run_rvx({"G", image_, "0", out});
  EXPECT_EQ(r.exit_code, 1);
  const std::string failed = sjis("ファイルの取得に失敗しました。<");
  EXPECT_EQ(r.out, failed + sjis("ファイルまたはフォルダ名が不正です。>(\\)\n") + failed +
                       sjis("FAT構造が不正です。>(\\BAD.TXT)\n") + failed +
                       sjis("FAT構造が不正です。>(\\DIR\\BAD2.TXT)\n") +
                       sjis("フォルダ情報取得に失敗しました。<FAT構造が不正です。>(\\LOST)\n"));
  for (const char* name : {"A.TXT", "DIR/GOOD.TXT", "Z.TXT"}) {
    EXPECT_EQ(test::read_file(out + "/" + name), test::read_file(src + "/" + name)) << name;
  }
  for (const char* name : {"BAD.TXT", "DIR/BAD2.TXT", "LOST"}) EXPECT_FALSE(fs::exists(out + "/" + name)) << name;
  // Inside a folder named on the command line the path starts there.
  const CommandResult one = run_rvx({"G", image_, "0", "dir", out});
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_EQ(one.out, failed + sjis("FAT構造が不正です。>(\\DIR\\BAD2.TXT)\n"));
}

// A tree of many files, whose host files are written on several threads:
// failures of the host side (something in the way) and of the image (a
// chain shorter than its size) are reported in the order of the walk, and
// everything else is copied.
TEST_F(FloppyTest, GetOfManyFilesReportsFailuresInTheOrderOfTheWalk) {
  const std::string src = dir_.file("src");
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("F" + std::to_string(10 + i) + ".TXT");
  for (int i = 0; i < 20; ++i) names.push_back("SUB/S" + std::to_string(10 + i) + ".TXT");
  for (std::size_t i = 0; i < names.size(); ++i) make_file(src + "/" + names[i], 300 + i * 37, 'a' + i % 20);
  // Even seconds: FAT keeps times in two-second steps.
  sh("cd " + shell_quote(src) + " && touch -d @1000000000 F*.TXT SUB/* && mcopy -m -s -i " + img() + " F*.TXT SUB ::/");
  std::vector<std::uint8_t> bytes = test::read_file(image_);
  const std::size_t bad = std::string(bytes.begin(), bytes.end()).find("F22     TXT");
  ASSERT_NE(bad, std::string::npos);
  bytes[bad + 29] = 0x10;  // 4 KiB in one cluster
  test::write_file(image_, bytes);
  const std::string out = dir_.file("out");
  for (const char* in_the_way : {"F14.TXT", "F31.TXT", "F49.TXT", "SUB/S12.TXT"}) {
    fs::create_directories(out + "/" + in_the_way);
  }

  const CommandResult r = run_rvx({"G", image_, "0", out});
  EXPECT_EQ(r.exit_code, 1);
  const std::string failed = sjis("ファイルの取得に失敗しました。<");
  const auto host_failure = [&](const char* name) {
    return failed + sjis("ファイルまたはフォルダ名がすでに存在します。>(") + out + "/" + name + ")\n";
  };
  EXPECT_EQ(r.out, host_failure("F14.TXT") + failed + sjis("FAT構造が不正です。>(\\F22.TXT)\n") +
                       host_failure("F31.TXT") + host_failure("F49.TXT") + host_failure("SUB/S12.TXT"));
  for (const std::string& name : names) {
    if (name == "F14.TXT" || name == "F31.TXT" || name == "F49.TXT" || name == "SUB/S12.TXT") {
      EXPECT_TRUE(fs::is_empty(out + "/" + name)) << name;
    } else if (name == "F22.TXT") {
      EXPECT_FALSE(fs::exists(out + "/" + name));
    } else {
      EXPECT_EQ(test::read_file(out + "/" + name), test::read_file(src + "/" + name)) << name;
      EXPECT_EQ(fs::last_write_time(out + "/" + name), fs::last_write_time(src + "/" + name)) << name;
    }
  }
}

// A path component names an entry by its long name or by its 8.3 alias, in
// either case.
TEST_F(FloppyTest, PathComponentsMatchThe83Alias) {
  const std::string src = dir_.file("src");
  make_file(src + "/Main Program.exe", 100, 'm');
  make_file(src + "/はじめてのファイル.txt", 200, 'h');
  make_file(src + "/Long Folder Name/inner.txt", 300, 'i');
  for (const char* item : {"Main Program.exe", "はじめてのファイル.txt", "Long Folder Name"}) {
    ASSERT_EQ(run_rvx({"PL", image_, "0", src + "/" + item}).exit_code, 0) << item;
  }
  const std::string aliases = sh("mdir -a -b -i " + img() + " ::/ ; mdir -i " + img() + " ::/");
  ASSERT_NE(aliases.find("MAINPR~1 EXE"), std::string::npos) << aliases;

  const CommandResult listed = run_rvx({image_, "0", "mainpr~1.exe"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  EXPECT_EQ(listed_names(listed.out), (std::vector<std::string>{"Main Program.exe"}));
  EXPECT_EQ(listed_names(run_rvx({image_, "0", "LONGFO~1"}).out), (std::vector<std::string>{".", "..", "inner.txt"}));
  const std::string out = dir_.file("out");
  fs::create_directories(out);
  ASSERT_EQ(run_rvx({"G", image_, "0", sjis("はじめ~1.TXT"), out}).exit_code, 0);
  EXPECT_EQ(test::read_file(out + "/はじめてのファイル.txt"), test::read_file(src + "/はじめてのファイル.txt"));
  ASSERT_EQ(run_rvx({"G", image_, "0", "longfo~1\\INNER.TXT", out}).exit_code, 0);
  EXPECT_EQ(test::read_file(out + "/inner.txt"), test::read_file(src + "/Long Folder Name/inner.txt"));
  ASSERT_EQ(run_rvx({"D", image_, "0", "MAINPR~1.EXE"}).exit_code, 0);
  EXPECT_EQ(listed_names(run_rvx({image_, "0"}).out),
            (std::vector<std::string>{"TESTVOL", sjis("はじめてのファイル.txt"), "Long Folder Name"}));
  EXPECT_TRUE(fsck_clean());
}

// Links already in the destination are never followed: each is replaced by
// the real file or folder, as an archiver extracting over them would, and
// what it points at stays as it was. The destination itself may be a link
// the user named.
TEST_F(FloppyTest, GetReplacesLinksInTheDestinationAndLeavesTheirTargetsAlone) {
  const std::string src = dir_.file("src");
  for (const char* name : {"A.TXT", "B.TXT", "C.TXT", "H.TXT", "DIR/IN.TXT", "DOCS/X.TXT"}) {
    make_file(src + "/" + name, 3000, name[0]);
  }
  for (const char* item : {"A.TXT", "B.TXT", "C.TXT", "H.TXT", "DIR", "DOCS"}) mtools_put(src + "/" + item);
  const std::string outside = dir_.file("outside");
  make_file(outside + "/victim", 6, 'v');
  make_file(outside + "/hard", 6, 'h');
  fs::create_directories(outside + "/folder");
  const std::string out = dir_.file("out");
  fs::create_directories(out + "/DOCS");
  fs::create_symlink(outside + "/victim", out + "/A.TXT");
  fs::create_symlink(outside + "/new", out + "/B.TXT");  // dangling
  fs::create_symlink(outside + "/folder", out + "/C.TXT");
  fs::create_hard_link(outside + "/hard", out + "/H.TXT");
  fs::create_symlink(outside + "/folder", out + "/DIR");
  fs::create_symlink(outside + "/victim", out + "/DOCS/X.TXT");
  const std::string named = dir_.file("named");
  fs::create_directory_symlink(out, named);

  const CommandResult r = run_rvx({"G", image_, "0", named});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  for (const char* name : {"A.TXT", "B.TXT", "C.TXT", "H.TXT", "DIR/IN.TXT", "DOCS/X.TXT"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out + "/" + name))) << name;
    EXPECT_EQ(test::read_file(out + "/" + name), test::read_file(src + "/" + name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(out + "/DIR")));
  EXPECT_EQ(file_text(outside + "/victim").size(), 6u);
  EXPECT_EQ(file_text(outside + "/hard").size(), 6u);
  EXPECT_FALSE(fs::exists(outside + "/new"));
  EXPECT_TRUE(fs::is_empty(outside + "/folder"));
  EXPECT_TRUE(fs::is_symlink(named));
}

// A host file system that takes no more bytes: the file cut short is
// removed, not left looking complete, and the message names it. (A file-size
// limit on the rvx process makes host writes past 20 KiB fail.)
TEST_F(FloppyTest, GetRemovesAFileTheHostCouldNotTakeWhole) {
  make_file(dir_.file("SMALL.TXT"), 100, 's');
  make_file(dir_.file("BIG.BIN"), 100000, 'b');
  mtools_put(dir_.file("SMALL.TXT"));
  mtools_put(dir_.file("BIG.BIN"));
  const std::string out = dir_.file("out");
  make_file(out + "/BIG.BIN", 10, 'o');  // replaced, then removed with the rest
  const CommandResult r = run_rvx_with_write_limit({"G", image_, "0", out});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sjis("ファイルの取得に失敗しました。<ファイルの書き込みに失敗しました。>(") + out + "/BIG.BIN)\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/BIG.BIN")));
  EXPECT_EQ(test::read_file(out + "/SMALL.TXT"), test::read_file(dir_.file("SMALL.TXT")));
}

// A host file that cannot be made is the host's failure, not the image's:
// the message names the file and says writing it failed.
TEST_F(FloppyTest, GetIntoAFolderClosedToTheUserNamesTheHostFile) {
  make_file(dir_.file("FILE.TXT"), 10);
  mtools_put(dir_.file("FILE.TXT"));
  const std::string out = dir_.file("out");
  fs::create_directories(out);
  ASSERT_EQ(::chmod(out.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  std::vector<std::string> prefix;
  if (!test::ordinary_user_prefix(prefix)) GTEST_SKIP() << "cannot run as an ordinary user";
  const CommandResult r = test::run_rvx_as(prefix, {"G", image_, "0", out});
  ASSERT_EQ(::chmod(out.c_str(), 0755), 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sjis("ファイルの取得に失敗しました。<ファイルの書き込みに失敗しました。>(") + out + "/FILE.TXT)\n");
  EXPECT_TRUE(fs::is_empty(out));
}

// ---------------------------------------------------------------- put

TEST_F(FloppyTest, PutTreeRoundTripsAndDeleteFreesEverything) {
  const std::uint64_t free_before = free_bytes();
  const std::string src = dir_.file("PUTTREE");
  make_file(src + "/TOP.BIN", 5000, 't');
  make_file(src + "/EMPTY.TXT", 0);
  make_file(src + "/SUB/INNER.BIN", 70000, 'i');
  make_file(src + "/SUB/SUB2/LEAF.TXT", 513, 'l');
  fs::create_directories(src + "/HOLLOW");
  for (int i = 0; i < 40; ++i) make_file(src + "/MANY/F" + std::to_string(i) + ".TXT", 30, 'm');

  const CommandResult r = run_rvx({"P", image_, "0", src});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, line(kDone));
  EXPECT_TRUE(fsck_clean());
  const std::string back = dir_.file("back");
  fs::create_directories(back);
  sh("mcopy -s -i " + img() + " ::/PUTTREE " + shell_quote(back));
  EXPECT_EQ(run_shell("diff -r " + shell_quote(src) + " " + shell_quote(back + "/PUTTREE")).exit_code, 0);
  EXPECT_EQ(listed_names(run_rvx({image_, "0", "PUTTREE\\HOLLOW"}).out), (std::vector<std::string>{".", ".."}));

  const CommandResult d = run_rvx({"D", image_, "0", "puttree"});
  ASSERT_EQ(d.exit_code, 0) << d.out;
  EXPECT_TRUE(fsck_clean());
  EXPECT_EQ(free_bytes(), free_before);
}

// The walk holds no more host descriptors open for a deep tree than for a
// shallow one: a tree 200 folders deep is stored under a limit of 32 open
// files.
TEST_F(FloppyTest, PutOfADeepTreeHoldsFewDescriptorsOpen) {
  std::string deep = dir_.file("DEEP");
  std::string image_path = "::/DEEP";
  for (int i = 0; i < 200; ++i) {
    deep += "/D";
    image_path += "/D";
  }
  make_file(deep + "/LEAF.TXT", 700, 'l');
  make_file(dir_.file("DEEP/TOP.TXT"), 10, 't');
  const CommandResult r = run_shell("ulimit -n 32; exec " + shell_quote(test::rvx_binary()) + " P " + img() + " 0 " +
                                    shell_quote(dir_.file("DEEP")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(fsck_clean());
  const std::string back = dir_.file("LEAF.TXT");
  sh("mcopy -n -i " + img() + " " + shell_quote(image_path + "/LEAF.TXT") + " " + shell_quote(back));
  EXPECT_EQ(test::read_file(back), test::read_file(deep + "/LEAF.TXT"));
}

TEST_F(FloppyTest, PutStoresShortOrLongNames) {
  const std::string src = dir_.file("src");
  make_file(src + "/readme.txt", 3);
  make_file(src + "/LongFileName.text", 4);
  make_file(src + "/日本語の名前.txt", 5);
  fs::create_directories(dir_.file("sub"));
  for (const char* name : {"readme.txt", "LongFileName.text"}) {
    ASSERT_EQ(run_rvx({"P", image_, "0", src + "/" + name}).exit_code, 0) << name;
  }
  ASSERT_EQ(run_rvx({"P", image_, "0", dir_.file("sub")}).exit_code, 0);
  for (const char* name : {"readme.txt", "LongFileName.text", "日本語の名前.txt"}) {
    const CommandResult r = run_rvx({"PL", image_, "0", src + "/" + name, "SUB"});
    ASSERT_EQ(r.exit_code, 0) << name << r.out;
  }
  EXPECT_TRUE(fsck_clean());
  const std::string root = sh("mdir -b -i " + img() + " ::/");
  EXPECT_EQ(root, "::/README.TXT\n::/LONGFI~1.TEX\n::/SUB/\n");
  const std::vector<std::string> sub = listed_names(run_rvx({image_, "0", "SUB"}).out);
  EXPECT_EQ(sub, (std::vector<std::string>{".", "..", "readme.txt", "LongFileName.text", sjis("日本語の名前.txt")}));
  EXPECT_EQ(sh("mtype -i " + img() + " '::/SUB/日本語の名前.txt'"), file_text(src + "/日本語の名前.txt"));
}

TEST_F(FloppyTest, PutReplacesFoldersButNotFiles) {
  const std::string first = dir_.file("one/DATA");
  make_file(first + "/OLD.TXT", 3000, 'o');
  make_file(first + "/NESTED/OLDER.TXT", 3000, 'p');
  ASSERT_EQ(run_rvx({"P", image_, "0", first}).exit_code, 0);
  const std::uint64_t free_with_old = free_bytes();
  const std::string second = dir_.file("two/DATA");
  make_file(second + "/NEW.TXT", 10, 'n');
  ASSERT_EQ(run_rvx({"P", image_, "0", second}).exit_code, 0);
  EXPECT_EQ(listed_names(run_rvx({image_, "0", "DATA"}).out), (std::vector<std::string>{".", "..", "NEW.TXT"}));
  EXPECT_GT(free_bytes(), free_with_old);
  EXPECT_TRUE(fsck_clean());

  // A file of the same name stays, and the command fails.
  const std::string file = dir_.file("three/NEW.TXT");
  make_file(file, 50, 'z');
  const std::vector<std::uint8_t> before = test::read_file(image_);
  const CommandResult r = run_rvx({"P", image_, "0", file, "DATA"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            sjis("ファイルの格納に失敗しました。<ファイルまたはフォルダ名がすでに存在します。>(") + file + ")\n");
  EXPECT_EQ(test::read_file(image_), before);
}

TEST_F(FloppyTest, PutLargerThanFreeSpaceFailsCleanly) {
  const std::uint64_t free_before = free_bytes();
  const std::string big = dir_.file("BIG.BIN");
  make_file(big, static_cast<std::size_t>(free_before) + 4096);
  const CommandResult r = run_rvx({"P", image_, "0", big});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sjis("ファイルの格納に失敗しました。<容量不足です。>(") + big + ")\n");
  EXPECT_TRUE(fsck_clean());
  EXPECT_EQ(free_bytes(), free_before);
}

TEST_F(FloppyTest, PutOfNamesThatAreNotUtf8LeavesImageUnchanged) {
  // "é" in Latin-1: a host name that is neither UTF-8 nor able to cross.
  const std::string file = dir_.file("caf\xe9.txt");
  const std::string folder = dir_.file("dossier_\xe9");
  make_file(file, 10);
  make_file(folder + "/OK.TXT", 10);
  const std::vector<std::uint8_t> before = test::read_file(image_);
  const std::string bad_name = sjis("ファイルまたはフォルダ名が不正です。");
  const std::string shown_file = dir_.path() + "/caf?.txt";
  const std::string shown_folder = dir_.path() + "/dossier_?";
  const struct {
    std::string host;
    std::string out;
  } cases[] = {
      {file, sjis("ファイルの格納に失敗しました。<") + bad_name + ">(" + shown_file + ")\n"},
      {folder, sjis("フォルダの作成に失敗しました。<") + bad_name + ">(" + shown_folder + ")\n" + bad_name + "\n"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"P", "PL"}) {
      const CommandResult r = run_rvx({command, image_, "0", c.host});
      EXPECT_EQ(r.exit_code, 1) << command << " " << c.host;
      EXPECT_EQ(r.out, c.out);
    }
  }
  EXPECT_EQ(test::read_file(image_), before);
}

TEST_F(FloppyTest, PutStopsAtALinkBackIntoTheTreeBeingStored) {
  const std::string src = dir_.file("src");
  make_file(src + "/inner/A.TXT", 10);
  fs::create_directory_symlink("..", src + "/inner/up");
  const CommandResult r = run_rvx({"P", image_, "0", src});
  EXPECT_EQ(r.exit_code, 1);
  const std::string unknown = sjis("原因不明");
  EXPECT_EQ(r.out, sjis("フォルダの作成に失敗しました。<") + unknown + ">(" + src + "/inner/up)\n" + unknown + "\n");
  EXPECT_TRUE(fsck_clean());
  // The tree is measured before anything is stored: nothing was made.
  EXPECT_NE(run_shell("MTOOLS_SKIP_CHECK=1 mdir -i " + img() + " ::/SRC").exit_code, 0);
}

// A folder put over an entry of the same name deletes the old entry only
// when the new tree fits in the free space together with what the old one
// held: one cluster too many and nothing changes.
TEST_F(FloppyTest, PutReplacingAFolderChecksTheSpaceFirst) {
  const std::string old_tree = dir_.file("one/DATA");
  make_file(old_tree + "/OLD.BIN", 20000, 'o');          // 40 clusters
  make_file(old_tree + "/NESTED/OLDER.BIN", 3000, 'p');  // 6 clusters
  ASSERT_EQ(run_rvx({"P", image_, "0", old_tree}).exit_code, 0);
  const std::uint64_t old_clusters = 1 + 40 + 1 + 6;
  const std::uint64_t left = 10;
  make_file(dir_.file("FILLER.BIN"), static_cast<std::size_t>(free_bytes() - left * 512), 'f');
  mtools_put(dir_.file("FILLER.BIN"));
  ASSERT_EQ(free_bytes(), left * 512);

  // The new folder's cluster and the file's fill the free space and the old
  // tree's, plus one.
  const std::string too_big = dir_.file("two/DATA");
  make_file(too_big + "/NEW.BIN", static_cast<std::size_t>((left + old_clusters) * 512), 'n');
  const std::vector<std::uint8_t> before = test::read_file(image_);
  const std::string no_space = sjis("容量不足です。");
  const CommandResult refused = run_rvx({"P", image_, "0", too_big});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, sjis("フォルダの作成に失敗しました。<") + no_space + ">(" + too_big + ")\n" + no_space + "\n");
  EXPECT_EQ(test::read_file(image_), before);

  const std::string just_fits = dir_.file("three/DATA");
  make_file(just_fits + "/NEW.BIN", static_cast<std::size_t>((left + old_clusters - 1) * 512), 'm');
  const CommandResult stored = run_rvx({"P", image_, "0", just_fits});
  ASSERT_EQ(stored.exit_code, 0) << stored.out;
  EXPECT_TRUE(fsck_clean());
  EXPECT_EQ(free_bytes(), 0u);
  EXPECT_EQ(sh("mtype -i " + img() + " ::/DATA/NEW.BIN"), file_text(just_fits + "/NEW.BIN"));
}

// A replacing put measures the whole new tree before it deletes: anything
// in it that could not be stored fails the put with the image unchanged,
// reported as storing it would have reported it.
TEST_F(FloppyTest, PutReplacingRefusesATreeItCannotFinish) {
  make_file(dir_.file("old/DATA/OLD.TXT"), 100);
  ASSERT_EQ(run_rvx({"P", image_, "0", dir_.file("old/DATA")}).exit_code, 0);
  const std::vector<std::uint8_t> before = test::read_file(image_);
  const std::string bad_name = sjis("ファイルまたはフォルダ名が不正です。");
  const std::string huge_tree = dir_.file("huge/DATA");
  make_file(huge_tree + "/A.TXT", 10);
  make_file(huge_tree + "/SUB/HUGE.BIN", 0);
  ASSERT_EQ(::truncate((huge_tree + "/SUB/HUGE.BIN").c_str(), 0x100000000ll), 0);
  const std::string named_tree = dir_.file("named/DATA");
  make_file(named_tree + "/SUB/bad\x01name.txt", 10);
  // Two host files that become one image name: the second would fail as
  // existing once the old folder was gone.
  const std::string twin_tree = dir_.file("twins/DATA");
  make_file(twin_tree + "/A.TXT", 10);
  make_file(twin_tree + "/a.txt", 10);
  const struct {
    std::string tree;
    std::string out;
  } cases[] = {
      {huge_tree,
       sjis("ファイルの格納に失敗しました。<ファイルサイズが4GB以上です。>(") + huge_tree + "/SUB/HUGE.BIN)\n"},
      {named_tree, sjis("ファイルの格納に失敗しました。<") + bad_name + ">(" + named_tree + "/SUB/bad\x01name.txt)\n"},
      {twin_tree,
       sjis("ファイルの格納に失敗しました。<ファイルまたはフォルダ名がすでに存在します。>(") + twin_tree + "/a.txt)\n"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"P", "PL"}) {
      const CommandResult r = run_rvx({command, image_, "0", c.tree});
      EXPECT_EQ(r.exit_code, 1) << command << " " << c.tree;
      EXPECT_EQ(r.out, c.out);
    }
  }
  EXPECT_EQ(test::read_file(image_), before);
}

// Host names with control characters, in file or folder names, and host
// files of 4 GiB or more are refused before anything is stored.
TEST_F(FloppyTest, PutRefusesControlCharactersAndFilesOf4GiB) {
  const std::string bad_name = sjis("ファイルまたはフォルダ名が不正です。");
  const std::string file_failed = sjis("ファイルの格納に失敗しました。<");
  const std::string huge = dir_.file("HUGE.BIN");
  make_file(huge, 0);
  ASSERT_EQ(::truncate(huge.c_str(), 0x100000000ll), 0);
  const std::string folder = dir_.file("dir\x02x");
  make_file(folder + "/OK.TXT", 3);
  std::vector<std::pair<std::string, std::string>> cases = {
      {huge, file_failed + sjis("ファイルサイズが4GB以上です。") + ">(" + huge + ")\n"},
      {folder, sjis("フォルダの作成に失敗しました。<") + bad_name + ">(" + folder + ")\n" + bad_name + "\n"},
  };
  for (const char* name : {"ab\x01.txt", "tab\there.txt", "x\x1fy", "del\x7f.txt"}) {
    const std::string file = dir_.file(name);
    make_file(file, 5);
    cases.emplace_back(file, file_failed + bad_name + ">(" + file + ")\n");
  }
  const std::vector<std::uint8_t> before = test::read_file(image_);
  for (const auto& [host, out] : cases) {
    for (const char* command : {"P", "PL"}) {
      const CommandResult r = run_rvx({command, image_, "0", host});
      EXPECT_EQ(r.exit_code, 1) << command << " " << host;
      EXPECT_EQ(r.out, out);
    }
  }
  EXPECT_EQ(test::read_file(image_), before);
  EXPECT_TRUE(fsck_clean());
}

// Host items the user may not read: a folder is reported (not stored as an
// empty folder) and nothing is made for it; a file is reported as a host
// read failure, not as an image that cannot be opened.
TEST_F(FloppyTest, PutReportsHostItemsThatCannotBeRead) {
  const std::string src = dir_.file("SRC");
  make_file(src + "/A.TXT", 10);
  make_file(src + "/LOCKED/B.TXT", 10);
  make_file(dir_.file("NOREAD.TXT"), 10);
  ASSERT_EQ(::chmod((src + "/LOCKED").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir_.file("NOREAD.TXT").c_str(), 0), 0);
  ASSERT_EQ(::chmod(image_.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  std::vector<std::string> prefix;
  if (!test::ordinary_user_prefix(prefix)) GTEST_SKIP() << "cannot run as an ordinary user";
  const std::string read_failed = sjis("ファイルの読み込みに失敗しました。");
  const std::string locked_out =
      sjis("フォルダの作成に失敗しました。<") + read_failed + ">(" + src + "/LOCKED)\n" + read_failed + "\n";

  const CommandResult file = test::run_rvx_as(prefix, {"P", image_, "0", dir_.file("NOREAD.TXT")});
  EXPECT_EQ(file.exit_code, 1);
  EXPECT_EQ(file.out, sjis("ファイルの格納に失敗しました。<") + read_failed + ">(" + dir_.file("NOREAD.TXT") + ")\n");

  // Nothing of the tree is stored, not even what comes before the folder.
  const std::vector<std::uint8_t> empty = test::read_file(image_);
  const CommandResult first = test::run_rvx_as(prefix, {"P", image_, "0", src});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(first.out, locked_out);
  EXPECT_EQ(test::read_file(image_), empty);

  // Replacing SRC with the same tree fails before the old SRC goes, and so
  // does a tree with a file that cannot be read.
  sh("mmd -i " + img() + " ::SRC");
  sh("mcopy -i " + img() + " " + test::shell_quote(src + "/A.TXT") + " ::SRC/A.TXT");
  ASSERT_EQ(sh("mdir -b -/ -i " + img() + " ::/"), "::/SRC/\n::/SRC/A.TXT\n");
  const std::vector<std::uint8_t> before = test::read_file(image_);
  const CommandResult again = test::run_rvx_as(prefix, {"P", image_, "0", src});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, locked_out);
  ASSERT_EQ(::chmod((src + "/LOCKED").c_str(), 0755), 0);  // also so that the folder can be removed
  ASSERT_EQ(::rename(dir_.file("NOREAD.TXT").c_str(), (src + "/LOCKED/NOREAD.TXT").c_str()), 0);
  const CommandResult unreadable = test::run_rvx_as(prefix, {"P", image_, "0", src});
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_EQ(unreadable.out,
            sjis("ファイルの格納に失敗しました。<") + read_failed + ">(" + src + "/LOCKED/NOREAD.TXT)\n");
  EXPECT_EQ(test::read_file(image_), before);
}

// An image another writer holds, or a file the user may not write, makes
// every writing command fail at the open: exit 1, the open failure and its
// cause printed, the image as it was.
TEST_F(FloppyTest, UnwritableImagesFailBeforeAnythingIsWritten) {
  make_file(dir_.file("NEW.TXT"), 100);
  make_file(dir_.file("flat.img"), 1474560);
  sh("mcopy -i " + img() + " " + shell_quote(dir_.file("NEW.TXT")) + " ::/OLD.TXT");
  const std::vector<std::uint8_t> before = test::read_file(image_);
  const std::string cannot_open = line("イメージファイルが開けませんでした。[" + image_ + "]");
  const std::vector<std::vector<std::string>> writers = {
      {"P", image_, "0", dir_.file("NEW.TXT")},
      {"PL", image_, "0", dir_.file("NEW.TXT")},
      {"D", image_, "0", "OLD.TXT"},
      {"BP", image_, "0", dir_.file("flat.img")},
  };
  {
    HostFile holder;  // another writer: an exclusive lock on the whole file
    ASSERT_TRUE(host_open(false, image_.c_str(), holder));
    for (const auto& args : writers) {
      const CommandResult r = run_rvx(args);
      EXPECT_EQ(r.exit_code, 1) << args[0];
      EXPECT_EQ(r.out, cannot_open + line("他のプログラムがイメージファイルを使用しています。")) << args[0];
    }
  }
  EXPECT_EQ(test::read_file(image_), before);

  // A read-only file; root may write any file, so the commands then run as
  // an ordinary user.
  ASSERT_EQ(::chmod(image_.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  std::vector<std::string> prefix;
  if (!test::ordinary_user_prefix(prefix)) GTEST_SKIP() << "cannot run as an ordinary user";
  for (const auto& args : writers) {
    const CommandResult r = test::run_rvx_as(prefix, args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, cannot_open + line("イメージファイルは読み取り専用です。")) << args[0];
  }
  EXPECT_EQ(test::run_rvx_as(prefix, {image_, "0"}).exit_code, 0) << "a read-only image still lists";
  EXPECT_EQ(test::read_file(image_), before);
}

// ---------------------------------------------------------------- delete

TEST_F(FloppyTest, DeleteEverythingKeepsTheLabel) {
  const std::uint64_t free_empty = free_bytes();
  const std::string src = dir_.file("src");
  make_file(src + "/RO.TXT", 100);
  make_file(src + "/DIR/SUB/X.BIN", 4000);
  make_file(src + "/Long Name File.txt", 2000);
  for (const char* item : {"RO.TXT", "DIR", "Long Name File.txt"}) mtools_put(src + "/" + item);
  sh("mattrib -i " + img() + " +r +h +s ::/RO.TXT");

  // Attributes give no protection, and "." inside a folder is kept.
  CommandResult r = run_rvx({"D", image_, "0", "DIR\\SUB\\."});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(listed_names(run_rvx({image_, "0", "DIR\\SUB"}).out), (std::vector<std::string>{".", "..", "X.BIN"}));
  r = run_rvx({"D", image_, "0", "ro.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.out;

  // Only "" names the root: separators alone are refused and delete nothing.
  const std::vector<std::uint8_t> kept = test::read_file(image_);
  for (const char* separators : {"/", "\\", "/\\//"}) {
    r = run_rvx({"D", image_, "0", separators});
    EXPECT_EQ(r.exit_code, 1) << separators;
    EXPECT_EQ(r.out, sjis("イメージ内パスが不正です。[") + separators + "]\n");
  }
  EXPECT_EQ(test::read_file(image_), kept);

  r = run_rvx({"D", image_, "0", ""});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(listed_names(run_rvx({image_, "0"}).out), (std::vector<std::string>{"TESTVOL"}));
  EXPECT_EQ(free_bytes(), free_empty);
  EXPECT_TRUE(fsck_clean());

  r = run_rvx({"D", image_, "0", "GONE"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, line("指定のフォルダが存在しません。"));
}

// ---------------------------------------------------------------- failed image writes

TEST_F(FloppyTest, FailedImageWritesAreReportedWithTheirSeverity) {
  make_file(dir_.file("FILLER.BIN"), 100000);
  mtools_put(dir_.file("FILLER.BIN"));
  make_file(dir_.file("DIR/INNER.TXT"), 10);
  mtools_put(dir_.file("DIR"));
  const std::string write_failed = sjis("イメージファイルへの書き込みに失敗しました。");
  const std::string damaged = line("イメージファイルが壊れた可能性があります。");
  const std::string big = dir_.file("BIG.BIN");
  make_file(big, 100000);
  fs::create_directories(dir_.file("NEWDIR"));
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  } cases[] = {
      // The deletion mark goes into DIR's cluster, far into the data area.
      {{"D", image_, "0", "DIR\\INNER.TXT"},
       1,
       sjis("ファイル,フォルダの削除に失敗しました。<") + write_failed + ">\n" + damaged},
      // File clusters are written after the table was changed: fatal.
      {{"P", image_, "0", big},
       2,
       sjis("ファイルの格納に失敗しました。<") + write_failed + ">(" + big + ")\n" + damaged},
      // A new folder's first cluster is written before anything refers to it.
      {{"P", image_, "0", dir_.file("NEWDIR")},
       1,
       sjis("フォルダの作成に失敗しました。<") + write_failed + ">(" + dir_.file("NEWDIR") + ")\n" + write_failed +
           "\n"},
  };
  for (const auto& c : cases) {
    const CommandResult r = run_rvx_with_write_limit(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[3];
    EXPECT_EQ(r.out, c.out);
  }
}

// ---------------------------------------------------------------- a partitioned VHD

TEST(PartitionedVhdTest, PutGetAndDeleteOnTheSecondPartition) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "qemu-img"}) {
    if (!test::tool_available(tool)) GTEST_SKIP() << tool << " missing";
  }
  test::TempDir dir;
  const std::string raw = dir.file("disk.raw");
  const std::string vhd = dir.file("disk.vhd");
  const std::string q = shell_quote(raw);
  // Two FAT16 partitions of 8 MiB each, the second (number 1) at sector
  // 18432.
  ASSERT_EQ(run_shell("truncate -s 32M " + q +
                      " && printf 'start=2048,size=16384,type=6\\nstart=18432,size=16384,"
                      "type=6\\n' | sfdisk -q " +
                      q + " && mkfs.fat -F 16 -s 2 --offset=2048 -n ONE " + q +
                      " 8192 >/dev/null && mkfs.fat -F 16 -s 2 --offset=18432 -n TWO " + q + " 8192 >/dev/null")
                .exit_code,
            0);
  ASSERT_EQ(run_shell("qemu-img convert -f raw -O vpc -o subformat=fixed " + q + " " + shell_quote(vhd)).exit_code, 0);

  const std::string src = dir.file("PART2");
  make_file(src + "/BODY.BIN", 100000, 'v');
  make_file(src + "/Deeper Folder/Tail.txt", 77, 'w');
  CommandResult r = run_rvx({"PL", vhd, "1", src});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  r = run_rvx({vhd, "1", "part2"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(listed_names(r.out), (std::vector<std::string>{".", "..", "BODY.BIN", "Deeper Folder"}));
  EXPECT_EQ(listed_names(run_rvx({vhd, "0"}).out), (std::vector<std::string>{"ONE"}));

  const std::string out = dir.file("out");
  fs::create_directories(out);
  r = run_rvx({"G", vhd, "1", "PART2", out});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(run_shell("diff -r " + shell_quote(src) + " " + shell_quote(out + "/PART2")).exit_code, 0);

  // mtools reads what rvx wrote, at the partition's offset in the raw form.
  const std::string back = dir.file("back.raw");
  ASSERT_EQ(run_shell("qemu-img convert -f vpc -O raw " + shell_quote(vhd) + " " + shell_quote(back)).exit_code, 0);
  const CommandResult m = run_shell("MTOOLS_SKIP_CHECK=1 LANG=C.UTF-8 mtype -i " + shell_quote(back) +
                                    "@@9437184 '::/PART2/Deeper Folder/Tail.txt'");
  EXPECT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(m.out, file_text(src + "/Deeper Folder/Tail.txt"));

  r = run_rvx({"D", vhd, "1", "PART2"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(listed_names(run_rvx({vhd, "1"}).out), (std::vector<std::string>{"TWO"}));
}

}  // namespace
}  // namespace rvx
