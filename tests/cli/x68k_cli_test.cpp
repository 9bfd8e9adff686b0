// X68000 disks end to end: generated SCSI and SASI hard disks with Human68k
// partitions (FAT16 tables most significant byte first) and 2HD floppies,
// listed, read and written through rvx; every written volume is checked by
// the generator's own reader, not by the engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "support/test_support.h"
#include "support/x68k_builder.h"
#include "text/byte_order.h"

namespace rvx::test {
namespace {

// rvx writes Shift_JIS into a pipe, so the tests pass these texts through sjis or sjis_line before
// comparing them with its output.
constexpr const char* kDone = "正常に終了しました。";
constexpr const char* kMsg36 = "パーティション情報(X68000)の取得に失敗しました。";
// The %s takes the reason: the bad-volume cases expect kMsg63 between the angle brackets.
constexpr const char* kMsg42 = "FAT情報の取得に失敗しました。<%s>";
constexpr const char* kMsg63 = "FAT構造が不正です。";

constexpr std::uint32_t kPartitionStart = 32;  // in 1024-byte sectors

// A FAT16 Human68k volume of 5000 sectors of 1024 bytes.
Human68kVolume hard_disk_volume() {
  // This description serves twice: build() makes the volume from it and check() later reads the
  // written volume back with it. Ten table sectors hold 10 * 1024 / 2 = 5120 two-byte entries,
  // enough even at one cluster for each of the 5000 sectors. The tests use files[0] and files[1]
  // by position, so keep their order.
  Human68kVolume v;
  v.total_sectors = 5000;
  v.root_entries = 512;
  v.table_sectors = 10;
  v.fat16 = true;
  v.maker = "SHARP/KG    1.00";
  v.files = {{"HELLO", "TXT", "hello from an X68000\n"}, {"BIG", "DAT", std::string(3000, 'b')}};
  return v;
}

// A SCSI disk with that volume as its first partition.
std::vector<std::uint8_t> scsi_disk(const Human68kVolume& volume) {
  // The disk is 32 + 5000 + 8 = 5040 sectors long. It has to reach past the end of the partition,
  // because the copy below overwrites bytes in place and cannot make the vector longer.
  std::vector<std::uint8_t> disk = build_x68k_hard_disk(
      true, (kPartitionStart + volume.total_sectors + 8) * 1024,
      {{"Human68k", kPartitionStart, volume.total_sectors}, {"OS-9", 4, 4}, {"Human68k", 0x01000000 | 4, 0}});
  const std::vector<std::uint8_t> bytes = volume.build();
  std::copy(bytes.begin(), bytes.end(), disk.begin() + kPartitionStart * 1024);
  return disk;
}

// Cuts the volume out of the image, from byte 32768 for 5,120,000 bytes, so that check() finds the
// boot sector at offset 0 as it does in a floppy image.
std::vector<std::uint8_t> partition_of(const std::string& path, const Human68kVolume& volume) {
  return file_range(path, kPartitionStart * 1024, std::uint64_t{volume.total_sectors} * 1024);
}

// Name and extension are compared apart, without the dot, and the data must match in full.
bool has_file(const std::vector<X68kFile>& files, const std::string& name, const std::string& ext,
              const std::string& data) {
  for (const X68kFile& f : files)
    if (f.name == name && f.ext == ext && f.data == data) return true;
  return false;
}

// The steps share one image and build on each other: the file put by P must still be whole after D
// has removed BIG.DAT.
TEST(X68kDisks, ScsiPartitionListGetPutDelete) {
  TempDir dir;
  const Human68kVolume volume = hard_disk_volume();
  const std::string img = dir.file("disk.hds");
  write_file(img, scsi_disk(volume));

  // Entries of other systems are left out; the empty Human68k entry stays listed.
  CommandResult r = run_rvx({img});
  EXPECT_EQ(r.exit_code, 0);
  // 5000 * 1024 bytes are 4.88 MiB, shown rounded down as 4MB. The skipped OS-9 entry uses up no
  // number, so the third entry becomes 1, and the top byte of its start value is not part of the
  // printed 4.
  EXPECT_EQ(r.out, "0 4MB 32-\n1 0MB 4-\n" + sjis_line(kDone));

  r = run_rvx({img, "0"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("HELLO.TXT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3,000"), std::string::npos) << r.out;

  const std::string dest = dir.file("dest");
  ASSERT_EQ(run({"mkdir", dest}).exit_code, 0);
  r = run_rvx({"G", img, "0", dest});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(read_file(dest + "/HELLO.TXT"),
            std::vector<std::uint8_t>(volume.files[0].data.begin(), volume.files[0].data.end()));
  EXPECT_EQ(read_file(dest + "/BIG.DAT").size(), 3000u);

  // 5000 bytes fill four sectors of 1024 and 904 bytes of a fifth, so the put ends in a partly
  // used sector.
  const std::string payload(5000, 'p');
  write_file(dir.file("NEW.BIN"), payload);
  r = run_rvx({"P", img, "0", dir.file("NEW.BIN")});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::vector<X68kFile> found;
  EXPECT_EQ(volume.check(partition_of(img, volume), &found), "");
  EXPECT_TRUE(has_file(found, "NEW", "BIN", payload));
  EXPECT_TRUE(has_file(found, "HELLO", "TXT", volume.files[0].data));

  r = run_rvx({"D", img, "0", "BIG.DAT"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Emptied so that BIG.DAT from the earlier check cannot be taken for a file still on the volume.
  found.clear();
  EXPECT_EQ(volume.check(partition_of(img, volume), &found), "");
  EXPECT_FALSE(has_file(found, "BIG", "DAT", volume.files[1].data));
  EXPECT_TRUE(has_file(found, "NEW", "BIN", payload));
}

TEST(X68kDisks, SasiDiskCountsQuarterKilobyteSectors) {
  TempDir dir;
  const std::string img = dir.file("disk.hdf");
  write_file(img, build_x68k_hard_disk(false, 10 * 1024 * 1024, {{"Human68k", 0x01000000 | 64, 8192}}));
  const CommandResult r = run_rvx({img});
  EXPECT_EQ(r.exit_code, 0);
  // 8192 sectors of 256 bytes are exactly 2 MiB; counted as 1024-byte sectors they would show as
  // 8MB. The start is printed in the disk's own sectors, 64.
  EXPECT_EQ(r.out, "0 2MB 64-\n" + sjis_line(kDone));
  // No volume was copied into this partition, so BG has to deliver its raw bytes without a FAT to
  // read.
  const CommandResult raw = run_rvx({"BG", img, "0", dir.file("part.bin")});
  EXPECT_EQ(raw.exit_code, 0) << raw.out;
  EXPECT_EQ(read_file(dir.file("part.bin")).size(), 8192u * 256);
}

TEST(X68kDisks, TwoHdFloppyListsGetsAndPuts) {
  TempDir dir;
  Human68kVolume floppy;
  floppy.files = {{"README", "DOC", "a 2HD floppy\n"}};
  const std::string img = dir.file("disk.xdf");
  write_file(img, floppy.build());

  CommandResult r = run_rvx({img});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, sjis_line(kDone));  // a floppy's bare form lists nothing
  r = run_rvx({img, "0"});
  EXPECT_NE(r.out.find("README.DOC"), std::string::npos) << r.out;

  write_file(dir.file("GAME.X"), std::string(2500, 'g'));
  r = run_rvx({"PL", img, "0", dir.file("GAME.X")});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::vector<X68kFile> found;
  // A floppy has no partition table, so the whole image is the volume and goes to check() uncut.
  EXPECT_EQ(floppy.check(read_file(img), &found), "");
  EXPECT_TRUE(has_file(found, "GAME", "X", std::string(2500, 'g')));
  EXPECT_TRUE(has_file(found, "README", "DOC", "a 2HD floppy\n"));
}

TEST(X68kDisks, BadInputIsRefusedAndLeavesTheImageUnchanged) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* name;
    std::string out;
  };
  Human68kVolume floppy;
  std::vector<std::uint8_t> no_sector_size = floppy.build();
  // The boot sector fields changed here are the sector size at 18, sectors per cluster at 20 and
  // reserved sectors at 22; the two-byte ones are stored most significant byte first.
  store_be16(&no_sector_size[18], 0);
  std::vector<std::uint8_t> no_cluster_size = floppy.build();
  no_cluster_size[20] = 0;
  std::vector<std::uint8_t> tables_past_end = floppy.build();
  store_be16(&tables_past_end[22], 2000);  // reserved sectors beyond the floppy
  const Human68kVolume volume = hard_disk_volume();
  std::vector<std::uint8_t> bad_partition_boot = scsi_disk(volume);
  bad_partition_boot[kPartitionStart * 1024 + 20] = 3;  // sectors per cluster not a power of two
  const std::string fat_failed = sjis_line(kMsg42, sjis(kMsg63));
  const Case cases[] = {
      {"sector size 0", no_sector_size, "a.xdf", fat_failed},
      {"cluster size 0", no_cluster_size, "b.xdf", fat_failed},
      {"reserved area past the volume", tables_past_end, "c.xdf", fat_failed},
      {"partition with 3 sectors per cluster", bad_partition_boot, "d.hds", fat_failed},
      {"empty partition entry", scsi_disk(volume), "e.hds", sjis_line(kMsg36)},
  };
  for (const Case& c : cases) {
    const std::string img = dir.file(c.name);
    write_file(img, c.bytes);
    // e.hds is an undamaged disk; its fault lies in asking for partition 1, the entry of length 0,
    // which fails at the partition step and so gives kMsg36 instead of a FAT message.
    const std::string partition = std::string(c.name) == "e.hds" ? "1" : "0";
    // Both commands run on the same copy of the image, and both must give the same message, so D
    // has to refuse the volume before the file name matters.
    for (const char* command : {"list", "D"}) {
      const CommandResult r =
          std::string(command) == "D" ? run_rvx({"D", img, partition, "HELLO.TXT"}) : run_rvx({img, partition});
      EXPECT_EQ(r.exit_code, 1) << c.what << command;
      EXPECT_EQ(r.out, c.out) << c.what << command;
      EXPECT_EQ(read_file(img), c.bytes) << c.what << command;
    }
  }
}

}  // namespace
}  // namespace rvx::test
