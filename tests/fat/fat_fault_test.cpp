// Writes that fail part-way: each write of a put, a folder creation and a
// delete is failed in turn. The operation reports a fatal code (or -203 for
// a folder's first cluster that nothing refers to yet) and the volume is at
// worst left with lost clusters.
#include <gtest/gtest.h>

#include <sstream>

#include "fat/dir_entry.h"
#include "fat/fat_fixture.h"

namespace rvx {
namespace {

using test::TempDir;

// fsck.fat -n finds nothing, or only clusters that no entry refers to.
::testing::AssertionResult at_worst_lost_clusters(const std::string& image) {
  const test::FsckResult r = test::fsck(image);
  if (r.exit_code == 0) return ::testing::AssertionSuccess();
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    const bool allowed = line.rfind("fsck.fat ", 0) == 0 || line.find("unused cluster") != std::string::npos ||
                         line.find("Free cluster summary") != std::string::npos ||
                         line.find("Auto-correcting") != std::string::npos ||
                         line.find("Leaving filesystem unchanged") != std::string::npos ||
                         line.find(" files, ") != std::string::npos || line.empty();
    if (!allowed) return ::testing::AssertionFailure() << r.output;
  }
  return ::testing::AssertionSuccess();
}

class FatFaultTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    RVX_REQUIRE_TOOL("mkfs.fat");
    RVX_REQUIRE_TOOL("mcopy");
    RVX_REQUIRE_TOOL("fsck.fat");
    kind_ = &test::volume_kind(GetParam());
    image_ = dir_.file("disk.img");
    test::make_volume_image(*kind_, image_);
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

  void check_every_write(const Operation& op, bool folder_head_may_be_recoverable) {
    ResultCode rc = 0;
    ASSERT_FALSE(run_failing(op, 100000, false, rc)) << "the operation should need fewer writes";
    ASSERT_EQ(rc, 0);
    for (std::uint64_t nth = 1;; ++nth) {
      if (!run_failing(op, nth, false, rc)) break;
      const bool expected = rc <= -300 || (folder_head_may_be_recoverable && rc == kFsDiskWrite);
      EXPECT_TRUE(expected) << "write " << nth << " gave " << rc;
      EXPECT_TRUE(at_worst_lost_clusters(image_)) << "write " << nth;
      ASSERT_TRUE(run_failing(op, nth, true, rc));
      EXPECT_TRUE(rc <= -300 || (folder_head_may_be_recoverable && rc == kFsDiskWrite)) << nth;
    }
  }

  TempDir dir_;
  const test::VolumeKind* kind_ = nullptr;
  std::string image_;
  std::string host_;
  std::vector<std::uint8_t> pristine_;
};

TEST_P(FatFaultTest, Put) {
  check_every_write(
      [&](MountedVolume& v) {
        ListingRecord out;
        std::uint32_t existing = 0;
        const std::uint32_t old = test::index_of(v, {}, "OLD");
        return fat_put_file(v, {old}, host_.c_str(), false, false, out, existing);
      },
      false);
}

TEST_P(FatFaultTest, MakeFolder) {
  check_every_write(
      [&](MountedVolume& v) {
        ListingRecord out;
        std::uint32_t existing = 0;
        return fat_make_folder(v, {}, TextSlice("New folder"), false, false, out, nullptr, nullptr, existing);
      },
      true);
}

TEST_P(FatFaultTest, DeleteTree) {
  check_every_write([&](MountedVolume& v) { return fat_delete_entry(v, {}, test::index_of(v, {}, "OLD")); },
                    false);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatFaultTest, ::testing::Values("fat12", "fat32"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace rvx
