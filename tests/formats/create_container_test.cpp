// Blank containers from every creator: rvx's image layer opens each as its
// type with the disk's geometry, reads zeros, keeps sectors written at the
// start, middle and end across a reopen; qemu-img and floptool accept the
// formats they know; sparse formats store nothing for the zeros.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "formats/create/container_creators.h"
#include "image/flat_image.h"
#include "image/image_handle.h"
#include "support/test_support.h"

namespace rvx {
namespace {

using test::CommandResult;
using test::run;
using test::run_shell;
using test::TempDir;
using test::tool_available;

constexpr DiskGeometry kHard512 = {
    .total_sectors = 64 * 32 * 40, .heads = 64, .sectors_per_track = 32, .bytes_per_sector = 512};
constexpr DiskGeometry kThdShape = {
    .total_sectors = 8 * 33 * 80, .heads = 8, .sectors_per_track = 33, .bytes_per_sector = 256};
constexpr DiskGeometry kSasi = {.total_sectors = 40000, .heads = 4, .sectors_per_track = 33, .bytes_per_sector = 256};
constexpr DiskGeometry kScsi = {.total_sectors = 20480, .heads = 16, .sectors_per_track = 64, .bytes_per_sector = 1024};
constexpr DiskGeometry kRaw66 = {.total_sectors = 128000, .heads = 8, .sectors_per_track = 20, .bytes_per_sector = 512};
constexpr DiskGeometry k2HD = {.total_sectors = 1232, .heads = 2, .sectors_per_track = 8, .bytes_per_sector = 1024};
constexpr DiskGeometry k1440 = {.total_sectors = 2880, .heads = 2, .sectors_per_track = 18, .bytes_per_sector = 512};

struct CreateCase {
  const char* format;
  const char* file;
  DiskGeometry geometry;
  ContainerOptions options;
  const char* qemu_format;      // null: qemu-img does not read it
  bool qemu_checks;             // qemu-img check supports the format
  const char* floptool_format;  // null: not asked of floptool
};

ContainerOptions fixed() {
  ContainerOptions o;
  o.fixed = true;
  return o;
}
ContainerOptions compat(const char* version) {
  ContainerOptions o;
  o.compat = version;
  return o;
}
ContainerOptions floppies(std::uint32_t count) {
  ContainerOptions o;
  o.floppies = count;
  return o;
}
ContainerOptions based_on(const std::string& base) {
  ContainerOptions o;
  o.base = base;
  return o;
}

const CreateCase kCases[] = {
    {"hdi", "d.hdi", kHard512, {}, nullptr, false, nullptr},
    {"thd", "d.thd", kThdShape, {}, nullptr, false, nullptr},
    {"nhd", "d.nhd", kHard512, {}, nullptr, false, nullptr},
    {"slh", "d.slh", kHard512, {}, nullptr, false, nullptr},
    {"vhd100", "d.hdd", kHard512, {}, nullptr, false, nullptr},
    {"raw66m", "d.img", kRaw66, {}, nullptr, false, nullptr},
    {"towns", "d.h0", kHard512, {}, nullptr, false, nullptr},
    {"x68k-sasi", "d.hdf", kSasi, {}, nullptr, false, nullptr},
    {"x68k-scsi", "d.hds", kScsi, {}, nullptr, false, nullptr},
    {"flat", "f.img", k1440, {}, nullptr, false, nullptr},
    {"fdi", "f.fdi", k2HD, {}, nullptr, false, "pc98_fdi"},
    {"sized-header", "f.img", k1440, {}, nullptr, false, nullptr},
    {"nfd", "f.nfd", k2HD, {}, nullptr, false, "nfd"},
    {"d88", "f.d88", k2HD, {}, nullptr, false, "d88"},
    {"d88", "s.d88", k1440, floppies(3), nullptr, false, nullptr},
    {"dcp", "f.dcp", k2HD, {}, nullptr, false, "dcx"},
    {"dim", "f.dim", k2HD, {}, nullptr, false, "dim"},
    {"sector-index", "f.2hd", k2HD, {}, nullptr, false, nullptr},
    {"imz", "f.imz", k1440, {}, nullptr, false, nullptr},
    {"qcow2", "d.qcow2", kHard512, {}, "qcow2", true, nullptr},
    {"qcow2", "v2.qcow2", kHard512, compat("0.10"), "qcow2", true, nullptr},
    {"qcow", "d.qcow", kHard512, {}, "qcow", false, nullptr},
    {"vhd", "d.vhd", kHard512, {}, "vpc", false, nullptr},
    {"vhd", "x.vhd", kHard512, fixed(), "vpc", false, nullptr},
    {"vdi", "d.vdi", kHard512, {}, "vdi", true, nullptr},
    {"vdi", "x.vdi", kHard512, fixed(), "vdi", true, nullptr},
    {"vmdk", "d.vmdk", kHard512, {}, "vmdk", true, nullptr},
    {"vmdk-flat", "f.vmdk", kHard512, {}, "vmdk", true, nullptr},
    {"vmdk-split", "s.vmdk", kHard512, {}, "vmdk", true, nullptr},
    {"vmdk-split-flat", "t.vmdk", kHard512, {}, "vmdk", true, nullptr},
    {"cowd", "d.dsk", kHard512, {}, "vmdk", true, nullptr},
    {"parallels", "d.hdd", kHard512, {}, "parallels", true, nullptr},
    {"parallels-bundle", "b.hdd", kHard512, {}, nullptr, false, nullptr},
    {"bochs", "d.img", kHard512, {}, "bochs", false, nullptr},
    {"chained-sparse", "d.0", kHard512, {}, nullptr, false, nullptr},
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.format << " " << c.file; }

std::string case_name(const testing::TestParamInfo<CreateCase>& info) {
  std::string name = std::string(info.param.format) + "_" + info.param.file;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

NewDisk disk_of(const DiskGeometry& g) {
  NewDisk disk;
  disk.geometry = g;
  disk.floppy = g.total_sectors <= 5760;
  return disk;
}

// Opens the made image as rvx does: the detector, or for a headerless dump
// the flat image of the disk's geometry.
ResultCode open_made(const ContainerCreator& row, const std::string& made_at, const DiskGeometry& g, bool read_only,
                     ImageHandle& handle) {
  if (row.opened_as == kImageFlat) return open_flat_with_geometry(handle, made_at.c_str(), read_only, 0, g);
  const std::string path = row.opened_by != nullptr ? made_at + "/" + row.opened_by : made_at;
  const ResultCode rc = detect_and_open(handle, path.c_str(), read_only);
  if (rc == kOk && handle.type == kImageD88) {
    return select_floppy(handle, 0);
  }
  return rc;
}

class CreateContainerTest : public testing::TestWithParam<CreateCase> {};

// Makes the case's blank in `dir`; its path, or empty after a failure
// reported.
std::string make_blank(const CreateCase& c, const TempDir& dir, std::vector<std::string>& made) {
  const ContainerCreator* row = find_container_creator(c.format);
  if (row == nullptr || row->create == nullptr) {
    ADD_FAILURE() << "no creator " << c.format;
    return {};
  }
  const std::string path = dir.file(c.file);
  std::string refusal;
  const ResultCode rc = row->create(path.c_str(), disk_of(c.geometry), c.options, made, refusal);
  EXPECT_EQ(rc, kOk) << c.format << ": " << refusal;
  return rc == kOk ? path : std::string();
}

TEST_P(CreateContainerTest, BlankOpensAndKeepsWrites) {
  const CreateCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> made;
  const std::string path = make_blank(c, dir, made);
  ASSERT_FALSE(path.empty());
  EXPECT_NE(std::find(made.begin(), made.end(), path), made.end());
  const ContainerCreator* row = find_container_creator(c.format);

  const std::uint32_t bps = c.geometry.bytes_per_sector;
  const std::uint64_t last = c.geometry.total_sectors - 1;
  const std::uint64_t sectors[] = {0, c.geometry.total_sectors / 2 + 1, last};
  {
    ImageHandle image;
    ASSERT_EQ(open_made(*row, path, c.geometry, false, image), kOk);
    // The fixed kind of a VHD is a type of its own.
    const ImageType want =
        c.options.fixed && row->fixed_opened_as != kImageNone ? row->fixed_opened_as : row->opened_as;
    if (row->opened_as != kImageFlat) {
      EXPECT_EQ(image.type, want);
    }
    DiskGeometry g;
    image_geometry(image, g);
    EXPECT_EQ(g.total_sectors, c.geometry.total_sectors);
    EXPECT_EQ(g.bytes_per_sector, bps);
    std::vector<std::uint8_t> buffer(bps, 0xAA);
    for (const std::uint64_t s : sectors) {
      ASSERT_EQ(image_read(image, s * bps, bps, buffer.data()), kOk) << s;
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; })) << s;
      std::fill(buffer.begin(), buffer.end(), static_cast<std::uint8_t>(s * 7 + 1));
      ASSERT_EQ(image_write(image, s * bps, bps, buffer.data()), kOk) << s;
    }
    ASSERT_EQ(image_flush(image), kOk);
  }
  ImageHandle again;
  ASSERT_EQ(open_made(*row, path, c.geometry, true, again), kOk);
  std::vector<std::uint8_t> buffer(bps);
  for (const std::uint64_t s : sectors) {
    ASSERT_EQ(image_read(again, s * bps, bps, buffer.data()), kOk);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(bps, static_cast<std::uint8_t>(s * 7 + 1))) << s;
  }
}

