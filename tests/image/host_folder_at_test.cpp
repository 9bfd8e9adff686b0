// Files and folders made below an open folder: whatever already holds the
// name, a link is replaced and never followed, and what it points at stays.
#include <fcntl.h>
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

// Text makes a failed comparison readable. The string is built from the byte range, so a zero byte
// would not cut it short and the length counts in the comparison.
std::string text_of(const std::string& path) {
  const std::vector<std::uint8_t> bytes = test::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// A destination folder "dest" and, beside it, what links may point at.
class HostFolderAt : public ::testing::Test {
 protected:
  // folder_ holds "dest" open for the whole test. "outside/new" is deliberately not made: the
  // dangling links point at it, so its appearance would show that something was created through a
  // link.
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
    // Each check catches one way through a link: bytes written into the linked file (also by way
    // of a hard link), an entry made in the linked folder, and a file or folder made at the target
    // of a dangling link.
    EXPECT_EQ(text_of(outside("file")), "outside bytes") << what;
    EXPECT_TRUE(fs::is_empty(outside("folder"))) << what;
    EXPECT_FALSE(fs::exists(outside("new"))) << what;
  }

  // Members are destroyed in reverse order, so folder_ goes before the directory object it was
  // opened under. Keep this order.
  TempDir dir_;
  HostFolder folder_;
};

// Plants one thing under a fresh name in each case, then creates a file over it. The hard link is
// the subtle case: it is a regular file, but emptying it in place would also empty "outside/file",
// so the name has to get a new file.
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
  // Each case gets its own name, f0 to f7, so nothing that one case leaves behind is met by the
  // next.
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "f" + std::to_string(n++);
    c.plant(in_dest(name));
    HostFile file;
    EXPECT_EQ(host_create_at(folder_, name.c_str(), file), c.made) << c.what;
    if (c.made == HostMade::Ok) {
      ASSERT_TRUE(file.is_open()) << c.what;
      // Starts at a value that cannot be right, so a call that reports success without storing a
      // size fails the next check.
      std::uint64_t size = 99;
      ASSERT_TRUE(host_size(file, size));
      EXPECT_EQ(size, 0u) << c.what;
      ASSERT_TRUE(host_write_at(0, "new", file, 3));
      // symlink_status does not follow links. A link that survived would be reported as a link
      // here, even if it led to a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(in_dest(name)))) << c.what;
      EXPECT_EQ(text_of(in_dest(name)), "new") << c.what;
      // "file" is still open at this point, so the second create meets its lock. That counts as
      // Failed, not InTheWay, since a regular file could be replaced once it is free.
      HostFile other;
      EXPECT_EQ(host_create_at(folder_, name.c_str(), other), HostMade::Failed) << "locked: " << c.what;
    } else {
      EXPECT_FALSE(file.is_open()) << c.what;
    }
    expect_outside_untouched(c.what);
  }
}

// Differs from creating a file in that a folder already there is opened and keeps its contents,
// while a plain file is refused. A link is replaced even if it leads to a folder, so merging
// applies to real folders alone.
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
      // Makes a file through the returned handle and looks for it by path, which shows that the
      // handle and the name mean the same folder. A handle opened through the link would put
      // "inner" into "outside/folder".
      HostFile file;
      ASSERT_EQ(host_create_at(sub, "inner", file), HostMade::Ok) << c.what;
      EXPECT_TRUE(fs::exists(in_dest(name) + "/inner")) << c.what;
    } else {
      EXPECT_FALSE(sub.is_open()) << c.what;
    }
    expect_outside_untouched(c.what);
  }
  // The names count from d0, so d1 is the second case, the one that planted "kept". Moving that
  // case in the table means changing this name too.
  EXPECT_TRUE(fs::exists(in_dest("d1/kept"))) << "a folder is merged into";
}

