// rvx --mount on real mounts: programs (cp, diff, rsync, mv, rm, touch,
// truncate) use the volume as a folder; afterwards fsck.fat, qemu-img check
// and mtools see a clean volume holding the same tree. Needs a usable
// /dev/fuse and fusermount3; without them the tests show SKIPPED.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/end_to_end_formats.h"
#include "support/test_support.h"

extern char** environ;

namespace rvx::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Why a real mount cannot be made here, or "" when it can.
std::string fuse_missing() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "/dev/fuse cannot be opened";
  ::close(fd);
  if (!tool_available("fusermount3")) return "fusermount3 missing";
  return "";
}

#define RVX_REQUIRE_FUSE()                                                         \
  do {                                                                             \
    if (const std::string why = fuse_missing(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

bool mounted_at(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + dir + " fuse.rvx ") != std::string::npos) return true;
  }
  return false;
}

// `rvx --mount IMAGE PART DIR --foreground ARGS...` running until unmount()
// (or the object goes, which unmounts lazily and kills it).
class MountedFolder {
 public:
  MountedFolder(const std::string& image, const std::string& dir, const std::vector<std::string>& extra = {})
      : dir_(dir), log_(dir + ".log") {
    fs::create_directories(dir);
    std::vector<std::string> argv = {rvx_binary(), "--mount", image, "0", dir, "--foreground"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 400 && pid_ > 0 && !mounted_at(dir_); ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~MountedFolder() {
    if (pid_ <= 0) return;
    (void)run({"fusermount3", "-u", "-z", dir_});
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  MountedFolder(const MountedFolder&) = delete;
  MountedFolder& operator=(const MountedFolder&) = delete;

  bool ready() const { return pid_ > 0 && mounted_at(dir_); }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // fusermount3 -u, then rvx's exit code once it has written and flushed
  // the image.
  int unmount() {
    if (pid_ <= 0) return exit_code_;
    const CommandResult r = run({"fusermount3", "-u", dir_});
    if (r.exit_code != 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Stops rvx where it stands (SIGSTOP): it takes no request and writes
  // nothing more until it is killed.
  void freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  // Kills rvx where it stands and takes the dead mount away.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    (void)run({"fusermount3", "-u", "-z", dir_});
  }

 private:
  std::string dir_;
  std::string log_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

std::string sh(const std::string& command) {
  const CommandResult r = run_shell(command);
  return r.exit_code == 0 ? "" : command + ": " + r.out.substr(0, 400) + r.err.substr(0, 400);
}

std::string mtools_env() { return "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 "; }

// A host tree: long names and Japanese names on VFAT volumes, 8.3 names
// (which Human68k volumes show alike) otherwise. Some files span clusters.
void write_tree(const std::string& top, bool long_names) {
  const std::string a = long_names ? top + "/Long Folder Name" : top + "/FOLDER";
  fs::create_directories(a + "/inner");
  fs::create_directories(top + "/SUB2/DEEP");
  write_file(top + "/README.TXT", std::string("read me\n"));
  write_file(top + "/EMPTY.DAT", std::string());
  write_file(a + (long_names ? "/日本語のファイル.txt" : "/NIHONGO.TXT"), std::string(3000, 'j'));
  write_file(a + "/inner/" + (long_names ? "a file of some length.bin" : "DATA.BIN"), pattern_bytes(20000, 3));
  write_file(top + "/SUB2/DEEP/X.BIN", pattern_bytes(5000, 4));
}

// The volume of the image, as BG copies it out, and what mtools sees in it.
std::string check_volume(const std::string& image, const std::string& dir, const std::string& expected_tree,
                         const std::string& qemu_check) {
  const std::string volume = dir + "/volume-copy.img";
  fs::remove(volume);
  if (const CommandResult r = run_rvx({"BG", image, "0", volume}); r.exit_code != 0) return "BG: " + r.out;
  if (const CommandResult r = run({"fsck.fat", "-n", volume}); r.exit_code != 0) return "fsck.fat -n: " + r.out;
  if (!qemu_check.empty()) {
    if (const CommandResult r = run({"qemu-img", "check", "-f", qemu_check, image}); r.exit_code != 0) {
      return "qemu-img check: " + r.out;
    }
  }
  const std::string out = dir + "/mtools-out";
  fs::remove_all(out);
  fs::create_directories(out);
  if (std::string why = sh(mtools_env() + "mcopy -s -n -i " + shell_quote(volume) + " ::/tree " + shell_quote(out));
      !why.empty()) {
    return why;
  }
  return sh("diff -r " + shell_quote(expected_tree) + " " + shell_quote(out + "/tree"));
}

const FormatRow* row_named(const std::vector<FormatRow>& rows, const std::string& name) {
  for (const FormatRow& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}

// The image of the row, its volume made empty by mkfs.fat.
std::string make_image(const FormatRow& row, const TempDir& dir, RowFiles& f) {
  f = RowFiles{
      .dir = dir.path(), .raw = dir.file("raw.img"), .image = dir.file("image/" + row.file_name), .disk = row.disk};
  fs::create_directories(fs::path(f.image).parent_path());
  std::vector<std::string> mkfs = {"mkfs.fat"};
  mkfs.insert(mkfs.end(), row.disk.mkfs.begin(), row.disk.mkfs.end());
  const std::string volume = dir.file("volume.img");
  mkfs.insert(mkfs.end(), {"-C", volume, std::to_string(row.disk.volume_bytes / 1024)});
  if (const CommandResult r = run(mkfs); r.exit_code != 0) return "mkfs.fat: " + r.out;
  if (std::string why = lay_volume(f, volume); !why.empty()) return why;
  return row.make(f);
}

struct Stat {
  int rc;
  int error;
};
Stat errno_of(int rc) { return {rc, rc < 0 ? errno : 0}; }

TEST(ModeMount, ProgramsUseTheFolderOnEveryKindOfVolume) {
  RVX_REQUIRE_FUSE();
  for (const char* tool : {"mkfs.fat", "mcopy", "fsck.fat", "sfdisk", "qemu-img", "rsync", "diff"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  const std::vector<FormatRow> rows = end_to_end_formats();
  for (const char* name : {"qcow2 version 3", "HDI", "D88", "DIM (X68000 2HQ)"}) {
    SCOPED_TRACE(name);
    const FormatRow* row = row_named(rows, name);
    ASSERT_NE(row, nullptr);
    TempDir dir;
    RowFiles f;
    ASSERT_EQ(make_image(*row, dir, f), "");
    const bool long_names = !row->disk.human68k;
    const std::string src = dir.file("src/tree"), expect = dir.file("expect/tree"), m = dir.file("mnt");
    write_tree(src, long_names);
    {
      MountedFolder mount(f.image, m);
      ASSERT_TRUE(mount.ready()) << mount.log();
      // A tree in and back out.
      EXPECT_EQ(sh("cp -r " + shell_quote(src) + " " + shell_quote(m)), "");
      EXPECT_EQ(sh("diff -r " + shell_quote(src) + " " + shell_quote(m + "/tree")), "");
      fs::create_directories(dir.file("expect"));
      ASSERT_EQ(sh("cp -r " + shell_quote(src) + " " + shell_quote(dir.file("expect"))), "");

      // A file grown by appends, cut, and grown again with zeros.
      const std::string grown = "/tree/GROWN.BIN";
      Bytes content;
      for (int i = 0; i < 20; ++i) {
        const Bytes piece = pattern_bytes(1000 + i, 10 + i);
        const int fd = ::open((m + grown).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        ::close(fd);
        content.insert(content.end(), piece.begin(), piece.end());
      }
      EXPECT_EQ(::truncate((m + grown).c_str(), 7777), 0);
      content.resize(7777);
      EXPECT_EQ(::truncate((m + grown).c_str(), 9000), 0);
      content.resize(9000, 0);
      EXPECT_EQ(read_file(m + grown), content);
      write_file(expect + "/GROWN.BIN", content);

      // Folders made and removed, a tree removed.
      EXPECT_EQ(::mkdir((m + "/tree/NEWDIR").c_str(), 0755), 0);
      EXPECT_EQ(errno_of(::rmdir((m + "/tree").c_str())).error, ENOTEMPTY);
      EXPECT_EQ(::rmdir((m + "/tree/NEWDIR").c_str()), 0);
      EXPECT_EQ(sh("rm -r " + shell_quote(m + "/tree/SUB2")), "");
      fs::remove_all(expect + "/SUB2");

      // Renames, moves (within a folder and between folders, a file over
      // another) and times.
      EXPECT_EQ(::rename((m + "/tree/README.TXT").c_str(), (m + "/tree/MOVED.TXT").c_str()), 0);
      fs::rename(expect + "/README.TXT", expect + "/MOVED.TXT");
      EXPECT_EQ(sh("mv " + shell_quote(m + "/tree/EMPTY.DAT") + " " + shell_quote(m + "/tree/GROWN2.DAT")), "");
      fs::rename(expect + "/EMPTY.DAT", expect + "/GROWN2.DAT");
      EXPECT_EQ(::mkdir((m + "/tree/INTO").c_str(), 0755), 0);
      EXPECT_EQ(sh("mv " + shell_quote(m + "/tree/GROWN2.DAT") + " " + shell_quote(m + "/tree/INTO/")), "");
      fs::create_directories(expect + "/INTO");
      fs::rename(expect + "/GROWN2.DAT", expect + "/INTO/GROWN2.DAT");
      EXPECT_EQ(sh("cp " + shell_quote(m + "/tree/MOVED.TXT") + " " + shell_quote(m + "/tree/COPY.TXT") + " && mv " +
                   shell_quote(m + "/tree/COPY.TXT") + " " + shell_quote(m + "/tree/INTO/GROWN2.DAT")),
                "");
      fs::copy_file(expect + "/MOVED.TXT", expect + "/INTO/GROWN2.DAT", fs::copy_options::overwrite_existing);
      EXPECT_EQ(errno_of(::rename((m + "/tree").c_str(), (m + "/tree/INTO/SELF").c_str())).error, EINVAL);
      EXPECT_EQ(sh("touch -d '2001-02-03 04:05:06' " + shell_quote(m + "/tree/MOVED.TXT")), "");
      struct stat st {};
      ASSERT_EQ(::stat((m + "/tree/MOVED.TXT").c_str(), &st), 0);
      struct tm when {};
      localtime_r(&st.st_mtime, &when);
      EXPECT_EQ(when.tm_year, 101);
      EXPECT_EQ(when.tm_hour, 4);
      EXPECT_EQ(::chmod((m + "/tree/MOVED.TXT").c_str(), 0444), 0);
      ASSERT_EQ(::stat((m + "/tree/MOVED.TXT").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & S_IWUSR, 0u) << "the read-only attribute is set";
      EXPECT_EQ(::chmod((m + "/tree/MOVED.TXT").c_str(), 0644), 0);
      // FAT names do not begin with a dot, so rsync writes in place rather
      // than through its dot-named temporary files.
      EXPECT_EQ(sh("rsync -a --inplace " + shell_quote(src + "/") + " " + shell_quote(m + "/tree/RSYNCED")), "");
      EXPECT_EQ(sh("diff -r " + shell_quote(src) + " " + shell_quote(m + "/tree/RSYNCED")), "");
      ASSERT_EQ(sh("cp -r " + shell_quote(src) + " " + shell_quote(expect + "/RSYNCED")), "");
      EXPECT_EQ(sh("diff -r " + shell_quote(expect) + " " + shell_quote(m + "/tree")), "");
      EXPECT_EQ(mount.unmount(), 0) << mount.log();
    }
    EXPECT_EQ(check_volume(f.image, dir.path(), expect, row->qemu_check), "");
  }
}

// A floppy image of 1.44 MB made by mkfs.fat, mounted with `extra`.
struct Floppy {
  TempDir dir;
  std::string image = dir.file("disk.vfd");
  std::string m = dir.file("mnt");
  Floppy() { EXPECT_EQ(sh("mkfs.fat -C -F 12 " + shell_quote(image) + " 1440 >/dev/null"), ""); }
};

TEST(ModeMount, WhatFatCannotHoldFailsWithTheErrnoProgramsExpect) {
  RVX_REQUIRE_FUSE();
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("fsck.fat");
  Floppy floppy;
  const std::string& m = floppy.m;
  {
    MountedFolder mount(floppy.image, m);
    ASSERT_TRUE(mount.ready()) << mount.log();
    EXPECT_EQ(errno_of(::symlink("README.TXT", (m + "/LINK").c_str())).error, EPERM);
    EXPECT_EQ(errno_of(::mkfifo((m + "/FIFO").c_str(), 0644)).error, EPERM);
    EXPECT_EQ(errno_of(::mknod((m + "/DEV").c_str(), S_IFCHR | 0644, makedev(1, 3))).error, EPERM);
    EXPECT_EQ(errno_of(::open((m + "/\xF0\x9F\x98\x80.txt").c_str(), O_CREAT | O_WRONLY, 0644)).error, EINVAL)
        << "a name CP932 cannot spell";
    EXPECT_EQ(errno_of(::open((m + "/trailing.").c_str(), O_CREAT | O_WRONLY, 0644)).error, EINVAL)
        << "a name FAT would store otherwise";
    EXPECT_EQ(errno_of(::mkdir((m + "/a|b").c_str(), 0755)).error, EINVAL);
    write_file(m + "/BIG.BIN", std::string("x"));
    EXPECT_EQ(errno_of(::truncate((m + "/BIG.BIN").c_str(), std::int64_t{4} << 30)).error, EFBIG);
    // Filling the volume ends in ENOSPC; what was written stays readable.
    const int fd = ::open((m + "/FILL.BIN").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const Bytes chunk(65536, 0xA5);
    ssize_t n = 0;
    std::uint64_t total = 0;
    while ((n = ::write(fd, chunk.data(), chunk.size())) > 0) total += static_cast<std::uint64_t>(n);
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
    EXPECT_GT(total, 1000000u);
    struct stat st {};
    ASSERT_EQ(::stat((m + "/FILL.BIN").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), total);
    EXPECT_EQ(read_file(m + "/BIG.BIN"), Bytes(1, 'x'));
    // A second program on the image is refused while it is mounted.
    EXPECT_EQ(run_rvx({floppy.image, "0"}).exit_code, 1);
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
  }
  const CommandResult fsck = run({"fsck.fat", "-n", floppy.image});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
}

TEST(ModeMount, ShortNamesAndReadOnlyMounts) {
  RVX_REQUIRE_FUSE();
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mdir");
  Floppy floppy;
  const std::string& m = floppy.m;
  {
    MountedFolder mount(floppy.image, m, {"--short-names"});
    ASSERT_TRUE(mount.ready()) << mount.log();
    write_file(m + "/readme.txt", std::string("8.3\n"));
    EXPECT_EQ(errno_of(::open((m + "/longfilename.txt").c_str(), O_CREAT | O_WRONLY, 0644)).error, EINVAL);
    EXPECT_EQ(errno_of(::mkdir((m + "/Long Folder").c_str(), 0755)).error, EINVAL);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"README.TXT"});
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
  }
  const CommandResult listing = run_shell(mtools_env() + "mdir -b -i " + shell_quote(floppy.image) + " ::/");
  EXPECT_NE(listing.out.find("README.TXT"), std::string::npos) << listing.out;

  const Bytes before = read_file(floppy.image);
  {
    MountedFolder mount(floppy.image, m, {"--read-only"});
    ASSERT_TRUE(mount.ready()) << mount.log();
    EXPECT_EQ(read_file(m + "/README.TXT"), Bytes({'8', '.', '3', '\n'}));
    EXPECT_EQ(errno_of(::open((m + "/NEW.TXT").c_str(), O_CREAT | O_WRONLY, 0644)).error, EROFS);
    EXPECT_EQ(errno_of(::unlink((m + "/README.TXT").c_str())).error, EROFS);
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
  }
  EXPECT_EQ(read_file(floppy.image), before);

  // A format rvx never writes mounts read-only without being asked to.
  if (!tool_available("qemu-img")) return;
  const std::string vhdx = floppy.dir.file("disk.vhdx");
  ASSERT_EQ(sh("qemu-img convert -f raw -O vhdx " + shell_quote(floppy.image) + " " + shell_quote(vhdx)), "");
  const Bytes vhdx_before = read_file(vhdx);
  {
    MountedFolder mount(vhdx, m);
    ASSERT_TRUE(mount.ready()) << mount.log();
    EXPECT_EQ(read_file(m + "/README.TXT"), Bytes({'8', '.', '3', '\n'}));
    EXPECT_EQ(errno_of(::mkdir((m + "/NEW").c_str(), 0755)).error, EROFS);
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
  }
  EXPECT_EQ(read_file(vhdx), vhdx_before);
}

// What the image file holds now, read into a copy: "" when the copy's
// volume (as BG copies it out) is clean for fsck.fat and its folder `tree`
// is `expected`.
std::string image_now_holds(const std::string& image, const std::string& dir, const std::string& expected) {
  const std::string copy = dir + "/copy-" + fs::path(image).filename().string();
  fs::remove(copy);
  write_file(copy, read_file(image));
  return check_volume(copy, dir, expected, "");
}

// What a program wrote or fsynced, and every change once unmount returns,
// is in the image file already: read while rvx still runs, and after
// unmount while it is stopped, before it could write anything more at its
// exit. On a plain floppy image and on a DIM image, which is made anew as
// a whole when it is written.
TEST(ModeMount, ChangesAreInTheImageFileAtFsyncAndAtUnmount) {
  RVX_REQUIRE_FUSE();
  for (const char* tool : {"mkfs.fat", "mcopy", "fsck.fat", "diff"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  const std::vector<FormatRow> rows = end_to_end_formats();
  for (const bool dim : {false, true}) {
    SCOPED_TRACE(dim ? "DIM" : "floppy");
    Floppy floppy;
    std::string image = floppy.image;
    RowFiles f;
    if (dim) {
      const FormatRow* row = row_named(rows, "DIM (X68000 2HQ)");
      ASSERT_NE(row, nullptr);
      ASSERT_EQ(make_image(*row, floppy.dir, f), "");
      image = f.image;
    }
    const std::string& m = floppy.m;
    const std::string src = floppy.dir.file("src/tree"), expect = floppy.dir.file("expect/tree");
    write_tree(src, !dim);
    MountedFolder mount(image, m);
    ASSERT_TRUE(mount.ready()) << mount.log();

    // A file still open: what write() returned for is in the image at once,
    // and so is what an fsync followed.
    ASSERT_EQ(::mkdir((m + "/tree").c_str(), 0755), 0);
    fs::create_directories(expect);
    const Bytes data = pattern_bytes(70000, 7);
    const int fd = ::open((m + "/tree/SYNCED.BIN").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, data.data(), 30000), 30000);
    write_file(expect + "/SYNCED.BIN", Bytes(data.begin(), data.begin() + 30000));
    EXPECT_EQ(image_now_holds(image, floppy.dir.path(), expect), "") << "after write()";
    EXPECT_EQ(::write(fd, data.data() + 30000, data.size() - 30000), static_cast<ssize_t>(data.size() - 30000));
    EXPECT_EQ(::fsync(fd), 0);
    write_file(expect + "/SYNCED.BIN", data);
    EXPECT_EQ(image_now_holds(image, floppy.dir.path(), expect), "") << "after fsync()";
    ::close(fd);

    // A tree copied in, a folder made, a file moved and one removed; then
    // rvx stopped and the folder unmounted.
    EXPECT_EQ(sh("cp -r " + shell_quote(src + "/.") + " " + shell_quote(m + "/tree")), "");
    ASSERT_EQ(sh("cp -r " + shell_quote(src + "/.") + " " + shell_quote(expect)), "");
    EXPECT_EQ(::mkdir((m + "/tree/MADE").c_str(), 0755), 0);
    fs::create_directories(expect + "/MADE");
    EXPECT_EQ(sh("mv " + shell_quote(m + "/tree/README.TXT") + " " + shell_quote(m + "/tree/MADE/MOVED.TXT")), "");
    fs::rename(expect + "/README.TXT", expect + "/MADE/MOVED.TXT");
    EXPECT_EQ(sh("rm " + shell_quote(m + "/tree/EMPTY.DAT")), "");
    fs::remove(expect + "/EMPTY.DAT");
    mount.freeze();
    ASSERT_EQ(run({"fusermount3", "-u", m}).exit_code, 0);
    EXPECT_EQ(image_now_holds(image, floppy.dir.path(), expect), "") << "after unmount";
    mount.kill_now();
  }
}

// rvx killed at a random point of a copy into the mount leaves a volume
// whose only faults are clusters nothing names (or names past a file's
// end), never an entry naming a free or shared cluster.
TEST(ModeMount, KilledDuringACopyLeavesAtWorstLostClusters) {
  RVX_REQUIRE_FUSE();
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("fsck.fat");
  TempDir src;
  for (int d = 0; d < 6; ++d) {
    for (int i = 0; i < 12; ++i) {
      fs::create_directories(src.file("tree/D" + std::to_string(d)));
      write_file(src.file("tree/D" + std::to_string(d) + "/F" + std::to_string(i) + ".BIN"),
                 pattern_bytes(700 * (i + 1) + d, static_cast<std::uint32_t>(d * 100 + i)));
    }
  }
  // The stops are placed at fractions of an uncut copy's time on this
  // machine, so that they fall inside the copy however fast it runs.
  std::chrono::microseconds whole{};
  {
    Floppy floppy;
    MountedFolder mount(floppy.image, floppy.m);
    ASSERT_TRUE(mount.ready()) << mount.log();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(sh("cp -r " + shell_quote(src.file("tree")) + " " + shell_quote(floppy.m)), "");
    whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  }
  const int percents[] = {10, 30, 55, 80};
  unsigned fewest_files = ~0u;  // the entries fsck.fat counted after the earliest stop
  for (const int percent : percents) {
    const auto delay = whole * percent / 100;
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us of " + std::to_string(whole.count()));
    Floppy floppy;
    {
      MountedFolder mount(floppy.image, floppy.m);
      ASSERT_TRUE(mount.ready()) << mount.log();
      BackgroundCommand copy({"cp", "-r", src.file("tree"), floppy.m});
      std::this_thread::sleep_for(delay);
      mount.kill_now();
    }
    const CommandResult r = run({"fsck.fat", "-n", floppy.image});
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      // A chain longer than its file's size holds clusters past the end
      // (lost, once fsck cuts them); a shorter one would be lost data.
      unsigned long long size = 0, chain = 0;
      const std::size_t at = line.find("File size is ");
      const bool longer_chain =
          at != std::string::npos &&
          std::sscanf(line.c_str() + at, "File size is %llu bytes, cluster chain length is %llu", &size, &chain) == 2 &&
          chain >= size;
      const bool harmless =
          longer_chain || line.find("Reclaimed") != std::string::npos ||
          line.find("unused cluster") != std::string::npos || line.find("Free cluster summary") != std::string::npos ||
          line.find("Truncating") != std::string::npos || line.find("FATs differ") != std::string::npos ||
          line.find("first FAT") != std::string::npos || line.find("second FAT") != std::string::npos ||
          line.find("Leaving filesystem unchanged") != std::string::npos || line.find("fsck.fat ") == 0 ||
          line.find("files,") != std::string::npos || line.find("/") == 0 || line.empty();
      EXPECT_TRUE(harmless) << line << "\n" << r.out;
      if (const std::size_t files = line.find(" files,"); files != std::string::npos) {
        const std::size_t colon = line.rfind(": ", files);
        if (colon != std::string::npos)
          fewest_files = std::min(fewest_files, unsigned(std::stoul(line.substr(colon + 2))));
      }
    }
  }
  // 72 files in 7 folders: at least one stop came in the middle of the copy.
  EXPECT_LT(fewest_files, 79u) << "every kill came after the copy had finished";
}

TEST(ModeMount, HelpAndArgumentsThatCannotMount) {
  CommandResult r = run_rvx({"--mount", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("fusermount3 -u MOUNTPOINT"), std::string::npos) << r.out;
  r = run_rvx({"--help"});
  EXPECT_NE(r.out.find("--mount"), std::string::npos) << r.out;

  TempDir dir;
  EXPECT_EQ(sh("mkfs.fat -C " + shell_quote(dir.file("disk.img")) + " 1440 >/dev/null"), "");
  write_file(dir.file("file"), std::string("x"));
  r = run_rvx({"--mount", dir.file("disk.img"), "0", dir.file("file")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("rvx --mount: "), std::string::npos) << r.out;
  r = run_rvx({"--mount", dir.file("missing.img"), "0", dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  r = run_rvx({"--mount", dir.file("disk.img"), "0"});
  EXPECT_EQ(r.exit_code, 1) << "a missing mount point is a usage failure";
}

}  // namespace
}  // namespace rvx::test
