// VMDK disks made by qemu-img from a partitioned FAT disk in every layout it
// writes: read like the raw disk, changed by P, PL and D, and checked by
// qemu-img, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "formats/peer_disk.h"
#include "formats/vm/vmdk.h"
#include "support/test_support.h"
#include "text/host_text.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A whole file in one read (the disks here are tens of MiB).
Bytes slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

const char* const kLayouts[] = {"monolithicSparse", "monolithicFlat", "twoGbMaxExtentSparse", "twoGbMaxExtentFlat",
                                "streamOptimized"};

// disk.img: 64 MiB, one FAT16 partition at sector 2048; <layout>.vmdk its
// conversions (the split layouts hold one extent at this size).
std::string make_disks(const test::TempDir& dir) {
  std::string s = test::peer_disk_commands(dir);
  for (const char* layout : kLayouts) {
    s += std::string("; qemu-img convert -f raw -O vmdk -o subformat=") + layout + " disk.img " + layout + ".vmdk";
  }
  return s;
}

#define RVX_REQUIRE_PEERS()     \
  RVX_REQUIRE_TOOL("qemu-img"); \
  RVX_REQUIRE_TOOL("sfdisk");   \
  RVX_REQUIRE_TOOL("mkfs.fat"); \
  RVX_REQUIRE_TOOL("fsck.fat"); \
  RVX_REQUIRE_TOOL("mcopy")

Bytes read_disk(const std::string& path, DiskGeometry& g) {
  ImageHandle handle;
  EXPECT_EQ(detect_and_open(handle, path.c_str(), true), kOk);
  EXPECT_EQ(handle.type, kImageVmdk);
  image_geometry(handle, g);
  Bytes disk(g.capacity());
  EXPECT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
  return disk;
}

TEST(VmdkPeers, EveryLayoutReadsLikeTheRawDisk) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disks(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Bytes raw = slurp(dir.file("disk.img"));
  for (const char* layout : kLayouts) {
    SCOPED_TRACE(layout);
    const std::string vmdk = dir.file(std::string(layout) + ".vmdk");
    const Bytes original = slurp(vmdk);
    DiskGeometry g;
    EXPECT_EQ(read_disk(vmdk, g), raw);
    EXPECT_EQ(g.heads, 16u);
    EXPECT_EQ(g.sectors_per_track, 63u);
    const std::string got = dir.file(std::string("got-") + layout);
    ASSERT_EQ(test::run_shell("mkdir -p " + test::shell_quote(got)).exit_code, 0);
    EXPECT_EQ(test::run_rvx({"G", vmdk, "0", got}).exit_code, 0);
    EXPECT_EQ(slurp(got + "/BIG.BIN"), slurp(dir.file("big.bin")));
    EXPECT_EQ(test::run_rvx({"BG", vmdk, "0", dir.file("part.bin")}).exit_code, 0);
    EXPECT_EQ(slurp(dir.file("part.bin")), slurp(dir.file("vol.img")));
    EXPECT_EQ(slurp(vmdk), original) << "read-only commands leave the file as it was";
  }
}

// P, PL and D into each writable layout; qemu-img check is clean and the
// raw conversion holds what was put, as fsck.fat and mtools see it.
TEST(VmdkPeers, ChangedImagesPassTheirChecks) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disks(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  for (const char* layout : {"monolithicSparse", "monolithicFlat", "twoGbMaxExtentSparse", "twoGbMaxExtentFlat"}) {
    SCOPED_TRACE(layout);
    const std::string name = std::string(layout) + ".vmdk";
    const std::string vmdk = dir.file(name);
    test::put_peer_changes(dir, vmdk);
    const auto checked = test::run({"qemu-img", "check", "-f", "vmdk", vmdk});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    test::expect_peer_changes(dir, "vmdk", vmdk);
  }
}

