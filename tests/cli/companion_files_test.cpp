// The files an image names (sidecar, data file, extent, parent, backing
// file, bundle storage): a FIFO or device in any of those places is refused
// without waiting on it, a file outside the image's folder is read but never
// written, and images that name each other are refused at once. rvx runs
// as a child under a time limit, so that a hang fails the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "formats/parallels_builder.h"
#include "formats/retro_floppy_files.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

constexpr const char* kMsg60 = "イメージファイルが開けませんでした。[%s]";
constexpr const char* kDone = "正常に終了しました。";
constexpr int kTimedOut = 124;  // timeout's exit code when it had to stop the command

CommandResult run_rvx_limited(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"timeout", "-k", "5", "30", rvx_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::string text_of(const std::string& path) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

void make_fifo(const std::string& path) {
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

// Runs shell lines in `dir`, stopping at the first that fails.
void make_in(const TempDir& dir, const std::string& lines, const std::string& what = "") {
  const auto made = run_shell("set -e; cd " + shell_quote(dir.path()) + "; " + lines);
  ASSERT_EQ(made.exit_code, 0) << what << ": " << made.err;
}

// An 8 MiB PC/AT disk with one FAT16 partition from 1 MiB on holding A.TXT.
void make_fat_disk(const TempDir& dir, const std::string& name) {
  make_in(dir, "truncate -s 8M " + name + "; echo 'start=2048, type=6' | sfdisk -q " + name +
                   "; mkfs.fat -F 16 -s 1 --offset 2048 " + name + " 7168 >/dev/null; echo hello > a.txt; mcopy -i " +
                   name + "@@1M a.txt ::A.TXT");
}

// The run was refused naming `file`: message 60 with it on standard output,
// the reason beside it on standard error, exit code 1.
void expect_refused(const CommandResult& r, const std::string& file, const std::string& reason,
                    const std::string& what) {
  ASSERT_NE(r.exit_code, kTimedOut) << what << ": rvx waited on " << file;
  EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.out << r.err;
  EXPECT_EQ(r.out, sjis_line(kMsg60, file)) << what;
  const std::size_t named = r.err.find(file + ": ");
  EXPECT_NE(named, std::string::npos) << what << ": " << r.err;
  EXPECT_NE(r.err.find(reason, named), std::string::npos) << what << ": " << r.err;
}

// One companion role: the shell lines that make the image in `dir` (rvx
// opens `image`), and the file of it that is then replaced by a FIFO.
struct Role {
  const char* name;
  std::string make;
  const char* image;
  const char* companion;
};

std::vector<Role> roles() {
  return {
      {"geometry sidecar beside any file", "head -c 65536 /dev/urandom > random.bin", "random.bin", "random.rvi"},
      {"VMDK flat extent", "qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat disk.img d.vmdk", "d.vmdk",
       "d-flat.vmdk"},
      {"VMDK parent",
       "qemu-img convert -f raw -O vmdk disk.img base.vmdk; qemu-img create -q -f vmdk -b base.vmdk -F vmdk d.vmdk",
       "d.vmdk", "base.vmdk"},
      {"qcow2 backing file",
       "qemu-img convert -f raw -O qcow2 disk.img base.qcow2; qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 "
       "d.qcow2",
       "d.qcow2", "base.qcow2"},
      {"qcow2 raw backing file", "cp disk.img base.raw; qemu-img create -q -f qcow2 -b base.raw -F raw d.qcow2",
       "d.qcow2", "base.raw"},
  };
}

TEST(CompanionFiles, FifoInEveryRoleIsRefusedWithoutWaiting) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  for (const Role& role : roles()) {
    TempDir dir;
    make_fat_disk(dir, "disk.img");
    make_in(dir, role.make, role.name);
    const std::string image = dir.file(role.image);
    // The image opens before its companion is swapped (a sidecar missing
    // is no sidecar).
    if (std::string(role.image) != "random.bin") {
      const CommandResult before = run_rvx_limited({image, "0"});
      EXPECT_EQ(before.exit_code, 0) << role.name << "\n" << before.out;
    }
    make_fifo(dir.file(role.companion));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{image}, {"P", image, "0", dir.file("a.txt")}}) {
      expect_refused(run_rvx_limited(args), dir.file(role.companion), "not a regular file",
                     std::string(role.name) + ", " + args[0]);
    }
  }
}

