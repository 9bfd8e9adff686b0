// rvx --create end to end: every layout made in every flat container, its
// volume copied out with BG and checked by fsck.fat (or, for Human68k, by a
// reader that shares nothing with the engine), its PC/AT table by sfdisk and
// sgdisk, files carried both ways with mtools, and rvx's own list, P, G and
// D on it; and the refusals and failures that must leave nothing behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "cli/end_to_end_formats.h"
#include "cli/open_image.h"
#include "image/container_create.h"
#include "image/format_table.h"
#include "ops/disk_layout.h"
#include "support/human68k_volume.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx::test {
namespace {

constexpr const char* kDone = "正常に終了しました。";
constexpr std::uint64_t kMiB = 1024 * 1024;

enum class Check { PcFat, Human68k };
enum class Table { None, Mbr, Gpt };

struct MadeCase {
  const char* name;
  const char* file;
  std::vector<std::string> arguments;  // after FILE
  const char* listed;                  // the partition list's first line ("" for a floppy)
  Check check;
  Table table;
  std::uint64_t volume_offset;  // of partition 0, for mtools
};

const std::vector<MadeCase>& made_cases() {
  static const std::vector<MadeCase> cases = {
      {"mbr_fat16", "disk.img", {"64M"}, "0 06[DOS FAT16(32M-2G)] 63MB 2048-", Check::PcFat, Table::Mbr, kMiB},
      {"mbr_fat32", "big.raw", {"600M"}, "0 0C[DOS FAT32X] 599MB 2048-", Check::PcFat, Table::Mbr, kMiB},
      {"mbr_fat12_two",
       "two.img",
       {"24M", "--partition", "3M", "--partition", "16M", "--fat", "12"},
       "0 01[DOS FAT12] 3MB 2048-",
       Check::PcFat,
       Table::Mbr,
       kMiB},
      {"gpt_fat16_label",
       "gpt.img",
       {"64M", "--table", "gpt", "--label", "data"},
       "0 00[UNKNOWN] 62MB 2048-",
       Check::PcFat,
       Table::Gpt,
       kMiB},
      {"gpt_fat32",
       "gpt32.img",
       {"100M", "--table=gpt", "--fat", "32", "--cluster", "1K"},
       "0 00[UNKNOWN] 98MB 2048-",
       Check::PcFat,
       Table::Gpt,
       kMiB},
      {"floppy_1440k", "a.ima", {"1440K", "--label", "disk1"}, "", Check::PcFat, Table::None, 0},
      {"floppy_2hd_pc98", "b.hdm", {"2HD"}, "", Check::PcFat, Table::None, 0},
      {"floppy_2hc", "c.flp", {"2HC"}, "", Check::PcFat, Table::None, 0},
      {"floppy_720k", "d.vfd", {"720K"}, "", Check::PcFat, Table::None, 0},
      {"floppy_2dd", "e.bin", {"2DD"}, "", Check::PcFat, Table::None, 0},
      {"floppy_2880k", "f.ima", {"2949120"}, "", Check::PcFat, Table::None, 0},
      {"floppy_x68k_2hd", "g.xdf", {"2HD"}, "", Check::Human68k, Table::None, 0},
      {"floppy_1440k_human68k", "h.ima", {"1440K", "--fat", "human68k"}, "", Check::Human68k, Table::None, 0},
      {"pc98_two",
       "pc98disk",
       {"66M", "--format", "raw66m", "--partition", "20M:ゲーム", "--partition", "30M"},
       "0 [ゲーム          ] 20MB 1-",
       Check::PcFat,
       Table::None,
       8 * 20 * 512},
      {"towns",
       "t.h0",
       {"40M", "--partition", "30M:TOWNS"},
       "0 01[TOWNS     ] 30MB 2048-",
       Check::PcFat,
       Table::None,
       kMiB},
      {"x68k_scsi", "s.hds", {"40M", "--label", "x68"}, "0 39MB 32-", Check::Human68k, Table::None, 32 * 1024},
      {"x68k_sasi", "s.hdf", {"20M"}, "0 19MB 128-", Check::Human68k, Table::None, 32 * 1024},
  };
  return cases;
}

// The Human68k volume as its boot sector describes it.
Human68kGeometry human68k_geometry(const std::vector<std::uint8_t>& v) {
  const std::uint32_t short_total = load_be16(&v[26]);
  Human68kGeometry g{"made",
                     load_be16(&v[18]),
                     v[20],
                     load_be16(&v[22]),
                     v[21],
                     v[29],
                     load_be16(&v[24]),
                     short_total != 0 ? short_total : load_be32(&v[30]),
                     v[28],
                     false};
  g.fat16 = g.cluster_count() >= 4085;
  return g;
}

std::string mtools_at(const std::string& image, std::uint64_t offset) {
  return shell_quote(image) + (offset != 0 ? "@@" + std::to_string(offset) : "");
}

void expect_done(const CommandResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, sjis_line(kDone)) << r.err;
}

