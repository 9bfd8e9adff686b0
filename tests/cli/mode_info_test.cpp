// rvx --info: the files of image chains, each with its role and whether a
// writing command writes it, read by python3 out of the JSON form and seen
// in the plain form; the disk, partitions and dialects it reports; and that
// the survey it opens the image with changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "cli/cli_fixtures.h"
#include "cli/end_to_end_formats.h"
#include "cli/json_python.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

namespace fs = std::filesystem;

// One line per file: its path from the image's folder, role, written or
// read.
constexpr const char* kFilesScript = R"(
import os
for f in doc['files']:
    print(os.path.relpath(f['path'], sys.argv[2]), f['role'], 'written' if f['written'] else 'read')
)";

// The container's variant; then the disk: kind, scheme, the geometry's
// product against the size, and each volume's table and dialect.
constexpr const char* kDiskScript = R"(
print(doc['variant'])
g = doc['geometry']
volumes = doc.get('partitions', doc.get('floppies'))
print(doc['kind'], doc['scheme'], g['sectors'] * g['sector_bytes'] == doc['size'],
      ' '.join(v.get('scheme', 'floppy') + ':' + v['dialect'] for v in volumes))
)";

struct ChainCase {
  std::string row;
  std::vector<std::string> files;  // kFilesScript's lines, in the order opened
  std::string disk;                // kDiskScript's line after the variant
  std::string variant = "single file";
};

const std::vector<ChainCase> kChains = {
    {"qcow2 child of a qcow2 base",
     {"disk.qcow2 image written", "base.qcow2 backing file read"},
     "partitioned pc-at True mbr:FAT16",
     "child of qcow2"},
    {"VHD differencing",
     {"disk.vhd image written", "parent.vhd parent read"},
     "partitioned pc-at True mbr:FAT16",
     "child of VHD dynamic"},
    {"VMDK split sparse",
     {"disk.vmdk image written", "disk-s001.vmdk extent written"},
     "partitioned pc-at True mbr:FAT32",
     "1 extent"},
    {"sector index",
     {"disk.2hd image written", "disk.DAT data file written"},
     "floppy None True floppy:FAT12",
     "1 data file"},
    {"overlay over a fixed VHD",
     {"disk.ovl image written", "base.vhd base read"},
     "partitioned pc-at True mbr:FAT16",
     "child of VHD fixed"},
    {"Parallels bundle",
     {"disk.hdd/disk.hdd image written", "disk.hdd/DiskDescriptor.xml descriptor read",
      "disk.hdd/disk.hdd.0.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds bundle storage written"},
     "partitioned pc-at True mbr:FAT16",
     "1 descriptor, 1 bundle storage"},
    {"VHDX", {"disk.vhdx image read"}, "partitioned pc-at True mbr:FAT16"},
    // Its type is written in other variants; deflated grains never are.
    {"VMDK stream-optimized", {"disk.vmdk image read"}, "partitioned pc-at True mbr:FAT16"},
    {"VHD fixed, GPT disk", {"disk.vhd image written"}, "partitioned pc-at True gpt:FAT16"},
    {"VHD fixed, LVM2 logical volume", {"disk.vhd image written"}, "partitioned pc-at True lvm2:FAT16"},
    {"HDI", {"disk.hdi image written"}, "partitioned pc-98 True pc-98:FAT16"},
    {"raw disk of whole MiB (FM-Towns)", {"disk.h0 image written"}, "partitioned fm-towns True fm-towns:FAT16"},
    {"D88", {"disk.d88 image written"}, "floppy-set None True floppy:FAT12"},
    {"DIM (X68000 2HQ)", {"disk.dim image written"}, "floppy None True floppy:Human68k"},
    {"IMZ", {"disk.imz image written"}, "floppy None True floppy:FAT12"},
    {"compressed floppy archive", {"disk.arc image read"}, "floppy-set None True floppy:FAT12"},
};

