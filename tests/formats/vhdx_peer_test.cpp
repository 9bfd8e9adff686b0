// VHDX images made by qemu-img from a partitioned FAT disk, dynamic and
// fixed, with blocks of 1 MiB to 256 MiB: read like the raw disk, listed
// and got like it, and never changed by a command that writes.
#include <gtest/gtest.h>

#include "formats/vm/vhdx.h"
#include "support/test_support.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// disk.img: 64 MiB with one FAT16 partition at sector 2048 holding files
// and folders, and the same disk in raw.img form for the peers.
std::string make_disk(const test::TempDir& dir) {
  return "set -e; cd " + test::shell_quote(dir.path()) +
         "; truncate -s 64M disk.img"
         "; echo 'start=2048, size=100000, type=6' | sfdisk -q disk.img"
         "; mkfs.fat -C -F 16 vol.img 50000 >/dev/null"
         "; head -c 300000 /dev/urandom > big.bin; echo hello > hello.txt"
         "; export MTOOLS_SKIP_CHECK=1; mmd -i vol.img ::DOCS"
         "; mcopy -i vol.img big.bin ::BIG.BIN; mcopy -i vol.img hello.txt ::DOCS/HELLO.TXT"
         "; dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none";
}

TEST(VhdxPeers, QemuImagesReadLikeTheRawDisk) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  test::TempDir dir;
  const auto made = test::run_shell(make_disk(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Bytes raw = test::read_file(dir.file("disk.img"));
  std::string first_listing;
  const char* const kinds[] = {"subformat=dynamic", "subformat=fixed", "block_size=1M", "block_size=8M,subformat=fixed",
                               "block_size=256M"};
  for (const char* options : kinds) {
    SCOPED_TRACE(options);
    const std::string vhdx = dir.file("disk.vhdx");
    ASSERT_EQ(test::run({"rm", "-rf", vhdx, dir.file("got")}).exit_code, 0);
    const auto converted =
        test::run({"qemu-img", "convert", "-f", "raw", "-O", "vhdx", "-o", options, dir.file("disk.img"), vhdx});
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    const Bytes original = test::read_file(vhdx);

    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, vhdx.c_str(), false), kOk);
    EXPECT_EQ(handle.type, kImageVhdx);
    DiskGeometry g;
    image_geometry(handle, g);
    ASSERT_EQ(g.capacity(), raw.size());
    Bytes disk(g.capacity());
    ASSERT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
    EXPECT_TRUE(disk == raw);
    const Bytes sector(512, 0x5A);
    EXPECT_EQ(image_write(handle, 1u << 20, 512, sector.data()), kErrReadOnlyFormat);
    image_close(handle);
    // Found by the fallback order under a name that says nothing.
    const std::string other = dir.file("disk.image");
    ASSERT_EQ(test::run({"cp", vhdx, other}).exit_code, 0);
    ASSERT_EQ(detect_and_open(handle, other.c_str(), true), kOk);
    EXPECT_EQ(handle.type, kImageVhdx);
    image_close(handle);

    const auto listed = test::run_rvx({vhdx});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.out.rfind("0 06[", 0), 0u) << listed.out;
    if (first_listing.empty()) first_listing = listed.out;
    EXPECT_EQ(listed.out, first_listing);
    ASSERT_EQ(test::run({"mkdir", dir.file("got")}).exit_code, 0);
    EXPECT_EQ(test::run_rvx({"G", vhdx, "0", dir.file("got")}).exit_code, 0);
    EXPECT_EQ(test::read_file(dir.file("got/BIG.BIN")), test::read_file(dir.file("big.bin")));
    EXPECT_EQ(test::read_file(dir.file("got/DOCS/HELLO.TXT")), test::read_file(dir.file("hello.txt")));
    EXPECT_EQ(test::run_rvx({"BG", vhdx, "0", dir.file("part.bin")}).exit_code, 0);
    EXPECT_EQ(test::read_file(dir.file("part.bin")), test::read_file(dir.file("vol.img")));

    // Every command that writes fails plainly (exit 1: refused before
    // anything reached the file, so no damage warning) and leaves the file
    // as it was.
    EXPECT_EQ(test::run_rvx({"P", vhdx, "0", dir.file("hello.txt"), "\\DOCS"}).exit_code, 1);
    EXPECT_EQ(test::run_rvx({"PL", vhdx, "0", dir.file("big.bin")}).exit_code, 1);
    EXPECT_EQ(test::run_rvx({"D", vhdx, "0", "\\DOCS\\HELLO.TXT"}).exit_code, 1);
    EXPECT_EQ(test::run_rvx({"BP", vhdx, "0", dir.file("part.bin")}).exit_code, 1);
    EXPECT_EQ(test::read_file(vhdx), original) << "the file is byte for byte as it was";
    const auto checked = test::run({"qemu-img", "check", "-f", "vhdx", vhdx});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  }
}

}  // namespace
}  // namespace rvx