void check_volume(const MadeCase& c, const TempDir& dir, const std::string& image) {
  const std::string copy = dir.file("volume.bin");
  expect_done(run_rvx({"BG", image, "0", copy}));
  if (c.check == Check::PcFat) {
    const CommandResult fsck = run_shell("fsck.fat -n " + shell_quote(copy) + " 2>&1");
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
    EXPECT_EQ(std::count(fsck.out.begin(), fsck.out.end(), '\n'), 2) << fsck.out;
  } else {
    const std::vector<std::uint8_t> bytes = read_file(copy);
    const Human68kCheck checked = check_human68k_volume(bytes, human68k_geometry(bytes), true);
    EXPECT_TRUE(checked.faults.empty()) << checked.faults.front();
  }
}

void check_table(const MadeCase& c, const std::string& image) {
  if (c.table == Table::Mbr && tool_available("sfdisk")) {
    const CommandResult dump = run({"sfdisk", "--dump", image});
    EXPECT_EQ(dump.exit_code, 0) << dump.err;
    EXPECT_NE(dump.out.find("start=        2048"), std::string::npos) << dump.out;
  }
  if (c.table == Table::Gpt && tool_available("sgdisk")) {
    const CommandResult verify = run({"sgdisk", "-v", image});
    EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out << verify.err;
  }
}

// A file put with mtools reads back in rvx, and one put with rvx in mtools.
void mtools_round_trip(const MadeCase& c, const TempDir& dir, const std::string& image) {
  const std::string at = mtools_at(image, c.volume_offset);
  write_file(dir.file("mt.txt"), std::string("from mtools\n"));
  write_file(dir.file("rv.txt"), std::string(5000, 'r'));
  const CommandResult in =
      run_shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + at + " " + shell_quote(dir.file("mt.txt")) + " ::/MT.TXT 2>&1");
  ASSERT_EQ(in.exit_code, 0) << in.out;
  ASSERT_EQ(run_shell("mkdir -p " + shell_quote(dir.file("out"))).exit_code, 0);
  expect_done(run_rvx({"G", image, "0", "\\MT.TXT", dir.file("out")}));
  EXPECT_EQ(read_file(dir.file("out/MT.TXT")), read_file(dir.file("mt.txt")));
  expect_done(run_rvx({"P", image, "0", dir.file("rv.txt"), "\\"}));
  const CommandResult out =
      run_shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + at + " ::/RV.TXT " + shell_quote(dir.file("rv.back")) + " 2>&1");
  ASSERT_EQ(out.exit_code, 0) << out.out;
  EXPECT_EQ(read_file(dir.file("rv.back")), read_file(dir.file("rv.txt")));
}

// rvx's own put, get and delete on the new volume.
void rvx_round_trip(const TempDir& dir, const std::string& image) {
  write_file(dir.file("own.dat"), std::string(3000, 'o'));
  expect_done(run_rvx({"P", image, "0", dir.file("own.dat"), "\\"}));
  ASSERT_EQ(run_shell("mkdir -p " + shell_quote(dir.file("own"))).exit_code, 0);
  expect_done(run_rvx({"G", image, "0", "\\own.dat", dir.file("own")}));
  const CommandResult listed = run_rvx({image, "0", "\\"});
  EXPECT_NE(listed.out.find("3,000"), std::string::npos) << listed.out;
  expect_done(run_rvx({"D", image, "0", "\\own.dat"}));
  EXPECT_EQ(run_rvx({image, "0", "\\"}).out.find("3,000"), std::string::npos);
}

TEST(CreateMode, EveryLayoutChecksCleanAndCarriesFilesBothWays) {
  RVX_REQUIRE_TOOL("fsck.fat");
  RVX_REQUIRE_TOOL("mcopy");
  for (const MadeCase& c : made_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir.file(c.file);
    std::vector<std::string> arguments = {"--create", image};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    expect_done(run_rvx(arguments));
    if (*c.listed != '\0') {
      const CommandResult list = run_rvx({image});
      EXPECT_EQ(list.out.substr(0, list.out.find('\n') + 1), sjis(c.listed) + "\n") << list.out;
    }
    check_volume(c, dir, image);
    check_table(c, image);
    if (c.check == Check::PcFat) mtools_round_trip(c, dir, image);
    rvx_round_trip(dir, image);
    check_volume(c, dir, image);
  }
}

// Every container rvx creates, made by --create and checked as a user's
// tools would: the volume by fsck.fat (or the Human68k checker) on BG's
// copy, files carried both ways with mtools on that copy and written back
// with BP, rvx's own P, G and D, the PC/AT table by sfdisk on the disk as
// qemu-img reads it, qemu-img check and info, and floptool's reading of
// the floppy against BG's.
struct ContainerCase {
  const char* format;
  const char* file;
  std::vector<std::string> arguments;  // SIZE and options
  Check check;
  Table table;
  const char* qemu;                 // qemu-img's name of the format; null: not read by qemu-img
  bool qemu_checks;                 // qemu-img check supports the format
  const char* floptool;             // floptool's name of the format; null: not asked
  const char* opened_by = nullptr;  // the file within a bundle folder that opens it
};