TEST(VmdkPeers, StreamOptimizedRefusesEveryWrite) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disks(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string vmdk = dir.file("streamOptimized.vmdk");
  const Bytes original = slurp(vmdk);
  ImageHandle handle;
  ASSERT_EQ(detect_and_open(handle, vmdk.c_str(), false), kOk);
  Bytes sector(512, 0x5A);
  EXPECT_EQ(image_write(handle, 0, 512, sector.data()), kErrReadOnlyFormat);
  EXPECT_EQ(image_write(handle, 40 << 20, 512, sector.data()), kErrReadOnlyFormat);
  image_close(handle);
  // Refused before anything reached the file: a plain failure, not a
  // possibly damaged image.
  const auto put = test::run_rvx({"P", vmdk, "0", dir.file("hello.txt")});
  EXPECT_EQ(put.exit_code, 1) << put.out;
  std::string damaged;
  ASSERT_TRUE(utf8_to_cp932("イメージファイルが壊れた可能性があります。", damaged));
  EXPECT_EQ(put.out.find(damaged), std::string::npos);
  EXPECT_EQ(slurp(vmdk), original);
}

// An empty monolithic sparse disk: zeros written into absent grains store
// nothing; other data appends one grain each, and qemu-img reads it back.
// Bytes after the last grain (a stop before a grain was recorded) are taken
// again by the next append.
TEST(VmdkPeers, EmptySparseDiskGrowsByGrains) {
  RVX_REQUIRE_TOOL("qemu-img");
  test::TempDir dir;
  const std::string vmdk = dir.file("empty.vmdk");
  ASSERT_EQ(test::run({"qemu-img", "create", "-q", "-f", "vmdk", vmdk, "32M"}).exit_code, 0);
  const Bytes created = slurp(vmdk);
  {
    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, vmdk.c_str(), false), kOk);
    Bytes chunk(1 << 20, 0);
    ASSERT_EQ(image_write(handle, 4 << 20, static_cast<std::uint32_t>(chunk.size()), chunk.data()), kOk);
    EXPECT_EQ(slurp(vmdk).size(), created.size()) << "zeros store nothing";
    std::fill(chunk.begin(), chunk.begin() + 1024, 0x42);
    ASSERT_EQ(image_write(handle, (8 << 20) + 512, 512, chunk.data()), kOk);
    ASSERT_EQ(image_write(handle, (16 << 20) - 512, 1024, chunk.data()), kOk);  // across two grains
  }
  EXPECT_EQ(slurp(vmdk).size(), created.size() + 3 * 65536) << "three 64 KiB grains";
  EXPECT_EQ(test::run({"qemu-img", "check", "-q", "-f", "vmdk", vmdk}).exit_code, 0);
  ASSERT_EQ(test::run({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", vmdk, dir.file("out.raw")}).exit_code, 0);
  const Bytes raw = slurp(dir.file("out.raw"));
  ASSERT_EQ(raw.size(), 32u << 20);
  EXPECT_EQ(std::count(raw.begin(), raw.end(), 0x42), 1536);
  EXPECT_EQ(raw[(8 << 20) + 512], 0x42);
  EXPECT_EQ(raw[(16 << 20) + 511], 0x42);

  ASSERT_EQ(test::run_shell("printf x >> " + test::shell_quote(vmdk)).exit_code, 0);
  {
    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, vmdk.c_str(), false), kOk);
    Bytes sector(512, 0x43);
    ASSERT_EQ(image_write(handle, 20 << 20, 512, sector.data()), kOk);
    image_close(handle);
  }
  EXPECT_EQ(slurp(vmdk).size(), created.size() + 4 * 65536) << "the new grain took the stray byte's place";
  EXPECT_EQ(test::run({"qemu-img", "check", "-q", "-f", "vmdk", vmdk}).exit_code, 0);
  ASSERT_EQ(test::run({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", vmdk, dir.file("out.raw")}).exit_code, 0);
  EXPECT_EQ(slurp(dir.file("out.raw"))[20 << 20], 0x43);
}

// Children made by qemu-img over a parent in the folder above: reads fall
// through to the parent, the parent's own bytes store nothing, writes go
// to the child only, and qemu-img reads the result.
TEST(VmdkPeers, ChildOverParent) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disks(dir) +
                                    "; mkdir kids; cd kids"
                                    "; qemu-img create -q -f vmdk -b ../monolithicSparse.vmdk -F vmdk child.vmdk"
                                    "; qemu-img create -q -f vmdk -b child.vmdk -F vmdk grandchild.vmdk");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string parent = dir.file("monolithicSparse.vmdk");
  const std::string child = dir.file("kids/child.vmdk");
  const std::string grandchild = dir.file("kids/grandchild.vmdk");
  const Bytes parent_bytes = slurp(parent);
  const Bytes child_bytes = slurp(child);
  DiskGeometry g;
  EXPECT_EQ(read_disk(grandchild, g), slurp(dir.file("disk.img")));
  {
    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, child.c_str(), false), kOk);
    Bytes same(1 << 20);
    ASSERT_EQ(image_read(handle, 1 << 20, static_cast<std::uint32_t>(same.size()), same.data()), kOk);
    ASSERT_EQ(image_write(handle, 1 << 20, static_cast<std::uint32_t>(same.size()), same.data()), kOk);
    EXPECT_EQ(slurp(child), child_bytes) << "the parent's own bytes store nothing";
  }
  EXPECT_EQ(test::run_rvx({"P", child, "0", dir.file("new.txt")}).exit_code, 0);
  EXPECT_EQ(slurp(parent), parent_bytes) << "a parent is never written";
  EXPECT_EQ(test::run({"qemu-img", "check", "-q", child}).exit_code, 0);
  const auto peer = test::run_shell("set -e; cd " + test::shell_quote(dir.path()) +
                                    "; qemu-img convert -O raw kids/grandchild.vmdk out.raw"
                                    "; dd if=out.raw of=out.vol bs=512 skip=2048 count=100000 status=none"
                                    "; fsck.fat -n out.vol; MTOOLS_SKIP_CHECK=1 mcopy -n -i out.vol ::NEW.TXT m.txt");
  ASSERT_EQ(peer.exit_code, 0) << peer.out << peer.err;
  EXPECT_EQ(slurp(dir.file("m.txt")), slurp(dir.file("new.txt")));
}

