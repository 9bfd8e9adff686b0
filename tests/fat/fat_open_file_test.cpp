// Files used in place: made empty, written and read at any offset, grown and
// cut, on volumes made by mkfs.fat; every result is checked with fsck.fat
// and read back with mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fat/dir_entry.h"
#include "fat/fat_fixture.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::TempDir;
using Bytes = std::vector<std::uint8_t>;

class FatOpenFileTest : public test::FreshVolumeTest {
 protected:
  void expect_clean() {
    const test::FsckResult r = test::fsck(image_);
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }

  static std::uint32_t create(MountedVolume& v, const std::string& name, bool short_only = false) {
    ListingRecord out;
    std::uint32_t existing = kNewEntryIndex;
    EXPECT_EQ(fat_create_file(v, {}, TextSlice(name), short_only, out, existing), 0) << name;
    return out.index;
  }

  static Bytes read_all(MountedVolume& v, std::uint32_t index, std::uint64_t offset, std::uint32_t length) {
    Bytes out(length);
    std::uint32_t count = 0;
    EXPECT_EQ(fat_read_at(v, {}, index, offset, length, out.data(), count), 0);
    out.resize(count);
    return out;
  }
};

// A program's writes: pieces that do not keep to clusters, an overwrite
// across a cluster boundary, a write past the end that leaves a gap.
TEST_P(FatOpenFileTest, WritesAtAnyOffsetReadBackAsWritten) {
  Bytes expected = test::pattern_bytes(5 * cluster_ + 77, 3);
  const std::uint64_t gap_at = expected.size() + 3 * cluster_ + 5;
  const Bytes tail = test::pattern_bytes(100, 9);
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    fat_hold_changes(m.volume(), true);
    const std::uint32_t index = create(m.volume(), "Written In Pieces.bin");
    for (std::size_t at = 0; at < expected.size(); at += 1000) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(1000, expected.size() - at));
      ASSERT_EQ(fat_write_at(m.volume(), {}, index, at, expected.data() + at, n), 0);
    }
    const Bytes patch = test::pattern_bytes(cluster_ + 10, 5);
    ASSERT_EQ(fat_write_at(m.volume(), {}, index, cluster_ - 5, patch.data(), static_cast<std::uint32_t>(patch.size())),
              0);
    std::copy(patch.begin(), patch.end(), expected.begin() + cluster_ - 5);
    EXPECT_EQ(read_all(m.volume(), index, 0, static_cast<std::uint32_t>(expected.size()) + 50), expected);
    EXPECT_EQ(read_all(m.volume(), index, cluster_ - 7, 20),
              Bytes(expected.begin() + cluster_ - 7, expected.begin() + cluster_ + 13));

    ASSERT_EQ(fat_write_at(m.volume(), {}, index, gap_at, tail.data(), 100), 0);
    expected.resize(gap_at, 0);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_TRUE(read_all(m.volume(), index, expected.size(), 10).empty()) << "nothing past the end";
    ASSERT_EQ(fat_write_changes(m.volume()), 0);
  }
  expect_clean();
  EXPECT_EQ(mtools_get("/Written In Pieces.bin"), expected);
}

// The places a file's bytes lie at: runs of consecutive clusters, cut at
// the file's end, whose bytes in the image file (data still held for
// writing written first) are the file's.
TEST_P(FatOpenFileTest, MapAtNamesWhereTheBytesLie) {
  test::MountedFile m(image_, kind_->bytes_per_sector);
  ASSERT_EQ(m.mount_result(), 0);
  fat_hold_changes(m.volume(), true);
  // Two files written a cluster at a time by turns lie in alternate clusters.
  const std::uint32_t a = create(m.volume(), "a.bin");
  const std::uint32_t b = create(m.volume(), "b.bin");
  const Bytes data = test::pattern_bytes(3 * cluster_ + 50, 21);
  const Bytes other = test::pattern_bytes(3 * cluster_, 22);
  for (std::uint32_t k = 0; k < 3; ++k) {
    ASSERT_EQ(fat_write_at(m.volume(), {}, a, k * cluster_, data.data() + k * cluster_, cluster_), 0);
    ASSERT_EQ(fat_write_at(m.volume(), {}, b, k * cluster_, other.data() + k * cluster_, cluster_), 0);
  }
  ASSERT_EQ(fat_write_at(m.volume(), {}, a, 3 * cluster_, data.data() + 3 * cluster_, 50), 0);
  struct Case {
    std::uint64_t offset;
    std::uint32_t length;
    std::uint32_t count;
  };
  for (const Case c : {Case{0, 4 * cluster_, 3 * cluster_ + 50}, Case{cluster_ - 7, 20, 20},
                       Case{2 * cluster_ + 1, 10 * cluster_, cluster_ + 49}, Case{data.size(), 10, 0}}) {
    SCOPED_TRACE(c.offset);
    std::vector<FileRun> runs;
    std::uint32_t count = 99;
    ASSERT_EQ(fat_map_at(m.volume(), {}, a, c.offset, c.length, runs, count), 0);
    EXPECT_EQ(count, c.count);
    const Bytes image = test::load_image(image_);
    Bytes found;
    for (const FileRun& r : runs) {
      EXPECT_LE(r.length, cluster_) << "a run never spans clusters that are not consecutive";
      const auto at = static_cast<std::ptrdiff_t>(m.volume().partition_offset + r.offset);
      found.insert(found.end(), image.begin() + at, image.begin() + at + r.length);
    }
    EXPECT_EQ(found, Bytes(data.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(c.offset, data.size())),
                           data.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(c.offset, data.size())) +
                               c.count));
  }
  std::vector<FileRun> runs;
  std::uint32_t count = 0;
  EXPECT_EQ(fat_map_at(m.volume(), {}, b + 100, 0, 10, runs, count), kFsNotFound);
}

