// Small damaged and foreign volumes, rebuilt in the run with mkfs.fat and
// mtools and then patched, each put through every command as a user
// rescuing an old disk would: list, G, P, PL and D. fsck.fat -n before and
// after every write is the oracle: no write adds a problem to the ones the
// volume had.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::run_rvx;
using test::run_shell;
using test::shell_quote;
namespace fs = std::filesystem;

std::string sh(const std::string& command) {
  const test::CommandResult r = run_shell("MTOOLS_SKIP_CHECK=1 LANG=C.UTF-8 " + command);
  EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
  return r.out;
}

// The problems fsck.fat -n reports, without its banner and closing count.
std::set<std::string> fsck_problems(const std::string& image) {
  const test::CommandResult r = run_shell("fsck.fat -n " + shell_quote(image) + " 2>&1");
  std::set<std::string> problems;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("fsck.fat ", 0) == 0 || line.find(" clusters") != std::string::npos) continue;
    if (line.find("Leaving filesystem unchanged") != std::string::npos) continue;
    problems.insert(line);
  }
  return problems;
}

// Bytes of the volume that starts at `base` in the image file, with its
// table entries reached through the boot record.
struct Volume {
  std::vector<std::uint8_t> bytes;
  std::size_t base = 0;

  std::uint32_t field16(std::size_t at) const { return load_le16(&bytes[base + at]); }
  bool fat32() const { return field16(22) == 0; }
  std::size_t table(std::uint32_t copy) const {
    const std::uint32_t sectors = fat32() ? load_le32(&bytes[base + 36]) : field16(22);
    return base + (field16(14) + std::size_t{copy} * sectors) * 512;
  }
  std::uint32_t entry(std::uint32_t n) const {
    return fat32() ? load_le32(&bytes[table(0) + 4 * n]) : load_le16(&bytes[table(0) + 2 * n]);
  }
  void set(std::uint32_t copy, std::uint32_t n, std::uint32_t value) {
    if (fat32()) {
      store_le32(&bytes[table(copy) + 4 * n], value);
    } else {
      store_le16(&bytes[table(copy) + 2 * n], static_cast<std::uint16_t>(value));
    }
  }
  std::size_t find(const std::string& name11) const {
    const std::size_t at = std::string(bytes.begin(), bytes.end()).find(name11);
    EXPECT_NE(at, std::string::npos) << name11;
    return at;
  }
  std::uint32_t cluster_of(const std::string& name11) const {
    const std::size_t at = find(name11);
    return std::uint32_t{load_le16(&bytes[at + 20])} << 16 | load_le16(&bytes[at + 26]);
  }
  std::uint32_t last_of(const std::string& name11) const {
    std::uint32_t c = cluster_of(name11);
    while (entry(c) >= 2 && entry(c) < 0xFFF8) c = entry(c);
    return c;
  }
};

struct CorpusCase {
  const char* name;
  // Shell steps that make the raw volume file V (no partition table), with
  // the host files in H.
  const char* recipe;
  std::function<void(Volume&)> damage;
  int get_exit;           // G of the whole root (reading a cross-linked chain harms nothing)
  const char* delete_it;  // an image path D must refuse (exit 1, image unchanged), or null
  bool compare_mdir;      // the root's names equal mdir's
};

const CorpusCase kCorpus[] = {
    {"fat16 superfloppy whose first copy lost a folder's cluster",
     "truncate -s 64M V && mkfs.fat -F 16 -n SUPER16 V && mmd -i V ::SUB && mcopy -i V H/in.txt ::SUB/IN.TXT",
     [](Volume& v) { v.set(0, v.cluster_of("SUB        "), 0); }, 0, nullptr, false},
    {"fat32 superfloppy with a file whose chain runs into the root",
     "truncate -s 64M V && mkfs.fat -F 32 -n SUPER32 V && mcopy -i V H/big.bin ::ROOT.BIN",
     [](Volume& v) {
       const std::uint32_t root = load_le32(&v.bytes[44]);
       for (std::uint32_t k = 0; k < 2; ++k) v.set(k, v.last_of("ROOT    BIN"), root);
     },
     0, "ROOT.BIN", false},
    {"fat32 of 1,984 clusters", "truncate -s 1M V && mkfs.fat -F 32 -s 1 -n SMALL32 V", [](Volume&) {}, 0, nullptr,
     false},
    {"floppy with names stored in lower case",
     "truncate -s 1440K V && mkfs.fat -n LOWER V && mcopy -i V H/desktop.ini H/README.txt H/in.txt ::/", [](Volume&) {},
     0, nullptr, true},
    {"floppy with a blank 8.3 name between good files",
     "truncate -s 1440K V && mkfs.fat -n BLANK V && mcopy -i V H/in.txt ::A.TXT && mcopy -i V H/in.txt ::BLANK.TXT && "
     "mcopy -i V H/in.txt ::Z.TXT",
     [](Volume& v) { std::copy_n("           ", 11, v.bytes.begin() + v.find("BLANK   TXT")); }, 1, nullptr, false},
};

