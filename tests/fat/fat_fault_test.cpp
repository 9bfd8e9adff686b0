// Writes that fail part-way: each write of a put, a folder creation and a
// delete is failed in turn. The operation reports a fatal code (or -203 for
// a folder's first cluster that nothing refers to yet) and the volume is at
// worst left with lost clusters.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "fat/dir_entry.h"
#include "fat/fat_fixture.h"
#include "fat/fat_layout.h"

namespace rvx {
namespace {

using test::TempDir;

// fsck.fat -n finds nothing, or only clusters that no entry refers to and
// what a line holding one of `also` reports.
::testing::AssertionResult fsck_finds_at_most(const std::string& image, const std::vector<std::string>& also) {
  const test::FsckResult r = test::fsck(image);
  if (r.exit_code == 0) return ::testing::AssertionSuccess();
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    const bool allowed =
        line.rfind("fsck.fat ", 0) == 0 || line.find("unused cluster") != std::string::npos ||
        line.find("Free cluster summary") != std::string::npos || line.find("Auto-correcting") != std::string::npos ||
        line.find("Leaving filesystem unchanged") != std::string::npos || line.find(" files, ") != std::string::npos ||
        line.empty() ||
        std::any_of(also.begin(), also.end(), [&](const std::string& a) { return line.find(a) != std::string::npos; });
    if (!allowed) return ::testing::AssertionFailure() << r.output;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult at_worst_lost_clusters(const std::string& image) { return fsck_finds_at_most(image, {}); }

using Check = std::function<::testing::AssertionResult(const std::string& image)>;

class FatFaultTest : public test::FreshVolumeTest {
 protected:
  void SetUp() override {
    test::FreshVolumeTest::SetUp();
    if (IsSkipped()) return;
    test::mtools("mmd", image_, "::/OLD ::/OLD/INNER");
    test::write_file(dir_.file("old.bin"), test::pattern_bytes(9000, 3));
    test::mtools("mcopy", image_, test::shell_quote(dir_.file("old.bin")) + " ::/OLD/INNER/ ::/OLD/");
    pristine_ = test::load_image(image_);
    host_ = dir_.file("A file with a long name.bin");
    test::write_file(host_, test::pattern_bytes(5000, 4));
  }

  using Operation = std::function<ResultCode(MountedVolume&)>;

  // Runs the operation with write `nth` (counted from the first write of the
  // operation) failing; answers false once the operation needs fewer writes.
  bool run_failing(const Operation& op, std::uint64_t nth, bool sticky, ResultCode& rc) {
    test::MountedMemory m(pristine_, kind_->bytes_per_sector);
    EXPECT_EQ(m.mount_result(), 0);
    test::list(m.volume());  // loads the root before the count starts
    const std::uint64_t start = m.memory().writes;
    m.memory().fail_write_at = start + nth;
    m.memory().fail_sticky = sticky;
    rc = op(m.volume());
    if (m.memory().writes < start + nth) return false;
    m.memory().fail_write_at = 0;
    test::write_file(image_, m.memory().bytes);
    return true;
  }

  // With `stopped_too`, the image left when every write from the failed one
  // on fails (a stop) is checked as well.
  void check_every_write(const Operation& op, bool folder_head_may_be_recoverable,
                         const Check& check = at_worst_lost_clusters, bool stopped_too = false) {
    ResultCode rc = 0;
    ASSERT_FALSE(run_failing(op, 100000, false, rc)) << "the operation should need fewer writes";
    ASSERT_EQ(rc, 0);
    for (std::uint64_t nth = 1;; ++nth) {
      if (!run_failing(op, nth, false, rc)) break;
      const bool expected = rc <= -300 || (folder_head_may_be_recoverable && rc == kFsDiskWrite);
      EXPECT_TRUE(expected) << "write " << nth << " gave " << rc;
      EXPECT_TRUE(check(image_)) << "write " << nth;
      ASSERT_TRUE(run_failing(op, nth, true, rc));
      if (stopped_too) {
        EXPECT_TRUE(check(image_)) << "write " << nth << ", and every write after it";
      }
      EXPECT_TRUE(rc <= -300 || (folder_head_may_be_recoverable && rc == kFsDiskWrite)) << nth;
    }
  }

  std::string host_;
  std::vector<std::uint8_t> pristine_;
};

TEST_P(FatFaultTest, Put) {
  check_every_write(
      [&](MountedVolume& v) {
        ListingRecord out;
        std::uint32_t existing = 0;
        const std::uint32_t old = test::index_of(v, {}, "OLD");
        return fat_put_file(v, {old}, host_.c_str(), false, out, existing);
      },
      false);
}

TEST_P(FatFaultTest, MakeFolder) {
  check_every_write(
      [&](MountedVolume& v) {
        ListingRecord out;
        std::uint32_t existing = 0;
        return fat_make_folder(v, {}, TextSlice("New folder"), false, out, nullptr, nullptr, existing);
      },
      true);
}

TEST_P(FatFaultTest, DeleteTree) {
  check_every_write([&](MountedVolume& v) { return fat_delete_entry(v, {}, test::index_of(v, {}, "OLD")); }, false);
}

// A move or a rename to a longer name writes the entry's new place before it
// marks the old one: a stop leaves lost clusters, stray long-name entries or
// the entry seen in both places (two entries sharing a chain), never the
// file lost. `places` are where the file may be; mtools must read its bytes
// from one of them.
Check found_in_one_of(const std::vector<std::string>& places, const std::vector<std::uint8_t>& bytes,
                      const std::string& copy) {
  return [=](const std::string& image) -> ::testing::AssertionResult {
    // fsck.fat names the two entries on lines of their paths, then what it
    // would do (cut the second one's chain, and so its size); a folder seen
    // in its new place before its ".." is rewritten has a ".." that names
    // the old one. A stop between the table copies leaves them differing.
    const std::vector<std::string> seen_twice = {"/",
                                                 "share clusters",
                                                 "Truncating second to 0 bytes",
                                                 "cluster chain length is 0 bytes",
                                                 "Truncating file to 0 bytes",
                                                 "Invalid '..' entry",
                                                 "FATs differ but appear to be intact",
                                                 "Using first FAT"};
    if (const auto r = fsck_finds_at_most(image, seen_twice); !r) return r;
    for (const std::string& place : places) {
      std::remove(copy.c_str());
      const test::CommandResult got =
          test::run_shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + test::shell_quote(image) + " " +
                          test::shell_quote("::" + place) + " " + test::shell_quote(copy) + " 2>/dev/null");
      if (got.exit_code == 0 && test::read_file(copy) == bytes) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the file is in none of its places";
  };
}

TEST_P(FatFaultTest, MoveFolder) {
  test::mtools("mcopy", image_, test::shell_quote(dir_.file("old.bin")) + " ::/OLD/INNER/old.bin");
  pristine_ = test::load_image(image_);
  check_every_write(
      [&](MountedVolume& v) {
        ListingRecord out;
        std::uint32_t existing = 0;
        const std::uint32_t old = test::index_of(v, {}, "OLD");
        return fat_move_entry(v, {old}, test::index_of(v, {old}, "INNER"), {}, false, out, existing);
      },
      false, found_in_one_of({"/OLD/INNER/old.bin", "/INNER/old.bin"}, test::pattern_bytes(9000, 3), dir_.file("copy")),
      true);
}

TEST_P(FatFaultTest, RenameToALongerName) {
  check_every_write(
      [&](MountedVolume& v) {
        ListingRecord out;
        std::uint32_t existing = 0;
        const std::uint32_t old = test::index_of(v, {}, "OLD");
        return fat_rename_entry(v, {old}, test::index_of(v, {old}, "old.bin"),
                                TextSlice("A much longer name than before.bin"), false, out, existing);
      },
      false,
      found_in_one_of({"/OLD/old.bin", "/OLD/A much longer name than before.bin"}, test::pattern_bytes(9000, 3),
                      dir_.file("copy")),
      true);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatFaultTest, ::testing::Values("fat12", "fat32"),
                         [](const auto& info) { return info.param; });

// A run stopped after its Nth image write (every later write lost), at each
// N that a put with long names reaches on FAT16: the stop may fall between
// the writes of the two table copies. A fresh mount must still list the
// volume, and the next put must leave it clean but for lost clusters (the
// table copies equal again).
TEST(FatKillPoint, PutWithLongNamesOnFat16) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  RVX_REQUIRE_TOOL("fsck.fat");
  TempDir dir;
  const std::string image = dir.file("disk.img");
  test::make_volume_image(test::volume_kind("fat16"), image);
  test::mtools("mmd", image, "::/OLD");
  const std::vector<std::uint8_t> pristine = test::load_image(image);
  BootRecord boot;
  std::copy_n(pristine.begin(), boot.size(), boot.begin());
  VolumeLayout layout;
  ASSERT_TRUE(compute_layout(boot, layout));
  std::vector<std::string> hosts;
  for (const char* name : {"First file with a long name.bin", "Second long-named file.bin", "third.dat"}) {
    hosts.push_back(dir.file(name));
    test::write_file(hosts.back(), test::pattern_bytes(5000 + 3000 * hosts.size(), 7));
  }
  const std::string next = dir.file("Next put.bin");
  test::write_file(next, test::pattern_bytes(3000, 8));
  const auto put_all = [&](MountedVolume& v) {
    const std::uint32_t old = test::index_of(v, {}, "OLD");
    for (const std::string& host : hosts) {
      ListingRecord out;
      std::uint32_t existing = 0;
      if (fat_put_file(v, {}, host.c_str(), false, out, existing) != 0) return;
      if (fat_put_file(v, {old}, host.c_str(), false, out, existing) != 0) return;
    }
  };
  std::uint32_t differing = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("stopped after write " + std::to_string(nth - 1));
    std::vector<std::uint8_t> stopped;
    {
      test::MountedMemory m(pristine, 512);
      ASSERT_EQ(m.mount_result(), 0);
      m.memory().fail_write_at = nth;
      m.memory().fail_sticky = true;
      put_all(m.volume());
      if (m.memory().writes < nth) break;
      stopped = m.memory().bytes;
    }
    const std::size_t copy_bytes = layout.table_bytes();
    if (!std::equal(&stopped[layout.table_offset(0)], &stopped[layout.table_offset(0)] + copy_bytes,
                    &stopped[layout.table_offset(1)])) {
      ++differing;
    }
    test::MountedMemory m(stopped, 512);
    ASSERT_EQ(m.mount_result(), 0);
    std::vector<ListingRecord> records;
    ASSERT_EQ(fat_list_folder(m.volume(), {}, records), 0);
    ListingRecord out;
    std::uint32_t existing = 0;
    ASSERT_EQ(fat_put_file(m.volume(), {}, next.c_str(), false, out, existing), 0);
    test::write_file(image, m.memory().bytes);
    EXPECT_TRUE(at_worst_lost_clusters(image));
  }
  EXPECT_GT(differing, 0u) << "no stop fell between the table copies";
}

}  // namespace
}  // namespace rvx
