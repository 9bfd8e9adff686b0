// The file commands on Human68k volumes built by the tests' own generator,
// every written volume read back by an independent checker (and, for the
// floppy, by mtools): names of 18 + 3 bytes, PL alike to P, refusals that
// leave the image untouched, and table copies that may differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fat/fat_api.h"
#include "ops/file_command.h"
#include "support/human68k_volume.h"
#include "support/memory_image.h"
#include "support/test_support.h"

namespace rvx {
namespace {

using test::Human68kCheck;
using test::Human68kGeometry;

// A generated volume in memory, mounted in the Human68k dialect.
class Disk {
 public:
  // The bytes are moved into a shared MemoryStream, and the Disk keeps its own reference, so
  // bytes() shows what the commands have written. The mount result is kept rather than asserted
  // here, because gtest's ASSERT macros cannot be used in a constructor; each test asserts
  // mount_result() before its first run.
  Disk(std::vector<std::uint8_t> bytes, const Human68kGeometry& g)
      : memory_(std::make_shared<test::MemoryStream>(std::move(bytes))) {
    EXPECT_EQ(test::open_memory_image(handle_, memory_, test::sector_geometry(g.total_sectors, g.bytes_per_sector)), 0);
    mount_rc_ = fat_mount(volume_, handle_, 0, memory_->bytes.size(), nullptr, true);
  }
  // The destructor body runs before the members are destroyed, so the volume is unmounted while
  // handle_ and memory_ still exist.
  ~Disk() { fat_unmount(volume_); }
  ResultCode mount_result() const { return mount_rc_; }

  // Runs one command against the mounted volume and returns its result code. An empty target is
  // passed on as nullptr, meaning no host path, and an empty path passes no components. output_ is
  // replaced by each run, so output() shows the last command only.
  int run(CommandAction action, const std::vector<std::string>& path = {}, const std::string& target = {},
          bool long_names = false) {
    std::vector<TextSlice> components;
    for (const std::string& c : path) components.emplace_back(c);
    int rc = -1;
    output_ = test::capture_stdout([&] {
      rc = run_file_command(action, volume_, components, target.empty() ? nullptr : target.c_str(), long_names);
    });
    return rc;
  }
  const std::string& output() const { return output_; }
  // The tests read these bytes while the volume is still mounted, so a command's changes must have
  // reached the stream by the time run() returns.
  const std::vector<std::uint8_t>& bytes() const { return memory_->bytes; }

 private:
  std::shared_ptr<test::MemoryStream> memory_;
  ImageHandle handle_;
  MountedVolume volume_;
  ResultCode mount_rc_ = -1;
  std::string output_;
};

// Fills a buffer with bytes that rise by 7 and wrap at 256, starting from the seed: seed 1 gives
// 1, 8, 15 and so on. Files with different seeds differ at every offset, so contents swapped
// between two files show up.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return out;
}

// The offset of the first byte that differs, or -1.
std::int64_t first_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // A size mismatch is reported as offset 0, the same as a difference in the first byte. Returning
  // here also keeps std::mismatch from reading past the end of a shorter b.
  if (a.size() != b.size()) return 0;
  const auto at = std::mismatch(a.begin(), a.end(), b.begin());
  return at.first == a.end() ? -1 : at.first - a.begin();
}

std::vector<std::string> paths_of(const Human68kCheck& check) {
  std::vector<std::string> out;
  for (const auto& item : check.items) out.push_back(item.path);
  return out;
}

// The pointer refers into check.items, so it is valid only while that check object lives. A path
// that is not on the volume gives nullptr; the comparison is exact, including case.
const test::CheckedItem* item_at(const Human68kCheck& check, const std::string& path) {
  for (const auto& item : check.items) {
    if (item.path == path) return &item;
  }
  return nullptr;
}

// Rounds up to whole clusters. With a cluster of 1024 bytes, 1025 bytes give (1025 + 1023) / 1024
// = 2, and 0 bytes give 0.
std::uint32_t clusters_for(const Human68kGeometry& g, std::uint32_t size) {
  return (size + g.cluster_size() - 1) / g.cluster_size();
}

