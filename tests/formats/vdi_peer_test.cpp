// VDI images made by qemu-img (dynamic and static) from a partitioned FAT
// disk: read like the raw disk, then changed by P, PL and D and checked by
// qemu-img, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <algorithm>

#include "formats/vm/vdi.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// disk.img: 64 MiB with one FAT16 partition at sector 2048 holding files
// and folders; disk.vdi its conversion with `options`. Host items to put:
// new.txt, 'Long name file.text', tree/.
std::string make_disks(const test::TempDir& dir, const std::string& options) {
  return "set -e; cd " + test::shell_quote(dir.path()) +
         "; truncate -s 64M disk.img"
         "; echo 'start=2048, size=100000, type=6' | sfdisk -q disk.img"
         "; mkfs.fat -C -F 16 vol.img 50000 >/dev/null"
         "; head -c 300000 /dev/urandom > big.bin; echo hello > hello.txt"
         "; export MTOOLS_SKIP_CHECK=1; mmd -i vol.img ::DOCS ::DOCS/SUB"
         "; mcopy -i vol.img big.bin ::BIG.BIN; mcopy -i vol.img hello.txt ::DOCS/HELLO.TXT"
         "; mcopy -i vol.img hello.txt ::DOCS/SUB/GONE.TXT"
         "; dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"
         "; qemu-img convert -f raw -O vdi " +
         options +
         " disk.img disk.vdi"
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

struct Kind {
  const char* name;
  const char* options;
  bool grows;  // a static image has every block stored already
};
const Kind kKinds[] = {{"dynamic", "", true}, {"static", "-o static=on", false}};

TEST(VdiPeers, QemuImagesReadLikeTheRawDisk) {
  RVX_REQUIRE_PEERS();
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    test::TempDir dir;
    const auto made = test::run_shell(make_disks(dir, kind.options));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string vdi = dir.file("disk.vdi");
    const Bytes original = test::read_file(vdi);

    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, vdi.c_str(), true), kOk);
    EXPECT_EQ(handle.type, kImageVdi);
    DiskGeometry g;
    image_geometry(handle, g);
    const Bytes raw = test::read_file(dir.file("disk.img"));
    ASSERT_EQ(g.capacity(), raw.size());
    Bytes disk(g.capacity());
    ASSERT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
    EXPECT_TRUE(disk == raw);
    image_close(handle);
    // Found by the fallback order under a name that says nothing.
    const std::string other = dir.file("disk.image");
    ASSERT_EQ(test::run({"cp", vdi, other}).exit_code, 0);
    ASSERT_EQ(detect_and_open(handle, other.c_str(), true), kOk);
    EXPECT_EQ(handle.type, kImageVdi);
    image_close(handle);

    const auto listed = test::run_rvx({vdi});
    EXPECT_EQ(listed.exit_code, 0) << listed.out;
    ASSERT_EQ(test::run_shell("mkdir -p " + test::shell_quote(dir.file("got"))).exit_code, 0);
    const auto got = test::run_rvx({"G", vdi, "0", dir.file("got")});
    EXPECT_EQ(got.exit_code, 0) << got.out;
    EXPECT_EQ(test::read_file(dir.file("got/BIG.BIN")), test::read_file(dir.file("big.bin")));
    EXPECT_EQ(test::read_file(dir.file("got/DOCS/SUB/GONE.TXT")), test::read_file(dir.file("hello.txt")));
    const auto bg = test::run_rvx({"BG", vdi, "0", dir.file("part.bin")});
    EXPECT_EQ(bg.exit_code, 0);
    EXPECT_EQ(test::read_file(dir.file("part.bin")), test::read_file(dir.file("vol.img")));
    EXPECT_EQ(test::read_file(vdi), original) << "read-only commands leave the file as it was";
  }
}

