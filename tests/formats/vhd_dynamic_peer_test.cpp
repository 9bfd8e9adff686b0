// Dynamic VHD images made by qemu-img from a partitioned FAT disk: read,
// then changed by P, PL and D, and checked by qemu-img, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <algorithm>

#include "formats/peer_disk.h"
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
  return test::peer_disk_commands(dir) +
         "; qemu-img convert -f raw -O vpc -o subformat=dynamic disk.img dyn.vhd"
         "; qemu-img convert -f raw -O vpc -o subformat=fixed disk.img fix.vhd";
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
  test::expect_peer_reads(dir, dyn, original);
}

TEST(VhdDynamicPeers, ChangedImagePassesTheirChecks) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disks(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string dyn = dir.file("dyn.vhd");
  const std::size_t size_before = test::read_file(dyn).size();
  test::put_peer_changes(dir, dyn);
  EXPECT_GT(test::read_file(dyn).size(), size_before) << "the puts needed new blocks";
  const auto checked = test::run({"qemu-img", "check", "-f", "vpc", dyn});
  // qemu-img checks no vpc images; where it does, the image must be clean.
  EXPECT_TRUE(checked.exit_code == 0 || checked.err.find("not support") != std::string::npos)
      << checked.out << checked.err;
  test::expect_same_as_changed_raw(dir, "vpc", dyn);

  test::expect_peer_changes(dir, "vpc", dyn);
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
