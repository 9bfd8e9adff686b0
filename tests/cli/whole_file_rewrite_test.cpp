// The floppies held in memory (DIM and IMZ) are written anew at the flush
// that comes before "正常に終了しました。": into a new file beside the old one,
// put in its place only when complete. A write that fails on the way (the
// file-size limit reached, a full file system, a folder that takes no new
// file) keeps the old file byte for byte, leaves nothing beside it and is
// reported as a failed write, exit code 1: never as success, and never as a
// write that may have damaged the image, since nothing was changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "formats/dim_files.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

constexpr const char* kDone = "正常に終了しました。";
constexpr const char* kWriteFailed = "イメージファイルへの書き込みに失敗しました。";

using Bytes = std::vector<std::uint8_t>;

struct Container {
  const char* name;
  const char* image;  // the file in the fixture folder
};
const Container kContainers[] = {{"DIM", "disk.dim"}, {"IMZ", "disk.imz"}};

// A 1.44 MB floppy holding 150 KB of random bytes, as a 2HQ DIM and as an
// IMZ (each well over 256 KiB), and 150 KB more to put.
struct Images {
  TempDir dir;
  Bytes dim;
  Bytes imz;
  bool ready = false;

  Images() {
    const auto made = run_shell("set -e; cd " + shell_quote(dir.path()) +
                                "; mkfs.fat -C disk.img 1440 >/dev/null; head -c 150000 /dev/urandom > old.bin"
                                "; MTOOLS_SKIP_CHECK=1 mcopy -i disk.img old.bin ::OLD.BIN"
                                "; zip -q disk.imz disk.img; head -c 150000 /dev/urandom > new.bin");
    EXPECT_EQ(made.exit_code, 0) << made.err;
    if (made.exit_code != 0) return;
    dim = make_dim(read_file(dir.file("disk.img")), kDim2hq);
    write_file(dir.file("disk.dim"), dim);
    imz = read_file(dir.file("disk.imz"));
    ready = true;
  }
  const Bytes& bytes_of(const Container& c) const { return std::string(c.name) == "DIM" ? dim : imz; }
};

// A folder of its own with a copy of the image and the file to put.
struct Scene {
  TempDir dir;
  std::string image;
  std::string source;
  Scene(const Images& images, const Container& c) {
    image = dir.file(c.image);
    write_file(image, images.bytes_of(c));
    source = dir.file("new.bin");
    write_file(source, read_file(images.dir.file("new.bin")));
  }
};

std::string folder_names(const std::string& folder) {
  const auto r = run({"ls", "-A", folder});
  return r.out;
}

TEST(WholeFileRewrite, TheNewFileTakesTheOldOnesPlacePermissionsAndLink) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("zip");
  const Images images;
  ASSERT_TRUE(images.ready);
  for (const Container& c : kContainers) {
    SCOPED_TRACE(c.name);
    const Scene scene(images, c);
    ASSERT_EQ(::chmod(scene.image.c_str(), 0604), 0);
    // Run by root, the new file is given the old one's owner too.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
      ASSERT_EQ(::chown(scene.image.c_str(), 65534, 65534), 0);
    }
    const std::string link = scene.dir.file(std::string("link-") + c.image);
    ASSERT_EQ(::symlink(c.image, link.c_str()), 0);
    const std::string names = folder_names(scene.dir.path());

    const CommandResult p = run_rvx({"P", link, "0", scene.source});
    ASSERT_EQ(p.exit_code, 0) << p.out;
    EXPECT_EQ(p.out, sjis_line(kDone));
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    ASSERT_EQ(::stat(scene.image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (as_root) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(folder_names(scene.dir.path()), names) << "nothing is left beside the image";
    EXPECT_NE(read_file(scene.image), images.bytes_of(c));
    const CommandResult listed = run_rvx({scene.image, "0"});
    // Human68k volumes (DIM) keep the name's case.
    EXPECT_TRUE(listed.out.find("new.bin") != std::string::npos || listed.out.find("NEW.BIN") != std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("OLD.BIN"), std::string::npos) << listed.out;
  }
}

// The order on the host: the new file synced, renamed over the old one, the
// folder synced, and only then the closing message.
TEST(WholeFileRewrite, TheNewFileIsSyncedAndRenamedBeforeTheSuccessMessage) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("zip");
  RVX_REQUIRE_TOOL("strace");
  const Images images;
  ASSERT_TRUE(images.ready);
  for (const Container& c : kContainers) {
    SCOPED_TRACE(c.name);
    const Scene scene(images, c);
    const std::string trace = images.dir.file("trace.log");
    if (run({"strace", "-o", trace, "true"}).exit_code != 0) GTEST_SKIP() << "strace cannot trace here";
    const CommandResult r =
        run_rvx_traced(trace, "fsync,rename,renameat,renameat2,write", {"P", scene.image, "0", scene.source});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const Bytes log_bytes = read_file(trace);
    const std::string log(log_bytes.begin(), log_bytes.end());
    const std::size_t renamed = log.find("\", \"" + scene.image + "\")");
    ASSERT_NE(renamed, std::string::npos) << log;
    const std::size_t synced = log.rfind("fsync(", renamed);
    ASSERT_NE(synced, std::string::npos) << "the new file is synced before it replaces the old one\n" << log;
    const std::size_t folder_synced = log.find("fsync(", renamed);
    ASSERT_NE(folder_synced, std::string::npos) << log;
    const std::size_t message = log.rfind("write(1,");
    ASSERT_NE(message, std::string::npos) << log;
    EXPECT_LT(folder_synced, message) << log;
  }
}