class DamagedCorpus : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(DamagedCorpus, NoWriteMakesItWorse) {
  for (const char* tool : {"mkfs.fat", "mcopy", "mdir", "fsck.fat", "qemu-img"}) {
    if (!test::tool_available(tool)) GTEST_SKIP() << tool << " missing";
  }
  const CorpusCase& c = GetParam();
  test::TempDir dir;
  const std::string host = dir.file("H");
  fs::create_directories(host);
  test::write_file(host + "/in.txt", std::string(700, 'i'));
  test::write_file(host + "/desktop.ini", std::string("[x]\n"));
  test::write_file(host + "/README.txt", std::string("readme\n"));
  test::write_file(host + "/big.bin", std::string(5000, 'b'));
  test::write_file(host + "/Long Name Put.txt", std::string(3000, 'l'));
  // The recipe runs in the test's folder, where the volume is the file V.
  sh("cd " + shell_quote(dir.path()) + " && (" + c.recipe + ") >/dev/null 2>&1");
  fs::rename(dir.file("V"), dir.file("v"));
  Volume v{test::read_file(dir.file("v")), 0};
  c.damage(v);
  test::write_file(dir.file("v"), v.bytes);
  // A fixed VHD: the raw volume followed by a footer, which fsck.fat passes.
  const std::string image = dir.file("disk.vhd");
  sh("qemu-img convert -f raw -O vpc -o subformat=fixed " + shell_quote(dir.file("v")) + " " + shell_quote(image));
  const std::set<std::string> before = fsck_problems(image);
  const auto no_new_problem = [&](const char* after_what) {
    const std::set<std::string> after = fsck_problems(image);
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end())) << after_what;
  };

  // The whole disk is partition 0.
  const test::CommandResult partitions = run_rvx({image});
  EXPECT_EQ(partitions.out.substr(0, 13), "0 00[UNKNOWN]") << partitions.out;
  const test::CommandResult listed = run_rvx({image, "0"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  if (c.compare_mdir) {
    std::set<std::string> names;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);) {
      if (line.find("\t<VOL>\t") == std::string::npos && line.find('\t') != std::string::npos)
        names.insert(line.substr(0, line.find('\t')));
    }
    std::set<std::string> expected;
    std::istringstream m(sh("mdir -a -b -i " + shell_quote(dir.file("v")) + " ::/"));
    for (std::string line; std::getline(m, line);) expected.insert(line.substr(3));
    EXPECT_EQ(names, expected);
  }
  const std::string out = dir.file("out");
  fs::create_directories(out);
  EXPECT_EQ(run_rvx({"G", image, "0", out}).exit_code, c.get_exit);
  no_new_problem("G");
  EXPECT_EQ(run_rvx({"P", image, "0", host + "/big.bin"}).exit_code, 0);
  no_new_problem("P");
  EXPECT_EQ(run_rvx({"PL", image, "0", host + "/Long Name Put.txt"}).exit_code, 0);
  no_new_problem("PL");
  EXPECT_EQ(run_rvx({"D", image, "0", "long name put.txt"}).exit_code, 0);
  no_new_problem("D");
  if (c.delete_it != nullptr) {
    const std::vector<std::uint8_t> unchanged = test::read_file(image);
    const test::CommandResult refused = run_rvx({"D", image, "0", c.delete_it});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(test::read_file(image) == unchanged);
    EXPECT_EQ(run_rvx({image, "0"}).exit_code, 0) << "the root still reads";
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, DamagedCorpus, ::testing::ValuesIn(kCorpus),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) {
                           return "Volume" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace rvx
