// Dynamic VHD images made by qemu-img from a partitioned FAT disk: read,
// then changed by P, PL and D, and checked by qemu-img, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <algorithm>

#include "formats/vm/vhd.h"
#include "support/test_support.h"
#include "text/host_text.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// disk.img: 64 MiB with one FAT16 partition at sector 2048 holding files
// and folders; dyn.vhd and fix.vhd are its dynamic and fixed conversions.
// Host items to put: new.txt, 'Long name file.text', tree/.
std::string make_disks(const test::TempDir& dir) {
  return "set -e; cd " + test::shell_quote(dir.path()) +
         "; truncate -s 64M disk.img"
         "; echo 'start=2048, size=100000, type=6' | sfdisk -q disk.img"
         "; mkfs.fat -C -F 16 vol.img 50000 >/dev/null"
         "; head -c 300000 /dev/urandom > big.bin; echo hello > hello.txt"
         "; export MTOOLS_SKIP_CHECK=1; mmd -i vol.img ::DOCS ::DOCS/SUB"
         "; mcopy -i vol.img big.bin ::BIG.BIN; mcopy -i vol.img hello.txt ::DOCS/HELLO.TXT"
         "; mcopy -i vol.img hello.txt ::DOCS/SUB/GONE.TXT"
         "; dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"
         "; qemu-img convert -f raw -O vpc -o subformat=dynamic disk.img dyn.vhd"
         "; qemu-img convert -f raw -O vpc -o subformat=fixed disk.img fix.vhd"
         "; head -c 3000000 /dev/urandom > new.txt; cp hello.txt 'Long name file.text'"
         "; mkdir -p tree/inner; for i in $(seq 1 30); do echo file $i > tree/f$i.txt; done"
         "; head -c 70000 /dev/urandom > tree/inner/blob.bin";
}

#define RVX_REQUIRE_PEERS()     \
  RVX_REQUIRE_TOOL("qemu-img"); \
  RVX_REQUIRE_TOOL("sfdisk");   \
  RVX_REQUIRE_TOOL("mkfs.fat"); \
  RVX_REQUIRE_TOOL("fsck.fat"); \
  RVX_REQUIRE_TOOL("mcopy")

TEST(VhdDynamicPeers, QemuImageReadsLikeTheRawDisk) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disks(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string dyn = dir.file("dyn.vhd");
  const Bytes original = test::read_file(dyn);

  ImageHandle handle;
  ASSERT_EQ(detect_and_open(handle, dyn.c_str(), true), kOk);
  EXPECT_EQ(handle.type, kImageVhdDynamic);
  DiskGeometry g;
  image_geometry(handle, g);
  const Bytes raw = test::read_file(dir.file("disk.img"));
  // qemu-img rounds the disk up to whole cylinders; the rest reads as zeros.
  ASSERT_GE(g.capacity(), raw.size());
  ASSERT_LT(g.capacity(), raw.size() + 16 * 63 * 512);
  Bytes disk(g.capacity());
  ASSERT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), disk.begin()));
  EXPECT_TRUE(std::all_of(disk.begin() + raw.size(), disk.end(), [](std::uint8_t b) { return b == 0; }));
  image_close(handle);

  const std::string fix = dir.file("fix.vhd");
  const auto listed = test::run_rvx({dyn});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out, test::run_rvx({fix}).out);
  ASSERT_EQ(test::run_shell("mkdir -p " + test::shell_quote(dir.file("got"))).exit_code, 0);
  const auto got = test::run_rvx({"G", dyn, "0", dir.file("got")});
  EXPECT_EQ(got.exit_code, 0) << got.out;
  EXPECT_EQ(test::read_file(dir.file("got/BIG.BIN")), test::read_file(dir.file("big.bin")));
  EXPECT_EQ(test::read_file(dir.file("got/DOCS/HELLO.TXT")), test::read_file(dir.file("hello.txt")));
  const auto bg = test::run_rvx({"BG", dyn, "0", dir.file("part.bin")});
  EXPECT_EQ(bg.exit_code, 0);
  EXPECT_EQ(test::read_file(dir.file("part.bin")), test::read_file(dir.file("vol.img")));
  EXPECT_EQ(test::read_file(dyn), original) << "read-only commands leave the file as it was";
}