// A put that fails after it wrote part of the floppy in memory (the file
// does not fit) never reaches the flush: the file stays as it was.
TEST(WholeFileRewrite, ACommandThatFailsLeavesTheFileAsItWas) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("zip");
  const Images images;
  ASSERT_TRUE(images.ready);
  for (const Container& c : kContainers) {
    SCOPED_TRACE(c.name);
    const Scene scene(images, c);
    const std::string big = scene.dir.file("big.bin");
    write_file(big, Bytes(1400000, 0x61));
    const std::string names = folder_names(scene.dir.path());
    const CommandResult r = run_rvx({"P", scene.image, "0", big});
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find(sjis(kDone)), std::string::npos) << r.out;
    EXPECT_EQ(read_file(scene.image), images.bytes_of(c));
    EXPECT_EQ(folder_names(scene.dir.path()), names);
  }
}

void expect_failed_write_kept_old_file(const CommandResult& r, const std::string& image, const std::string& folder,
                                       const Bytes& original, const std::string& names) {
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, sjis_line(kWriteFailed));
  EXPECT_EQ(read_file(image), original) << "the old file stays as it was";
  EXPECT_EQ(folder_names(folder), names) << "the unfinished file is removed";
}

// The rewrite stopped by the file-size limit at several points: before its
// first byte, inside the header, inside the data, near the end.
TEST(WholeFileRewrite, AWriteStoppedByTheFileSizeLimitKeepsTheOldFile) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("zip");
  const Images images;
  ASSERT_TRUE(images.ready);
  for (const Container& c : kContainers) {
    for (const int limit_kib : {0, 1, 16, 128, 250}) {
      SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(limit_kib) + " KiB");
      const Scene scene(images, c);
      const std::string names = folder_names(scene.dir.path());
      // The signal of a write past the limit ignored: the write fails
      // instead. The output goes through a pipe, which the limit does not
      // reach.
      const CommandResult r = run({"bash", "-c",
                                   "set -o pipefail; (trap '' XFSZ; ulimit -f " + std::to_string(limit_kib) +
                                       "; exec " + shell_quote(rvx_binary()) + " P " + shell_quote(scene.image) +
                                       " 0 " + shell_quote(scene.source) + ") | cat"});
      expect_failed_write_kept_old_file(r, scene.image, scene.dir.path(), images.bytes_of(c), names);
    }
  }
}

// The image on a file system that holds it and half as much again: the new
// file beside it runs out of space part way.
TEST(WholeFileRewrite, AFullFileSystemKeepsTheOldFile) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("zip");
  RVX_REQUIRE_TOOL("mount");
  const Images images;
  ASSERT_TRUE(images.ready);
  for (const Container& c : kContainers) {
    SCOPED_TRACE(c.name);
    const Bytes& original = images.bytes_of(c);
    const SmallTmpfs small(original.size() + original.size() / 2);
    if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string image = small.dir.file(c.image);
    write_file(image, original);
    const std::string names = folder_names(small.dir.path());
    const CommandResult r = run_rvx({"P", image, "0", images.dir.file("new.bin")});
    expect_failed_write_kept_old_file(r, image, small.dir.path(), original, names);
  }
}

TEST(WholeFileRewrite, AFolderThatTakesNoNewFileKeepsTheOldFile) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("zip");
  std::vector<std::string> prefix;
  if (!ordinary_user_prefix(prefix)) GTEST_SKIP() << "cannot run as an ordinary user here";
  const Images images;
  ASSERT_TRUE(images.ready);
  for (const Container& c : kContainers) {
    SCOPED_TRACE(c.name);
    const Scene scene(images, c);
    // The image may be written, its folder may not: the user of the run owns
    // neither (root's runs) or the folder is closed for writing.
    ASSERT_EQ(::chmod(scene.image.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(scene.source.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(scene.dir.path().c_str(), prefix.empty() ? 0555 : 0755), 0);
    const std::string names = folder_names(scene.dir.path());
    const CommandResult r = run_rvx_as(prefix, {"P", scene.image, "0", scene.source});
    ::chmod(scene.dir.path().c_str(), 0755);
    expect_failed_write_kept_old_file(r, scene.image, scene.dir.path(), images.bytes_of(c), names);
  }
}

}  // namespace
}  // namespace rvx::test
