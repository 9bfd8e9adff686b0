// Bochs growing images written by the tests' generator from a partitioned
// FAT disk: read by rvx and by qemu-img alike, before and after P, PL and D;
// the partition copied out with BG passes fsck.fat and holds what mtools
// sees. An undoable redo log is refused as a disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/cli_fixtures.h"
#include "formats/sparse_builders.h"
#include "image/image_handle.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDone = "正常に終了しました。";

// 16 MiB less 64 KiB (the last 128 KiB extent is half a disk's end), one
// FAT16 partition from sector 2048 holding a file and a folder.
std::string make_disk(const TempDir& dir) {
  return "set -e; cd " + shell_quote(dir.path()) +
         "; truncate -s 16320K disk.img"
         "; echo 'start=2048, size=30000, type=6' | sfdisk -q disk.img"
         "; mkfs.fat -C -F 16 vol.img 15000 >/dev/null"
         "; head -c 200000 /dev/urandom > big.bin; echo hello > hello.txt"
         "; export MTOOLS_SKIP_CHECK=1; mmd -i vol.img ::DOCS"
         "; mcopy -i vol.img big.bin ::BIG.BIN; mcopy -i vol.img hello.txt ::DOCS/HELLO.TXT"
         "; dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"
         "; head -c 1500000 /dev/urandom > new.bin; mkdir -p tree/inner"
         "; for i in $(seq 1 20); do echo file $i > tree/f$i.txt; done; cp big.bin 'tree/inner/Long Name.bin'";
}

Bytes qemu_raw(const TempDir& dir, const std::string& image) {
  const std::string raw = dir.file("qemu.raw");
  std::filesystem::remove(raw);
  const CommandResult r = run({"qemu-img", "convert", "-f", "bochs", "-O", "raw", image, raw});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_file(raw);
}

Bytes rvx_disk(const std::string& image) {
  ImageHandle handle;
  EXPECT_EQ(detect_and_open(handle, image.c_str(), true), kOk);
  EXPECT_EQ(handle.type, kImageBochs);
  DiskGeometry g;
  image_geometry(handle, g);
  Bytes disk(g.capacity());
  EXPECT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
  return disk;
}

class BochsDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qemu-img", "sfdisk", "mkfs.fat", "fsck.fat", "mcopy"})
      if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
    const CommandResult made = run_shell(make_disk(dir_));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    raw_ = read_file(dir_.file("disk.img"));
    write_file(image_, build_bochs(raw_));
  }

  // The partition copied out by BG: the file system checks clean and mtools
  // reads `path` from it as the host file `expected`.
  void expect_partition_holds(const std::string& path, const std::string& expected) {
    const std::string flat = dir_.file("part.bin");
    const CommandResult bg = run_rvx({"BG", image_, "0", flat});
    ASSERT_EQ(bg.exit_code, 0) << bg.out;
    const CommandResult fsck = run({"fsck.fat", "-n", flat});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
    const std::string out = dir_.file("mcopy.out");
    std::filesystem::remove(out);
    EXPECT_EQ(run({"mcopy", "-n", "-i", flat, "::" + path, out}).exit_code, 0) << path;
    EXPECT_TRUE(read_file(out) == read_file(expected)) << path;
  }

  TempDir dir_;
  std::string image_ = dir_.file("disk.bxhd");
  Bytes raw_;
};

TEST_F(BochsDisk, ReadsLikeQemuAndTheRawDisk) {
  const Bytes before = read_file(image_);
  EXPECT_TRUE(qemu_raw(dir_, image_) == raw_);
  EXPECT_TRUE(rvx_disk(image_) == raw_);
  const std::string dest = dir_.file("dest");
  std::filesystem::create_directory(dest);
  const CommandResult get = run_rvx({"G", image_, "0", dest});
  EXPECT_EQ(get.exit_code, 0) << get.out;
  EXPECT_TRUE(read_file(dest + "/BIG.BIN") == read_file(dir_.file("big.bin")));
  EXPECT_TRUE(read_file(dest + "/DOCS/HELLO.TXT") == read_file(dir_.file("hello.txt")));
  expect_partition_holds("BIG.BIN", dir_.file("big.bin"));
  EXPECT_TRUE(read_file(image_) == before) << "read-only commands leave the image as it was";
}

TEST_F(BochsDisk, WritesReadBackThroughQemu) {
  const std::size_t before = read_file(image_).size();
  EXPECT_EQ(run_rvx({"P", image_, "0", dir_.file("new.bin"), "DOCS"}).exit_code, 0);
  EXPECT_EQ(run_rvx({"PL", image_, "0", dir_.file("tree")}).exit_code, 0);
  EXPECT_EQ(run_rvx({"D", image_, "0", "BIG.BIN"}).exit_code, 0);
  EXPECT_GT(read_file(image_).size(), before) << "new extents were appended";
  const Bytes ours = rvx_disk(image_);
  EXPECT_TRUE(qemu_raw(dir_, image_) == ours);
  expect_partition_holds("DOCS/NEW.BIN", dir_.file("new.bin"));
  expect_partition_holds("tree/inner/Long Name.bin", dir_.file("big.bin"));
  const CommandResult list = run_rvx({image_, "0"});
  EXPECT_EQ(list.out.find("BIG.BIN\t"), std::string::npos) << list.out;
}

TEST_F(BochsDisk, UndoableRedoLogsAreRefused) {
  const std::string undo = dir_.file("undo.img");
  write_file(undo, build_bochs(raw_, {.undoable = true}));
  const Bytes before = read_file(undo);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{undo}, {"P", undo, "0", dir_.file("hello.txt")}}) {
    const CommandResult r = run_rvx(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(read_file(undo) == before);
  const CommandResult growing = run_rvx({image_});
  EXPECT_EQ(growing.exit_code, 0);
  EXPECT_NE(growing.out.find(sjis(kDone)), std::string::npos);
}

}  // namespace
}  // namespace rvx::test