class Human68kCommands : public ::testing::TestWithParam<const Human68kGeometry*> {
 protected:
  // The generated volume is checked before any command touches it, so a fault found later comes
  // from the command and not from the generator. The free cluster count is kept as the baseline
  // for the put test.
  void SetUp() override {
    fresh_ = test::make_human68k_volume(g());
    const Human68kCheck check = test::check_human68k_volume(fresh_, g(), true);
    // gtest evaluates the streamed message only when the assertion fails, so front() is not called
    // on an empty list. The later checks of faults rely on the same thing.
    ASSERT_TRUE(check.faults.empty()) << check.faults.front();
    fresh_free_ = check.free_clusters;
  }
  const Human68kGeometry& g() const { return *GetParam(); }

  // A host tree for P: a folder with an 18-byte base, a name whose only dot
  // is followed by four bytes (so all of it is the base), and an 8.3 name.
  std::string host_tree() {
    const std::string folder = src_.file("newdir");
    test::run_shell("mkdir -p " + test::shell_quote(folder));
    test::write_file(folder + "/NEWPROGRAMNAME1234.X", pattern(2500, 1));
    test::write_file(folder + "/notes.text", pattern(700, 2));
    test::write_file(folder + "/DATA.BIN", pattern(1025, 3));
    return folder;
  }

  std::vector<std::uint8_t> fresh_;
  std::uint32_t fresh_free_ = 0;
  test::TempDir src_;
};

TEST_P(Human68kCommands, ListAndGetShowHuman68kNames) {
  Disk disk(fresh_, g());
  ASSERT_EQ(disk.mount_result(), 0);
  ASSERT_EQ(disk.run(CommandAction::ListFolder), 0);
  for (const char* name : {"PROGRAMNAME1234567.X\t", "document.text\t", "SUBDIR\t"}) {
    // The newline put in front of the output lets the first line match like the others. Each name
    // must therefore start a line, and the tab ends it, so a longer or cut name does not pass.
    EXPECT_NE(("\n" + disk.output()).find(std::string("\n") + name), std::string::npos) << disk.output();
  }
  test::TempDir out;
  // With no path components the whole volume is fetched, and each file must then be found under
  // out at the same relative path as on the volume.
  ASSERT_EQ(disk.run(CommandAction::Get, {}, out.path()), 0) << disk.output();
  const Human68kCheck check = test::check_human68k_volume(fresh_, g(), true);
  for (const auto& item : check.items) {
    if (!item.folder) {
      EXPECT_EQ(test::read_file(out.file(item.path)), item.data) << item.path;
    }
  }
  // A path component is matched against the Human68k name, case aside.
  test::TempDir one;
  // The components are given in lower case, yet the host file is looked up as INNER.TXT: the name
  // on the volume decides the output name, not the one typed.
  ASSERT_EQ(disk.run(CommandAction::Get, {"subdir", "inner.txt"}, one.path()), 0) << disk.output();
  EXPECT_EQ(test::read_file(one.file("INNER.TXT")), item_at(check, "SUBDIR/INNER.TXT")->data);
  EXPECT_EQ(disk.bytes(), fresh_) << "reading changed the image";
}

