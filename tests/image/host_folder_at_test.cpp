// Files and folders made below an open folder: whatever already holds the
// name, a link is replaced and never followed, and what it points at stays.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "image/host.h"
#include "support/test_support.h"

namespace rvx {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

std::string text_of(const std::string& path) {
  const std::vector<std::uint8_t> bytes = test::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// A destination folder "dest" and, beside it, what links may point at.
class HostFolderAt : public ::testing::Test {
 protected:
  // The folder call also creates "outside" itself, so it has to come before the file is written
  // there. "outside/new" is left missing on purpose: it is the target of the dangling links. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    fs::create_directories(dest());
    fs::create_directories(outside("folder"));
    write_file(outside("file"), "outside bytes");
    ASSERT_TRUE(host_open_folder(dest().c_str(), folder_));
  }
  std::string dest() const { return dir_.file("dest"); }
  std::string in_dest(const std::string& name) const { return dest() + "/" + name; }
  std::string outside(const std::string& name) const { return dir_.file("outside/" + name); }
  // The outside world as links could have changed it.
  void expect_outside_untouched(const std::string& what) const {
    EXPECT_EQ(text_of(outside("file")), "outside bytes") << what;
    EXPECT_TRUE(fs::is_empty(outside("folder"))) << what;
    EXPECT_FALSE(fs::exists(outside("new"))) << what;
  }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first and the folder is closed before the temporary
  // folder goes.
  HostFolder folder_;
};

// Each case plants something under a fresh name and then creates a file there. Links and files
// give way to a new empty file; a folder or a pipe stays and gives InTheWay. The hard link is the
// subtle one: emptying the file in place would also empty "outside/file", since both names share
// the same bytes, so the name has to get a new file.
TEST_F(HostFolderAt, CreateReplacesLinksAndRefusesWhatIsInTheWay) {
  const struct {
    const char* what;
    std::function<void(const std::string& name)> plant;
    HostMade made;
  } cases[] = {
      {"nothing", [](const std::string&) {}, HostMade::Ok},
      {"a file with bytes", [](const std::string& p) { write_file(p, "old bytes"); }, HostMade::Ok},
      {"a link to a file", [&](const std::string& p) { fs::create_symlink(outside("file"), p); }, HostMade::Ok},
      {"a dangling link", [&](const std::string& p) { fs::create_symlink(outside("new"), p); }, HostMade::Ok},
      {"a link to a folder", [&](const std::string& p) { fs::create_symlink(outside("folder"), p); }, HostMade::Ok},
      {"a hard link", [&](const std::string& p) { fs::create_hard_link(outside("file"), p); }, HostMade::Ok},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, HostMade::InTheWay},
      {"a pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, HostMade::InTheWay},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "f" + std::to_string(n++);
    c.plant(in_dest(name));
    HostFile file;
    EXPECT_EQ(host_create_at(folder_, name.c_str(), file), c.made) << c.what;
    if (c.made == HostMade::Ok) {
      ASSERT_TRUE(file.is_open()) << c.what;
      // Starts at 99, so that the zero must come from host_size.
      std::uint64_t size = 99;
      ASSERT_TRUE(host_size(file, size));
      EXPECT_EQ(size, 0u) << c.what;
      ASSERT_TRUE(host_write_at(0, "new", file, 3));
      // symlink_status looks at the name itself; a plain status call would follow a surviving link
      // and report its target as a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(in_dest(name)))) << c.what;
      EXPECT_EQ(text_of(in_dest(name)), "new") << c.what;
      HostFile other;
      // The name now holds a file that is still open and locked, which counts as Failed, not as
      // InTheWay.
      EXPECT_EQ(host_create_at(folder_, name.c_str(), other), HostMade::Failed) << "locked: " << c.what;
    } else {
      EXPECT_FALSE(file.is_open()) << c.what;
    }
    // Checked after each case, because all cases share the same outside targets and a later
    // message would blame the wrong one.
    expect_outside_untouched(c.what);
  }
}

// A real folder is kept with its contents, while a link is replaced even if it leads to a folder.
// A real file refuses the call, yet a link to a file does not, since only the link has to go.
TEST_F(HostFolderAt, MakeFolderMergesReplacesLinksAndRefusesFiles) {
  const struct {
    const char* what;
    std::function<void(const std::string& name)> plant;
    HostMade made;
  } cases[] = {
      {"nothing", [](const std::string&) {}, HostMade::Ok},
      {"a folder",
       [](const std::string& p) {
         fs::create_directory(p);
         write_file(p + "/kept", "k");
       },
       HostMade::Ok},
      {"a link to a folder", [&](const std::string& p) { fs::create_symlink(outside("folder"), p); }, HostMade::Ok},
      {"a dangling link", [&](const std::string& p) { fs::create_symlink(outside("new"), p); }, HostMade::Ok},
      {"a link to a file", [&](const std::string& p) { fs::create_symlink(outside("file"), p); }, HostMade::Ok},
      {"a file", [](const std::string& p) { write_file(p, "x"); }, HostMade::InTheWay},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "d" + std::to_string(n++);
    c.plant(in_dest(name));
    HostFolder sub;
    EXPECT_EQ(host_make_folder_at(folder_, name.c_str(), sub), c.made) << c.what;
    if (c.made == HostMade::Ok) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(in_dest(name)))) << c.what;
      HostFile file;
      // Creating a file through the returned folder shows where it really leads: had the link to
      // "outside/folder" been followed, "inner" would turn up there and the check below would
      // fail.
      ASSERT_EQ(host_create_at(sub, "inner", file), HostMade::Ok) << c.what;
      EXPECT_TRUE(fs::exists(in_dest(name) + "/inner")) << c.what;
    } else {
      EXPECT_FALSE(sub.is_open()) << c.what;
    }
    expect_outside_untouched(c.what);
  }
  // "d1" is the name given to the second case, so this line depends on the order of the table.
  EXPECT_TRUE(fs::exists(in_dest("d1/kept"))) << "a folder is merged into";
}

