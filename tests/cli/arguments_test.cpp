// The argument forms, the usage text and every argument check, run through
// the rvx binary; output is compared byte for byte in Shift_JIS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "cli/mode.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

const char* const kUsageLines[] = {
    "使い方:",
    "パーティション情報取得",
    "  rvx イメージパス",
    "フロッピーディスクイメージの場合はパーティション番号に0を指定してください。",
    "フォルダ内一覧表示",
    "  rvx イメージパス パーティション番号 [イメージ内パス]",
    "    イメージ内パスは\\で区切って指定 AAA\\BBB\\CCC",
    "    イメージ内パスを省略した場合はルートが対象になります。",
    "ファイル,フォルダ取得",
    "  rvx G イメージパス パーティション番号 [イメージ内パス] 書き込み先フォルダ",
    "ファイル,フォルダ格納",
    "  rvx P イメージパス パーティション番号 読み込み元パス [イメージ内フォルダ]",
    "    長いファイル名を使用する場合は P -> PL",
    "ファイル,フォルダ削除",
    "  rvx D イメージパス パーティション番号 イメージ内パス",
    "    すべて削除する場合はイメージ内パスに \"\" を指定してください。",
    "べたイメージ取得",
    "  rvx BG イメージパス パーティション番号 べたイメージパス",
    "べたイメージ格納",
    "  rvx BP イメージパス パーティション番号 べたイメージパス",
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(text.substr(start, at - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

void expect_usage(const CommandResult& r) {
  const std::vector<std::string> lines = split_lines(r.out);
  ASSERT_GE(lines.size(), 23u) << r.out;
  EXPECT_EQ(lines[0], "RVX Ver.0 alpha05c");
  EXPECT_FALSE(lines[1].empty());  // authorship
  EXPECT_FALSE(lines[2].empty());  // contact
  for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[3 + i] + "\n", sjis_line(kUsageLines[i])) << "usage line " << i;
  // The list of the build's modes follows, one line each, when it has any.
  const std::size_t listed = modes().size();
  ASSERT_EQ(lines.size(), listed == 0 ? 23u : 23u + listed + 2) << r.out;
  if (listed != 0) {
    EXPECT_EQ(lines[23], "Modes (rvx --MODE --help for each):");
    for (std::size_t i = 0; i < listed; ++i) EXPECT_TRUE(lines[24 + i].starts_with("  rvx --")) << lines[24 + i];
    EXPECT_EQ(lines.back(), "An image path that starts with '-' is written ./-name in every form.");
  }
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(Usage, NoArgumentPrintsUsageAndSucceeds) {
  const CommandResult none = run_rvx({});
  EXPECT_EQ(none.exit_code, 0);
  expect_usage(none);
}

TEST(Usage, UnknownCommandLetterOrTooManyArgumentsPrintsUsageAndFails) {
  const std::vector<std::vector<std::string>> cases = {
      {"X", "img", "0", "path"},          {"", "img", "0", "path"},
      {"D", "img", "0", "path", "extra"},  // D has no six-argument form
      {"BG", "img", "0", "out", "extra"},  // nor BG
      {"G", "a", "0", "b", "c", "d"},     {"P", "img", "0", "a.txt", "b.txt", "c.txt", "d.txt"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " x" + std::to_string(args.size()));
    const CommandResult r = run_rvx(args);
    EXPECT_EQ(r.exit_code, 1);
    expect_usage(r);
  }
}

// One temporary folder with an existing image file, folder and plain file.
class ArgumentChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(img, std::string("not an image"));
    write_file(file, std::string("x"));
    ASSERT_EQ(run({"mkdir", folder}).exit_code, 0);
  }

  TempDir dir;
  const std::string img = dir.file("disk.hdi");
  const std::string file = dir.file("file.bin");
  const std::string folder = dir.file("dir");
  const std::string missing = dir.file("missing");
};

constexpr const char* kMsg20 = "イメージ内パーティション番号が不正です。[%s]";
constexpr const char* kMsg21 = "イメージ内パスが不正です。[%s]";
constexpr const char* kMsg22 = "コマンドが不正です。[%s]";
constexpr const char* kMsg23 = "イメージパスが不正です。[%s]";
constexpr const char* kMsg24 = "書き込み先フォルダが不正です。[%s]";
constexpr const char* kMsg25 = "読み込み元パスが不正です。[%s]";
constexpr const char* kMsg26 = "書き込み先フォルダが存在しません。[%s]";
constexpr const char* kMsg27 = "読み込み元パスが存在しません。[%s]";
constexpr const char* kMsg28 = "書き込み先ファイルパスが不正です。[%s]";
constexpr const char* kMsg29 = "読み込み元ファイルパスが不正です。[%s]";
constexpr const char* kMsg30 = "読み込み元ファイルが存在しません。[%s]";
constexpr const char* kMsg34 = "パーティション情報(PC/AT)の取得に失敗しました。";

TEST_F(ArgumentChecks, EachCheckPrintsItsMessageInOrder) {
  const std::string long_path(600, 'A');
  struct Case {
    std::vector<std::string> args;
    const char* message;
    std::string shown;
  };
  const Case cases[] = {
      // The partition number comes first, before the image is looked at.
      {{missing, "3a"}, kMsg20, "3a"},
      {{img, "-1"}, kMsg20, "-1"},
      {{img, ""}, kMsg20, ""},
      {{img, "+3"}, kMsg20, "+3"},
      {{img, "1 2"}, kMsg20, "1 2"},
      // Numbers beyond 32 bits are refused, not wrapped onto another partition.
      {{img, "4294967297"}, kMsg20, "4294967297"},
      {{"D", missing, "x", "a"}, kMsg20, "x"},
      // The in-image path comes before the image path.
      {{missing, "0", "\x81"}, kMsg21, "?"},
      {{img, "0", "A\x82\x3F"}, kMsg21, "A??"},
      {{img, "0", "jos\x82"}, kMsg21, "jos?"},  // neither UTF-8 nor Shift_JIS: a lead byte at the end
      {{img, "0", long_path}, kMsg21, long_path},
      {{"G", missing, "0", "\x81", folder}, kMsg21, "?"},
      {{"P", img, "0", missing, "\xFD"}, kMsg21, "?"},
      // For D only "" is the root: separators alone are a mistyped path.
      {{"D", img, "0", "/"}, kMsg21, "/"},
      {{"D", img, "0", "\\"}, kMsg21, "\\"},
      {{"d", missing, "0", "//\\/"}, kMsg21, "//\\/"},
      // The image, as typed.
      {{missing, "0"}, kMsg23, missing},
      {{"no/such/disk.hdi"}, kMsg23, "no/such/disk.hdi"},
      {{"G", missing, "0", folder}, kMsg23, missing},
      {{"/" + std::string(5000, 'a')}, kMsg23, "/" + std::string(5000, 'a')},
      // Targets: unresolvable as typed, otherwise the resolved path.
      {{"G", img, "0", ""}, kMsg24, ""},
      {{"G", img, "0", missing}, kMsg26, missing},
      {{"G", img, "0", dir.path() + "/dir/../missing"}, kMsg26, missing},
      {{"G", img, "0", file}, kMsg26, file},
      {{"P", img, "0", ""}, kMsg25, ""},
      {{"PL", img, "0", missing}, kMsg27, missing},
      {{"P", img, "0", missing, "\\A"}, kMsg27, missing},
      {{"BG", img, "0", ""}, kMsg28, ""},
      {{"BG", img, "0", folder}, kMsg28, folder},
      {{"BP", img, "0", ""}, kMsg29, ""},
      {{"BP", img, "0", missing}, kMsg30, missing},
      {{"BP", img, "0", folder}, kMsg25, folder},
      // Command words with a known first letter.
      {{"GX", img, "0", folder}, kMsg22, "GX"},
      {{"bgx", img, "0", file}, kMsg22, "bgx"},
      {{"PLX", img, "0", file}, kMsg22, "PLX"},
      {{"Dx", img, "0", "a"}, kMsg22, "Dx"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a.substr(0, 40) + "]";
    SCOPED_TRACE(trace);
    const CommandResult r = run_rvx(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, sjis_line(c.message, c.shown));
  }
}

// Accepted forms go on to open the image: this file is no image and has no
// floppy-dump extension, so it is handed on unopened and the PC/AT table
// cannot be read.
TEST_F(ArgumentChecks, AcceptedFormsReachTheImage) {
  const std::vector<std::vector<std::string>> cases = {
      {img},
      {img, " 3 "},
      {img, "\t0", "\\AAA//BBB\\"},
      {img, "0", ""},
      {"g", img, "0", folder},
      {"G", img, "0", "DOC", folder},
      {"pl", img, "0", file},
      {"pL", img, "0", folder, "A/B"},
      {"d", img, "0", ""},
      {"bg", img, "0", missing},
      {"Bg", img, "0", file},
      {"bP", img, "0", file},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const CommandResult r = run_rvx(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, sjis_line(kMsg34));
  }
  EXPECT_EQ(read_file(file), std::vector<std::uint8_t>{'x'});  // not replaced by the BG above
}

TEST_F(ArgumentChecks, ShownHostPathsAreConvertedForDisplay) {
  const std::string odd = dir.file("jos\xC3\xA9");
  EXPECT_EQ(run_rvx({odd + "/disk.hdi"}).out, sjis_line(kMsg23, dir.file("jos?/disk.hdi")));
  const std::string kana = dir.file("\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xB9\xE3\x82\xAF");  // "ディスク"
  EXPECT_EQ(run_rvx({"BP", img, "0", kana}).out, sjis_line(kMsg30, sjis(kana)));
}

}  // namespace
}  // namespace rvx::test