TEST_P(Human68kCommands, PutAndPutLongStoreTheSameConsistentTree) {
  const std::string tree = host_tree();
  std::vector<std::string> stored[2];
  // Each round mounts a new copy of fresh_, so the second put does not meet files left by the
  // first.
  for (const bool long_names : {false, true}) {
    Disk disk(fresh_, g());
    ASSERT_EQ(disk.mount_result(), 0);
    ASSERT_EQ(disk.run(CommandAction::Put, {}, tree, long_names), 0) << disk.output();
    ASSERT_EQ(disk.run(CommandAction::Put, {"SUBDIR"}, tree + "/DATA.BIN", long_names), 0) << disk.output();
    const Human68kCheck check = test::check_human68k_volume(disk.bytes(), g(), true);
    EXPECT_TRUE(check.faults.empty()) << check.faults.front();
    stored[long_names] = paths_of(check);
    const test::CheckedItem* big = item_at(check, "newdir/NEWPROGRAMNAME1234.X");
    ASSERT_NE(big, nullptr) << ::testing::PrintToString(stored[long_names]);
    EXPECT_EQ(big->data, pattern(2500, 1));
    ASSERT_NE(item_at(check, "newdir/notes.text"), nullptr);
    EXPECT_EQ(item_at(check, "SUBDIR/DATA.BIN")->data, pattern(1025, 3));
    // One cluster is counted for the new folder, and DATA.BIN counts twice because it is stored in
    // both newdir and SUBDIR. With clusters of 1024 bytes this is 1 + 3 + 1 + 4 = 9. SUBDIR must
    // take the extra entry without growing.
    const std::uint32_t taken =
        1 + clusters_for(g(), 2500) + clusters_for(g(), 700) + 2 * clusters_for(g(), 1025);  // folder + files
    EXPECT_EQ(check.free_clusters, fresh_free_ - taken);
  }
  // The vectors are compared in order, so both commands must store the same names in the same
  // sequence.
  EXPECT_EQ(stored[0], stored[1]);
}

TEST_P(Human68kCommands, NamesThatDoNotFitAreRefusedNotCut) {
  const std::string too_long = src_.file("PROGRAMNAMETOOLONG1.X");  // a 19-byte base
  test::write_file(too_long, pattern(10, 4));
  const std::string folder = src_.file("holder");
  test::run_shell("mkdir -p " + test::shell_quote(folder));
  // This name fits, so an unchanged image after the folder put shows that the valid file was held
  // back as well.
  test::write_file(folder + "/FIRST.TXT", pattern(10, 5));
  // Since four bytes after the dot are too many for an extension, the whole name counts as the
  // base: 18 + 1 + 4 = 23 bytes, over the limit of 18.
  test::write_file(folder + "/ANOTHERNAMETOOLONG.DAT1", pattern(10, 6));  // a 4-byte extension
  for (const bool long_names : {false, true}) {
    Disk disk(fresh_, g());
    ASSERT_EQ(disk.mount_result(), 0);
    EXPECT_EQ(disk.run(CommandAction::Put, {}, too_long, long_names), 1);
    EXPECT_NE(disk.output().find("PROGRAMNAMETOOLONG1.X"), std::string::npos) << disk.output();
    // Comparing through first_difference makes a failure print one offset instead of two whole
    // images.
    EXPECT_EQ(first_difference(disk.bytes(), fresh_), -1);
    // A folder put is all or nothing: a name that does not fit anywhere in
    // the tree refuses the whole put before anything is written.
    EXPECT_EQ(disk.run(CommandAction::Put, {}, folder, long_names), 1);
    EXPECT_NE(disk.output().find("ANOTHERNAMETOOLONG.DAT1"), std::string::npos) << disk.output();
    EXPECT_EQ(first_difference(disk.bytes(), fresh_), -1);
  }
}

TEST_P(Human68kCommands, DeleteLeavesAConsistentVolume) {
  Disk disk(fresh_, g());
  ASSERT_EQ(disk.mount_result(), 0);
  // Deleting the folder must also remove INNER.TXT inside it, since the later checks count its
  // clusters as free.
  ASSERT_EQ(disk.run(CommandAction::Delete, {"SUBDIR"}), 0) << disk.output();
  ASSERT_EQ(disk.run(CommandAction::Delete, {"PROGRAMNAME1234567.X"}), 0) << disk.output();
  const Human68kCheck check = test::check_human68k_volume(disk.bytes(), g(), true);
  EXPECT_TRUE(check.faults.empty()) << check.faults.front();
  EXPECT_EQ(paths_of(check), std::vector<std::string>{"document.text"});
  // Only document.text is left and it takes one cluster, so all the others must be free again,
  // including those of the deleted folder.
  EXPECT_EQ(check.free_clusters, g().cluster_count() - 1);
}

