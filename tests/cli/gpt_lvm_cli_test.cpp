// GUID-partitioned disks and LVM2 logical volumes through the rvx binary:
// disks made with sgdisk, sfdisk and mkfs.fat (and LVM2 volumes made by the
// LVM2 tools on a loop device where the machine allows one, otherwise by the
// test generator), put in a fixed VHD; the list, G, P, PL, D and BG on them,
// checked with fsck.fat, mtools, sgdisk -v and lvs.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "support/lvm2_builder.h"
#include "support/test_support.h"

// Skips the test when one of the tools is missing.
#define REQUIRE_TOOLS(...)                \
  for (const char* tool_ : {__VA_ARGS__}) \
    if (!::rvx::test::tool_available(tool_)) GTEST_SKIP() << tool_ << " missing"

namespace rvx::test {
namespace {

constexpr const char* kDone = "正常に終了しました。";
constexpr const char* kMsg34 = "パーティション情報(PC/AT)の取得に失敗しました。";

std::string sh(const std::string& command) {
  const CommandResult r = run_shell("MTOOLS_SKIP_CHECK=1 LANG=C.UTF-8 " + command);
  EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
  return r.out;
}

std::string q(const std::string& s) { return shell_quote(s); }

std::string listing_line(int index, unsigned type, const char* name, std::uint64_t start, std::uint64_t count) {
  char line[160];
  std::snprintf(line, sizeof line, "%d %02X[%s] %uMB %" PRIu64 "-\n", index, type, name,
                static_cast<unsigned>((count * 512) >> 20), start);
  return line;
}

std::string to_fixed_vhd(const TempDir& dir, const std::string& raw) {
  const std::string vhd = dir.file("disk.vhd");
  const CommandResult r =
      run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed,force_size=on", raw, vhd});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(std::filesystem::file_size(vhd), std::filesystem::file_size(raw) + 512);
  return vhd;
}

void mkfs_at(const std::string& raw, std::uint64_t start, std::uint64_t count, const char* fat_bits) {
  sh("mkfs.fat -F " + std::string(fat_bits) + " -s 1 --offset " + std::to_string(start) + " " + q(raw) + " " +
     std::to_string(count / 2) + " >/dev/null 2>&1");
}

// Sectors of a raw disk, or of a fixed VHD: that is the disk followed by its
// footer, so the disk's bytes sit at their own offsets in the file.
void extract(const std::string& disk, std::uint64_t start, std::uint64_t count, const std::string& out) {
  write_file(out, file_range(disk, start * 512, count * 512));
}

// Changes bytes of a file in place (the disks are 64 MiB; reading them
// whole into memory would cost more than the tests).
void patch_file(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

void flip_byte(const std::string& path, std::uint64_t offset, std::uint8_t mask) {
  std::vector<std::uint8_t> byte = file_range(path, offset, 1);
  ASSERT_EQ(byte.size(), 1u);
  byte[0] ^= mask;
  patch_file(path, offset, byte);
}

bool same_files(const std::string& a, const std::string& b) { return run({"cmp", "-s", a, b}).exit_code == 0; }

// P, PL, G and D on one partition, then the partition alone must pass
// fsck.fat -n and hold what mtools sees.
// `peer` writes sectors of the disk after the commands, as a peer reads
// them out of the image, to a file (the image's own bytes when empty: a
// fixed VHD holds them at their offsets).
using PeerSectors = std::function<void(std::uint64_t start, std::uint64_t count, const std::string& out)>;

void check_file_commands(const TempDir& dir, const std::string& vhd, const std::string& partition, std::uint64_t start,
                         std::uint64_t count, const PeerSectors& peer = {}) {
  SCOPED_TRACE("partition " + partition);
  const std::string src = dir.file("src-" + partition);
  std::filesystem::create_directories(src + "/sub");
  write_file(src + "/a.txt", std::string("first file\n"));
  write_file(src + "/sub/data.bin", std::string(70000, 'd'));
  write_file(dir.file("Long Name " + partition + ".txt"), std::string("long\n"));
  write_file(dir.file("gone.txt"), std::string("to delete\n"));

  EXPECT_EQ(run_rvx({"P", vhd, partition, src + "/a.txt"}).exit_code, 0);
  EXPECT_EQ(run_rvx({"P", vhd, partition, src + "/sub"}).exit_code, 0);
  EXPECT_EQ(run_rvx({"P", vhd, partition, dir.file("gone.txt")}).exit_code, 0);
  EXPECT_EQ(run_rvx({"PL", vhd, partition, dir.file("Long Name " + partition + ".txt")}).exit_code, 0);
  EXPECT_EQ(run_rvx({"D", vhd, partition, "GONE.TXT"}).exit_code, 0);

  const std::string out = dir.file("get-" + partition);
  std::filesystem::create_directories(out);
  EXPECT_EQ(run_rvx({"G", vhd, partition, "SUB", out}).exit_code, 0);
  EXPECT_EQ(read_file(out + "/SUB/DATA.BIN"), read_file(src + "/sub/data.bin"));

  const std::string part = dir.file("part-" + partition + ".img");
  if (peer) {
    peer(start, count, part);
  } else {
    extract(vhd, start, count, part);
  }
  const CommandResult fsck = run_shell("fsck.fat -n " + q(part));
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
  EXPECT_EQ(sh("mdir -b -/ -i " + q(part) + " ::/"),
            "::/A.TXT\n::/SUB/\n::/Long Name " + partition + ".txt\n::/SUB/DATA.BIN\n");
  EXPECT_EQ(sh("mtype -i " + q(part) + " ::/A.TXT"), "first file\n");
}

// ---- GUID partition tables ----------------------------------------------------

struct GptDisk {
  std::string raw;
  std::uint64_t p1_start = 2048, p1_count = 16 * 2048;  // FAT16
  std::uint64_t p3_start = 0, p3_count = 40 * 2048;     // FAT32, entry 2 left unused
};

GptDisk make_gpt(const TempDir& dir) {
  GptDisk d;
  d.raw = dir.file("gpt.raw");
  sh("truncate -s 64M " + q(d.raw));
  sh("sgdisk -n 1:2048:+16M -t 1:0700 -n 3:0:+40M -t 3:0700 " + q(d.raw) + " >/dev/null");
  d.p3_start = d.p1_start + d.p1_count;
  mkfs_at(d.raw, d.p1_start, d.p1_count, "16");
  mkfs_at(d.raw, d.p3_start, d.p3_count, "32");
  return d;
}

TEST(GptCli, FixedVhdListAndEveryCommand) {
  REQUIRE_TOOLS("sgdisk", "qemu-img", "mkfs.fat", "fsck.fat", "mdir");
  TempDir dir;
  const GptDisk d = make_gpt(dir);
  const std::string vhd = to_fixed_vhd(dir, d.raw);

  const CommandResult list = run_rvx({vhd});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, listing_line(0, 0, "UNKNOWN", d.p1_start, d.p1_count) +
                          listing_line(1, 0, "UNKNOWN", d.p3_start, d.p3_count) + sjis_line(kDone));

  EXPECT_EQ(run_rvx({"BG", vhd, "1", dir.file("p1.bin")}).exit_code, 0);
  extract(d.raw, d.p3_start, d.p3_count, dir.file("p1.dd"));
  EXPECT_TRUE(same_files(dir.file("p1.bin"), dir.file("p1.dd")));

  check_file_commands(dir, vhd, "0", d.p1_start, d.p1_count);
  check_file_commands(dir, vhd, "1", d.p3_start, d.p3_count);

  // BP of the changed FAT16 partition into the FAT32 one's place is refused
  // by size; of itself, accepted.
  extract(vhd, d.p1_start, d.p1_count, dir.file("p0.bin"));
  EXPECT_EQ(run_rvx({"BP", vhd, "1", dir.file("p0.bin")}).exit_code, 1);
  EXPECT_EQ(run_rvx({"BP", vhd, "0", dir.file("p0.bin")}).exit_code, 0);

  // The tables are untouched: sgdisk finds nothing wrong with the disk.
  const std::string back = dir.file("back.raw");
  write_file(back, file_range(vhd, 0, std::filesystem::file_size(d.raw)));
  const std::string verify = sh("sgdisk -v " + q(back));
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
}

TEST(GptCli, DamagedPrimaryListsFromTheBackupAndBothDamagedIsRefused) {
  REQUIRE_TOOLS("sgdisk", "qemu-img", "mkfs.fat");
  TempDir dir;
  const GptDisk d = make_gpt(dir);
  const std::string vhd = to_fixed_vhd(dir, d.raw);
  const std::string want = listing_line(0, 0, "UNKNOWN", d.p1_start, d.p1_count) +
                           listing_line(1, 0, "UNKNOWN", d.p3_start, d.p3_count) + sjis_line(kDone);
  flip_byte(vhd, 512 + 40, 0x10);  // first usable sector of the primary header
  EXPECT_EQ(run_rvx({vhd}).out, want);

  const std::uint64_t last = std::filesystem::file_size(d.raw) / 512 - 1;
  flip_byte(vhd, last * 512 + 40, 0x10);
  sh("cp " + q(vhd) + " " + q(dir.file("before.vhd")));
  const CommandResult r = run_rvx({vhd});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sjis_line(kMsg34));
  EXPECT_TRUE(same_files(vhd, dir.file("before.vhd")));
}

// The disk in a qcow2 image: every command works on both partitions, qemu-img
// checks the image clean afterwards, and the disk it reads still passes
// sgdisk -v.
TEST(GptCli, Qcow2ListAndEveryCommand) {
  REQUIRE_TOOLS("sgdisk", "qemu-img", "mkfs.fat", "fsck.fat", "mdir");
  TempDir dir;
  const GptDisk d = make_gpt(dir);
  const std::string image = dir.file("disk.qcow2");
  ASSERT_EQ(run({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", d.raw, image}).exit_code, 0);
  EXPECT_EQ(run_rvx({image}).out, listing_line(0, 0, "UNKNOWN", d.p1_start, d.p1_count) +
                                      listing_line(1, 0, "UNKNOWN", d.p3_start, d.p3_count) + sjis_line(kDone));
  const std::string back = dir.file("back.raw");
  const auto flat = [&] {
    EXPECT_EQ(run({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", image, back}).exit_code, 0);
    return back;
  };
  const PeerSectors peer = [&](std::uint64_t start, std::uint64_t count, const std::string& out) {
    extract(flat(), start, count, out);
  };
  check_file_commands(dir, image, "0", d.p1_start, d.p1_count, peer);
  check_file_commands(dir, image, "1", d.p3_start, d.p3_count, peer);
  const CommandResult checked = run({"qemu-img", "check", "-f", "qcow2", image});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  const std::string verify = sh("sgdisk -v " + q(flat()));
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
}

// The same disk in a dynamic VHD (which rounds the disk up to its CHS
// geometry, so the backup table is no longer in the last sector) and in a
// sparse VMDK.
TEST(GptCli, DynamicVhdAndSparseVmdk) {
  REQUIRE_TOOLS("sgdisk", "qemu-img", "mkfs.fat");
  TempDir dir;
  const GptDisk d = make_gpt(dir);
  const std::string want = listing_line(0, 0, "UNKNOWN", d.p1_start, d.p1_count) +
                           listing_line(1, 0, "UNKNOWN", d.p3_start, d.p3_count) + sjis_line(kDone);
  for (const auto& [format, name] : {std::pair{"vpc", "dynamic.vhd"}, {"vmdk", "sparse.vmdk"}}) {
    SCOPED_TRACE(name);
    const std::string image = dir.file(name);
    ASSERT_EQ(run({"qemu-img", "convert", "-f", "raw", "-O", format, d.raw, image}).exit_code, 0);
    EXPECT_EQ(run_rvx({image}).out, want);
    EXPECT_EQ(run_rvx({"BG", image, "0", dir.file("p0.bin")}).exit_code, 0);
    extract(d.raw, d.p1_start, d.p1_count, dir.file("p0.dd"));
    EXPECT_TRUE(same_files(dir.file("p0.bin"), dir.file("p0.dd")));
  }
}

// ---- Disks past 2^32 sectors ---------------------------------------------------

// A sparse 3 TiB disk, the size a VM is given today: a small partition at
// 1 MiB and a FAT16 one past 2^32 sectors, as a raw file of almost no blocks.
struct WideDisk {
  std::string raw;
  std::uint64_t p0_start = 2048, p0_count = 16 * 2048;
  std::uint64_t p1_start = (std::uint64_t{1} << 32) + 2048, p1_count = 32 * 2048;
};

bool make_wide_disk(const TempDir& dir, WideDisk& d) {
  d.raw = dir.file("wide.raw");
  if (run({"truncate", "-s", "3T", d.raw}).exit_code != 0) return false;
  sh("sgdisk -n 1:" + std::to_string(d.p0_start) + ":+16M -t 1:0700 -n 2:" + std::to_string(d.p1_start) +
     ":+32M -t 2:0700 " + q(d.raw) + " >/dev/null");
  mkfs_at(d.raw, d.p1_start, d.p1_count, "16");
  return true;
}

// Each format that a VM of today is given 3 TiB in, converted by qemu-img from
// the sparse raw disk: the list shows the start past 2^32 whole, BG gives the
// partition's bytes, a file put there is what fsck.fat and mtools find in the
// partition and what G gets back, BP puts the partition back (VHDX is only
// read), and qemu-img finds the image consistent afterwards.
TEST(GptCli, ThreeTebibyteVirtualDisks) {
  REQUIRE_TOOLS("sgdisk", "qemu-img", "mkfs.fat", "fsck.fat", "mdir", "truncate");
  TempDir dir;
  WideDisk d;
  if (!make_wide_disk(dir, d)) GTEST_SKIP() << "no sparse file of 3 TiB on this file system";
  const std::string want = listing_line(0, 0, "UNKNOWN", d.p0_start, d.p0_count) +
                           listing_line(1, 0, "UNKNOWN", d.p1_start, d.p1_count) + sjis_line(kDone);
  extract(d.raw, d.p1_start, d.p1_count, dir.file("p1.dd"));
  for (const auto& [format, writable] :
       {std::pair{"qcow2", true}, {"vmdk", true}, {"vdi", true}, {"vhdx", false}, {"parallels", true}}) {
    SCOPED_TRACE(format);
    const TempDir row;
    const std::string image = row.file(std::string("wide.") + format);
    ASSERT_EQ(run({"qemu-img", "convert", "-f", "raw", "-O", format, d.raw, image}).exit_code, 0);
    EXPECT_EQ(run_rvx({image}).out, want);
    const std::string got = row.file("p1.bin");
    EXPECT_EQ(run_rvx({"BG", image, "1", got}).exit_code, 0);
    EXPECT_TRUE(same_files(got, dir.file("p1.dd")));
    if (!writable) continue;
    // qemu-img reads only the sectors asked for: a whole 3 TiB disk takes
    // minutes to convert from some of these formats.
    const PeerSectors peer = [&](std::uint64_t start, std::uint64_t count, const std::string& out) {
      std::filesystem::remove(out);
      const std::string range = "driver=raw,offset=" + std::to_string(start * 512) +
                                ",size=" + std::to_string(count * 512) + ",file.driver=" + format +
                                ",file.file.filename=" + image;
      EXPECT_EQ(run({"qemu-img", "convert", "-O", "raw", "--image-opts", range, out}).exit_code, 0);
    };
    write_file(row.file("data.bin"), std::string(70000, 'w'));
    EXPECT_EQ(run_rvx({"P", image, "1", row.file("data.bin")}).exit_code, 0);
    std::filesystem::create_directories(row.file("out"));
    EXPECT_EQ(run_rvx({"G", image, "1", "DATA.BIN", row.file("out")}).exit_code, 0);
    EXPECT_EQ(read_file(row.file("out/DATA.BIN")), read_file(row.file("data.bin")));
    const std::string part = row.file("part.img");
    peer(d.p1_start, d.p1_count, part);
    const CommandResult fsck = run({"fsck.fat", "-n", part});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
    EXPECT_EQ(sh("mdir -b -i " + q(part) + " ::/"), "::/DATA.BIN\n");

    EXPECT_EQ(run_rvx({"BP", image, "1", got}).exit_code, 0);
    peer(d.p1_start, d.p1_count, row.file("p1-back.bin"));
    EXPECT_TRUE(same_files(got, row.file("p1-back.bin")));
    const CommandResult checked = run({"qemu-img", "check", "-f", format, image});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  }
}

// ---- LVM2 ---------------------------------------------------------------------

// The LVM2 tools, confined to one device and leaving no trace on the host:
// no devices file, no backups, no device-mapper (the volumes are never
// activated).
CommandResult lvm(const LoopDevice& loop, const std::string& args) {
  return run_shell("LVM_SUPPRESS_FD_WARNINGS=1 lvm " + args + " --devices " + q(loop.device()) +
                   " --config 'global{activation=0} devices{use_devicesfile=0} backup{backup=0 archive=0}'");
}

bool lvm_tools_usable() {
  return tool_available("lvm") && tool_available("losetup") && std::filesystem::exists("/dev/loop-control");
}

struct LogicalVolume {
  std::string name;
  std::uint64_t start;  // absolute sector on the disk
  std::uint64_t count;
};

// The volumes as lvs reports them: "name,first-last" extent ranges, made
// absolute with the physical volume's start, pe_start and extent size.
std::vector<LogicalVolume> lvs_volumes(const LoopDevice& loop, const std::string& vg, std::uint64_t pv_start) {
  const CommandResult pe = lvm(loop, "pvs --noheadings --units s --nosuffix -o pe_start,vg_extent_size");
  std::uint64_t pe_start = 0, extent = 0;
  EXPECT_EQ(std::sscanf(pe.out.c_str(), " %" SCNu64 " %" SCNu64, &pe_start, &extent), 2) << pe.out;
  const CommandResult r = lvm(loop, "lvs --noheadings --separator , -o lv_name,seg_pe_ranges " + vg);
  std::vector<LogicalVolume> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    char name[64] = {};
    char device[128] = {};
    std::uint64_t first = 0, last = 0;
    const auto colon = line.rfind(':');
    const auto comma = line.find(',');
    if (colon == std::string::npos || comma == std::string::npos) continue;
    if (std::sscanf(line.c_str(), " %63[^,],%127[^:]:%" SCNu64 "-%" SCNu64, name, device, &first, &last) != 4) continue;
    out.push_back({name, pv_start + pe_start + first * extent, (last - first + 1) * extent});
  }
  return out;
}

// An MBR disk of 64 MiB: a FAT16 partition, then an LVM partition holding
// a group of two logical volumes (8 MiB and 12 MiB of 4 MiB extents).
constexpr std::uint64_t kPvStart = 18432;
constexpr std::uint64_t kPvSectors = 131072 - kPvStart;

std::string make_mbr_lvm_disk(const TempDir& dir) {
  const std::string raw = dir.file("lvm.raw");
  sh("truncate -s 64M " + q(raw));
  sh("printf 'label: dos\\nstart=2048, size=16384, type=6\\nstart=" + std::to_string(kPvStart) +
     ", type=8e\\n' | sfdisk -q " + q(raw));
  mkfs_at(raw, 2048, 16384, "16");
  return raw;
}

// The generator's volume in the same place: label, headers and metadata as
// the tools lay them out.
std::vector<LogicalVolume> generate_volumes(const std::string& raw, std::uint64_t pv_start, std::uint64_t pv_sectors) {
  Lvm2Builder b;
  b.extent_size = 8192;
  b.pe_count = static_cast<std::uint32_t>((pv_sectors - 2048) / 8192);
  b.volumes = {{"lva", 0, 2}, {"lvb", 2, 3}};
  // The label, headers and text all lie in the volume's first 8 KiB.
  std::vector<std::uint8_t> head(8192);
  b.write(head.data(), pv_sectors * 512);
  patch_file(raw, pv_start * 512, head);
  return {{"lva", pv_start + 2048, 2 * 8192}, {"lvb", pv_start + 2048 + 2 * 8192, 3 * 8192}};
}

void check_lvm_disk(const TempDir& dir, const std::string& raw, const std::vector<LogicalVolume>& volumes) {
  ASSERT_EQ(volumes.size(), 2u);
  for (const LogicalVolume& v : volumes) mkfs_at(raw, v.start, v.count, "16");
  const std::string vhd = to_fixed_vhd(dir, raw);
  const CommandResult list = run_rvx({vhd});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, listing_line(0, 6, "DOS FAT16(32M-2G)", 2048, 16384) +
                          listing_line(1, 0, "UNKNOWN", volumes[0].start, volumes[0].count) +
                          listing_line(2, 0, "UNKNOWN", volumes[1].start, volumes[1].count) + sjis_line(kDone));
  // BG of a volume is a dd of its extents.
  EXPECT_EQ(run_rvx({"BG", vhd, "2", dir.file("lv.bin")}).exit_code, 0);
  extract(raw, volumes[1].start, volumes[1].count, dir.file("lv.dd"));
  EXPECT_TRUE(same_files(dir.file("lv.bin"), dir.file("lv.dd")));
  check_file_commands(dir, vhd, "1", volumes[0].start, volumes[0].count);

  // BP fills exactly the second volume: its bytes are the file's, and the
  // first volume (just written by P) is untouched.
  write_file(dir.file("fill.bin"), std::string(volumes[1].count * 512, 'Z'));
  extract(vhd, volumes[0].start, volumes[0].count, dir.file("lv1-before.img"));
  EXPECT_EQ(run_rvx({"BP", vhd, "2", dir.file("fill.bin")}).exit_code, 0);
  extract(vhd, volumes[1].start, volumes[1].count, dir.file("lv2-after.img"));
  EXPECT_TRUE(same_files(dir.file("lv2-after.img"), dir.file("fill.bin")));
  extract(vhd, volumes[0].start, volumes[0].count, dir.file("lv1-after.img"));
  EXPECT_TRUE(same_files(dir.file("lv1-after.img"), dir.file("lv1-before.img")));
  EXPECT_EQ(file_range(vhd, (volumes[1].start + volumes[1].count) * 512, 512), std::vector<std::uint8_t>(512, 0));
}

TEST(Lvm2Cli, GeneratedVolumeInAnMbrPartition) {
  REQUIRE_TOOLS("sfdisk", "qemu-img", "mkfs.fat", "fsck.fat", "mdir");
  TempDir dir;
  const std::string raw = make_mbr_lvm_disk(dir);
  check_lvm_disk(dir, raw, generate_volumes(raw, kPvStart, kPvSectors));
}

TEST(Lvm2Cli, ToolsVolumeInAnMbrPartitionMatchesLvs) {
  REQUIRE_TOOLS("sfdisk", "qemu-img", "mkfs.fat", "fsck.fat", "mdir");
  if (!lvm_tools_usable()) GTEST_SKIP() << "no LVM2 tools or loop devices";
  TempDir dir;
  const std::string raw = make_mbr_lvm_disk(dir);
  const std::string vg = "rvxt" + std::to_string(::getpid());
  std::vector<LogicalVolume> volumes;
  {
    LoopDevice loop(raw, kPvStart * 512, kPvSectors * 512);
    if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached";
    const std::string dev = q(loop.device());
    for (const std::string& step :
         {"pvcreate -q " + dev, "vgcreate -q " + vg + " " + dev, "lvcreate -q -an -Zn -L 8M -n lva " + vg,
          "lvcreate -q -an -Zn -L 12M -n lvb " + vg}) {
      const CommandResult r = lvm(loop, step);
      ASSERT_EQ(r.exit_code, 0) << step << "\n" << r.out << r.err;
    }
    volumes = lvs_volumes(loop, vg, kPvStart);
  }
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].name, "lva");
  EXPECT_EQ(volumes[0].count, 8u * 2048);
  check_lvm_disk(dir, raw, volumes);
}

// The generator's volume read back by the LVM2 tools: what the generated
// tests rely on is what the tools write.
TEST(Lvm2Cli, ToolsReadTheGeneratedVolume) {
  RVX_REQUIRE_TOOL("sfdisk");
  if (!lvm_tools_usable()) GTEST_SKIP() << "no LVM2 tools or loop devices";
  TempDir dir;
  const std::string raw = make_mbr_lvm_disk(dir);
  const std::vector<LogicalVolume> want = generate_volumes(raw, kPvStart, kPvSectors);
  LoopDevice loop(raw, kPvStart * 512, kPvSectors * 512);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached";
  const std::vector<LogicalVolume> got = lvs_volumes(loop, "vg0", kPvStart);
  ASSERT_EQ(got.size(), want.size()) << lvm(loop, "lvs vg0").out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_EQ(got[i].count, want[i].count);
  }
}

// A GUID table whose second entry is of the Linux LVM type: its volumes
// take its place in the list.
TEST(Lvm2Cli, VolumeInAGptPartition) {
  REQUIRE_TOOLS("sgdisk", "qemu-img", "mkfs.fat");
  TempDir dir;
  const std::string raw = dir.file("gpt-lvm.raw");
  sh("truncate -s 64M " + q(raw));
  sh("sgdisk -n 1:2048:+8M -t 1:0700 -n 2:0:+40M -t 2:8e00 -n 3:0:+4M -t 3:0700 " + q(raw) + " >/dev/null");
  const std::uint64_t pv_start = 2048 + 8 * 2048;
  const std::vector<LogicalVolume> volumes = generate_volumes(raw, pv_start, 40 * 2048);
  const std::string vhd = to_fixed_vhd(dir, raw);
  EXPECT_EQ(run_rvx({vhd}).out, listing_line(0, 0, "UNKNOWN", 2048, 8 * 2048) +
                                    listing_line(1, 0, "UNKNOWN", volumes[0].start, volumes[0].count) +
                                    listing_line(2, 0, "UNKNOWN", volumes[1].start, volumes[1].count) +
                                    listing_line(3, 0, "UNKNOWN", pv_start + 40 * 2048, 4 * 2048) + sjis_line(kDone));

  // Damaged metadata: the table as a whole cannot be used, and nothing is
  // written.
  patch_file(vhd, pv_start * 512 + 4096 + 512, {'-'});  // the group's name starts with a dash
  sh("cp " + q(vhd) + " " + q(dir.file("before.vhd")));
  const CommandResult r = run_rvx({vhd});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, sjis_line(kMsg34));
  EXPECT_TRUE(same_files(vhd, dir.file("before.vhd")));
}

}  // namespace
}  // namespace rvx::test