// The no-link rule holds for names below an open folder. The path given to host_open_folder may
// itself be a link, and files then land in the folder it leads to.
TEST_F(HostFolderAt, OnlyTheNamedFolderIsReachedThroughALink) {
  const std::string link = dir_.file("dest-link");
  fs::create_symlink(dest(), link);
  HostFolder through;
  ASSERT_TRUE(host_open_folder(link.c_str(), through));
  HostFile file;
  ASSERT_EQ(host_create_at(through, "x", file), HostMade::Ok);
  EXPECT_TRUE(fs::is_regular_file(in_dest("x")));
  // Stays unopened after the refusal, and creating through such a folder fails.
  HostFolder none;
  EXPECT_FALSE(host_open_folder(outside("file").c_str(), none)) << "a file is no folder";
  EXPECT_EQ(host_create_at(none, "x", file), HostMade::Failed);
}

// Removal needs the name to still lead to the open file. After the rename, "a" is a different file
// and must stay, while "moved" is the held one and goes.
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
  // "flat" does not exist yet, so the link dangles. Unlike host_create_at, host_create follows it
  // and makes the target.
  fs::create_symlink(in_dest("flat"), link);
  HostFile flat;
  ASSERT_TRUE(host_create(link.c_str(), flat));
  EXPECT_TRUE(host_remove_created(link.c_str(), flat));
  EXPECT_FALSE(fs::exists(in_dest("flat")));
  EXPECT_TRUE(fs::is_symlink(link));
}

// A put's source: a regular file, reached relative to the folder (links
// followed), measured by the one look at the open file, and opened without
// waiting (a FIFO has no writer) and without locks (a file another writer
// holds is still read).
TEST_F(HostFolderAt, SourcesOpenRelativeToTheFolderAndOnlyRegularFiles) {
  write_file(in_dest("plain"), "12345");
  fs::create_symlink(outside("file"), in_dest("link"));
  fs::create_symlink(outside("new"), in_dest("dangling"));
  ASSERT_EQ(::mkfifo(in_dest("fifo").c_str(), 0600), 0);
  fs::create_directories(in_dest("sub"));
  HostFile held;
  ASSERT_TRUE(host_open(false, in_dest("plain").c_str(), held));  // the writer's locks
  const struct {
    // The size is that of the link's target: "outside bytes" has 13 bytes.
    const char* name;
    bool opens;
    std::uint64_t size;
  } cases[] = {
      {"plain", true, 5}, {"link", true, 13}, {"dangling", false, 0},
      {"fifo", false, 0}, {"sub", false, 0},  {"missing", false, 0},
  };
  for (const auto& c : cases) {
    HostFile file;
    HostEntry entry;
    HostFileTimes times;
    EXPECT_EQ(host_open_source_at(&folder_, c.name, file, entry, times), c.opens) << c.name;
    EXPECT_EQ(file.is_open(), c.opens) << c.name;
    if (!c.opens) continue;
    EXPECT_EQ(entry.kind, HostKind::File) << c.name;
    EXPECT_EQ(entry.size, c.size) << c.name;
    char bytes[16] = {};
    // Reads from offset 1 to the end: 4 bytes of "12345" give "2345", 12 of "outside bytes" give
    // "utside bytes". The zeroed 16-byte buffer ends the string in both cases.
    EXPECT_TRUE(host_read_at(1, bytes, file, static_cast<std::uint32_t>(c.size - 1))) << c.name;
    EXPECT_EQ(std::string(bytes), c.size == 5 ? "2345" : "utside bytes") << c.name;
  }
  // The first entry is the access time, the second the write time. They differ so that swapped
  // fields would show.
  const struct timespec written[2] = {{.tv_sec = 1000000000, .tv_nsec = 0}, {.tv_sec = 1200000000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, in_dest("plain").c_str(), written, 0), 0);
  HostFile file;
  HostEntry entry;
  HostFileTimes times;
  ASSERT_TRUE(host_open_source_at(&folder_, "plain", file, entry, times));
  EXPECT_EQ(times.accessed.seconds, 1000000000);
  EXPECT_EQ(times.written.seconds, 1200000000);
  // Without a folder the name is a path.
  ASSERT_TRUE(host_open_source_at(nullptr, outside("file").c_str(), file, entry, times));
  EXPECT_EQ(entry.size, 13u);
  // An unopened folder is not the same as no folder: it is refused, and "plain" is not tried as a
  // path.
  HostFolder none;
  EXPECT_FALSE(host_open_source_at(&none, "plain", file, entry, times));
}

}  // namespace
}  // namespace rvx