TEST_P(Human68kCommands, DifferingTableCopiesAreUsedFromTheFirst) {
  std::vector<std::uint8_t> bytes = fresh_;
  // The second copy marks the last cluster used; the first leaves it free.
  const std::uint64_t second = g().table_offset(1);
  // Cluster numbers start at 2, so a volume of 100 clusters uses 2 to 101 and the last one is the
  // count plus 1.
  const std::uint32_t last = g().cluster_count() + 1;
  const std::uint64_t at = second + (g().fat16 ? 2 * last : last / 2 * 3 + 1);
  bytes[at] |= 0xF0;
  // Taken after the change above, so this is the altered copy that must survive the put. The
  // offset of table 2 serves as the end of the second copy.
  const std::vector<std::uint8_t> second_copy(bytes.begin() + static_cast<std::ptrdiff_t>(second),
                                              bytes.begin() + static_cast<std::ptrdiff_t>(g().table_offset(2)));
  Disk disk(bytes, g());
  ASSERT_EQ(disk.mount_result(), 0);
  ASSERT_EQ(disk.run(CommandAction::Put, {}, host_tree() + "/DATA.BIN"), 0) << disk.output();
  // The last argument is false only here, where the two table copies differ on purpose.
  const Human68kCheck check = test::check_human68k_volume(disk.bytes(), g(), false);
  EXPECT_TRUE(check.faults.empty()) << check.faults.front();
  EXPECT_EQ(item_at(check, "DATA.BIN")->data, pattern(1025, 3));
  EXPECT_TRUE(
      std::equal(second_copy.begin(), second_copy.end(), disk.bytes().begin() + static_cast<std::ptrdiff_t>(second)))
      << "the second copy is left as it was";
}

// mtools reads the floppy as a second reader (it would take a FAT16 table
// stored most significant byte first for damage).
class Human68kFloppy : public Human68kCommands {};

TEST_P(Human68kFloppy, MtoolsReadsTheWrittenFloppy) {
  RVX_REQUIRE_TOOL("mtype");
  Disk disk(fresh_, g());
  ASSERT_EQ(disk.mount_result(), 0);
  const std::string tree = host_tree();
  ASSERT_EQ(disk.run(CommandAction::Put, {"SUBDIR"}, tree + "/DATA.BIN"), 0) << disk.output();
  test::TempDir dir;
  const std::string image = dir.file("floppy.xdf");
  test::write_file(image, disk.bytes());
  // MTOOLS_SKIP_CHECK=1 turns off mtools' own plausibility checks, which may reject disks that are
  // not in the usual DOS layout.
  const std::string mtype = "MTOOLS_SKIP_CHECK=1 mtype -i " + test::shell_quote(image) + " ";
  const test::CommandResult inner = test::run_shell(mtype + "::SUBDIR/INNER.TXT");
  const test::CommandResult data = test::run_shell(mtype + "::SUBDIR/DATA.BIN");
  ASSERT_EQ(data.exit_code, 0) << data.err;
  const std::vector<std::uint8_t> expected = pattern(1025, 3);
  EXPECT_EQ(std::vector<std::uint8_t>(data.out.begin(), data.out.end()), expected);
  const test::Human68kCheck check = test::check_human68k_volume(disk.bytes(), g(), true);
  EXPECT_EQ(std::vector<std::uint8_t>(inner.out.begin(), inner.out.end()), item_at(check, "SUBDIR/INNER.TXT")->data);
}

// The name function makes each geometry's name part of the test name, so the names must be unique
// and hold only characters gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Volumes, Human68kCommands,
                         ::testing::Values(&test::human68k_floppy(), &test::human68k_hard_disk()),
                         [](const auto& info) { return std::string(info.param->name); });
// The derived fixture is a suite of its own: it does not inherit the tests of Human68kCommands and
// needs its own instantiation, here with the floppy alone.
INSTANTIATE_TEST_SUITE_P(Volumes, Human68kFloppy, ::testing::Values(&test::human68k_floppy()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace rvx