TEST(VhdDynamicPeers, ChangedImagePassesTheirChecks) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disks(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string dyn = dir.file("dyn.vhd");
  const std::size_t size_before = test::read_file(dyn).size();
  EXPECT_EQ(test::run_rvx({"P", dyn, "0", dir.file("new.txt")}).exit_code, 0);
  EXPECT_EQ(test::run_rvx({"PL", dyn, "0", dir.file("Long name file.text"), "\\DOCS"}).exit_code, 0);
  EXPECT_EQ(test::run_rvx({"P", dyn, "0", dir.file("tree"), "\\DOCS\\SUB"}).exit_code, 0);
  EXPECT_EQ(test::run_rvx({"D", dyn, "0", "\\DOCS\\SUB\\GONE.TXT"}).exit_code, 0);
  EXPECT_GT(test::read_file(dyn).size(), size_before) << "the puts needed new blocks";
  // The raw disk given the same changes: its partition replaced by the one
  // rvx now reads.
  ASSERT_EQ(test::run_rvx({"BG", dyn, "0", dir.file("changed.vol")}).exit_code, 0);
  ASSERT_EQ(test::run_shell("cd " + test::shell_quote(dir.path()) +
                            " && dd if=changed.vol of=disk.img bs=512 seek=2048 conv=notrunc status=none")
                .exit_code,
            0);
  const auto checked = test::run({"qemu-img", "check", "-f", "vpc", dyn});
  // qemu-img checks no vpc images; where it does, the image must be clean.
  EXPECT_TRUE(checked.exit_code == 0 || checked.err.find("not support") != std::string::npos)
      << checked.out << checked.err;
  const auto compared = test::run({"qemu-img", "compare", "-f", "vpc", "-F", "raw", dyn, dir.file("disk.img")});
  EXPECT_EQ(compared.exit_code, 0) << compared.out << compared.err;

  const std::string script = "set -e; cd " + test::shell_quote(dir.path()) +
                             "; qemu-img convert -f vpc -O raw dyn.vhd out.raw"
                             "; dd if=out.raw of=out.vol bs=512 skip=2048 count=100000 status=none"
                             "; fsck.fat -n out.vol"
                             "; export MTOOLS_SKIP_CHECK=1; mcopy -n -i out.vol ::NEW.TXT m_new.txt"
                             "; mcopy -n -i out.vol ::DOCS/SUB/TREE/INNER/BLOB.BIN m_blob.bin"
                             "; mdir -i out.vol ::DOCS > docs.txt; ! mdir -i out.vol ::DOCS/SUB/GONE.TXT";
  const auto peer = test::run_shell(script);
  ASSERT_EQ(peer.exit_code, 0) << peer.out << peer.err;
  EXPECT_EQ(test::read_file(dir.file("m_new.txt")), test::read_file(dir.file("new.txt")));
  EXPECT_EQ(test::read_file(dir.file("m_blob.bin")), test::read_file(dir.file("tree/inner/blob.bin")));
  const Bytes docs = test::read_file(dir.file("docs.txt"));
  EXPECT_NE(std::string(docs.begin(), docs.end()).find("Long name file.text"), std::string::npos);
}

// An empty image from qemu-img create: every block a hole. Zeros written
// into it store nothing; BP of a flat file grows it by whole blocks.
TEST(VhdDynamicPeers, EmptyCreatedImage) {
  RVX_REQUIRE_TOOL("qemu-img");
  test::TempDir dir;
  const std::string vhd = dir.file("empty.vhd");
  ASSERT_EQ(test::run({"qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=dynamic", vhd, "32M"}).exit_code, 0);
  const Bytes created = test::read_file(vhd);
  ImageHandle handle;
  ASSERT_EQ(detect_and_open(handle, vhd.c_str(), false), kOk);
  EXPECT_EQ(handle.type, kImageVhdDynamic);
  Bytes chunk(1 << 20, 0);
  ASSERT_EQ(image_write(handle, 4 << 20, static_cast<std::uint32_t>(chunk.size()), chunk.data()), kOk);
  std::fill(chunk.begin(), chunk.begin() + 512, 0x42);
  ASSERT_EQ(image_write(handle, 8 << 20, 512, chunk.data()), kOk);
  image_close(handle);
  const Bytes grown = test::read_file(vhd);
  EXPECT_EQ(grown.size(), created.size() + 512 + (2 << 20)) << "one 2 MiB block and its bitmap";
  const auto checked = test::run({"qemu-img", "check", "-f", "vpc", vhd});
  EXPECT_TRUE(checked.exit_code == 0 || checked.err.find("not support") != std::string::npos) << checked.err;
  const auto converted = test::run({"qemu-img", "convert", "-f", "vpc", "-O", "raw", vhd, dir.file("out.raw")});
  ASSERT_EQ(converted.exit_code, 0) << converted.err;
  const Bytes raw = test::read_file(dir.file("out.raw"));
  ASSERT_GT(raw.size(), (8u << 20) + 512);
  EXPECT_EQ(std::count(raw.begin(), raw.end(), 0x42), 512);
  EXPECT_EQ(raw[8 << 20], 0x42);
}

}  // namespace
}  // namespace rvx