const std::vector<ContainerCase>& container_cases() {
  const Check pc = Check::PcFat;
  const Check h68 = Check::Human68k;
  const Table none = Table::None;
  static const std::vector<ContainerCase> cases = {
      {"raw", "d.img", {"64M"}, pc, Table::Mbr, "raw", false, nullptr},
      {"hdi", "d.hdi", {"64M"}, pc, none, nullptr, false, nullptr},
      {"thd", "d.thd", {"20275200"}, pc, none, nullptr, false, nullptr},
      {"nhd", "d.nhd", {"64M"}, pc, none, nullptr, false, nullptr},
      {"slh", "d.slh", {"64M"}, pc, none, nullptr, false, nullptr},
      {"vhd100", "d.hdd", {"64M"}, pc, none, nullptr, false, nullptr},
      {"raw66m", "d66", {"66M"}, pc, none, nullptr, false, nullptr},
      {"towns", "d.h0", {"40M"}, pc, none, nullptr, false, nullptr},
      {"x68k-sasi", "d.hdf", {"20M"}, h68, none, nullptr, false, nullptr},
      {"x68k-scsi", "d.hds", {"40M"}, h68, none, nullptr, false, nullptr},
      {"flat", "f.ima", {"1440K"}, pc, none, nullptr, false, nullptr},
      {"xdf", "f.xdf", {"2HD"}, h68, none, nullptr, false, nullptr},
      {"fdi", "f.fdi", {"2HD"}, pc, none, nullptr, false, "pc98_fdi"},
      {"sized-header", "f.img", {"1440K"}, pc, none, nullptr, false, nullptr},
      {"nfd", "f.nfd", {"2HD"}, pc, none, nullptr, false, "nfd"},
      {"d88", "f.d88", {"2HD"}, pc, none, nullptr, false, "d88"},
      {"d88", "set.d88", {"2DD", "--floppies", "3"}, pc, none, nullptr, false, nullptr},
      {"dcp", "f.dcp", {"2HD"}, pc, none, nullptr, false, "dcx"},
      {"dim", "f.dim", {"2HD"}, pc, none, nullptr, false, "dim"},
      {"sector-index", "f.2hd", {"2HD"}, pc, none, nullptr, false, nullptr},
      {"imz", "f.imz", {"1440K"}, pc, none, nullptr, false, nullptr},
      {"qcow2", "d.qcow2", {"64M"}, pc, Table::Mbr, "qcow2", true, nullptr},
      {"qcow2", "v2.qcow2", {"64M", "--compat", "0.10", "--table", "gpt"}, pc, Table::Gpt, "qcow2", true, nullptr},
      {"qcow", "d.qcow", {"64M"}, pc, Table::Mbr, "qcow", false, nullptr},
      {"vhd", "d.vhd", {"64M"}, pc, Table::Mbr, "vpc", false, nullptr},
      {"vhd", "x.vhd", {"64M", "--fixed"}, pc, Table::Mbr, "vpc", false, nullptr},
      {"vdi", "d.vdi", {"64M"}, pc, Table::Mbr, "vdi", true, nullptr},
      {"vdi", "x.vdi", {"64M", "--fixed"}, pc, Table::Mbr, "vdi", true, nullptr},
      {"vmdk", "d.vmdk", {"64M"}, pc, Table::Mbr, "vmdk", true, nullptr},
      {"vmdk-flat", "f.vmdk", {"64M"}, pc, Table::Mbr, "vmdk", true, nullptr},
      {"vmdk-split", "s.vmdk", {"64M", "--table", "gpt"}, pc, Table::Gpt, "vmdk", true, nullptr},
      {"vmdk-split-flat", "t.vmdk", {"64M"}, pc, Table::Mbr, "vmdk", true, nullptr},
      // COWD grain tables hold 512 entries; qemu-img takes them for 4096 and
      // so reads only a blank COWD disk right (the creators' test has that).
      {"cowd", "d.dsk", {"64M"}, pc, Table::Mbr, nullptr, false, nullptr},
      {"parallels", "p.hdd", {"64M"}, pc, Table::Mbr, "parallels", true, nullptr},
      {"parallels-bundle", "b.hdd", {"64M"}, pc, Table::Mbr, nullptr, false, nullptr, "DiskDescriptor.xml"},
      {"bochs", "d.img", {"64M"}, pc, Table::Mbr, "bochs", false, nullptr},
      {"chained-sparse", "d.0", {"64M"}, pc, Table::Mbr, nullptr, false, nullptr},
  };
  return cases;
}

// mtools on BG's copy of the volume, written back with BP: a file put
// with mtools reads back in rvx, and one put with rvx in mtools.
void mtools_round_trip_on_copy(const TempDir& dir, const std::string& image) {
  const std::string copy = dir.file("carried.bin");
  expect_done(run_rvx({"BG", image, "0", copy}));
  write_file(dir.file("mt.txt"), std::string("from mtools\n"));
  const CommandResult in = run_shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + shell_quote(copy) + " " +
                                     shell_quote(dir.file("mt.txt")) + " ::/MT.TXT 2>&1");
  ASSERT_EQ(in.exit_code, 0) << in.out;
  expect_done(run_rvx({"BP", image, "0", copy}));
  ASSERT_EQ(run_shell("mkdir -p " + shell_quote(dir.file("out"))).exit_code, 0);
  expect_done(run_rvx({"G", image, "0", "\\MT.TXT", dir.file("out")}));
  EXPECT_EQ(read_file(dir.file("out/MT.TXT")), read_file(dir.file("mt.txt")));
  write_file(dir.file("rv.txt"), std::string(5000, 'r'));
  expect_done(run_rvx({"P", image, "0", dir.file("rv.txt"), "\\"}));
  expect_done(run_rvx({"BG", image, "0", copy}));
  const CommandResult out = run_shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + shell_quote(copy) + " ::/RV.TXT " +
                                      shell_quote(dir.file("rv.back")) + " 2>&1");
  ASSERT_EQ(out.exit_code, 0) << out.out;
  EXPECT_EQ(read_file(dir.file("rv.back")), read_file(dir.file("rv.txt")));
}

