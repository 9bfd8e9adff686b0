// Parallels disk files made by qemu-img from a partitioned FAT disk: read
// like the raw disk, then changed by P, PL and D, and checked by qemu-img,
// fsck.fat and mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "formats/peer_disk.h"
#include "formats/vm/parallels.h"
#include "image/image_handle.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A whole file in one read (the disks here are tens of MiB).
Bytes load(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// disk.img: 32 MiB with one FAT16 partition at sector 2048 holding files
// and folders; disk.hdd is its conversion with `options`. Host items to
// put: new.txt, 'Long name file.text', tree/.
constexpr test::PeerDiskSize kDisk{.disk_mib = 32, .volume_kib = 25000};

std::string make_disks(const test::TempDir& dir, const std::string& options) {
  return test::peer_disk_commands(dir, kDisk) + "; qemu-img convert -f raw -O parallels " + options +
         " disk.img disk.hdd";
}

#define RVX_REQUIRE_PEERS()     \
  RVX_REQUIRE_TOOL("qemu-img"); \
  RVX_REQUIRE_TOOL("sfdisk");   \
  RVX_REQUIRE_TOOL("mkfs.fat"); \
  RVX_REQUIRE_TOOL("fsck.fat"); \
  RVX_REQUIRE_TOOL("mcopy")

// qemu-img's default 1 MiB clusters, and clusters of 63 sectors.
const char* const kVariants[] = {"", "-o cluster_size=32256"};

TEST(ParallelsPeers, QemuImageReadsLikeTheRawDisk) {
  RVX_REQUIRE_PEERS();
  for (const char* options : kVariants) {
    SCOPED_TRACE(options);
    test::TempDir dir;
    const auto made = test::run_shell(make_disks(dir, options));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string hdd = dir.file("disk.hdd");
    const Bytes original = load(hdd);

    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, hdd.c_str(), true), kOk);
    EXPECT_EQ(handle.type, kImageParallels);
    DiskGeometry g;
    image_geometry(handle, g);
    const Bytes raw = load(dir.file("disk.img"));
    ASSERT_EQ(g.capacity(), raw.size());
    Bytes disk(g.capacity());
    ASSERT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
    EXPECT_TRUE(disk == raw);
    image_close(handle);

    const auto listed = test::run_rvx({hdd, "0"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_NE(listed.out.find("DOCS\t\t<DIR>"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("BIG.BIN\tA\t300,000"), std::string::npos) << listed.out;
    ASSERT_EQ(test::run_shell("mkdir -p " + test::shell_quote(dir.file("got"))).exit_code, 0);
    const auto got = test::run_rvx({"G", hdd, "0", dir.file("got")});
    EXPECT_EQ(got.exit_code, 0) << got.out;
    EXPECT_EQ(load(dir.file("got/BIG.BIN")), load(dir.file("big.bin")));
    EXPECT_EQ(load(dir.file("got/DOCS/HELLO.TXT")), load(dir.file("hello.txt")));
    const auto bg = test::run_rvx({"BG", hdd, "0", dir.file("part.bin")});
    EXPECT_EQ(bg.exit_code, 0);
    EXPECT_EQ(load(dir.file("part.bin")), load(dir.file("vol.img")));
    EXPECT_EQ(load(hdd), original) << "read-only commands leave the file as it was";
  }
}

TEST(ParallelsPeers, ChangedImagePassesTheirChecks) {
  RVX_REQUIRE_PEERS();
  for (const char* options : kVariants) {
    SCOPED_TRACE(options);
    test::TempDir dir;
    const auto made = test::run_shell(make_disks(dir, options));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string hdd = dir.file("disk.hdd");
    const std::size_t size_before = load(hdd).size();
    test::put_peer_changes(dir, hdd);
    EXPECT_GT(load(hdd).size(), size_before) << "the puts needed new clusters";
    const auto checked = test::run({"qemu-img", "check", "-f", "parallels", hdd});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    test::expect_same_as_changed_raw(dir, "parallels", hdd);

    test::expect_peer_changes(dir, "parallels", hdd, kDisk);
  }
}

// An empty image from qemu-img create: zeros written store nothing, one
// non-zero sector takes one cluster, and BP of a flat file fills it.
TEST(ParallelsPeers, EmptyCreatedImage) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  test::TempDir dir;
  const std::string hdd = dir.file("empty.hdd");
  ASSERT_EQ(test::run({"qemu-img", "create", "-q", "-f", "parallels", hdd, "32M"}).exit_code, 0);
  const Bytes created = load(hdd);
  ImageHandle handle;
  ASSERT_EQ(detect_and_open(handle, hdd.c_str(), false), kOk);
  Bytes chunk(1 << 20, 0);
  ASSERT_EQ(image_write(handle, 4 << 20, static_cast<std::uint32_t>(chunk.size()), chunk.data()), kOk);
  std::fill(chunk.begin(), chunk.begin() + 512, 0x42);
  ASSERT_EQ(image_write(handle, 8 << 20, 512, chunk.data()), kOk);
  image_close(handle);
  EXPECT_EQ(load(hdd).size(), created.size() + (1 << 20)) << "one 1 MiB cluster";
  const auto checked = test::run({"qemu-img", "check", "-f", "parallels", hdd});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  const auto converted = test::run({"qemu-img", "convert", "-f", "parallels", "-O", "raw", hdd, dir.file("out.raw")});
  ASSERT_EQ(converted.exit_code, 0) << converted.err;
  const Bytes raw = load(dir.file("out.raw"));
  ASSERT_EQ(raw.size(), 32u << 20);
  EXPECT_EQ(std::count(raw.begin(), raw.end(), 0x42), 512);
  EXPECT_EQ(raw[8 << 20], 0x42);

  // BP of a formatted partition into the empty disk.
  const auto made = test::run_shell("set -e; cd " + test::shell_quote(dir.path()) +
                                    "; truncate -s 32M flat.img"
                                    "; echo 'start=2048, size=30000, type=6' | sfdisk -q flat.img"
                                    "; mkfs.fat -C -F 16 vol.img 15000 >/dev/null");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The partition table goes in through the disk, as a user's tool would.
  Bytes mbr = load(dir.file("flat.img"));
  mbr.resize(512);
  ASSERT_EQ(detect_and_open(handle, hdd.c_str(), false), kOk);
  ASSERT_EQ(image_write(handle, 0, 512, mbr.data()), kOk);
  image_close(handle);
  const auto bp = test::run_rvx({"BP", hdd, "0", dir.file("vol.img")});
  EXPECT_EQ(bp.exit_code, 0) << bp.out;
  EXPECT_EQ(test::run({"qemu-img", "check", "-f", "parallels", hdd}).exit_code, 0);
  const auto bg = test::run_rvx({"BG", hdd, "0", dir.file("back.img")});
  EXPECT_EQ(bg.exit_code, 0);
  const Bytes vol = load(dir.file("vol.img"));
  EXPECT_TRUE(load(dir.file("back.img")) == vol);
}

// A classic-header file written here from the raw disk (clusters of 8
// sectors, empty ones left out; the sector count at 36 is filled too, since
// qemu-img reads it in these files as well): qemu-img sees the same disk,
// and after rvx's puts its check is clean and the volume is whole.
Bytes classic_from_raw(const Bytes& raw) {
  constexpr std::uint32_t kCluster = 4096;
  const auto count = static_cast<std::uint32_t>(raw.size() / kCluster);
  const std::uint64_t start = parallels_classic_data_start(count);
  Bytes file(start);
  std::memcpy(file.data(), "WithoutFreeSpace", 16);
  store_le32(&file[16], 2);
  store_le32(&file[20], 16);
  store_le32(&file[24], static_cast<std::uint32_t>(raw.size() / (16 * kCluster)));
  store_le32(&file[28], kCluster / 512);
  store_le32(&file[32], count);
  store_le64(&file[36], raw.size() / 512);
  for (std::uint32_t c = 0; c < count; ++c) {
    const auto first = raw.begin() + static_cast<std::ptrdiff_t>(std::uint64_t{c} * kCluster);
    if (std::all_of(first, first + kCluster, [](std::uint8_t b) { return b == 0; })) continue;
    store_le32(&file[64 + 4 * std::size_t{c}], static_cast<std::uint32_t>(file.size() / 512));
    file.insert(file.end(), first, first + kCluster);
  }
  return file;
}

TEST(ParallelsPeers, ClassicFileAgreesWithQemu) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disks(dir, ""));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string hdd = dir.file("classic.hdd");
  test::write_file(hdd, classic_from_raw(load(dir.file("disk.img"))));
  const auto same = test::run({"qemu-img", "compare", "-f", "parallels", "-F", "raw", hdd, dir.file("disk.img")});
  ASSERT_EQ(same.exit_code, 0) << same.out << same.err;
  ImageHandle handle;
  ASSERT_EQ(detect_and_open(handle, hdd.c_str(), true), kOk);
  DiskGeometry g;
  image_geometry(handle, g);
  EXPECT_EQ(g.capacity(), load(dir.file("disk.img")).size()) << "cylinders x heads x sectors per cluster";
  image_close(handle);

  EXPECT_EQ(test::run_rvx({"P", hdd, "0", dir.file("new.txt")}).exit_code, 0);
  EXPECT_EQ(test::run_rvx({"PL", hdd, "0", dir.file("Long name file.text"), "\\DOCS"}).exit_code, 0);
  EXPECT_EQ(test::run_rvx({"D", hdd, "0", "\\DOCS\\SUB\\GONE.TXT"}).exit_code, 0);
  const auto checked = test::run({"qemu-img", "check", "-f", "parallels", hdd});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  const std::string script = "set -e; cd " + test::shell_quote(dir.path()) +
                             "; qemu-img convert -f parallels -O raw classic.hdd out.raw"
                             "; dd if=out.raw of=out.vol bs=512 skip=2048 count=50000 status=none"
                             "; fsck.fat -n out.vol"
                             "; export MTOOLS_SKIP_CHECK=1; mcopy -n -i out.vol ::NEW.TXT m_new.txt"
                             "; mdir -i out.vol ::DOCS > docs.txt; ! mdir -i out.vol ::DOCS/SUB/GONE.TXT";
  const auto peer = test::run_shell(script);
  ASSERT_EQ(peer.exit_code, 0) << peer.out << peer.err;
  EXPECT_TRUE(load(dir.file("m_new.txt")) == load(dir.file("new.txt")));
  const Bytes docs = load(dir.file("docs.txt"));
  EXPECT_NE(std::string(docs.begin(), docs.end()).find("Long name file.text"), std::string::npos);
}

// A file left marked in use (the word at 44, as qemu-img writes it while it
// has the file open) is read, and every write command is refused without a
// change.
TEST(ParallelsPeers, FileLeftInUseOpensReadOnly) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disks(dir, ""));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string hdd = dir.file("disk.hdd");
  Bytes file = load(hdd);
  store_le32(&file[44], 0x746F6E59);
  test::write_file(hdd, file);
  const auto listed = test::run_rvx({hdd, "0"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.out.find("BIG.BIN"), std::string::npos);
  EXPECT_EQ(test::run_rvx({"P", hdd, "0", dir.file("new.txt")}).exit_code, 1);
  EXPECT_EQ(test::run_rvx({"D", hdd, "0", "\\BIG.BIN"}).exit_code, 1);
  EXPECT_TRUE(load(hdd) == file);
}

}  // namespace
}  // namespace rvx
