// The partition-table writers: each table written onto a blank disk file is
// read back by rvx's own reader and, for PC/AT disks, checked by sfdisk and
// sgdisk.
#include "partition/table_write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/flat_image.h"
#include "partition/partition_table.h"
#include "partition/x68k_disk.h"
#include "support/test_support.h"
#include "text/host_text.h"

namespace rvx {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A blank disk file (a hole of the given size) opened as a flat disk.
struct BlankDisk {
  test::TempDir dir;
  std::string path = dir.file("disk.img");
  DiskGeometry geometry;
  ImageHandle handle;

  explicit BlankDisk(const DiskGeometry& g) : geometry(g) {
    test::write_file(path, std::string());
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(g.capacity())), 0);
    EXPECT_EQ(open_flat_with_geometry(handle, path.c_str(), false, 0, g), kOk);
  }
};

DiskGeometry disk(std::uint64_t bytes, std::uint32_t bps, std::uint32_t heads, std::uint32_t spt) {
  return {.total_sectors = bytes / bps, .heads = heads, .sectors_per_track = spt, .bytes_per_sector = bps};
}

std::string sjis(const std::string& utf8) {
  std::string out;
  EXPECT_TRUE(utf8_to_cp932(utf8, out));
  return out;
}

TEST(TableWrite, MbrReadsBackAndSfdiskDumpsIt) {
  BlankDisk d(disk(64 * kMiB, 512, 16, 63));
  const std::vector<NewPartition> parts = {{.start = 2048, .count = 20480, .type = 0x06, .name = {}},
                                           {.start = 22528, .count = 10000, .type = 0x01, .name = {}}};
  ASSERT_EQ(write_mbr(d.handle, parts), kOk);
  std::vector<PcAtPartitionEntry> read;
  ASSERT_EQ(read_pcat_partitions(d.handle, 0, kMaxPartitions, read), kOk);
  ASSERT_EQ(read.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read[i].type, parts[i].type);
    EXPECT_EQ(read[i].start_sector, parts[i].start);
    EXPECT_EQ(read[i].sector_count, parts[i].count);
  }
  // Sector 2048 of 16 heads x 63 sectors: cylinder 2, head 0, sector 33.
  EXPECT_EQ(read[0].start_chs, (std::array<std::uint8_t, 3>{0, 33, 2}));
  const std::vector<std::uint8_t> head = test::read_file(d.path);
  EXPECT_TRUE(looks_like_pcat_disk(std::span(head).first(1024), d.geometry.total_sectors));

  RVX_REQUIRE_TOOL("sfdisk");
  const test::CommandResult dump = test::run({"sfdisk", "--dump", d.path});
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_NE(dump.out.find("start=        2048, size=       20480, type=6"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("start=       22528, size=       10000, type=1"), std::string::npos) << dump.out;
}

TEST(TableWrite, GptReadsBackAndSgdiskFindsNoProblem) {
  BlankDisk d(disk(64 * kMiB, 512, 16, 63));
  const std::vector<NewPartition> parts = {{.start = 2048, .count = 40960, .type = 0, .name = "データ"},
                                           {.start = 43008, .count = 2048, .type = 0, .name = "second"}};
  ASSERT_EQ(write_gpt(d.handle, parts), kOk);
  std::vector<PcAtPartitionEntry> read;
  ASSERT_EQ(read_pcat_partitions(d.handle, 0, kMaxPartitions, read), kOk);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].start_sector, 43008u);
  EXPECT_EQ(read[1].sector_count, 2048u);
  const std::vector<std::uint8_t> bytes = test::read_file(d.path);
  const std::uint64_t last = d.geometry.total_sectors - 1;
  EXPECT_EQ(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(last * 512),
                        bytes.begin() + static_cast<std::ptrdiff_t>(last * 512 + 8)),
            "EFI PART");

  RVX_REQUIRE_TOOL("sgdisk");
  const test::CommandResult verify = test::run({"sgdisk", "-v", d.path});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
  const test::CommandResult info = test::run({"sgdisk", "-i", "1", d.path});
  EXPECT_NE(info.out.find("Microsoft basic data"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("'データ'"), std::string::npos) << info.out;
}