void qemu_checks(const ContainerCase& c, const TempDir& dir, const std::string& image, std::uint64_t disk_bytes) {
  const CommandResult info = run({"qemu-img", "info", "-f", c.qemu, image});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("(" + std::to_string(disk_bytes) + " bytes)"), std::string::npos) << info.out;
  if (c.qemu_checks) {
    const CommandResult check = run({"qemu-img", "check", "-f", c.qemu, image});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  }
  // The disk as qemu-img reads it carries the table rvx wrote.
  const std::string raw = dir.file("as-qemu-reads.raw");
  ASSERT_EQ(run({"qemu-img", "convert", "-f", c.qemu, "-O", "raw", image, raw}).exit_code, 0);
  const MadeCase table{c.format, c.file, {}, "", c.check, c.table, 0};
  check_table(table, raw);
  if (c.table == Table::Mbr) {
    // The volume qemu-img reads at the partition's place is the one BG copies.
    const std::string copy = dir.file("qemu-volume.bin");
    expect_done(run_rvx({"BG", image, "0", copy}));
    const CommandResult same = run_shell("cmp -n " + std::to_string(read_file(copy).size()) + " -i " +
                                         std::to_string(kMiB) + ":0 " + shell_quote(raw) + " " + shell_quote(copy));
    EXPECT_EQ(same.exit_code, 0) << same.out;
  }
  ::unlink(raw.c_str());
}

void floptool_reads_the_same_floppy(const ContainerCase& c, const TempDir& dir, const std::string& image) {
  const std::string flat = dir.file("floptool.img");
  const CommandResult convert = run({"floptool", "flopconvert", c.floptool, "pc98", image, flat});
  ASSERT_EQ(convert.exit_code, 0) << convert.out << convert.err;
  const std::string copy = dir.file("floppy.bin");
  expect_done(run_rvx({"BG", image, "0", copy}));
  EXPECT_EQ(read_file(flat), read_file(copy));
}

TEST(CreateMode, EveryContainerIsMadeReadAndWrittenAsTheToolsSee) {
  RVX_REQUIRE_TOOL("fsck.fat");
  RVX_REQUIRE_TOOL("mcopy");
  std::vector<std::string> skipped;
  for (const ContainerCase& c : container_cases()) {
    SCOPED_TRACE(std::string(c.format) + " " + c.file);
    TempDir dir;
    const std::string made = dir.file(c.file);
    std::vector<std::string> arguments = {"--create", made, "--format", c.format};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    expect_done(run_rvx(arguments));
    const std::string image = c.opened_by != nullptr ? made + "/" + c.opened_by : made;
    // Nothing but the container's own files is left in the folder.
    EXPECT_EQ(run_shell("ls -A " + shell_quote(dir.path()) + " | grep -c '^\\.'").out, "0\n");
    const MadeCase volume{c.format, c.file, {}, "", c.check, c.table, 0};
    check_volume(volume, dir, image);
    if (c.check == Check::PcFat) mtools_round_trip_on_copy(dir, image);
    rvx_round_trip(dir, image);
    check_volume(volume, dir, image);
    if (c.qemu != nullptr) {
      if (tool_available("qemu-img")) {
        qemu_checks(c, dir, image, 64 * kMiB);
      } else {
        skipped.push_back(std::string(c.file) + " (qemu-img)");
      }
    }
    if (c.floptool != nullptr) {
      if (tool_available("floptool")) {
        floptool_reads_the_same_floppy(c, dir, image);
      } else {
        skipped.push_back(std::string(c.file) + " (floptool)");
      }
    }
  }
  if (!skipped.empty()) {
    std::string names;
    for (const std::string& name : skipped) names += name + " ";
    GTEST_SKIP() << "not checked by a missing tool: " << names;
  }
}

// Every name --formats shows under "create" is one --create takes, and the
// read-only containers are refused with the reason.
TEST(CreateMode, TheFormatsListedAsCreatableAreTheOnesItTakes) {
  const CommandResult formats = run_rvx({"--formats"});
  ASSERT_EQ(formats.exit_code, 0);
  std::set<std::string> listed;
  for (std::size_t at = formats.out.find("--format "); at != std::string::npos;
       at = formats.out.find("--format ", at + 1)) {
    const std::size_t end = formats.out.find(')', at);
    std::string names = formats.out.substr(at + 9, end - at - 9);
    for (std::size_t comma; !names.empty(); names = comma == std::string::npos ? "" : names.substr(comma + 1)) {
      comma = names.find(',');
      std::string name = names.substr(0, comma);
      if (const std::size_t space = name.find(' '); space != std::string::npos) name.resize(space);
      listed.insert(name);
    }
  }
  std::set<std::string> taken;
  for (const CreatableFormat& f : creatable_formats()) {
    if (!f.alias) taken.insert(std::string(f.name));
  }
  EXPECT_EQ(listed, taken);
  for (const ContainerCase& c : container_cases()) listed.erase(c.format);
  listed.erase("overlay");  // made over a base only, below
  EXPECT_TRUE(listed.empty()) << "a creatable format no case makes: " << *listed.begin();
}