TEST(CompanionFiles, FifoAsSectorIndexDataOrAsTheImage) {
  TempDir dir;
  FloppyBytes flat(kShape2hd1024.bytes());
  for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<std::uint8_t>(i / 1024 + i);
  write_file(dir.file("disk.2hd"), sector_index_files(flat, kShape2hd1024).index);
  make_fifo(dir.file("disk.DAT"));
  expect_refused(run_rvx_limited({dir.file("disk.2hd"), "0"}), dir.file("disk.DAT"), "not a regular file",
                 "sector-index data file");
  // The image named on the command line may be a block device, never a FIFO.
  make_fifo(dir.file("fifo.hdi"));
  for (const char* command : {"", "D"}) {
    std::vector<std::string> args = {dir.file("fifo.hdi"), "1"};
    if (*command != '\0') args = {command, dir.file("fifo.hdi"), "1", "X"};
    expect_refused(run_rvx_limited(args), dir.file("fifo.hdi"), "not a regular file", "the image itself");
  }
}

// A flat VMDK whose extent lies outside the descriptor's folder, named by
// `name` in the descriptor: listed and read, refused for every writing
// command, the extent left byte for byte as it was.
TEST(CompanionFiles, ExtentOutsideTheImageFolderIsReadButNotWritten) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("img").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("elsewhere").c_str(), 0755), 0);
  make_fat_disk(dir, "disk.img");
  const std::string descriptor = dir.file("img/d.vmdk");
  const std::string extent = dir.file("elsewhere/d-flat.vmdk");
  make_in(dir,
          "qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat disk.img img/d.vmdk"
          "; mv img/d-flat.vmdk elsewhere/");
  const std::string original = text_of(descriptor);
  const std::string line = "\"d-flat.vmdk\"";
  ASSERT_NE(original.find(line), std::string::npos);
  write_file(dir.file("flat.bin"), std::vector<std::uint8_t>(7 * 1024 * 1024));
  for (const std::string& name : {std::string("../elsewhere/d-flat.vmdk"), extent}) {
    std::string text = original;
    text.replace(text.find(line), line.size(), "\"" + name + "\"");
    write_file(descriptor, text);
    const std::vector<std::uint8_t> before = read_file(extent);
    const CommandResult listed = run_rvx_limited({descriptor, "0"});
    EXPECT_EQ(listed.exit_code, 0) << name << "\n" << listed.out;
    EXPECT_NE(listed.out.find("A.TXT"), std::string::npos) << name;
    const CommandResult got = run_rvx_limited({"G", descriptor, "0", "A.TXT", dir.path()});
    EXPECT_EQ(got.out, sjis_line(kDone)) << name;
    const std::vector<std::vector<std::string>> writes = {
        {"P", descriptor, "0", dir.file("a.txt")},
        {"PL", descriptor, "0", dir.file("a.txt")},
        {"D", descriptor, "0", "A.TXT"},
        {"BP", descriptor, "0", dir.file("flat.bin")},
    };
    for (const auto& args : writes) {
      expect_refused(run_rvx_limited(args), extent, "outside the image's folder", name + ", " + args[0]);
    }
    EXPECT_EQ(read_file(extent), before) << name;
  }
  // Moved beside its descriptor again, the extent is written.
  ASSERT_EQ(::rename(extent.c_str(), dir.file("img/d-flat.vmdk").c_str()), 0);
  write_file(descriptor, original);
  EXPECT_EQ(run_rvx_limited({"D", descriptor, "0", "A.TXT"}).exit_code, 0);
}