// qemu-img's split layouts cut a 2.5 GiB disk into 2 GiB extents; a read
// and a write across the cut reach both files. Each extent of the sparse
// layout carries descriptor offset 1 with an empty descriptor area, which
// is accepted: the separate descriptor file is the one that counts.
TEST(VmdkPeers, SplitExtentsMeetAtTheCut) {
  RVX_REQUIRE_TOOL("qemu-img");
  test::TempDir dir;
  const auto made = test::run_shell("set -e; cd " + test::shell_quote(dir.path()) +
                                    "; truncate -s 2560M big.img; head -c 8192 /dev/urandom > cut.bin"
                                    "; dd if=cut.bin of=big.img bs=4096 seek=524287 conv=notrunc status=none"
                                    "; qemu-img convert -f raw -O vmdk -o subformat=twoGbMaxExtentSparse big.img s.vmdk"
                                    "; qemu-img convert -f raw -O vmdk -o subformat=twoGbMaxExtentFlat big.img f.vmdk"
                                    "; head -c 8192 /dev/urandom > new.bin");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Bytes cut = slurp(dir.file("cut.bin"));
  const Bytes fresh = slurp(dir.file("new.bin"));
  const std::uint64_t at = (2ull << 30) - 4096;
  for (const char* name : {"s.vmdk", "f.vmdk"}) {
    SCOPED_TRACE(name);
    const std::string vmdk = dir.file(name);
    {
      ImageHandle handle;
      ASSERT_EQ(detect_and_open(handle, vmdk.c_str(), false), kOk);
      DiskGeometry g;
      image_geometry(handle, g);
      EXPECT_EQ(g.capacity(), 2560ull << 20);
      Bytes got(8192);
      ASSERT_EQ(image_read(handle, at, 8192, got.data()), kOk);
      EXPECT_EQ(got, cut);
      ASSERT_EQ(image_write(handle, at, 8192, fresh.data()), kOk);
      ASSERT_EQ(image_write(handle, (2500ull << 20), 8192, fresh.data()), kOk);
    }
    EXPECT_EQ(test::run({"qemu-img", "check", "-q", vmdk}).exit_code, 0);
    const auto peer =
        test::run_shell("set -e; cd " + test::shell_quote(dir.path()) + "; qemu-img convert -O raw " + name +
                        " out.raw; dd if=out.raw of=a.bin bs=4096 skip=524287 count=2"
                        " status=none; dd if=out.raw of=b.bin bs=1M skip=2500 count=1 status=none");
    ASSERT_EQ(peer.exit_code, 0) << peer.err;
    EXPECT_EQ(slurp(dir.file("a.bin")), fresh);
    const Bytes b = slurp(dir.file("b.bin"));
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), b.begin()));
    ASSERT_EQ(test::run_shell("rm -f " + test::shell_quote(dir.file("out.raw"))).exit_code, 0);
  }
}