// A container made over a base starts as its base: the base's files read
// through it, what is written goes to it alone, and the base is never
// written.
TEST(CreateMode, OverABaseTheImageReadsAsItsBaseAndTheBaseStaysAsItWas) {
  struct Case {
    const char* format;
    const char* file;
    const char* base_file;
    const char* qemu;
  };
  const Case cases[] = {
      {"qcow2", "over.qcow2", "base.img", "qcow2"},
      {"qcow", "over.qcow", "base.img", "qcow"},
      // qemu-img reads no VHD differencing disk's parent.
      {"vhd", "over.vhd", "base.vhd", nullptr},
      {"vmdk", "over.vmdk", "base.vmdk", "vmdk"},
      {"overlay", "over.ovl", "base.hdi", nullptr},
      {"chained-sparse", "disk.1", "disk.0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    TempDir dir;
    const std::string base = dir.file(c.base_file);
    const std::string over = dir.file(c.file);
    expect_done(run_rvx({"--create", base, "64M"}));
    write_file(dir.file("in-base.txt"), std::string("the base's file\n"));
    expect_done(run_rvx({"P", base, "0", dir.file("in-base.txt"), "\\"}));
    const std::vector<std::uint8_t> before = read_file(base);
    expect_done(run_rvx({"--create", over, "64M", "--format", c.format, "--base", base}));
    ASSERT_EQ(run_shell("mkdir -p " + shell_quote(dir.file("out"))).exit_code, 0);
    expect_done(run_rvx({"G", over, "0", "\\in-base.txt", dir.file("out")}));
    EXPECT_EQ(read_file(dir.file("out/IN-BASE.TXT")), read_file(dir.file("in-base.txt")));
    write_file(dir.file("in-over.txt"), std::string(3000, 'v'));
    expect_done(run_rvx({"P", over, "0", dir.file("in-over.txt"), "\\"}));
    EXPECT_NE(run_rvx({over, "0", "\\"}).out.find("3,000"), std::string::npos);
    EXPECT_EQ(run_rvx({base, "0", "\\"}).out.find("3,000"), std::string::npos);
    EXPECT_EQ(read_file(base), before);
    if (c.qemu != nullptr && tool_available("qemu-img")) {
      const CommandResult info = run({"qemu-img", "info", "-f", c.qemu, over});
      EXPECT_NE(info.out.find(c.base_file), std::string::npos) << info.out;
    }
  }
}

// Sparse containers store nothing for the zeros: a laid-out disk of 2 GiB
// takes well under 1 MiB on the host.
TEST(CreateMode, ASparseContainerOfTwoGibibytesStoresUnderOneMebibyte) {
  for (const char* file : {"big.qcow2", "big.vmdk"}) {
    SCOPED_TRACE(file);
    TempDir dir;
    const std::string image = dir.file(file);
    expect_done(run_rvx({"--create", image, "2G"}));
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, kMiB);
  }
}

// A container of several files is made under its final names; a create
// that fails, or would overwrite a companion, leaves none of its files and
// the companion as it was.
TEST(CreateMode, AContainerOfSeveralFilesLeavesNoFileOfAFailedCreate) {
  TempDir dir;
  write_file(dir.file("s-s001.vmdk"), std::string("someone's extent"));
  const CommandResult clash = run_rvx({"--create", dir.file("s.vmdk"), "64M", "--format", "vmdk-split"});
  EXPECT_EQ(clash.exit_code, 1) << clash.out;
  EXPECT_EQ(run_shell("ls -A " + shell_quote(dir.path())).out, "s-s001.vmdk\n");
  EXPECT_EQ(read_file(dir.file("s-s001.vmdk")).size(), 16u);

  // A file-size limit stops the second extent of a flat split disk.
  const CommandResult limited =
      run_shell("ulimit -f 3000000; trap '' XFSZ; " + shell_quote(rvx_binary()) + " --create " +
                shell_quote(dir.file("t.vmdk")) + " 5G --format vmdk-split-flat");
  EXPECT_EQ(limited.exit_code, 1) << limited.out;
  EXPECT_EQ(run_shell("ls -A " + shell_quote(dir.path())).out, "s-s001.vmdk\n");

  // --force replaces a descriptor, and a failed replacement keeps the old one.
  const std::string f = dir.file("f.vmdk");
  write_file(f, std::string("old descriptor"));
  EXPECT_EQ(run_rvx({"--create", f, "1M", "--format", "vmdk-flat", "--force", "--fat", "32"}).exit_code, 1);
  EXPECT_EQ(read_file(f).size(), 14u);
  expect_done(run_rvx({"--create", f, "64M", "--format", "vmdk-flat", "--force"}));
  EXPECT_EQ(run_shell("ls -A " + shell_quote(dir.path())).out, "f-flat.vmdk\nf.vmdk\ns-s001.vmdk\n");
  EXPECT_EQ(run_rvx({f}).exit_code, 0);
}

