// Partition and floppy selection end to end: the listing lines for PC-98 and
// PC/AT disks, numbers out of range, and the headerless floppy fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx::test {
namespace {

constexpr const char* kDone = "正常に終了しました。";
constexpr const char* kMsg34 = "パーティション情報(PC/AT)の取得に失敗しました。";
constexpr const char* kMsg38 = "パーティション番号が不正です。(%u)";

HdiDisk two_partition_disk() {
  HdiDisk disk;
  disk.partitions = {{1, 20, "MS-DOS 6.20"}, {21, 63, "\x83\x66\x81\x5B\x83\x5E"}};  // second name: "データ"
  return disk;
}

TEST(PartitionList, Pc98LinesAndClosingMessage) {
  TempDir dir;
  const std::string img = dir.file("disk.hdi");
  write_file(img, two_partition_disk().build());
  const CommandResult r = run_rvx({img});
  EXPECT_EQ(r.exit_code, 0);
  // 20 cylinders of 69,632 bytes are 1,392,640 bytes (1 MiB shown);
  // 43 cylinders are 2,994,176 bytes (2 MiB). Names are printed as stored.
  EXPECT_EQ(r.out,
            "0 [MS-DOS 6.20     ] 1MB 1-\n"
            "1 [\x83\x66\x81\x5B\x83\x5E          ] 2MB 21-\n" +
                sjis_line(kDone));
}

TEST(PartitionList, Pc98EmptyTableAndNumbersOutOfRange) {
  TempDir dir;
  const std::string img = dir.file("disk.hdi");
  write_file(img, two_partition_disk().build());
  // A number out of range is a failure: a script that goes on after it
  // ("rvx BG disk 5 copy && rm disk") must not take the partition as copied.
  for (const std::string number : {"2", " 3 ", "4294967295"}) {
    const CommandResult r = run_rvx({img, number});
    EXPECT_EQ(r.exit_code, 1);
    std::uint32_t n = static_cast<std::uint32_t>(std::stoul(number));
    EXPECT_EQ(r.out, sjis_line(kMsg38, std::to_string(n)));
  }
  HdiDisk empty;
  write_file(img, empty.build());
  EXPECT_EQ(run_rvx({img}).out, sjis_line(kDone));
  const CommandResult get = run_rvx({"BG", img, "0", dir.file("out")});
  EXPECT_EQ(get.exit_code, 1);
  EXPECT_EQ(get.out, sjis_line(kMsg38, "0"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out")));  // nothing was copied
}

TEST(PartitionList, Pc98PathWithCharactersCp932Lacks) {
  TempDir dir;
  const std::string folder = dir.file("jos\xC3\xA9");
  ASSERT_EQ(run({"mkdir", folder}).exit_code, 0);
  const std::string img = folder + "/disk.hdi";
  write_file(img, two_partition_disk().build());
  const CommandResult r = run_rvx({img});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.substr(0, 2), "0 ");
  const std::string out = folder + "/p1.bin";
  EXPECT_EQ(run_rvx({"BG", img, "1", out}).exit_code, 0);
  EXPECT_EQ(read_file(out).size(), 43u * HdiDisk::kCylinderBytes);
}

// sfdisk's own dump of the layout: one line per partition with start, size
// and type.
struct SfdiskPartition {
  int number;
  std::uint32_t start;
  std::uint32_t size;
  unsigned type;
};

std::vector<SfdiskPartition> sfdisk_layout(const std::string& raw) {
  const CommandResult dump = run({"sfdisk", "-d", raw});
  std::vector<SfdiskPartition> out;
  std::istringstream lines(dump.out);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(" : start=");
    if (colon == std::string::npos) continue;
    SfdiskPartition p{};
    std::size_t digits = colon;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
    p.number = std::stoi(line.substr(digits, colon - digits));
    std::sscanf(line.c_str() + colon, " : start= %u, size= %u, type=%x", &p.start, &p.size, &p.type);
    out.push_back(p);
  }
  return out;
}

TEST(PartitionList, PcAtFixedVhdWithLogicalDrives) {
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("qemu-img");
  TempDir dir;
  const std::string raw = dir.file("disk.raw");
  const std::string vhd = dir.file("disk.vhd");
  ASSERT_EQ(run({"truncate", "-s", "40M", raw}).exit_code, 0);
  const CommandResult part = run_shell(
      "printf 'label: dos\\n1 : start=2048, size=8192, type=6\\n"
      "2 : start=12288, size=40960, type=5\\n5 : size=4096, type=83\\n"
      "6 : size=6144, type=b\\n' | sfdisk -q " +
      shell_quote(raw));
  ASSERT_EQ(part.exit_code, 0) << part.err;
  const std::vector<SfdiskPartition> layout = sfdisk_layout(raw);
  ASSERT_EQ(layout.size(), 4u);
  ASSERT_EQ(run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed", raw, vhd}).exit_code, 0);

  const CommandResult r = run_rvx({vhd});
  EXPECT_EQ(r.exit_code, 0);
  std::string want;
  const char* names[] = {"DOS FAT16(32M-2G)", nullptr, "Linux ext2fs", "DOS FAT32"};
  int index = 0;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (names[i] == nullptr) continue;  // the extended partition itself is not listed
    char line[128];
    std::snprintf(line, sizeof line, "%d %02X[%s] %uMB %u-\n", index++, layout[i].type, names[i],
                  static_cast<unsigned>((std::uint64_t{layout[i].size} * 512) >> 20), layout[i].start);
    want += line;
  }
  EXPECT_EQ(r.out, want + sjis_line(kDone));
  EXPECT_GT(layout[2].start, 12288u);  // logical drives sit behind their own records

  // The second logical drive's bytes, against dd of the raw disk.
  const std::string out = dir.file("logical.bin");
  ASSERT_EQ(run_rvx({"BG", vhd, "2", out}).exit_code, 0);
  EXPECT_EQ(read_file(out), file_range(raw, std::uint64_t{layout[3].start} * 512, std::uint64_t{layout[3].size} * 512));
}

TEST(PartitionList, PcAtDiskWithoutSignatureIsOneWholeDiskPartition) {
  RVX_REQUIRE_TOOL("qemu-img");
  TempDir dir;
  const std::string raw = dir.file("blank.raw");
  const std::string vhd = dir.file("blank.vhd");
  ASSERT_EQ(run({"truncate", "-s", "8M", raw}).exit_code, 0);
  ASSERT_EQ(run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed", raw, vhd}).exit_code, 0);
  const CommandResult r = run_rvx({vhd});
  EXPECT_EQ(r.exit_code, 0);
  // The size follows the VHD's own geometry, which may round the disk up.
  EXPECT_EQ(r.out.substr(0, 15), "0 00[UNKNOWN] 8");
  EXPECT_EQ(r.out.substr(r.out.find("MB ")), "MB 0-\n" + sjis_line(kDone));
}

// A raw disk of whole mebibytes (.h0-.h4) is an FM-Towns disk.
TEST(PartitionList, FmTownsRawDisk) {
  TempDir dir;
  std::vector<std::uint8_t> disk(4u << 20);
  for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<std::uint8_t>(i / 512 + 3);
  std::fill_n(disk.begin(), 1024, 0);
  const std::uint8_t ipl[] = {'I', 'P', 'L', '4'};
  const std::uint8_t maker[] = {0x95, 0x78, 0x8E, 0x6D, 0x92, 0xCA};  // the maker's name in Shift_JIS
  std::copy(std::begin(ipl), std::end(ipl), disk.begin());
  std::copy(std::begin(maker), std::end(maker), disk.begin() + 512);
  auto entry = [&](int slot, std::uint8_t type, std::uint32_t start, std::uint32_t size, const char* name) {
    std::uint8_t* e = disk.data() + 544 + slot * 48;
    e[1] = type;
    store_le32(e + 2, start);
    store_le32(e + 6, size);
    std::copy_n(name, 10, e + 16);
  };
  entry(0, 0x01, 64, 2048, "TOWNS OS  ");
  entry(2, 0x81, 2112, 4096, "DATA\0\0\0\0\0\0");
  const std::string img = dir.file("disk.H0");
  write_file(img, disk);

  const CommandResult r = run_rvx({img});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "0 01[TOWNS OS  ] 1MB 64-\n1 81[DATA] 2MB 2112-\n" + sjis_line(kDone));

  const std::string out = dir.file("p1.bin");
  EXPECT_EQ(run_rvx({"BG", img, "1", out}).exit_code, 0);
  EXPECT_EQ(read_file(out), file_range(img, 2112ull * 512, 4096ull * 512));

  disk[3] = '3';  // "IPL3": no longer a Towns table
  write_file(img, disk);
  const CommandResult unmarked = run_rvx({img, "0"});
  EXPECT_EQ(unmarked.exit_code, 1);
  EXPECT_EQ(unmarked.out, sjis_line("パーティション情報(FM-Towns)の取得に失敗しました。"));
}

// Fill a file with a pattern of its 512-byte block numbers, unlike any
// container header.
std::vector<std::uint8_t> patterned(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i / 512) * 7 + 1);
  return bytes;
}

