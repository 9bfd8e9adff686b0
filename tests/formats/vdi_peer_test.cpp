// VDI images made by qemu-img (dynamic and static) from a partitioned FAT
// disk: read like the raw disk, then changed by P, PL and D and checked by
// qemu-img, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <algorithm>

#include "formats/peer_disk.h"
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
  return test::peer_disk_commands(dir) + "; qemu-img convert -f raw -O vdi " + options + " disk.img disk.vdi";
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
    test::expect_peer_reads(dir, vdi, original);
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
    test::put_peer_changes(dir, vdi);
    const std::size_t size_after = test::read_file(vdi).size();
    if (kind.grows) {
      EXPECT_GT(size_after, size_before) << "the puts needed new blocks";
      EXPECT_EQ((size_after - size_before) % (1u << 20), 0u) << "whole 1 MiB blocks";
    } else {
      EXPECT_EQ(size_after, size_before);
    }
    const auto checked = test::run({"qemu-img", "check", "-f", "vdi", vdi});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    test::expect_same_as_changed_raw(dir, "vdi", vdi);

    test::expect_peer_changes(dir, "vdi", vdi);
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