// The worked examples of the README, as written there.
TEST(CreateMode, TheReadmeExamplesWorkAsWritten) {
  std::ifstream readme(std::string(RVX_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme) << "README.md";
  std::vector<std::string> commands;
  bool in_create = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("### ", 0) == 0) in_create = line == "### rvx --create";
    if (in_create && line.rfind("    rvx ", 0) == 0) commands.push_back(line.substr(4));
  }
  ASSERT_EQ(commands.size(), 6u);
  TempDir dir;
  for (const char* folder : {"install", "SRC", "files"}) {
    ASSERT_EQ(run_shell("mkdir " + shell_quote(dir.file(folder))).exit_code, 0);
    write_file(dir.file(std::string(folder) + "/README.TXT"), std::string("example\n"));
  }
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const CommandResult r =
        run_shell("cd " + shell_quote(dir.path()) + " && " + shell_quote(rvx_binary()) + command.substr(3) + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.out;
  }
}

// The container kind a row's disk stands for, with the geometry the opened
// image gives.
bool kind_of_row(const DiskPlan& plan, const DiskGeometry& g, CreatableFormat& kind, NewDisk& disk) {
  kind = CreatableFormat{.name = "row",
                         .extensions = "",
                         .media = NewDiskMedia::HardDisk,
                         .family = NewDiskFamily::PcAt,
                         .bytes_per_sector = g.bytes_per_sector,
                         .heads = g.heads,
                         .sectors_per_track = g.sectors_per_track};
  disk = NewDisk{.geometry = g, .floppy = false, .floppy_shape = {}};
  switch (plan.shape) {
    case DiskPlan::Shape::PcAt:
    case DiskPlan::Shape::Gpt:
      return true;
    case DiskPlan::Shape::Pc98:
      kind.family = NewDiskFamily::Pc98;
      return true;
    case DiskPlan::Shape::FmTowns:
      kind.family = NewDiskFamily::FmTowns;
      return true;
    case DiskPlan::Shape::Floppy: {
      const FloppyShape* shape = floppy_shape_of_size(g.capacity());
      if (shape == nullptr) return false;
      kind.media = NewDiskMedia::Floppy;
      kind.family = plan.human68k ? NewDiskFamily::X68kFloppy : NewDiskFamily::PcFloppy;
      disk.floppy = true;
      disk.floppy_shape = std::string(shape->name);
      return true;
    }
    default:
      return false;
  }
}

// The layout is written through the image layer alone, so it lands in every
// container rvx writes: each writable container of the end-to-end table is
// made empty, laid out through its own write path, and then read back.
TEST(CreateMode, LayoutsWrittenIntoEveryWritableContainerReadBack) {
  RVX_REQUIRE_TOOL("fsck.fat");
  std::vector<std::string> laid_out;
  for (const FormatRow& row : end_to_end_formats()) {
    const ImageFormat* format = image_format_for(row.type);
    if (!row.writable || format == nullptr || format->ops == nullptr) continue;
    if (!std::all_of(row.tools.begin(), row.tools.end(), tool_available)) continue;
    SCOPED_TRACE(row.name);
    TempDir dir;
    RowFiles f{
        .dir = dir.path(), .raw = dir.file("raw.img"), .image = dir.file("image/" + row.file_name), .disk = row.disk};
    ASSERT_EQ(run_shell("mkdir -p " + shell_quote(f.image.substr(0, f.image.rfind('/'))) + " && truncate -s " +
                        std::to_string(row.disk.disk_bytes) + " " + shell_quote(f.raw))
                  .exit_code,
              0);
    ASSERT_EQ(row.make(f), "");
    ImageHandle handle;
    OpenedImageInfo info;
    ASSERT_EQ(open_image(false, info, handle, f.image.c_str()), kOk);
    DiskGeometry g;
    image_geometry(handle, g);
    CreatableFormat kind;
    NewDisk disk;
    if (!kind_of_row(row.disk, g, kind, disk)) {
      image_close(handle);
      continue;
    }
    LayoutRequest request;
    if (row.disk.shape == DiskPlan::Shape::Gpt) request.table = "gpt";
    DiskLayout layout;
    std::string refusal;
    ASSERT_TRUE(choose_disk_layout(kind, disk, request, layout, refusal)) << refusal;
    EXPECT_EQ(write_disk_layout(handle, layout), kOk);
    EXPECT_EQ(image_flush(handle), kOk);
    image_close(handle);

    if (!row.qemu_check.empty() && tool_available("qemu-img")) {
      const CommandResult checked = run({"qemu-img", "check", "-q", "-f", row.qemu_check, f.image});
      EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    }
    const MadeCase made{row.name.c_str(),
                        row.file_name.c_str(),
                        {},
                        "",
                        row.disk.human68k ? Check::Human68k : Check::PcFat,
                        Table::None,
                        0};
    check_volume(made, dir, f.image);
    rvx_round_trip(dir, f.image);
    laid_out.push_back(row.name);
  }
  std::string names;
  for (const std::string& name : laid_out) names += name + "; ";
  // The virtual machines', the PC-98 and FM-Towns disks' and the floppies'
  // containers: some forty rows.
  EXPECT_GE(laid_out.size(), 30u) << names;
}