// A child whose parent is smaller reads zeros past the parent's end; a
// child naming itself, or a chain that loops, is refused.
TEST(VmdkPeers, ShorterParentAndLoops) {
  RVX_REQUIRE_TOOL("qemu-img");
  test::TempDir dir;
  const auto made = test::run_shell("set -e; cd " + test::shell_quote(dir.path()) +
                                    "; head -c 1048576 /dev/urandom > small.raw"
                                    "; qemu-img convert -f raw -O vmdk small.raw small.vmdk"
                                    "; qemu-img create -q -f vmdk -b small.vmdk -F vmdk big.vmdk 4M"
                                    "; cp big.vmdk a.vmdk; cp big.vmdk b.vmdk");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  DiskGeometry g;
  const Bytes disk = read_disk(dir.file("big.vmdk"), g);
  ASSERT_EQ(disk.size(), 4u << 20);
  const Bytes small = slurp(dir.file("small.raw"));
  EXPECT_TRUE(std::equal(small.begin(), small.end(), disk.begin()));
  EXPECT_TRUE(std::all_of(disk.begin() + small.size(), disk.end(), [](std::uint8_t b) { return b == 0; }));
  // a.vmdk names b.vmdk and b.vmdk names a.vmdk; self.vmdk names itself.
  const auto patch = [&](const std::string& file, const std::string& hint) {
    return "perl -0pi -e 's/parentFileNameHint=\"small.vmdk\"/parentFileNameHint=\"" + hint + "\"/' " +
           test::shell_quote(dir.file(file));
  };
  ASSERT_EQ(test::run_shell(patch("a.vmdk", "b.vmdk     ")).exit_code, 0);
  ASSERT_EQ(test::run_shell(patch("b.vmdk", "a.vmdk     ")).exit_code, 0);
  ASSERT_EQ(test::run_shell("cp " + test::shell_quote(dir.file("big.vmdk")) + " " +
                            test::shell_quote(dir.file("self.vmdk")) + " && " + patch("self.vmdk", "SELF.vmdk  "))
                .exit_code,
            0);
  ImageHandle handle;
  EXPECT_NE(detect_and_open(handle, dir.file("a.vmdk").c_str(), true), kOk);
  EXPECT_NE(detect_and_open(handle, dir.file("self.vmdk").c_str(), true), kOk);
  const auto listed = test::run_rvx({dir.file("a.vmdk")});
  EXPECT_NE(listed.exit_code, 0);
}

}  // namespace
}  // namespace rvx
