// BG and BP: whole partitions to and from flat host files.
#include "cli/raw_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx::test {
namespace {

// The expectations pass these texts through sjis_line, because rvx prints Shift_JIS; its second
// argument takes the place of %s.
constexpr const char* kDone = "正常に終了しました。";
constexpr const char* kMsg29 = "読み込み元ファイルパスが不正です。[%s]";
constexpr const char* kMsg31 = "ファイルを作成できません。[%s]";
constexpr const char* kMsg35 = "パーティション情報(PC-98)の取得に失敗しました。";
constexpr const char* kMsg58 = "イメージファイルからの読み込みに失敗しました。";
constexpr const char* kMsg59 = "イメージファイルへの書き込みに失敗しました。";
constexpr const char* kMsg62WithPath = "ファイルの書き込みに失敗しました。[%s]";

TEST(ChunkWalk, PiecesOfAPartition) {
  struct Case {
    std::uint64_t total;
    std::vector<std::uint32_t> lengths;
  };
  const Case cases[] = {
      {1000000, {262144, 262144, 262144, 213568}},
      {262144, {262144}},
      {262145, {262144, 1}},
      {0, {}},
  };
  // Three full pieces are 786432 bytes, so a total of 1000000 leaves 213568 for the last one. A
  // total of 0 must end the loop before its first pass, leaving the list empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    std::vector<std::uint32_t> lengths;
    std::uint64_t expected_position = 0;
    for (ChunkWalk w = ChunkWalk::start(kRawPieceBytes, c.total); w.more(); w.next()) {
      EXPECT_EQ(w.position, expected_position);
      EXPECT_EQ(w.index, lengths.size());
      // The current piece still counts as remaining: at the second piece of 1000000 the value is
      // 737856.
      EXPECT_EQ(w.remaining, c.total - w.position);
      lengths.push_back(w.length);
      expected_position += w.length;
    }
    EXPECT_EQ(lengths, c.lengths);
  }
}

class RawTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ends of a range are inclusive: 1 to 20 is 20 cylinders, 21 to 63 is 43. Cylinder 0
    // belongs to neither partition.
    disk.partitions = {{1, 20, "FIRST"}, {21, 63, "SECOND"}};
    original = disk.build();
    write_file(img, original);
  }

  // Byte position of a cylinder in the HDI file, past its header. The product is widened to 64
  // bits before the multiplication.
  static std::uint64_t offset_of_cylinder(std::uint32_t c) {
    return HdiDisk::kHeaderBytes + std::uint64_t{c} * HdiDisk::kCylinderBytes;
  }

  // Declared before img and flat, whose initialisers call dir.file: members are built in
  // declaration order.
  TempDir dir;
  HdiDisk disk;
  std::vector<std::uint8_t> original;
  const std::string img = dir.file("disk.hdi");
  const std::string flat = dir.file("part.bin");
};

TEST_F(RawTransfer, GetEqualsTheBytesOfThePartition) {
  // Longer than the 2,994,176 bytes of partition 1, so a file overwritten without being cut would
  // keep a tail of x and fail the comparison.
  write_file(flat, std::string(5000000, 'x'));  // an existing file is replaced
  const CommandResult r = run_rvx({"BG", img, "1", flat});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, sjis_line(kDone));
  EXPECT_EQ(read_file(flat), file_range(img, offset_of_cylinder(21), 43ull * HdiDisk::kCylinderBytes));
  EXPECT_EQ(read_file(img), original);
}

// Room a file takes on the host file system, in bytes.
std::uint64_t allocated_bytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return std::uint64_t(st.st_blocks) * 512;
}

// A mostly empty partition: the flat file holds exactly its bytes, but only
// the 4 KiB blocks that are not all zeros take room on the host (zeros at the
// end are a hole as well).
TEST_F(RawTransfer, GetLeavesBlocksOfZerosAsHoles) {
  constexpr std::uint64_t kBlock = 4096;
  const std::uint64_t size = 20ull * HdiDisk::kCylinderBytes;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> marks;  // partition offsets of the only bytes that are not zero
  };
  const Case cases[] = {
      {"nothing but zeros", {}},
      {"both ends", {0, size - 1}},
      {"single bytes inside blocks, then zeros",
       {kBlock + 1, 2 * kBlock - 1, kRawPieceBytes - 1, kRawPieceBytes, 300000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> image = original;
    const auto start = image.begin() + static_cast<std::ptrdiff_t>(offset_of_cylinder(1));
    std::fill_n(start, size, 0);
    std::vector<std::uint64_t> blocks;
    for (const std::uint64_t at : c.marks) {
      start[static_cast<std::ptrdiff_t>(at)] = 0xA5;
      if (std::find(blocks.begin(), blocks.end(), at / kBlock) == blocks.end()) blocks.push_back(at / kBlock);
    }
    write_file(img, image);
    const CommandResult r = run_rvx({"BG", img, "0", flat});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, sjis_line(kDone));
    EXPECT_EQ(read_file(flat), std::vector<std::uint8_t>(start, start + static_cast<std::ptrdiff_t>(size)));
    EXPECT_LE(allocated_bytes(flat), blocks.size() * kBlock + 2 * kBlock) << "of " << size << " bytes";
  }
}