// The cases that qemu-img or floptool reads.
std::vector<CreateCase> tool_cases() {
  std::vector<CreateCase> cases;
  for (const CreateCase& c : kCases) {
    if (c.qemu_format != nullptr || c.floptool_format != nullptr) cases.push_back(c);
  }
  return cases;
}

class RealToolsTest : public testing::TestWithParam<CreateCase> {};

TEST_P(RealToolsTest, AcceptTheBlank) {
  const CreateCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> made;
  const std::string path = make_blank(c, dir, made);
  ASSERT_FALSE(path.empty());
  if (c.qemu_format != nullptr) {
    if (!tool_available("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
    const CommandResult info = run({"qemu-img", "info", "-f", c.qemu_format, path});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    const std::string size = "(" + std::to_string(c.geometry.capacity()) + " bytes)";
    EXPECT_NE(info.out.find(size), std::string::npos) << info.out;
    if (c.qemu_checks) {
      const CommandResult check = run({"qemu-img", "check", "-f", c.qemu_format, path});
      EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    }
  }
  if (c.floptool_format != nullptr) {
    if (!tool_available("floptool")) GTEST_SKIP() << "floptool is not installed";
    const std::string flat = dir.file("out.img");
    const CommandResult convert = run({"floptool", "flopconvert", c.floptool_format, "pc98", path, flat});
    ASSERT_EQ(convert.exit_code, 0) << convert.out << convert.err;
    struct stat st {};
    ASSERT_EQ(stat(flat.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.geometry.capacity());
    const CommandResult zeros =
        run_shell("cmp -n " + std::to_string(c.geometry.capacity()) + " " + flat + " /dev/zero");
    EXPECT_EQ(zeros.exit_code, 0) << zeros.out;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCreator, CreateContainerTest, testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(ToolReadable, RealToolsTest, testing::ValuesIn(tool_cases()), case_name);

// Sparse containers: a blank of 2 GiB stores no more than its tables.
TEST(CreateContainer, SparseBlanksStoreNothingForZeros) {
  const DiskGeometry two_gib = {
      .total_sectors = 4194304, .heads = 64, .sectors_per_track = 32, .bytes_per_sector = 512};
  for (const char* format : {"qcow2", "vmdk", "vdi", "vhd", "qcow", "parallels", "bochs", "hdi", "nhd"}) {
    TempDir dir;
    const std::string path = dir.file("big");
    std::vector<std::string> made;
    std::string refusal;
    const ContainerCreator* row = find_container_creator(format);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->create(path.c_str(), disk_of(two_gib), {}, made, refusal), kOk) << format << refusal;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20) << format;
  }
}

TEST(CreateContainer, TwoTebibyteQcow2LoadsOnlyItsTables) {
  const DiskGeometry two_tib = {
      .total_sectors = std::uint64_t{1} << 32, .heads = 255, .sectors_per_track = 63, .bytes_per_sector = 512};
  TempDir dir;
  const std::string path = dir.file("huge.qcow2");
  std::vector<std::string> made;
  std::string refusal;
  ASSERT_EQ(find_container_creator("qcow2")->create(path.c_str(), disk_of(two_tib), {}, made, refusal), kOk);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);
  ImageHandle image;
  ASSERT_EQ(detect_and_open(image, path.c_str(), false), kOk);
  DiskGeometry g;
  image_geometry(image, g);
  EXPECT_EQ(g.total_sectors, two_tib.total_sectors);
}

// Overlays and children over a base read as the base: a raw file, and a
// base that is itself an image (a qcow2 made here, written by rvx).
TEST(CreateContainer, ImagesOverABaseReadAsTheBase) {
  const DiskGeometry g = {.total_sectors = 2048, .heads = 16, .sectors_per_track = 32, .bytes_per_sector = 512};
  TempDir dir;
  const std::string raw = dir.file("base.img");
  ASSERT_EQ(run_shell("head -c 1048576 /dev/urandom > " + raw).exit_code, 0);
  const std::string image_base = dir.file("base.qcow2");
  const std::string vhd_base = dir.file("base.vhd");
  std::vector<std::string> made;
  std::string refusal;
  for (const auto& [format, base] : {std::pair{"qcow2", image_base}, std::pair{"vhd", vhd_base}}) {
    ASSERT_EQ(find_container_creator(format)->create(base.c_str(), disk_of(g), {}, made, refusal), kOk);
    ImageHandle image;
    ASSERT_EQ(detect_and_open(image, base.c_str(), false), kOk);
    std::vector<std::uint8_t> pattern(4096);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 13 + 5);
    ASSERT_EQ(image_write(image, 1000 * 512, static_cast<std::uint32_t>(pattern.size()), pattern.data()), kOk);
    ASSERT_EQ(image_flush(image), kOk);
  }
  int made_count = 0;
  struct Over {
    const char* format;
    const std::string& base;
  };
  for (const Over& o : {Over{"qcow2", raw}, Over{"qcow2", image_base}, Over{"overlay", raw},
                        Over{"overlay", image_base}, Over{"qcow", raw}, Over{"vmdk", image_base},
                        Over{"vhd", image_base}, Over{"vhd", vhd_base}, Over{"vmdk", vhd_base}}) {
    {
      const char* format = o.format;
      const std::string& base = o.base;
      const std::string path = dir.file(std::string("over-") + format + "-" + std::to_string(++made_count));
      made.clear();
      ASSERT_EQ(find_container_creator(format)->create(path.c_str(), disk_of(g), based_on(base), made, refusal), kOk)
          << format << " " << refusal;
      ImageHandle over;
      ImageHandle under;
      ASSERT_EQ(detect_and_open(over, path.c_str(), true), kOk) << format << " over " << base;
      ASSERT_EQ(base == raw ? open_flat_with_geometry(under, base.c_str(), true, 0, g)
                            : detect_and_open(under, base.c_str(), true),
                kOk);
      std::vector<std::uint8_t> got(8192);
      std::vector<std::uint8_t> want(8192);
      ASSERT_EQ(image_read(over, 998 * 512, 8192, got.data()), kOk);
      ASSERT_EQ(image_read(under, 998 * 512, 8192, want.data()), kOk);
      EXPECT_EQ(got, want) << format << " over " << base;
      if (std::string(format) == "qcow2" && tool_available("qemu-img")) {
        const CommandResult check = run({"qemu-img", "check", "-f", "qcow2", path});
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
        const CommandResult info = run({"qemu-img", "info", "-f", "qcow2", path});
        EXPECT_NE(info.out.find(base.substr(base.rfind('/') + 1)), std::string::npos) << info.out;
      }
    }
  }
  made.clear();
  EXPECT_EQ(find_container_creator("overlay")->create(dir.file("o").c_str(), disk_of(g), {}, made, refusal),
            kErrUnsupported);
  EXPECT_NE(refusal.find("--base"), std::string::npos);

  // A chained sparse child is the name one digit above its base's; the
  // base's name is not recorded, so no other name is taken.
  const ContainerCreator* chained = find_container_creator("chained-sparse");
  const std::string level0 = dir.file("chain.0");
  ASSERT_EQ(chained->create(level0.c_str(), disk_of(g), {}, made, refusal), kOk) << refusal;
  {
    ImageHandle image;
    ASSERT_EQ(detect_and_open(image, level0.c_str(), false), kOk);
    std::vector<std::uint8_t> pattern(512, 0x5A);
    ASSERT_EQ(image_write(image, 7 * 512, 512, pattern.data()), kOk);
    ASSERT_EQ(image_flush(image), kOk);
  }
  EXPECT_EQ(chained->create(dir.file("chain.1").c_str(), disk_of(g), {}, made, refusal), kErrUnsupported);
  EXPECT_NE(refusal.find("chain.0"), std::string::npos) << refusal;
  EXPECT_EQ(chained->create(dir.file("chain.2").c_str(), disk_of(g), based_on(level0), made, refusal), kErrUnsupported);
  ASSERT_EQ(chained->create(dir.file("chain.1").c_str(), disk_of(g), based_on(level0), made, refusal), kOk) << refusal;
  ImageHandle child;
  ASSERT_EQ(detect_and_open(child, dir.file("chain.1").c_str(), true), kOk);
  std::vector<std::uint8_t> sector(512);
  ASSERT_EQ(image_read(child, 7 * 512, 512, sector.data()), kOk);
  EXPECT_EQ(sector, std::vector<std::uint8_t>(512, 0x5A));
}

struct RefusalCase {
  const char* format;
  DiskGeometry geometry;
  ContainerOptions options;
  const char* says;  // a part of the refusal text
};

const RefusalCase kRefusals[] = {
    {"vhd", kThdShape, {}, "512 bytes"},
    {"qcow2", kThdShape, {}, "512 bytes"},
    {"vmdk",
     {.total_sectors = std::uint64_t{1} << 33, .heads = 16, .sectors_per_track = 63, .bytes_per_sector = 512},
     {},
     "2 TiB"},
    {"thd", kHard512, {}, "256 bytes"},
    {"hdi", {.total_sectors = 100001, .heads = 16, .sectors_per_track = 63, .bytes_per_sector = 512}, {}, "cylinders"},
    {"raw66m", kHard512, {}, "128000"},
    {"d88", {.total_sectors = 5760, .heads = 2, .sectors_per_track = 36, .bytes_per_sector = 512}, {}, "2D, 2DD"},
    {"d88", k2HD, floppies(33), "32 floppies"},
    {"dim", {.total_sectors = 1440, .heads = 2, .sectors_per_track = 9, .bytes_per_sector = 512}, {}, "floppies only"},
    {"imz", k2HD, {}, "1.44 MB"},
    {"qcow2", kHard512, compat("2.0"), "compat"},
    {"vdi", kHard512, based_on("/nonexistent/base"), "base"},
    {"vhd", kHard512, based_on("/nonexistent/base"), "over an image rvx opens"},
    {"vmdk-flat", kHard512, based_on("/nonexistent/base"), "flat VMDK has no parent"},
    {"flat", {.total_sectors = 1000, .heads = 2, .sectors_per_track = 10, .bytes_per_sector = 512}, {}, "standard"},
};

TEST(CreateContainer, RefusesWhatTheContainerCannotHold) {
  for (const RefusalCase& c : kRefusals) {
    TempDir dir;
    const std::string path = dir.file("refused");
    std::vector<std::string> made;
    std::string refusal;
    ASSERT_EQ(find_container_creator(c.format)->create(path.c_str(), disk_of(c.geometry), c.options, made, refusal),
              kErrUnsupported)
        << c.format;
    EXPECT_NE(refusal.find(c.says), std::string::npos) << c.format << ": " << refusal;
    EXPECT_TRUE(made.empty()) << c.format;
  }
}

TEST(CreateContainer, ReadOnlyContainersSayWhyAndExistingFilesStay) {
  for (const char* format : {"vhdx", "vmdk-stream", "floppy-archive"}) {
    const ContainerCreator* row = find_container_creator(format);
    ASSERT_NE(row, nullptr) << format;
    EXPECT_EQ(row->create, nullptr);
    EXPECT_FALSE(row->read_only_reason.empty());
  }
  TempDir dir;
  // A file of several parts names its main file first: an existing one
  // stops the creation before any companion is made.
  for (const auto& [format, name] : {std::pair{"vmdk-split-flat", "kept.vmdk"}, std::pair{"sector-index", "kept.2hd"},
                                     std::pair{"parallels-bundle", "kept.hdd"}}) {
    const std::string taken = dir.file(name);
    ASSERT_EQ(run_shell(std::string("echo keep > ") + taken).exit_code, 0);
    std::vector<std::string> made;
    std::string refusal;
    const DiskGeometry g = std::string(format) == "sector-index" ? k2HD : kHard512;
    EXPECT_EQ(find_container_creator(format)->create(taken.c_str(), disk_of(g), {}, made, refusal), kErrOpen) << format;
    EXPECT_TRUE(made.empty()) << format;
    EXPECT_EQ(run_shell("cat " + taken).out, "keep\n");
  }
  EXPECT_EQ(run_shell("ls " + dir.path()).out, "kept.2hd\nkept.hdd\nkept.vmdk\n");
  const std::string path = dir.file("kept.qcow2");
  ASSERT_EQ(run_shell("echo keep > " + path).exit_code, 0);
  std::vector<std::string> made;
  std::string refusal;
  EXPECT_EQ(find_container_creator("QCOW2")->create(path.c_str(), disk_of(kHard512), {}, made, refusal), kErrOpen);
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(run_shell("cat " + path).out, "keep\n");
}

}  // namespace
}  // namespace rvx