// Every file under the image's folder: bytes and modification time.
std::map<std::string, std::pair<std::vector<std::uint8_t>, std::int64_t>> snapshot(const std::string& folder) {
  std::map<std::string, std::pair<std::vector<std::uint8_t>, std::int64_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    files[entry.path()] = {read_file(entry.path()), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return files;
}

std::string lines(const std::vector<std::string>& each) {
  std::string text;
  for (const std::string& line : each) text += line + "\n";
  return text;
}

TEST(InfoMode, NamesEveryFileOfTheChainWithItsRoleAndWhetherItIsWritten) {
  for (const char* tool : {"mkfs.fat", "sfdisk", "python3"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  std::size_t ran = 0;
  for (const FormatRow& row : end_to_end_formats()) {
    const auto it = std::find_if(kChains.begin(), kChains.end(), [&](const ChainCase& c) { return c.row == row.name; });
    if (it == kChains.end()) continue;
    if (!row_tools_available(row)) {
      std::fprintf(stderr, "info row '%s' SKIPPED: a tool is missing\n", row.name.c_str());
      continue;
    }
    SCOPED_TRACE(row.name);
    TempDir dir;
    const RowFiles f = row_files(row, dir.path());
    ASSERT_EQ(make_row_image(row, f, ""), "");
    const auto before = snapshot(dir.file("image"));

    const CommandResult json = run_rvx({"--info", "--json", f.image});
    ASSERT_EQ(json.exit_code, 0) << json.out << json.err;
    const CommandResult files = run_python_on_json(dir, json.out, kFilesScript, shell_quote(dir.file("image")));
    ASSERT_EQ(files.exit_code, 0) << files.err << json.out;
    EXPECT_EQ(files.out, lines(it->files));
    EXPECT_EQ(run_python_on_json(dir, json.out, kDiskScript).out, it->variant + "\n" + it->disk + "\n");

    // The plain form names the same files.
    const CommandResult plain = run_rvx({"--info", f.image});
    ASSERT_EQ(plain.exit_code, 0) << plain.out;
    for (const std::string& line : it->files) {
      const std::size_t space = line.find(' '), last = line.rfind(' ');
      const std::string role = line.substr(space + 1, last - space - 1);
      const std::string flag = line.substr(last + 1) == "written" ? "written" : "read only";
      const std::string want = "file: " + role + ", " + flag + ": " + dir.file("image/" + line.substr(0, space)) + "\n";
      EXPECT_NE(plain.out.find(want), std::string::npos) << want << plain.out;
    }
    EXPECT_EQ(snapshot(dir.file("image")), before) << "the survey changed a file";
    ++ran;
  }
  EXPECT_GT(ran, 0u);
  if (ran < kChains.size()) std::fprintf(stderr, "info rows: %zu of %zu ran\n", ran, kChains.size());
}

// An extent outside the image's folder is read but never written: the
// survey says so, and a writing command refuses the image as it says.
TEST(InfoMode, AnExtentOutsideTheImagesFolderIsReadOnly) {
  for (const char* tool : {"mkfs.fat", "sfdisk", "qemu-img", "python3"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  TempDir dir;
  fs::create_directories(dir.file("image"));
  fs::create_directories(dir.file("elsewhere"));
  RowFiles f{
      .dir = dir.path(), .raw = dir.file("raw.img"), .image = dir.file("image/disk.vmdk"), .disk = pcat_disk(16, 16)};
  ASSERT_EQ(build_flat_disk(f, ""), "");
  ASSERT_EQ(
      run({"qemu-img", "convert", "-q", "-f", "raw", "-O", "vmdk", "-o", "subformat=monolithicFlat", f.raw, f.image})
          .exit_code,
      0);
  fs::rename(dir.file("image/disk-flat.vmdk"), dir.file("elsewhere/disk-flat.vmdk"));
  std::string descriptor;
  for (const std::uint8_t b : read_file(f.image)) descriptor += static_cast<char>(b);
  const std::size_t at = descriptor.find("\"disk-flat.vmdk\"");
  ASSERT_NE(at, std::string::npos) << descriptor;
  descriptor.replace(at, 16, "\"../elsewhere/disk-flat.vmdk\"");
  write_file(f.image, descriptor);

  const CommandResult json = run_rvx({"--info", "--json", f.image});
  ASSERT_EQ(json.exit_code, 0) << json.out << json.err;
  EXPECT_EQ(run_python_on_json(dir, json.out, kFilesScript, shell_quote(dir.file("image"))).out,
            "disk.vmdk image written\n../elsewhere/disk-flat.vmdk extent read\n");
  write_file(dir.file("a.txt"), "abc");
  const CommandResult put = run_rvx({"P", f.image, "0", dir.file("a.txt")});
  EXPECT_EQ(put.exit_code, 1) << put.out;
  EXPECT_NE(put.err.find("outside the image's folder"), std::string::npos) << put.err;
}

// A file a probe read and then gave up on is no file of the image: a
// geometry sidecar that does not parse beside a raw PC/AT disk (opened by
// the raw-disk fallback after every probe refused it) is not listed.
TEST(InfoMode, FilesOfRefusedProbesAreNotListed) {
  for (const char* tool : {"mkfs.fat", "sfdisk", "python3"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  TempDir dir;
  fs::create_directories(dir.file("image"));
  RowFiles f{.dir = dir.path(),
             .raw = dir.file("image/disk.bin"),
             .image = dir.file("image/disk.bin"),
             .disk = pcat_disk(16, 16)};
  ASSERT_EQ(build_flat_disk(f, ""), "");
  write_file(dir.file("image/disk.rvi"), "RVI 0 32768 8 32 512\n");  // the line end is no separator
  const CommandResult json = run_rvx({"--info", "--json", f.image});
  ASSERT_EQ(json.exit_code, 0) << json.out << json.err;
  EXPECT_EQ(run_python_on_json(dir, json.out, kFilesScript, shell_quote(dir.file("image"))).out,
            "disk.bin image written\n");
  EXPECT_EQ(run_python_on_json(dir, json.out, kDiskScript).out, "single file\npartitioned pc-at True mbr:FAT16\n");
}

// The failures are the listing form's: a missing image, a file that is no
// image; no report is printed.
TEST(InfoMode, FailsAsTheListingDoes) {
  TempDir dir;
  for (const std::string& image : {dir.file("missing.img"), dir.path()}) {
    const CommandResult info = run_rvx({"--info", "--json", image});
    EXPECT_EQ(info.exit_code, 1);
    EXPECT_EQ(info.out, run_rvx({image}).out) << image;
  }
}

}  // namespace
}  // namespace rvx::test
