// The put walk over a host folder takes each name's kind from the folder
// where the folder records it: links are still followed (a link to a folder
// is stored as a folder), and a pipe is refused, never opened (an open would
// wait for a writer for ever).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace rvx {
namespace {

using test::CommandResult;
using test::run_rvx;
using test::run_shell;
using test::shell_quote;

TEST(PutWalk, LinksAreFollowedAndPipesRefused) {
  for (const char* tool : {"mkfs.fat", "mdir", "fsck.fat"}) {
    if (!test::tool_available(tool)) GTEST_SKIP() << tool << " missing";
  }
  test::TempDir dir;
  const std::string image = dir.file("disk.ima");
  ASSERT_EQ(run_shell("mkfs.fat -C " + shell_quote(image) + " 1440 >/dev/null").exit_code, 0);
  const std::string src = dir.file("SRC");
  const std::string elsewhere = dir.file("ELSEWHERE");
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(elsewhere);
  test::write_file(src + "/A.TXT", "plain");
  test::write_file(elsewhere + "/X.TXT", "behind a link");
  ASSERT_EQ(symlink(elsewhere.c_str(), (src + "/LINKED").c_str()), 0);

  const CommandResult stored = run_rvx({"P", image, "0", src});
  EXPECT_EQ(stored.exit_code, 0) << stored.out;
  const CommandResult listed =
      run_shell("MTOOLS_SKIP_CHECK=1 mdir -b -/ -i " + shell_quote(image) + " ::/ | tr -d ' '");
  EXPECT_NE(listed.out.find("::/SRC/A.TXT"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("::/SRC/LINKED/X.TXT"), std::string::npos) << listed.out;

  const std::string piped = dir.file("PIPED");
  std::filesystem::create_directories(piped);
  ASSERT_EQ(mkfifo((piped + "/P").c_str(), 0600), 0);
  const std::vector<std::uint8_t> before = test::read_file(image);
  const CommandResult refused = run_rvx({"P", image, "0", piped});
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  EXPECT_EQ(test::read_file(image), before) << "no empty PIPED folder is left";
}

// A folder put measures the whole tree first: nothing is written unless all
// of it can be stored, and every item that cannot is named.
TEST(PutWalk, AFolderPutIsAllOrNothing) {
  for (const char* tool : {"mkfs.fat", "fsck.fat"}) {
    if (!test::tool_available(tool)) GTEST_SKIP() << tool << " missing";
  }
  test::TempDir dir;
  const std::string image = dir.file("disk.ima");
  ASSERT_EQ(run_shell("mkfs.fat -C " + shell_quote(image) + " 1440 >/dev/null").exit_code, 0);
  const std::vector<std::uint8_t> before = test::read_file(image);

  const std::string names = dir.file("NAMES");
  std::filesystem::create_directories(names + "/INNER");
  test::write_file(names + "/A.TXT", "stored first, were the put not refused");
  // Host names that are not UTF-8 (Latin-1 bytes) do not cross.
  test::write_file(names + "/\xE9.TXT", "no image spelling");
  test::write_file(names + "/INNER/\xE8.DAT", "nor here");
  test::write_file(names + "/Z.TXT", "after the refused ones");
  const std::string big = dir.file("BIG");
  std::filesystem::create_directories(big);
  test::write_file(big + "/SMALL.TXT", "fits");
  test::write_file(big + "/LARGE.BIN", std::string(1600 * 1024, 'x'));

  const struct {
    const char* command;
    std::string source;
    std::vector<std::string> named;
  } cases[] = {
      // A byte that is not UTF-8 is shown as "?".
      {"P", names, {"NAMES/?.TXT", "NAMES/INNER/?.DAT"}},
      {"PL", names, {"NAMES/?.TXT", "NAMES/INNER/?.DAT"}},
      {"PL", big, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.source);
    const CommandResult refused = run_rvx({c.command, image, "0", c.source});
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    for (const std::string& name : c.named) EXPECT_NE(refused.out.find(name), std::string::npos) << refused.out;
    EXPECT_EQ(test::read_file(image), before) << refused.out;
  }
  // The same tree without the names that cannot be stored goes in whole.
  std::filesystem::remove(names + "/\xE9.TXT");
  std::filesystem::remove(names + "/INNER/\xE8.DAT");
  const CommandResult stored = run_rvx({"PL", image, "0", names});
  EXPECT_EQ(stored.exit_code, 0) << stored.out;
  EXPECT_EQ(run_shell("fsck.fat -n " + shell_quote(image) + " >/dev/null 2>&1").exit_code, 0);
}

}  // namespace
}  // namespace rvx