// A disk device keeps what it held where nothing is written: a get onto
// one writes every byte, the zeros too, and leaves its size alone.
TEST_F(RawTransfer, GetOntoADeviceWritesTheZerosToo) {
  RVX_REQUIRE_TOOL("losetup");
  const std::uint64_t size = 20ull * HdiDisk::kCylinderBytes;
  std::vector<std::uint8_t> image = original;
  const auto start = image.begin() + static_cast<std::ptrdiff_t>(offset_of_cylinder(1));
  std::fill_n(start, size, 0);
  start[70000] = 0xA5;
  write_file(img, image);
  const std::string backing = dir.file("device.bin");
  write_file(backing, std::vector<std::uint8_t>(size, 0xFF));
  const LoopDevice loop(backing, 0, size);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device could be set up";
  const CommandResult r = run_rvx({"BG", img, "0", loop.device()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, sjis_line(kDone));
  EXPECT_EQ(read_file(loop.device()), std::vector<std::uint8_t>(start, start + static_cast<std::ptrdiff_t>(size)));
}

TEST_F(RawTransfer, PutOfTheWrongSizeLeavesTheImageAlone) {
  // The partition holds 1,392,640 bytes. One more, one less and none at all must be refused, since
  // BP takes an exact match.
  for (const std::uint64_t size : {20ull * HdiDisk::kCylinderBytes + 1, 20ull * HdiDisk::kCylinderBytes - 1, 0ull}) {
    SCOPED_TRACE(size);
    write_file(flat, std::vector<std::uint8_t>(size, 0xE5));
    const CommandResult r = run_rvx({"BP", img, "0", flat});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, sjis_line(kMsg29, flat));
    EXPECT_EQ(read_file(img), original);
  }
}

TEST_F(RawTransfer, PutThenGetRoundTrips) {
  std::vector<std::uint8_t> data(20ull * HdiDisk::kCylinderBytes);
  // The multiplier is odd, so no two of these 32-bit words are equal and a piece written at the
  // wrong place shows up.
  for (std::size_t i = 0; i < data.size(); i += 4)
    store_le32(data.data() + i, static_cast<std::uint32_t>(i * 2654435761u));
  write_file(flat, data);
  const CommandResult put = run_rvx({"BP", img, "0", flat});
  EXPECT_EQ(put.exit_code, 0);
  EXPECT_EQ(put.out, sjis_line(kDone));

  // Comparing the whole image also proves that the header, cylinder 0 and the second partition
  // kept their bytes.
  std::vector<std::uint8_t> expected = original;
  std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset_of_cylinder(1)));
  EXPECT_EQ(read_file(img), expected);

  const std::string back = dir.file("back.bin");
  EXPECT_EQ(run_rvx({"BG", img, "0", back}).exit_code, 0);
  EXPECT_EQ(read_file(back), data);
}

TEST_F(RawTransfer, GetOntoTheImageItselfIsRefused) {
  const CommandResult r = run_rvx({"BG", img, "0", img});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sjis_line(kMsg31, img));
  EXPECT_EQ(read_file(img), original);
}

// An entry that runs past the end of the disk moves no bytes at all.
TEST_F(RawTransfer, PartitionPastTheDiskEndIsRefusedBeforeAnyTransfer) {
  disk.partitions = {{1, 100, "TOO LONG"}};
  original = disk.build();
  write_file(img, original);
  // As large as the entry claims, so the size check on the flat file passes and the refusal has to
  // come from the disk's end.
  write_file(flat, std::vector<std::uint8_t>(100ull * HdiDisk::kCylinderBytes, 0xE5));
  const CommandResult put = run_rvx({"BP", img, "0", flat});
  EXPECT_EQ(put.exit_code, 1);
  EXPECT_EQ(put.out, sjis_line(kMsg59));
  EXPECT_EQ(read_file(img), original);

  // A fresh name, because flat already exists and could not show whether BG created a file.
  const CommandResult get = run_rvx({"BG", img, "0", dir.file("out.bin")});
  EXPECT_EQ(get.exit_code, 1);
  EXPECT_EQ(get.out, sjis_line(kMsg58));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.bin"))) << "no flat file of a get that moved nothing";
}