TEST(TableWrite, Pc98TableReadsBackOnEverySectorSize) {
  for (const std::uint32_t bps : {256u, 512u, 1024u}) {
    SCOPED_TRACE(bps);
    BlankDisk d(disk(64ull * 8 * 17 * bps, bps, 8, 17));
    const std::vector<NewPartition> parts = {{.start = 1, .count = 20, .type = 0xA1, .name = sjis("ゲーム")},
                                             {.start = 21, .count = 43, .type = 0x91, .name = "DATA"}};
    ASSERT_EQ(write_pc98_table(d.handle, parts), kOk);
    std::vector<Pc98PartitionEntry> read;
    ASSERT_EQ(read_pc98_partitions(d.handle, bps, kMaxPartitions, read), kOk);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].start_cylinder(), 1);
    EXPECT_EQ(read[0].end_cylinder(), 20);
    EXPECT_EQ(read[1].start_cylinder(), 21);
    EXPECT_EQ(read[1].end_cylinder(), 63);
    EXPECT_EQ(read[0].raw[1], 0xA1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read[0].name()), 16), sjis("ゲーム") + "          ");
    const std::vector<std::uint8_t> bytes = test::read_file(d.path);
    EXPECT_EQ(bytes[254], 0x55);
    EXPECT_EQ(bytes[255], 0xAA);
  }
}

TEST(TableWrite, TownsTableReadsBack) {
  BlankDisk d(disk(40 * kMiB, 512, 64, 32));
  const std::vector<NewPartition> parts = {{.start = 2048, .count = 40960, .type = 0x01, .name = sjis("ＴＯＷＮＳ")},
                                           {.start = 43008, .count = 2048, .type = 0x01, .name = "B"}};
  ASSERT_EQ(write_towns_table(d.handle, parts), kOk);
  std::vector<TownsPartitionEntry> read;
  ASSERT_EQ(read_towns_partitions(d.handle, kMaxPartitions, read), kOk);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].start_sector(), 2048u);
  EXPECT_EQ(read[0].sector_count(), 40960u);
  EXPECT_EQ(read[1].type(), 0x01);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read[0].name()), 10), sjis("ＴＯＷＮＳ"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read[1].name()), 10), "B         ");
}

TEST(TableWrite, X68kScsiAndSasiTablesOpenAndReadBack) {
  struct Case {
    const char* name;
    bool scsi;
    std::uint32_t bps;
  };
  for (const Case c : {Case{"scsi", true, 1024}, Case{"sasi", false, 256}}) {
    SCOPED_TRACE(c.name);
    BlankDisk d(disk(20 * kMiB, c.bps, 16, 63));
    const std::uint64_t first = 32768 / c.bps;
    const std::vector<NewPartition> parts = {{.start = first, .count = 8192, .type = 0, .name = {}},
                                             {.start = first + 8192, .count = 4096, .type = 0, .name = {}}};
    ASSERT_EQ(write_x68k_table(d.handle, c.scsi, parts), kOk);
    std::vector<X68kPartitionEntry> read;
    ASSERT_EQ(read_x68k_partitions(d.handle, kMaxPartitions, read), kOk);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].start_sector(), first);
    EXPECT_EQ(read[1].start_sector(), first + 8192);
    EXPECT_EQ(read[1].sector_count, 4096u);
    image_close(d.handle);
    ImageHandle probed;
    ASSERT_EQ(probe_x68k_hard_disk(probed, d.path.c_str(), true), kOk);
    DiskGeometry g;
    image_geometry(probed, g);
    EXPECT_EQ(g.bytes_per_sector, c.bps);
    EXPECT_EQ(g.total_sectors, d.geometry.total_sectors);
  }
}

}  // namespace
}  // namespace rvx