TEST(CreateMode, TheLabelAndTheFloppyShapeAreTheOnesAskedFor) {
  RVX_REQUIRE_TOOL("minfo");
  TempDir dir;
  const std::string image = dir.file("label.ima");
  expect_done(run_rvx({"--create", image, "1440K", "--label", "ｒｖｘ disk"}));
  const CommandResult info = run_shell("MTOOLS_SKIP_CHECK=1 minfo -i " + shell_quote(image) + " :: 2>&1");
  EXPECT_NE(info.out.find("media byte: f0"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("sectors per track: 18"), std::string::npos) << info.out;
  // The label in Shift_JIS, its ASCII letters upper case, in the boot
  // sector and in the root's first entry (sector 19 of the floppy).
  const std::vector<std::uint8_t> bytes = read_file(image);
  const std::string label = sjis("ｒｖｘ DISK");
  EXPECT_EQ(std::string(bytes.begin() + 43, bytes.begin() + 54), label);
  EXPECT_EQ(std::string(bytes.begin() + 19 * 512, bytes.begin() + 19 * 512 + 11), label);
  EXPECT_EQ(bytes[19 * 512 + 11], 0x08);
}

// The folder holds only what the test put there.
std::vector<std::string> folder_names(const TempDir& dir) {
  const CommandResult r = run_shell("ls -A " + shell_quote(dir.path()));
  return {r.out};
}

TEST(CreateMode, RefusalsNameTheOptionOrLimitAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // FILE is the first
    const char* reason;
  };
  const Case cases[] = {
      {"exists", {"keep.img", "64M"}, "keep.img exists; --force replaces it"},
      {"folder", {"dir.img", "64M", "--force"}, "dir.img exists and is not a regular file"},
      {"link", {"link.img", "64M", "--force"}, "link.img exists and is not a regular file"},
      {"bad_size", {"x.img", "12Q"}, "SIZE 12Q: a byte count"},
      {"size_not_sectors", {"x.img", "1000"}, "a whole number of 512 bytes"},
      {"floppy_size_img", {"x.img", "1474560"}, "a floppy goes in a .ima file"},
      {"floppy_name_img", {"x.img", "2HD"}, "SIZE 2HD: a floppy"},
      {"not_a_floppy", {"x.ima", "1M"}, "holds a floppy"},
      {"fat12_on_2G", {"x.img", "2G", "--fat", "12"}, "--fat 12: "},
      {"fat_width", {"x.img", "64M", "--fat", "24"}, "--fat 24: the widths are"},
      {"label_too_long", {"x.img", "64M", "--label", "ABCDEFGHIJKL"}, "at most 11 bytes"},
      {"label_character", {"x.img", "64M", "--label", "A*B"}, "cannot hold \"*\""},
      {"unknown_extension", {"x.qcow9", "64M"}, "cannot create a container of format \"qcow9\""},
      {"unknown_format", {"x.img", "64M", "--format", "vhd3"}, "cannot create a container of format \"vhd3\""},
      {"read_only_vhdx", {"x.img", "64M", "--format", "vhdx"}, "--format vhdx: rvx reads VHDX images but does not"},
      {"read_only_vhdx_extension", {"x.vhdx", "64M"}, "x.vhdx: rvx reads VHDX images but does not write them"},
      {"read_only_stream", {"x.vmdk", "64M", "--format", "vmdk-stream"}, "compressed grain by grain"},
      {"read_only_archive", {"x.img", "2HD", "--format", "floppy-archive"}, "archive is read only"},
      {"fixed_qcow2", {"x.qcow2", "64M", "--fixed"}, "--fixed: only a vhd or vdi"},
      {"compat_vhd", {"x.vhd", "64M", "--compat", "0.10"}, "--compat: only a qcow2"},
      {"compat_value", {"x.qcow2", "64M", "--compat", "2"}, "compat is 1.1"},
      {"floppies_dim", {"x.dim", "2HD", "--floppies", "2"}, "--floppies: only a d88"},
      {"floppies_count", {"x.d88", "2HD", "--floppies", "33"}, "--floppies 33: a number"},
      {"base_missing", {"x.qcow2", "64M", "--base", "none.img"}, "no such image file"},
      {"base_with_layout", {"x.qcow2", "64M", "--base", "keep.img", "--fat", "32"}, "no layout option"},
      {"base_on_hdi", {"x.hdi", "64M", "--base", "keep.img"}, "is not made over a base"},
      {"overlay_without_base", {"x.ovl", "64M", "--format", "overlay"}, "over a base image (--base)"},
      {"thd_cylinders", {"x.thd", "64M"}, "a whole number of"},
      {"table_none_img", {"x.img", "64M", "--table", "none"}, "--table none"},
      {"table_for_other_family", {"x.h0", "64M", "--table", "gpt"}, "carries a towns table"},
      {"partition_too_large", {"x.img", "64M", "--partition", "100M"}, "larger than the room left"},
      {"too_many_partitions",
       {"x.img", "64M", "--partition", "4M", "--partition", "4M", "--partition", "4M", "--partition", "4M",
        "--partition", "4M"},
       "an MBR holds at most 4 partitions"},
      {"mbr_name", {"x.img", "64M", "--partition", "8M:NAME"}, "keeps no partition names"},
      {"empty_with_fat", {"x.img", "64M", "--empty", "--fat", "16"}, "--empty makes a disk of zeros"},
      {"floppy_partition", {"x.ima", "1440K", "--partition", "1M"}, "a floppy holds one volume"},
      {"human68k_on_pc", {"x.img", "64M", "--fat", "human68k"}, "Human68k volumes are made on X68000"},
      {"bad_cluster", {"x.img", "64M", "--cluster", "3000"}, "--cluster 3000"},
      {"size_of_raw66m", {"x.hds", "66M"}, "is taken for a .raw66m disk"},
      {"raw66m_size", {"x", "64M", "--format", "raw66m"}, "is 69206016 bytes exactly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("keep.img"), std::string("old bytes"));
    ASSERT_EQ(run_shell("mkdir " + shell_quote(dir.file("dir.img")) + " && ln -s keep.img " +
                        shell_quote(dir.file("link.img")))
                  .exit_code,
              0);
    const std::vector<std::string> before = folder_names(dir);
    std::vector<std::string> arguments = {"--create", dir.file(c.arguments[0])};
    arguments.insert(arguments.end(), c.arguments.begin() + 1, c.arguments.end());
    const CommandResult r = run_rvx(arguments);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.rfind("rvx --create: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
    EXPECT_EQ(folder_names(dir), before);
    EXPECT_EQ(read_file(dir.file("keep.img")), read_file(dir.file("link.img")));
    EXPECT_EQ(read_file(dir.file("keep.img")).size(), 9u);
  }
}

TEST(CreateMode, ForceReplacesARegularFileAndEmptyMakesZeros) {
  TempDir dir;
  const std::string image = dir.file("disk.img");
  write_file(image, std::string("old bytes"));
  expect_done(run_rvx({"--create", image, "32M", "--force", "--empty"}));
  const std::vector<std::uint8_t> bytes = read_file(image);
  EXPECT_EQ(bytes.size(), 32 * kMiB);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
  expect_done(run_rvx({"--create", image, "32M", "--force"}));
  EXPECT_EQ(run_rvx({image}).out, sjis("0 04[DOS FAT16(<32M)] 31MB 2048-") + "\n" + sjis_line(kDone));
  EXPECT_EQ(run_shell("ls -A " + shell_quote(dir.path())).out, "disk.img\n");

  RVX_REQUIRE_TOOL("qemu-io");
  std::unique_ptr<BackgroundCommand> holder;
  ASSERT_TRUE(hold_with_qemu_io(image, "raw", false, holder));
  const std::vector<std::uint8_t> held = read_file(image);
  const CommandResult in_use = run_rvx({"--create", image, "32M", "--force"});
  EXPECT_EQ(in_use.exit_code, 1);
  EXPECT_NE(in_use.out.find("is in use by another program"), std::string::npos) << in_use.out;
  EXPECT_EQ(read_file(image), held);
  EXPECT_EQ(run_shell("ls -A " + shell_quote(dir.path())).out, "disk.img\n");
}

TEST(CreateMode, AFileTheHostCannotHoldLeavesNoFileAndNoTemporary) {
  TempDir dir;
  // A file size limit: the container cannot be given its size.
  const CommandResult limited = run_shell("ulimit -f 1024; trap '' XFSZ; " + shell_quote(rvx_binary()) + " --create " +
                                          shell_quote(dir.file("big.img")) + " 64M");
  EXPECT_EQ(limited.exit_code, 1) << limited.out;
  EXPECT_EQ(run_shell("ls -A " + shell_quote(dir.path())).out, "");

  // A full file system: the sparse container is made, its second table is
  // not.
  const std::string small = dir.file("small");
  ASSERT_EQ(run_shell("mkdir " + shell_quote(small)).exit_code, 0);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4k") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  const CommandResult full = run_rvx({"--create", small + "/full.img", "600M"});
  const CommandResult left = run_shell("ls -A " + shell_quote(small));
  ::umount(small.c_str());
  EXPECT_EQ(full.exit_code, 1) << full.out;
  EXPECT_NE(full.out.find("full.img was not made"), std::string::npos) << full.out;
  EXPECT_EQ(left.out, "");
}

TEST(CreateMode, HelpPrintsTheUsageAndTheModeIsListed) {
  const CommandResult help = run_rvx({"--create", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: rvx --create FILE SIZE [options]\n", 0), 0u) << help.out;
  EXPECT_NE(run_rvx({"--help"}).out.find("--create"), std::string::npos);
  const CommandResult missing = run_rvx({"--create", "only-a-file.img"});
  EXPECT_EQ(missing.exit_code, 1);
}

}  // namespace
}  // namespace rvx::test