// A link beside the descriptor that leads out of its folder is outside too.
TEST(CompanionFiles, ExtentReachedThroughALinkOutOfTheFolderIsNotWritten) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("img").c_str(), 0755), 0);
  make_fat_disk(dir, "disk.img");
  make_in(dir,
          "qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat disk.img img/d.vmdk"
          "; mv img/d-flat.vmdk outside.bin; ln -s ../outside.bin img/d-flat.vmdk");
  const std::vector<std::uint8_t> before = read_file(dir.file("outside.bin"));
  EXPECT_EQ(run_rvx_limited({dir.file("img/d.vmdk"), "0"}).exit_code, 0);
  expect_refused(run_rvx_limited({"D", dir.file("img/d.vmdk"), "0", "A.TXT"}), dir.file("img/d-flat.vmdk"),
                 "outside the image's folder", "link");
  EXPECT_EQ(read_file(dir.file("outside.bin")), before);
}

// A bundle's storages belong in its folder: one named by an absolute path or
// with ".." out of it is refused for reading too, and left alone.
TEST(CompanionFiles, BundleStorageOutsideTheBundleIsRefused) {
  RVX_REQUIRE_TOOL("sfdisk");
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("disk.hdd").c_str(), 0755), 0);
  make_fat_disk(dir, "disk.img");
  const std::string descriptor = dir.file("disk.hdd/DiskDescriptor.xml");
  const std::vector<std::uint8_t> disk = read_file(dir.file("disk.img"));
  const std::uint32_t sectors = static_cast<std::uint32_t>(disk.size() / 512);
  write_file(dir.file("disk.hdd/a.raw"), disk);
  write_file(descriptor, bundle_descriptor(sectors, {{0, sectors, "Plain", "a.raw"}}));
  EXPECT_EQ(run_rvx_limited({descriptor, "0"}).exit_code, 0) << "the storage inside the bundle";
  for (const std::string& name : {dir.file("disk.img"), std::string("../disk.img")}) {
    write_file(descriptor, bundle_descriptor(sectors, {{0, sectors, "Plain", name}}));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{descriptor, "0"}, {"D", descriptor, "0", "A.TXT"}}) {
      expect_refused(run_rvx_limited(args), dir.file("disk.img"), "outside the bundle's folder", name + ", " + args[0]);
    }
  }
  EXPECT_EQ(read_file(dir.file("disk.img")), disk);
}

// Two images naming each other are refused when the first comes round
// again, however it is named (here once through a hard link): each file is
// opened once, not once per level of a chain run to its depth limit.
TEST(CompanionFiles, ImagesNamingEachOtherAreRefusedAtOnce) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("strace");
  TempDir dir;
  make_in(dir,
          "qemu-img create -q -f qcow2 a.qcow2 8M"
          "; qemu-img create -q -f qcow2 -b a.qcow2 -F qcow2 b.qcow2"
          "; ln a.qcow2 link.qcow2"
          "; qemu-img rebase -q -u -b b.qcow2 -F qcow2 a.qcow2");
  struct Case {
    const char* image;
    const char* loops_at;  // the file that closes the loop
  } cases[] = {{"b.qcow2", "b.qcow2"}, {"a.qcow2", "a.qcow2"}, {"link.qcow2", "a.qcow2"}};
  for (const Case& c : cases) {
    const std::string trace = dir.file("trace.txt");
    const CommandResult r = run_rvx_traced(trace, "openat", {dir.file(c.image)});
    EXPECT_EQ(r.exit_code, 1) << c.image << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, sjis_line(kMsg60, dir.file(c.loops_at))) << c.image;
    EXPECT_NE(r.err.find("a loop"), std::string::npos) << c.image << ": " << r.err;
    const std::string opens = text_of(trace);
    std::size_t count = 0;
    for (std::size_t at = opens.find("a.qcow2\""); at != std::string::npos; at = opens.find("a.qcow2\"", at + 1))
      ++count;
    EXPECT_LE(count, 3u) << c.image << ": a.qcow2 opened " << count << " times\n" << opens;
  }
}

}  // namespace
}  // namespace rvx::test