// Cutting a file keeps its head and frees the rest; growing it again reads
// zeros where the old bytes were, also inside the last kept cluster.
TEST_P(FatOpenFileTest, SetSizeCutsAndGrowsWithZeros) {
  const std::uint32_t free_before = test::fsck_free_clusters(image_);
  const Bytes data = test::pattern_bytes(4 * cluster_ + 3, 11);
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    const std::uint32_t index = create(m.volume(), "cut.bin");
    ASSERT_EQ(fat_write_at(m.volume(), {}, index, 0, data.data(), static_cast<std::uint32_t>(data.size())), 0);
    ASSERT_EQ(fat_set_size(m.volume(), {}, index, 100), 0);
  }
  expect_clean();
  EXPECT_EQ(mtools_get("/cut.bin"), Bytes(data.begin(), data.begin() + 100));
  EXPECT_EQ(test::fsck_free_clusters(image_), free_before - 1);
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    const std::uint32_t index = test::index_of(m.volume(), {}, "cut.bin");
    ASSERT_EQ(fat_set_size(m.volume(), {}, index, 2 * cluster_ + 1), 0);
  }
  expect_clean();
  Bytes grown(data.begin(), data.begin() + 100);
  grown.resize(2 * cluster_ + 1, 0);
  EXPECT_EQ(mtools_get("/cut.bin"), grown);
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    const std::uint32_t index = test::index_of(m.volume(), {}, "cut.bin");
    ASSERT_EQ(fat_set_size(m.volume(), {}, index, 0), 0);
    const std::vector<ListingRecord> records = test::list(m.volume());
    const ListingRecord* r = test::find_record(records, "cut.bin");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, 0u);
  }
  expect_clean();
  EXPECT_EQ(test::fsck_free_clusters(image_), free_before);
  EXPECT_TRUE(mtools_get("/cut.bin").empty());
}

// What the volume cannot hold fails before anything changes.
TEST_P(FatOpenFileTest, FullVolumeAndFourGibibytesAreRefused) {
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    const std::uint32_t index = create(m.volume(), "big.bin");
    const Bytes one(1, 0x5A);
    EXPECT_EQ(fat_write_at(m.volume(), {}, index, kFatMaxFileSize, one.data(), 1), kFsFileTooLarge);
    EXPECT_EQ(fat_set_size(m.volume(), {}, index, kFatMaxFileSize + 1), kFsFileTooLarge);
    ASSERT_EQ(fat_write_at(m.volume(), {}, index, 0, one.data(), 1), 0);
  }
  const std::uint32_t free_before = test::fsck_free_clusters(image_);
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    const std::uint32_t index = test::index_of(m.volume(), {}, "big.bin");
    const std::uint64_t past_free = std::uint64_t{free_before + 2} * cluster_;
    EXPECT_EQ(fat_set_size(m.volume(), {}, index, past_free), kFsOutOfClusters);
    const Bytes chunk(cluster_, 1);
    EXPECT_EQ(fat_write_at(m.volume(), {}, index, past_free, chunk.data(), cluster_), kFsOutOfClusters);
    // The file and the volume go on as they were.
    EXPECT_EQ(read_all(m.volume(), index, 0, 10), Bytes(1, 0x5A));
  }
  expect_clean();
  EXPECT_EQ(test::fsck_free_clusters(image_), free_before);
  EXPECT_EQ(mtools_get("/big.bin"), Bytes(1, 0x5A));
}

// A new name is taken only when it would be found again by itself.
TEST_P(FatOpenFileTest, ExactNamesAndLookup) {
  test::MountedFile m(image_, kind_->bytes_per_sector);
  ASSERT_EQ(m.mount_result(), 0);
  create(m.volume(), "Present File.txt");
  struct Case {
    const char* name;
    bool short_only;
    ResultCode expected;
  };
  const Case cases[] = {
      {"readme.txt", true, 0},                        // stored upper-cased, found by either case
      {"longfilename.txt", true, kFsInvalidName},     // would be shortened to a numbered alias
      {"two.dots.txt", true, kFsInvalidName},         // not an 8.3 name
      {"Long File Name.text", false, 0},              //
      {"trailing.", false, kFsInvalidName},           // the dot would be trimmed
      {"bad|name", false, kFsInvalidName},            //
      {"PRESENT FILE.TXT", false, kFsAlreadyExists},  // names match without regard to case
  };
  for (const Case& c : cases) {
    std::uint32_t existing = kNewEntryIndex;
    EXPECT_EQ(fat_check_exact_name(m.volume(), {}, TextSlice(c.name), c.short_only, existing), c.expected) << c.name;
  }
  std::uint32_t index = 0;
  ListingRecord found;
  ASSERT_EQ(fat_find_entry(m.volume(), {}, TextSlice("present file.TXT"), index, found), 0);
  EXPECT_STREQ(found.long_name, "Present File.txt");
  EXPECT_EQ(fat_find_entry(m.volume(), {}, TextSlice("absent"), index, found), kFsNotFound);
  const std::uint32_t made = create(m.volume(), "readme.txt", true);
  ASSERT_EQ(fat_find_entry(m.volume(), {}, TextSlice("README.TXT"), index, found), 0);
  EXPECT_EQ(index, made);
  EXPECT_STREQ(found.short_name, "README.TXT");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatOpenFileTest, ::testing::Values("fat12", "pc98", "fat16", "fat32"));

}  // namespace
}  // namespace rvx
