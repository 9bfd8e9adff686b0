// An image file that exists but cannot be opened: message 60 with the path,
// then the cause on a line of its own; exit code 1 and the image unchanged.
// Files that open but that no format accepts stay silent (the partition
// list tests).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "image/host.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

constexpr const char* kMsg60 = "イメージファイルが開けませんでした。[%s]";
constexpr const char* kInUse = "他のプログラムがイメージファイルを使用しています。";
constexpr const char* kDenied = "イメージファイルへのアクセスが拒否されました。";
constexpr const char* kReadOnly = "イメージファイルは読み取り専用です。";
constexpr const char* kFolder = "イメージパスはフォルダです。";

std::string cannot_open(const std::string& shown_path, const char* cause) {
  return sjis_line(kMsg60, shown_path) + sjis_line(cause);
}

// A PC-98 disk (found by the detector) and a floppy dump (found by the
// fallback on its extension and size), in a folder other users may enter.
class OpenFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    HdiDisk disk;
    disk.partitions = {{1, 20, "FIRST"}};
    write_file(hdi, disk.build());
    write_file(floppy, std::vector<std::uint8_t>(1474560));
    write_file(source, std::string("x"));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }

  TempDir dir;
  const std::string hdi = dir.file("disk.hdi");
  const std::string floppy = dir.file("floppy.ima");
  const std::string source = dir.file("source.txt");
  const std::string folder = dir.file("folder");
};

TEST_F(OpenFailure, ImageHeldByAnotherProgram) {
  const std::vector<std::uint8_t> before = read_file(hdi);
  struct Case {
    bool holder_writes;
    std::vector<std::string> args;
    const std::string* image;
  };
  const Case cases[] = {
      {true, {hdi}, &hdi},
      {true, {"G", hdi, "1", folder}, &hdi},
      {true, {"P", hdi, "1", source}, &hdi},
      {true, {floppy, "0"}, &floppy},
      {true, {"BP", floppy, "0", source}, &floppy},
      // A reader keeps writers out, not other readers.
      {false, {"D", hdi, "1", "A"}, &hdi},
      {false, {"PL", floppy, "0", source}, &floppy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.holder_writes ? " against a writer" : " against a reader"));
    HostFile holder;
    ASSERT_TRUE(host_open(!c.holder_writes, c.image->c_str(), holder));
    const CommandResult r = run_rvx(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, cannot_open(*c.image, kInUse));
  }
  HostFile reader;
  ASSERT_TRUE(host_open(true, hdi.c_str(), reader));
  const CommandResult listed = run_rvx({hdi});
  EXPECT_EQ(listed.exit_code, 0) << "readers share the image";
  EXPECT_EQ(listed.out, "0 [FIRST           ] 1MB 1-\n" + sjis_line("正常に終了しました。"));
  EXPECT_EQ(read_file(hdi), before);
}

// qemu writing the image (a raw disk to it) keeps every command out, the
// reading ones included; qemu reading it keeps out only the writing ones.
TEST_F(OpenFailure, ImageHeldByQemu) {
  RVX_REQUIRE_TOOL("qemu-io");
  const std::vector<std::uint8_t> before = read_file(hdi);
  for (const bool qemu_writes : {true, false}) {
    SCOPED_TRACE(qemu_writes ? "qemu writes" : "qemu reads");
    std::unique_ptr<BackgroundCommand> qemu;
    ASSERT_TRUE(hold_with_qemu_io(hdi, "raw", qemu_writes, qemu));
    const std::vector<std::string> part = {"BG", hdi, "0", dir.file("part.bin")};
    const std::vector<std::string> put = {"P", hdi, "0", source};
    for (const auto* args : {&part, &put}) {
      SCOPED_TRACE((*args)[0]);
      const bool refused = qemu_writes || args == &put;
      const CommandResult r = run_rvx(*args);
      EXPECT_EQ(r.exit_code, refused ? 1 : 0) << r.out;
      if (refused) {
        EXPECT_EQ(r.out, cannot_open(hdi, kInUse));
      }
    }
  }
  EXPECT_EQ(read_file(hdi), before);
}

TEST_F(OpenFailure, FolderGivenAsTheImage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{folder}, {"P", folder, "0", source}}) {
    SCOPED_TRACE(args[0]);
    const CommandResult r = run_rvx(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, cannot_open(folder, kFolder));
  }
}

// The path is shown converted for display, as in every other message.
TEST_F(OpenFailure, PathShownInShiftJis) {
  const std::string kana = dir.file("\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xB9\xE3\x82\xAF.hdi");  // "ディスク.hdi"
  write_file(kana, read_file(hdi));
  HostFile holder;
  ASSERT_TRUE(host_open(false, kana.c_str(), holder));
  const CommandResult r = run_rvx({kana});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, cannot_open(sjis(kana), kInUse));
}

TEST_F(OpenFailure, PermissionsOfTheImageFile) {
  std::vector<std::string> user;
  if (!ordinary_user_prefix(user)) GTEST_SKIP() << "cannot run as an ordinary user";
  const std::vector<std::uint8_t> before = read_file(hdi);
  auto run_as_user = [&](const std::vector<std::string>& args) { return run_rvx_as(user, args); };
  struct Case {
    mode_t mode;
    std::vector<std::string> args;
    const char* cause;
  };
  const Case cases[] = {
      {0000, {hdi}, kDenied},
      {0000, {"P", hdi, "1", source}, kDenied},
      {0200, {hdi}, kDenied},  // writable, not readable
      {0444, {"P", hdi, "1", source}, kReadOnly},
      {0444, {"D", hdi, "1", "A"}, kReadOnly},
      {0444, {"BP", hdi, "1", source}, kReadOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " mode " + std::to_string(c.mode));
    ASSERT_EQ(::chmod(hdi.c_str(), c.mode), 0);
    const CommandResult r = run_as_user(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, cannot_open(hdi, c.cause));
  }
  EXPECT_EQ(run_as_user({hdi}).exit_code, 0) << "a read-only image still lists";
  ASSERT_EQ(::chmod(hdi.c_str(), 0644), 0);
  EXPECT_EQ(read_file(hdi), before);
}

}  // namespace
}  // namespace rvx::test