TEST(FloppyFallback, ByExtensionAndExactSize) {
  TempDir dir;
  const std::vector<std::uint8_t> floppy = patterned(1261568);
  const std::string xdf = dir.file("disk.XDF");
  write_file(xdf, floppy);
  // Opened as a single 1232 x 1024-byte floppy: any partition number is the
  // whole floppy.
  const std::string out = dir.file("out.bin");
  const CommandResult got = run_rvx({"BG", xdf, "7", out});
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out, sjis_line(kDone));
  EXPECT_EQ(read_file(out), floppy);

  // The same bytes under another extension are handed on unopened.
  const std::string dat = dir.file("disk.dat");
  write_file(dat, floppy);
  const CommandResult unopened = run_rvx({dat});
  EXPECT_EQ(unopened.exit_code, 1);
  EXPECT_EQ(unopened.out, sjis_line(kMsg34));

  // One byte off a standard size: the open fails silently.
  const std::string ima = dir.file("disk.ima");
  write_file(ima, patterned(1474561));
  const CommandResult odd = run_rvx({ima});
  EXPECT_EQ(odd.exit_code, 1);
  EXPECT_EQ(odd.out, "");
}

// The detection and the fallback look at the image through one open of it,
// read-only and read-write alike: a header probe that refuses the file does
// not open it again.
TEST(FloppyFallback, TheImageFileIsOpenedOnce) {
  RVX_REQUIRE_TOOL("strace");
  RVX_REQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  const std::string trace = dir.file("trace.log");
  if (run({"strace", "-o", trace, "true"}).exit_code != 0) GTEST_SKIP() << "strace cannot trace here";
  const std::string ima = dir.file("disk.ima");
  ASSERT_EQ(run({"mkfs.fat", "-C", ima, "1440"}).exit_code, 0);
  const std::string hdi = dir.file("disk.hdi");
  write_file(hdi, two_partition_disk().build());
  write_file(dir.file("flat.bin"), std::vector<std::uint8_t>(1474560));
  const std::vector<std::vector<std::string>> commands = {
      {ima},
      {"BP", ima, "0", dir.file("flat.bin")},
      {hdi},
  };
  for (const auto& args : commands) {
    const std::string image = args[0] == "BP" ? args[1] : args[0];
    SCOPED_TRACE(args[0] + " " + image);
    const CommandResult r = run_rvx_traced(trace, "open,openat", args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::vector<std::uint8_t> bytes = read_file(trace);
    std::istringstream log(std::string(bytes.begin(), bytes.end()));
    int opens = 0;
    for (std::string line; std::getline(log, line);) opens += line.find("\"" + image + "\"") != std::string::npos;
    EXPECT_EQ(opens, 1);
  }
}

}  // namespace
}  // namespace rvx::test
