// At a terminal: Shift_JIS output decoded for a UTF-8 terminal, control
// characters from an image shown escaped, a progress display on standard
// error only; and in pipes and files exactly the bytes as before. Also the
// help and version words.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "ops/progress.h"
#include "support/test_support.h"
#include "text/terminal_text.h"

namespace rvx {
namespace {

using test::CommandResult;
using namespace std::string_literals;

// ---- Decoding for the terminal ----

struct DecodeCase {
  const char* name;
  std::vector<std::string> pieces;  // written one after another
  bool utf8;
  std::string shown;
};

TEST(TerminalText, DecodesShiftJisAndEscapesControlCharacters) {
  const std::string kanji = "\x93\xfa\x96\x7b";  // 日本
  const std::string fffd = "\xEF\xBF\xBD";
  const DecodeCase cases[] = {
      {"ascii, tabs and line ends pass", {"a\tb\n"}, true, "a\tb\n"},
      {"two-byte characters", {kanji + ".TXT"}, true, "日本.TXT"},
      {"half-width katakana", {"\xb1\xb2"}, true, "ｱｲ"},
      {"a character split between writes", {"\x93", "\xfa\x96", "\x7b"}, true, "日本"},
      {"escape, delete, carriage return", {"x\x1b[2J\x7f\ry"}, true, "x\\x1b[2J\\x7f\\x0dy"},
      {"a byte that is no character",
       {"a\xff"
        "b"},
       true,
       "a" + fffd + "b"},
      {"a lead byte without its trail", {"\x93 "}, true, fffd + " "},
      {"a lead byte before a line end", {"\x93\n"}, true, fffd + "\n"},
      {"a lead byte at the very end", {"a\x93"}, true, "a" + fffd},
      {"another terminal: bytes as they are", {kanji + "\xff\n"}, false, kanji + "\xff\n"},
      {"another terminal: controls escaped", {"\x1b]0;x\x07" + kanji}, false, "\\x1b]0;x\\x07" + kanji},
      // Passages of UTF-8 between two NUL bytes: the names Shift_JIS cannot spell.
      {"a passage passes as UTF-8",
       {"\0\xc3\x9c"
        "ber\0"
        "\t"s +
        kanji},
       true,
       "\xc3\x9c"
       "ber\t日本"},
      {"a passage split between writes", {"\0\xc3"s, "\x9c\0"s}, true, "\xc3\x9c"},
      {"controls in a passage, C1 too", {"\0\x1b[\xc2\x9b\0"s}, true, "\\x1b[\\xc2\\x9b"},
      {"not UTF-8 in a passage",
       {"\0\x93\xfa\xc3"
        "a\0"s},
       true,
       fffd + fffd + fffd + "a"},
      {"a passage ends with its line", {"\0\xc3\n\x93\xfa"s}, true, fffd + "\n日"},
      {"a passage left open at the end", {"\0a\xe6\x97"s}, true, "a" + fffd},
  };
  for (const DecodeCase& c : cases) {
    TerminalTextDecoder decoder(c.utf8);
    std::string out;
    for (const std::string& piece : c.pieces) decoder.feed(piece, out);
    decoder.finish(out);
    EXPECT_EQ(out, c.shown) << c.name;
  }
}

TEST(TerminalText, LocaleNamesAreReadForTheirCodeset) {
  const struct {
    const char* name;
    bool utf8;
  } cases[] = {
      {"C.UTF-8", true},
      {"ja_JP.UTF-8", true},
      {"ja_JP.utf8", true},
      {"en_US.Utf-8@euro", true},
      {"ja_JP.UTF_8", true},
      {"ja_JP", false},
      {"C", false},
      {"POSIX", false},
      {"ja_JP.SJIS", false},
      {"ja_JP.eucJP", false},
      {"ja_JP.UTF-16", false},
      {"ja_JP@utf8", false},
      {"", false},
      {".utf8", true},
      {"ja_JP.", false},
      {"ja_JP.UTF-8x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(locale_name_is_utf8(c.name), c.utf8) << c.name;
}

TEST(TerminalText, Utf16NamesShowAsThemselvesOnlyAtAUtf8Terminal) {
  set_unicode_text_for_terminal(false);
  EXPECT_EQ(shown_unicode_text(u"\u00dcber.txt"), "");
  set_unicode_text_for_terminal(true);
  EXPECT_EQ(shown_unicode_text(u"\u00dcber\n\U0001F600"),
            "\0\xc3\x9c"
            "ber\\x0a\xf0\x9f\x98\x80\0"s);
  EXPECT_EQ(shown_unicode_text(u""), "");
  EXPECT_EQ(shown_unicode_text(std::u16string(1, char16_t(0xD800))), "") << "a lone surrogate";
  set_unicode_text_for_terminal(false);
}

TEST(TerminalText, ImageTextKeepsItsLineBreaksOnlyOutsideATerminal) {
  const std::string name = "A\nB\tC\x1b";
  set_image_text_for_terminal(false);
  EXPECT_EQ(shown_image_text(name), name);
  set_image_text_for_terminal(true);
  EXPECT_EQ(shown_image_text(name), "A\\x0aB\\x09C\x1b");  // the escape goes to the output filter
  set_image_text_for_terminal(false);
}

// ---- The progress display ----

std::uint64_t fake_now = 0;
std::string drawn;
std::uint64_t fake_clock() { return fake_now; }
void fake_sink(std::string_view text) { drawn += text; }

TEST(ProgressDisplay, AppearsAfterASecondAtMostTenTimesASecondAndIsErased) {
  fake_now = 5000;
  drawn.clear();
  ProgressMeter meter(fake_clock, fake_sink);
  meter.start(100 << 20, 0);
  for (int i = 0; i < 9; ++i) {
    fake_now += 100;
    meter.add(1 << 20, 0);
  }
  EXPECT_EQ(drawn, "") << "quiet during the first second";
  int draws = 0;
  for (int i = 0; i < 100; ++i) {  // a second in steps of 10 ms
    fake_now += 10;
    const std::size_t before = drawn.size();
    meter.add(1 << 20, 0);
    if (drawn.size() != before) ++draws;
  }
  EXPECT_GE(draws, 9);
  EXPECT_LE(draws, 11);
  EXPECT_NE(drawn.find("\r\x1b[K"), std::string::npos);
  drawn.clear();
  meter.finish();
  EXPECT_EQ(drawn, "\r\x1b[K");
  drawn.clear();
  meter.finish();
  EXPECT_EQ(drawn, "") << "nothing left to erase";
}

TEST(ProgressDisplay, LineShowsDoneOfTotalRateAndTimeLeft) {
  struct LineCase {
    std::uint64_t done, total, done_files, total_files, elapsed_ms;
    std::string line;
  };
  const LineCase cases[] = {
      {512 << 20, 2048ull << 20, 0, 0, 2000, "512.0 MiB of 2.0 GiB  256.0 MiB/s  0:06 left"},
      {3 << 20, 30 << 20, 12, 120, 1500, "3.0 MiB of 30.0 MiB  (12 of 120 files)  2.0 MiB/s  0:13 left"},
      {900, 1000, 0, 0, 1000, "900 B of 1000 B  900 B/s  0:00 left"},
      {7200ull << 20, 14400ull << 20, 0, 0, 7200000, "7.0 GiB of 14.1 GiB  1.0 MiB/s  2:00:00 left"},
      {5 << 20, 0, 7, 0, 1000, "5.0 MiB  (7 files)  5.0 MiB/s"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(ProgressMeter::format_line(c.done, c.total, c.done_files, c.total_files, c.elapsed_ms), c.line);
  }
}

// ---- End to end ----

// What a terminal shows for one run of rvx (its line ends as the terminal
// driver makes them, "\r\n", turned back into "\n"), and its exit code.
// `stdout_file`: standard output goes to that file, only standard error to
// the terminal.
struct TerminalRun {
  int exit_code = -1;
  std::string shown;
};

// The locale variables of a run; null leaves a variable unset.
struct LocaleVariables {
  const char* lc_all = nullptr;
  const char* lc_ctype = nullptr;
  const char* lang = nullptr;
};

void set_or_unset(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

TerminalRun run_at_terminal(const std::vector<std::string>& args, const LocaleVariables& locale,
                            const std::string& stdout_file = "") {
  TerminalRun result;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return result;
  if (pid == 0) {
    set_or_unset("LC_ALL", locale.lc_all);
    set_or_unset("LC_CTYPE", locale.lc_ctype);
    set_or_unset("LANG", locale.lang);
    if (!stdout_file.empty()) {
      const int fd = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    }
    std::vector<char*> argv;
    const std::string binary = test::rvx_binary();
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child has closed the terminal
    result.shown.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  std::string plain;
  for (std::size_t i = 0; i < result.shown.size(); ++i) {
    if (result.shown[i] == '\r' && i + 1 < result.shown.size() && result.shown[i + 1] == '\n') continue;
    plain += result.shown[i];
  }
  result.shown = plain;
  return result;
}

TerminalRun run_at_terminal(const std::vector<std::string>& args, const char* lang,
                            const std::string& stdout_file = "") {
  return run_at_terminal(args, LocaleVariables{.lang = lang}, stdout_file);
}

class TerminalOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy"}) {
      if (!test::tool_available(tool)) GTEST_SKIP() << tool << " missing";
    }
    image_ = dir_.file("disk.ima");
    ASSERT_EQ(test::run_shell("mkfs.fat -C " + test::shell_quote(image_) + " 1440 >/dev/null").exit_code, 0);
    // A file whose image name is 日本.TXT, stored by rvx from a UTF-8 host name.
    const std::string host = dir_.file("日本.TXT");
    test::write_file(host, std::vector<std::uint8_t>(3000, 'x'));
    ASSERT_EQ(test::run_rvx({"P", image_, "0", host}).exit_code, 0);
    // And one whose short name holds an escape sequence that clears the
    // screen: mtools stores it under a plain name, the test patches it in.
    const std::string plain = dir_.file("ESCNAME.TXT");
    test::write_file(plain, std::vector<std::uint8_t>(10, 'y'));
    ASSERT_EQ(test::run_shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + test::shell_quote(image_) + " " +
                              test::shell_quote(plain) + " ::/ESCNAME.TXT")
                  .exit_code,
              0);
    std::vector<std::uint8_t> bytes = test::read_file(image_);
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t at = text.find("ESCNAME TXT");
    ASSERT_NE(at, std::string::npos);
    const std::string patched = "E\x1b[2JNA TXT";
    std::copy(patched.begin(), patched.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    test::write_file(image_, bytes);
  }

  test::TempDir dir_;
  std::string image_;
};

TEST_F(TerminalOutput, AUtf8TerminalReadsJapaneseAndNeverGetsAnEscapeFromTheImage) {
  const CommandResult piped = test::run_rvx({image_, "0"});
  ASSERT_EQ(piped.exit_code, 0) << piped.out;
  const std::string sjis_name = test::sjis("日本.TXT");
  // In a pipe: the bytes exactly as stored, the escape sequence included.
  EXPECT_NE(piped.out.find(sjis_name + "\t"), std::string::npos);
  EXPECT_NE(piped.out.find("E\x1b[2JNA.TXT\t"), std::string::npos);
  EXPECT_NE(piped.out.find(test::sjis_line("正常に終了しました。")), std::string::npos);

  const TerminalRun utf8 = run_at_terminal({image_, "0"}, "C.UTF-8");
  EXPECT_EQ(utf8.exit_code, 0);
  EXPECT_NE(utf8.shown.find("日本.TXT\t"), std::string::npos) << utf8.shown;
  EXPECT_NE(utf8.shown.find("E\\x1b[2JNA.TXT\t"), std::string::npos) << utf8.shown;
  EXPECT_NE(utf8.shown.find("正常に終了しました。\n"), std::string::npos);
  EXPECT_EQ(utf8.shown.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";

  // A terminal of another character set gets the Shift_JIS bytes, controls
  // escaped all the same.
  const TerminalRun c_locale = run_at_terminal({image_, "0"}, "C");
  EXPECT_EQ(c_locale.exit_code, 0);
  EXPECT_NE(c_locale.shown.find(sjis_name + "\t"), std::string::npos);
  EXPECT_NE(c_locale.shown.find("E\\x1b[2JNA.TXT\t"), std::string::npos);
  EXPECT_EQ(c_locale.shown.find('\x1b'), std::string::npos);
}

// A locale that is named but not installed cannot be loaded; its name still
// says which character set the terminal shows. The variable that decides is
// the first set and not empty of LC_ALL, LC_CTYPE and LANG.
TEST_F(TerminalOutput, ALocaleThatIsNotInstalledIsReadByItsName) {
  const std::string sjis_name = test::sjis("日本.TXT");
  const struct {
    const char* name;
    LocaleVariables locale;
    bool utf8;
  } cases[] = {
      {"LANG", {.lang = "xx_XX.UTF-8"}, true},
      {"LANG, lower case, no dash", {.lang = "xx_XX.utf8"}, true},
      {"LANG with a modifier", {.lang = "xx_XX.UTF-8@euro"}, true},
      {"LC_ALL before LANG", {.lc_all = "xx_XX.UTF-8", .lang = "xx_XX.SJIS"}, true},
      {"LC_CTYPE before LANG", {.lc_ctype = "xx_XX.SJIS", .lang = "xx_XX.UTF-8"}, false},
      {"an empty LC_ALL passes over", {.lc_all = "", .lc_ctype = "", .lang = "xx_XX.UTF-8"}, true},
      {"a Shift_JIS locale", {.lang = "xx_XX.SJIS"}, false},
      {"no codeset", {.lang = "xx_XX"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TerminalRun run = run_at_terminal({image_, "0"}, c.locale);
    EXPECT_EQ(run.exit_code, 0) << run.shown;
    if (c.utf8) {
      EXPECT_NE(run.shown.find("日本.TXT\t"), std::string::npos) << run.shown;
      EXPECT_NE(run.shown.find("正常に終了しました。\n"), std::string::npos) << run.shown;
    } else {
      EXPECT_NE(run.shown.find(sjis_name + "\t"), std::string::npos) << run.shown;
    }
    EXPECT_EQ(run.shown.find('\x1b'), std::string::npos);
  }
}

TEST_F(TerminalOutput, StandardOutputToAFileStaysExactWhileStandardErrorIsATerminal) {
  const CommandResult piped = test::run_rvx({image_, "0"});
  const std::string listing = dir_.file("listing.txt");
  const TerminalRun run = run_at_terminal({image_, "0"}, "C.UTF-8", listing);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.shown, "") << "nothing on standard error for quick work";
  const std::vector<std::uint8_t> written = test::read_file(listing);
  EXPECT_EQ(std::string(written.begin(), written.end()), piped.out);

  // Long work with standard error not a terminal: not a byte on it.
  const std::string flat = dir_.file("flat.bin");
  const CommandResult bg = test::run_rvx({"BG", image_, "0", flat});
  EXPECT_EQ(bg.exit_code, 0) << bg.out;
  EXPECT_EQ(bg.err, "");
}

// Output that cannot be written is a failed run: a script that saves a
// listing on a full disk must not go on as if it had it.
TEST_F(TerminalOutput, OutputThatCannotBeWrittenFailsTheRun) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string rvx = test::shell_quote(test::rvx_binary()) + " ";
  const std::string image = test::shell_quote(image_);
  const struct {
    std::string command;
    int exit_code;
  } cases[] = {
      {rvx + image + " 0 > /dev/full", 1},
      {rvx + image + " > /dev/full", 1},
      {rvx + image + " 0 >&-", 1},
      {rvx + image + " 0 > /dev/null", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::run_shell(c.command).exit_code, c.exit_code) << c.command;
  }
}

// Long names that Shift_JIS cannot spell, as Linux (mtools in a UTF-8
// locale) and rvx PL write them: shown as themselves where the other side
// is Unicode, as before in a pipe.
class NamesBeyondShiftJis : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdir", "fsck.fat"}) {
      if (!test::tool_available(tool)) GTEST_SKIP() << tool << " missing";
    }
    image_ = dir_.file("disk.ima");
    ASSERT_EQ(test::run_shell("mkfs.fat -C " + test::shell_quote(image_) + " 1440 >/dev/null").exit_code, 0);
    test::write_file(dir_.file("\u00dcber.txt"), std::string("from mtools"));
    ASSERT_EQ(test::run_shell("LANG=C.UTF-8 mcopy -i " + test::shell_quote(image_) + " " +
                              test::shell_quote(dir_.file("\u00dcber.txt")) + " ::")
                  .exit_code,
              0);
  }

  std::string mdir() const { return test::run_shell("LANG=C.UTF-8 mdir -i " + test::shell_quote(image_) + " ::/").out; }
  void expect_clean() const {
    const CommandResult fsck = test::run({"fsck.fat", "-n", image_});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
  }

  test::TempDir dir_;
  std::string image_;
};

TEST_F(NamesBeyondShiftJis, ListedAtAUtf8TerminalAndAsBeforeInAPipe) {
  // mtools stores the alias in code page 850: 0x9A for Ü, which Shift_JIS
  // reads as the lead byte of 咤.
  const CommandResult piped = test::run_rvx({image_, "0"});
  ASSERT_EQ(piped.exit_code, 0);
  EXPECT_EQ(piped.out.rfind("\x9a"
                            "BER.TXT\tA\t11\t",
                            0),
            0u)
      << piped.out;

  const TerminalRun utf8 = run_at_terminal({image_, "0"}, "C.UTF-8");
  EXPECT_EQ(utf8.exit_code, 0);
  EXPECT_EQ(utf8.shown.rfind("\u00dcber.txt\tA\t11\t", 0), 0u) << utf8.shown;
  const TerminalRun sjis_terminal = run_at_terminal({image_, "0"}, "ja_JP.SJIS");
  EXPECT_EQ(sjis_terminal.shown.rfind("\x9a"
                                      "BER.TXT\t",
                                      0),
            0u)
      << sjis_terminal.shown;
}

TEST_F(NamesBeyondShiftJis, AddressedAndGotByTheLongName) {
  for (const char* typed : {"\u00dcber.txt", "\\\u00fcBER.TXT", "/\u00dcber.txt"}) {
    const CommandResult listed = test::run_rvx({image_, "0", typed});
    EXPECT_EQ(listed.exit_code, 0) << typed;
    EXPECT_EQ(listed.out.rfind("\x9a"
                               "BER.TXT\tA\t11\t",
                               0),
              0u)
        << typed << listed.out;
  }
  const CommandResult missing = test::run_rvx({image_, "0", "\u00e9ber.txt"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, test::sjis_line("指定のフォルダが存在しません。"));

  const std::string target = dir_.file("got");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  const CommandResult one = test::run_rvx({"G", image_, "0", "\u00dcber.txt", target});
  EXPECT_EQ(one.exit_code, 0) << one.out;
  const std::vector<std::uint8_t> got = test::read_file(target + "/\u00dcber.txt");
  EXPECT_EQ(std::string(got.begin(), got.end()), "from mtools");
  const CommandResult all = test::run_rvx({"G", image_, "0", target + "/"});
  EXPECT_EQ(all.exit_code, 0) << all.out;
  EXPECT_EQ(test::run_shell("ls " + test::shell_quote(target)).out, "\u00dcber.txt\n");
}

TEST_F(NamesBeyondShiftJis, PlStoresTheNameAndPSaysWhatItStored) {
  const std::string folder = dir_.file("Caf\u00e9");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  test::write_file(folder + "/\u0141\u00f3d\u017a.txt", std::string("pl"));  // Łódź.txt
  test::write_file(folder + "/\u65e5\u672c.txt", std::string("jp"));
  const CommandResult pl = test::run_rvx({"PL", image_, "0", folder});
  EXPECT_EQ(pl.out, test::sjis_line("正常に終了しました。"));
  const std::string listing = mdir();
  EXPECT_NE(listing.find("CAF_~1       <DIR>"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Caf\u00e9"), std::string::npos) << listing;
  const std::string inner = test::run_shell("LANG=C.UTF-8 mdir -i " + test::shell_quote(image_) + " ::/Caf\u00e9").out;
  EXPECT_NE(inner.find("\u0141\u00f3d\u017a.txt"), std::string::npos) << inner;
  EXPECT_NE(inner.find("__D_~1   TXT"), std::string::npos) << inner;
  expect_clean();

  // The same name again exists, whatever its letter case.
  test::write_file(dir_.file("\u00fcBER.TXT"), std::string("again"));
  const CommandResult twice = test::run_rvx({"PL", image_, "0", dir_.file("\u00fcBER.TXT")});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_NE(twice.out.find(test::sjis("ファイルまたはフォルダ名がすでに存在します。")), std::string::npos);

  // P stores 8.3 names only, and says under which name an item went in;
  // a change of letter case alone is not worth a line.
  const std::string other = dir_.file("\u00e9t\u00e9.txt");
  test::write_file(other, std::string("p"));
  test::write_file(dir_.file("a b.txt"), std::string("p"));
  test::write_file(dir_.file("lower.txt"), std::string("p"));
  const struct {
    std::string host;
    std::string out;
  } cases[] = {
      {other,
       "\x83t\x83@\x83"
       "C\x83\x8b\x82\xdc\x82\xbd\x82\xcd\x83t\x83H\x83\x8b\x83_\x96\xbc\x82\xf0\x95\xcf"
       "\x8dX\x82\xb5\x82\xc4\x8ai\x94[\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81"
       "B<_T_~1.TXT>(" +
           dir_.path() + "/?t?.txt)\n" + test::sjis_line("正常に終了しました。")},
      {dir_.file("a b.txt"), test::sjis("ファイルまたはフォルダ名を変更して格納しました。") + "<AB~1.TXT>(" +
                                 dir_.file("a b.txt") + ")\n" + test::sjis_line("正常に終了しました。")},
      {dir_.file("lower.txt"), test::sjis_line("正常に終了しました。")},
  };
  for (const auto& c : cases) {
    const CommandResult p = test::run_rvx({"P", image_, "0", c.host});
    EXPECT_EQ(p.exit_code, 0) << c.host;
    EXPECT_EQ(p.out, c.out) << c.host;
  }
  const std::string after = mdir();
  EXPECT_NE(after.find("_T_~1    TXT"), std::string::npos) << after;
  EXPECT_NE(after.find("LOWER    TXT"), std::string::npos) << after;
  expect_clean();
}

TEST(HelpAndVersion, PrintTheBannerUnlessAFileOfThatNameIsThere) {
  const CommandResult usage = test::run_rvx({});
  ASSERT_EQ(usage.exit_code, 0);
  const std::string banner = usage.out.substr(0, usage.out.find("tracker\n") + 8);
  ASSERT_EQ(banner.rfind("RVX Ver.0 alpha05c\n", 0), 0u) << usage.out;
  for (const char* word : {"--help", "-h"}) {
    const CommandResult r = test::run_rvx({word});
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_EQ(r.out, usage.out) << word;
  }
  for (const char* word : {"--version", "-V"}) {
    const CommandResult r = test::run_rvx({word});
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_EQ(r.out, banner) << word;
  }
  // An image that happens to be named --help still opens as one.
  test::TempDir dir;
  test::write_file(dir.file("--help"), std::vector<std::uint8_t>(100, 0));
  const CommandResult r = test::run_shell("cd " + test::shell_quote(dir.path()) + " && " +
                                          test::shell_quote(test::rvx_binary()) + " --help");
  EXPECT_NE(r.out, usage.out);
  EXPECT_EQ(r.out.find("RVX Ver.0"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace rvx