TEST(VdiPeers, ChangedImagesPassTheirChecks) {
  RVX_REQUIRE_PEERS();
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    test::TempDir dir;
    const auto made = test::run_shell(make_disks(dir, kind.options));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string vdi = dir.file("disk.vdi");
    const std::size_t size_before = test::read_file(vdi).size();
    EXPECT_EQ(test::run_rvx({"P", vdi, "0", dir.file("new.txt")}).exit_code, 0);
    EXPECT_EQ(test::run_rvx({"PL", vdi, "0", dir.file("Long name file.text"), "\\DOCS"}).exit_code, 0);
    EXPECT_EQ(test::run_rvx({"P", vdi, "0", dir.file("tree"), "\\DOCS\\SUB"}).exit_code, 0);
    EXPECT_EQ(test::run_rvx({"D", vdi, "0", "\\DOCS\\SUB\\GONE.TXT"}).exit_code, 0);
    const std::size_t size_after = test::read_file(vdi).size();
    if (kind.grows) {
      EXPECT_GT(size_after, size_before) << "the puts needed new blocks";
      EXPECT_EQ((size_after - size_before) % (1u << 20), 0u) << "whole 1 MiB blocks";
    } else {
      EXPECT_EQ(size_after, size_before);
    }
    ASSERT_EQ(test::run_rvx({"BG", vdi, "0", dir.file("changed.vol")}).exit_code, 0);
    ASSERT_EQ(test::run_shell("cd " + test::shell_quote(dir.path()) +
                              " && dd if=changed.vol of=disk.img bs=512 seek=2048 conv=notrunc status=none")
                  .exit_code,
              0);
    const auto checked = test::run({"qemu-img", "check", "-f", "vdi", vdi});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    const auto compared = test::run({"qemu-img", "compare", "-f", "vdi", "-F", "raw", vdi, dir.file("disk.img")});
    EXPECT_EQ(compared.exit_code, 0) << compared.out << compared.err;

    const std::string script = "set -e; cd " + test::shell_quote(dir.path()) +
                               "; qemu-img convert -f vdi -O raw disk.vdi out.raw"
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
}

// An empty image from qemu-img create: zeros written into it store nothing;
// one byte appends one block, which qemu-img then reads.
TEST(VdiPeers, EmptyCreatedImage) {
  RVX_REQUIRE_TOOL("qemu-img");
  test::TempDir dir;
  const std::string vdi = dir.file("empty.vdi");
  ASSERT_EQ(test::run({"qemu-img", "create", "-q", "-f", "vdi", vdi, "32M"}).exit_code, 0);
  const Bytes created = test::read_file(vdi);
  ImageHandle handle;
  ASSERT_EQ(detect_and_open(handle, vdi.c_str(), false), kOk);
  EXPECT_EQ(handle.type, kImageVdi);
  Bytes chunk(1 << 20, 0);
  ASSERT_EQ(image_write(handle, 4 << 20, static_cast<std::uint32_t>(chunk.size()), chunk.data()), kOk);
  std::fill(chunk.begin(), chunk.begin() + 512, 0x42);
  ASSERT_EQ(image_write(handle, (8 << 20) + 4096, 512, chunk.data()), kOk);
  image_close(handle);
  const Bytes grown = test::read_file(vdi);
  EXPECT_EQ(grown.size(), created.size() + (1 << 20)) << "one 1 MiB block";
  EXPECT_EQ(load_le32(&grown[kVdiAllocatedAt]), 1u);
  const auto checked = test::run({"qemu-img", "check", "-f", "vdi", vdi});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  const auto converted = test::run({"qemu-img", "convert", "-f", "vdi", "-O", "raw", vdi, dir.file("out.raw")});
  ASSERT_EQ(converted.exit_code, 0) << converted.err;
  const Bytes raw = test::read_file(dir.file("out.raw"));
  ASSERT_EQ(raw.size(), 32u << 20);
  EXPECT_EQ(std::count(raw.begin(), raw.end(), 0x42), 512);
  EXPECT_EQ(raw[(8 << 20) + 4096], 0x42);
}

}  // namespace
}  // namespace rvx