// A host file system that takes no more bytes (here: a file-size limit on
// the rvx process, past which writes fail): the flat file cut short is
// removed and named. Through a link the user named, the file it leads to
// goes and the link stays.
TEST_F(RawTransfer, GetOntoAFailingHostFileSystemLeavesNoFlatFile) {
  // The link dangles until write_file creates its target. The target is written again in each
  // round, as the round before removed it.
  const std::string link = dir.file("link.bin");
  std::filesystem::create_symlink(flat, link);
  for (const std::string& named : {flat, link}) {
    SCOPED_TRACE(named);
    write_file(flat, std::string(100, 'x'));
    // The ignored XFSZ signal survives exec, so a write past the limit returns an error instead of
    // killing rvx. The limit is far below the size of partition 1.
    const CommandResult r = run_shell("trap '' XFSZ; ulimit -f 40; exec " + shell_quote(rvx_binary()) + " BG " +
                                      shell_quote(img) + " 1 " + shell_quote(named));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, sjis_line(kMsg62WithPath, named));
    EXPECT_FALSE(std::filesystem::exists(flat));
  }
  // is_symlink looks at the link itself; exists would follow it to the removed target and report
  // false.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// An end cylinder before the start: listed with no size, never selected.
TEST_F(RawTransfer, Pc98EntryEndingBeforeItStarts) {
  disk.partitions = {{30, 10, "BACKWARDS"}};
  write_file(img, disk.build());
  EXPECT_EQ(run_rvx({img}).out, "0 [BACKWARDS       ] 0MB 30-\n" + sjis_line(kDone));
  const CommandResult get = run_rvx({"BG", img, "0", flat});
  EXPECT_EQ(get.exit_code, 1);
  EXPECT_EQ(get.out, sjis_line(kMsg35));
}

// A 4 MiB PC/AT disk of one partition of `sectors` sectors from sector
// 2048, its other bytes as `raw` has them, as a fixed VHD made by qemu-img.
constexpr std::uint32_t kMbrStart = 2048;
std::string mbr_vhd(const TempDir& dir, std::vector<std::uint8_t> raw, std::uint32_t sectors) {
  raw.resize(4u << 20);
  std::uint8_t* entry = raw.data() + 446;
  entry[4] = 0x06;
  store_le32(entry + 8, kMbrStart);
  store_le32(entry + 12, sectors);
  raw[510] = 0x55;
  raw[511] = 0xAA;
  write_file(dir.file("disk.raw"), raw);
  const std::string vhd = dir.file("disk.vhd");
  EXPECT_EQ(run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed", dir.file("disk.raw"), vhd})
                .exit_code,
            0);
  return vhd;
}

// A partition of an odd number of sectors ends inside a host block: that
// last part is written when it holds data and is a hole when it does not.
TEST(RawTransferSparse, PartitionEndingInsideAHostBlock) {
  RVX_REQUIRE_TOOL("qemu-img");
  constexpr std::uint32_t kSectors = 2049;
  for (const std::uint32_t marked : {kSectors - 1, 5u}) {
    SCOPED_TRACE(marked);
    TempDir dir;
    std::vector<std::uint8_t> raw(4u << 20);
    raw[(kMbrStart + marked) * 512ull + 7] = 0x5A;
    const std::string vhd = mbr_vhd(dir, raw, kSectors);
    const std::string flat = dir.file("part.bin");
    EXPECT_EQ(run_rvx({"BG", vhd, "0", flat}).exit_code, 0);
    EXPECT_EQ(read_file(flat), file_range(dir.file("disk.raw"), kMbrStart * 512ull, kSectors * 512ull));
  }
}

// A PC/AT entry of zero sectors: BG makes an empty file and BP takes only
// an empty one, without touching the image.
TEST(RawTransferEmpty, ZeroSizedPartition) {
  RVX_REQUIRE_TOOL("qemu-img");
  TempDir dir;
  const std::string vhd = mbr_vhd(dir, {}, 0);
  const std::vector<std::uint8_t> before = read_file(vhd);

  const std::string flat = dir.file("empty.bin");
  write_file(flat, std::string("old contents"));
  EXPECT_EQ(run_rvx({"BG", vhd, "0", flat}).exit_code, 0);
  EXPECT_TRUE(read_file(flat).empty());
  EXPECT_EQ(run_rvx({"BP", vhd, "0", flat}).exit_code, 0);
  write_file(flat, std::string("x"));
  EXPECT_EQ(run_rvx({"BP", vhd, "0", flat}).out, sjis_line(kMsg29, flat));
  EXPECT_EQ(read_file(vhd), before);
}

}  // namespace
}  // namespace rvx::test