// The folder the user names may itself be a link and is followed; the rule against following holds
// for names below it. The file must therefore land in the real "dest".
TEST_F(HostFolderAt, OnlyTheNamedFolderIsReachedThroughALink) {
  const std::string link = dir_.file("dest-link");
  fs::create_symlink(dest(), link);
  HostFolder through;
  ASSERT_TRUE(host_open_folder(link.c_str(), through));
  HostFile file;
  ASSERT_EQ(host_create_at(through, "x", file), HostMade::Ok);
  EXPECT_TRUE(fs::is_regular_file(in_dest("x")));
  HostFolder none;
  EXPECT_FALSE(host_open_folder(outside("file").c_str(), none)) << "a file is no folder";
  // The failed open left this folder closed, and creating in a closed folder must fail cleanly.
  EXPECT_EQ(host_create_at(none, "x", file), HostMade::Failed);
}

// Removal compares the name with the open file. After the rename, "a" belongs to another file and
// must survive, while "moved" still leads to the held file and may go.
TEST_F(HostFolderAt, RemovalTakesOnlyTheFileStillHeld) {
  HostFile file;
  ASSERT_EQ(host_create_at(folder_, "a", file), HostMade::Ok);
  fs::rename(in_dest("a"), in_dest("moved"));
  write_file(in_dest("a"), "someone else's");
  EXPECT_FALSE(host_remove_at(folder_, "a", file));
  EXPECT_TRUE(fs::exists(in_dest("a")));
  EXPECT_TRUE(host_remove_at(folder_, "moved", file));
  EXPECT_FALSE(fs::exists(in_dest("moved")));

  // By path: through a link the user named, the file goes and the link stays.
  const std::string link = dir_.file("flat-link");
  // The link dangles until host_create makes the file through it, unlike host_create_at, which
  // would replace the link.
  fs::create_symlink(in_dest("flat"), link);
  HostFile flat;
  ASSERT_TRUE(host_create(link.c_str(), flat));
  EXPECT_TRUE(host_remove_created(link.c_str(), flat));
  EXPECT_FALSE(fs::exists(in_dest("flat")));
  EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace
}  // namespace rvx
