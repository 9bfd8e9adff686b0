// Storing files, making folders and deleting on volumes made by mkfs.fat;
// every result is checked with fsck.fat and mtools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <functional>

#include "fat/dir_entry.h"
#include "fat/fat_fixture.h"
#include "fat/fat_layout.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::TempDir;

void expect_clean(const std::string& image) {
  const test::FsckResult r = test::fsck(image);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

ResultCode put(MountedVolume& v, const EntryPath& path, const std::string& host, bool short_only = false) {
  ListingRecord out;
  std::uint32_t existing = 0xFFFFFFFF;
  return fat_put_file(v, path, host.c_str(), short_only, out, existing);
}

ResultCode make_folder(MountedVolume& v, const EntryPath& path, const std::string& name, ListingRecord& out,
                       ReplaceQuery query = nullptr, void* user = nullptr) {
  std::uint32_t existing = 0xFFFFFFFF;
  return fat_make_folder(v, path, TextSlice(name), false, out, query, user, existing);
}

class FatWriteTest : public test::FreshVolumeTest {
 protected:
  std::string host_file(const std::string& name, std::size_t size, std::uint32_t seed) {
    const std::string path = src_.file(name);
    test::write_file(path, test::pattern_bytes(size, seed));
    return path;
  }

  TempDir src_;
};

TEST_P(FatWriteTest, PutMakeAndDeleteRoundTrip) {
  const std::uint32_t free_before = test::fsck_free_clusters(image_);
  const std::vector<std::pair<std::string, std::size_t>> files = {{"empty.bin", 0},
                                                                  {"one.bin", 1},
                                                                  {"exact.bin", cluster_},
                                                                  {"plus.bin", cluster_ + 1},
                                                                  {"Long Name Of A File.data", 7 * cluster_ + 99}};
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    std::uint32_t seed = 1;
    for (const auto& [name, size] : files) ASSERT_EQ(put(m.volume(), {}, host_file(name, size, seed++)), 0) << name;
    ListingRecord sub;
    ASSERT_EQ(make_folder(m.volume(), {}, "Sub Folder", sub), 0);
    ListingRecord inner;
    ASSERT_EQ(make_folder(m.volume(), {sub.index}, "inner", inner), 0);
    ASSERT_EQ(put(m.volume(), {sub.index, inner.index}, host_file("deep.txt", 3 * cluster_, 77)), 0);
    // The same name again is refused and the volume stays usable.
    EXPECT_EQ(put(m.volume(), {}, src_.file("one.bin")), kFsAlreadyExists);
    EXPECT_EQ(put(m.volume(), {}, src_.file("ONE.BIN")), kFsAlreadyExists) << "names match without regard to case";
  }
  expect_clean(image_);
  std::uint32_t seed = 1;
  for (const auto& [name, size] : files) {
    EXPECT_EQ(mtools_get("/" + name), test::pattern_bytes(size, seed++)) << name;
  }
  EXPECT_EQ(mtools_get("/Sub Folder/inner/deep.txt"), test::pattern_bytes(3 * cluster_, 77));
  const std::string listing = test::mtools("mdir", image_, "-b ::/");
  EXPECT_NE(listing.find("Long Name Of A File.data"), std::string::npos) << listing;

  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    for (const ListingRecord& r : test::list(m.volume())) {
      if (r.attributes & kAttrVolumeLabel) continue;
      ASSERT_EQ(fat_delete_entry(m.volume(), {}, r.index), 0) << r.long_name;
    }
    EXPECT_TRUE(test::list(m.volume()).empty());
  }
  expect_clean(image_);
  EXPECT_EQ(test::fsck_free_clusters(image_), free_before);
}

TEST_P(FatWriteTest, FolderGrowsByWholeClusters) {
  const std::uint32_t per_cluster = cluster_ / 32;
  const std::uint32_t count = per_cluster + 3;  // "." and ".." take two: needs a second and third cluster's worth
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    ListingRecord sub;
    ASSERT_EQ(make_folder(m.volume(), {}, "SUB", sub), 0);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string name = src_.file("F" + std::to_string(i) + ".TXT");
      test::write_file(name, std::string(i % 5, 'a'));
      ASSERT_EQ(put(m.volume(), {sub.index}, name), 0) << i;
    }
    EXPECT_EQ(test::list(m.volume(), {sub.index}).size(), count + 2);
  }
  expect_clean(image_);
  const std::string listing = test::mtools("mdir", image_, "-b ::/SUB");
  EXPECT_NE(listing.find("F" + std::to_string(count - 1) + ".TXT"), std::string::npos) << listing;
}

TEST_P(FatWriteTest, FileLargerThanTheFreeSpaceIsRefused) {
  const std::uint32_t free_before = test::fsck_free_clusters(image_);
  const std::vector<std::uint8_t> before = test::load_image(image_);
  {
    test::MountedFile m(image_, kind_->bytes_per_sector);
    ASSERT_EQ(m.mount_result(), 0);
    const std::string big = src_.file("big.bin");
    test::shell("truncate -s " + std::to_string(std::uint64_t{free_before} * cluster_ + 1) + " " +
                test::shell_quote(big));
    EXPECT_EQ(put(m.volume(), {}, big), kFsOutOfClusters);
    EXPECT_EQ(put(m.volume(), {}, src_.file("missing.bin")), kFsFileRead);
  }
  EXPECT_EQ(test::load_image(image_), before) << "nothing written";
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatWriteTest, ::testing::Values("fat12", "pc98", "fat16", "fat32"),
                         [](const auto& info) { return info.param; });

// Smaller cases on one FAT12 floppy or one FAT16 volume.
class FatWriteFloppy : public ::testing::Test {
 protected:
  void SetUp() override {
    RVX_REQUIRE_TOOL("mkfs.fat");
    RVX_REQUIRE_TOOL("mcopy");
    RVX_REQUIRE_TOOL("fsck.fat");
    image_ = dir_.file("floppy.img");
    test::make_volume_image(test::volume_kind("fat12"), image_);
    bytes_ = test::load_image(image_);
    BootRecord boot;
    std::copy_n(bytes_.begin(), boot.size(), boot.begin());
    ASSERT_TRUE(compute_layout(boot, layout_));
  }
  std::string host_file(const std::string& name, std::size_t size, std::uint32_t seed = 5) {
    const std::string path = src_.file(name);
    test::write_file(path, test::pattern_bytes(size, seed));
    return path;
  }
  void save(const std::vector<std::uint8_t>& bytes) { test::write_file(image_, bytes); }

  TempDir dir_, src_;
  std::string image_;
  std::vector<std::uint8_t> bytes_;
  VolumeLayout layout_;
};

TEST_F(FatWriteFloppy, Fat12EntriesArePackedInBothCopies) {
  test::MountedMemory m(bytes_, 512);
  ASSERT_EQ(m.mount_result(), 0);
  ASSERT_EQ(put(m.volume(), {}, host_file("TWO.BIN", 1000)), 0);  // clusters 2 and 3
  const auto fat_bytes = [&](std::uint32_t copy) {
    const auto* p = &m.memory().bytes[layout_.table_offset(copy) + 3];
    return std::vector<std::uint8_t>(p, p + 3);
  };
  for (std::uint32_t k = 0; k < layout_.table_copies; ++k) {
    EXPECT_EQ(fat_bytes(k), (std::vector<std::uint8_t>{0x03, 0xF0, 0xFF})) << k;
  }
  ASSERT_EQ(fat_delete_entry(m.volume(), {}, test::index_of(m.volume(), {}, "TWO.BIN")), 0);
  for (std::uint32_t k = 0; k < layout_.table_copies; ++k) {
    EXPECT_EQ(fat_bytes(k), (std::vector<std::uint8_t>{0, 0, 0})) << k;
  }
  // The next file is placed after the last cluster taken, not back at 2.
  ASSERT_EQ(put(m.volume(), {}, host_file("NEXT.BIN", 10)), 0);
  const std::vector<ListingRecord> root = test::list(m.volume());
  const std::size_t entry = layout_.root_offset() + 32 * test::find_record(root, "NEXT.BIN")->index;
  EXPECT_EQ(load_le16(&m.memory().bytes[entry + 26]), 4);
}

TEST_F(FatWriteFloppy, EntryFieldsOfAPut) {
  const std::string host = host_file("readme.txt", 10);
  test::shell("touch -m -d '2020-02-29 13:14:16' " + test::shell_quote(host));
  test::shell("touch -a -d '2021-07-08 09:10:11' " + test::shell_quote(host));
  for (const bool human68k : {false, true}) {
    test::MountedMemory m(bytes_, 512, human68k);
    ASSERT_EQ(put(m.volume(), {}, host), 0);
    const std::uint32_t i = test::index_of(m.volume(), {}, "readme.txt");
    const std::uint8_t* e = &m.memory().bytes[layout_.root_offset() + 32 * i];
    EXPECT_EQ(load_le16(e + 24), (2020 - 1980) * 512 + 2 * 32 + 29);
    EXPECT_EQ(load_le16(e + 22), 13 * 2048 + 14 * 32 + 8);
    EXPECT_EQ(load_le32(e + 28), 10u);
    if (human68k) {
      EXPECT_TRUE(std::equal(e, e + 11, "readme  txt")) << "no change of case";
      EXPECT_TRUE(std::all_of(e + 12, e + 22, [](std::uint8_t b) { return b == 0; }));
    } else {
      EXPECT_TRUE(std::equal(e, e + 11, "README  TXT"));
      EXPECT_EQ(load_le16(e + 18), (2021 - 1980) * 512 + 7 * 32 + 8);
      EXPECT_EQ(e[-32 + 11], 0x0F) << "a long-name entry keeps the lower case";
    }
  }
}

TEST_F(FatWriteFloppy, FullRootIsRefused) {
  test::MountedMemory m(bytes_, 512);
  ASSERT_EQ(m.mount_result(), 0);
  for (std::uint32_t i = 0; i < layout_.root_entries; ++i) {
    const std::string name = src_.file("E" + std::to_string(i));
    test::write_file(name, std::string());
    ASSERT_EQ(put(m.volume(), {}, name, true), 0) << i;
  }
  EXPECT_EQ(put(m.volume(), {}, host_file("ONEMORE", 1), true), kFsOutOfClusters);
  ListingRecord out;
  EXPECT_EQ(make_folder(m.volume(), {}, "DIR", out), kFsOutOfClusters);
  save(m.memory().bytes);
  expect_clean(image_);
}

TEST_F(FatWriteFloppy, FolderOnAFullVolumeCannotGrow) {
  test::MountedMemory m(bytes_, 512);
  ASSERT_EQ(m.mount_result(), 0);
  ListingRecord sub;
  ASSERT_EQ(make_folder(m.volume(), {}, "SUB", sub), 0);
  for (std::uint32_t i = 0; i < 14; ++i) {  // 16 entries per cluster, 2 taken by "." and ".."
    const std::string name = src_.file("F" + std::to_string(i));
    test::write_file(name, std::string());
    ASSERT_EQ(put(m.volume(), {sub.index}, name, true), 0);
  }
  const std::uint32_t free = layout_.cluster_count - 1;  // all but SUB's one cluster
  test::shell("truncate -s " + std::to_string(std::uint64_t{free} * 512) + " " + test::shell_quote(src_.file("fill")));
  ASSERT_EQ(put(m.volume(), {}, src_.file("fill"), true), 0);
  EXPECT_EQ(put(m.volume(), {sub.index}, host_file("LAST", 0), true), kFsOutOfClusters);
  ListingRecord out;
  EXPECT_EQ(make_folder(m.volume(), {}, "NOROOM", out), kFsOutOfClusters);
  save(m.memory().bytes);
  expect_clean(image_);
}

TEST_F(FatWriteFloppy, DeleteWithABrokenLongNameChainMarksOnlyTheShortEntry) {
  test::MountedMemory first(bytes_, 512);
  ASSERT_EQ(put(first.volume(), {}, host_file("a name of twenty chars", 10)), 0);  // two long-name entries
  const std::uint32_t s = test::index_of(first.volume(), {}, "a name of twenty chars");
  std::vector<std::uint8_t> bytes = first.memory().bytes;
  std::uint8_t* root = &bytes[layout_.root_offset()];
  ASSERT_EQ(root[32 * (s - 2)], 0x42);
  root[32 * (s - 2)] = 0x02;  // the farthest entry loses its end flag
  test::MountedMemory m(bytes, 512);
  const std::vector<ListingRecord> records = test::list(m.volume());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].long_name, records[0].short_name) << "a broken chain is not shown";
  ASSERT_EQ(fat_delete_entry(m.volume(), {}, s), 0);
  root = &m.memory().bytes[layout_.root_offset()];
  EXPECT_EQ(root[32 * s], 0xE5);
  EXPECT_EQ(root[32 * (s - 1)], 0x01);
  EXPECT_EQ(root[32 * (s - 2)], 0x02);
}

TEST_F(FatWriteFloppy, GetReadsMonthAndDayZeroAsTheFirst) {
  test::MountedMemory m(bytes_, 512);
  ASSERT_EQ(put(m.volume(), {}, host_file("OLD.BIN", 10)), 0);
  std::vector<std::uint8_t> bytes = m.memory().bytes;
  const std::size_t entry = layout_.root_offset() + 32 * test::index_of(m.volume(), {}, "OLD.BIN");
  store_le16(&bytes[entry + 24], (1999 - 1980) * 512);  // 1999, month 0, day 0
  store_le16(&bytes[entry + 22], 12 * 2048);
  test::MountedMemory crafted(bytes, 512);
  TempDir out;
  ASSERT_EQ(test::get_file(crafted.volume(), {}, out.path(), test::index_of(crafted.volume(), {}, "OLD.BIN")), 0);
  struct stat st {};
  ASSERT_EQ(::stat(out.file("OLD.BIN").c_str(), &st), 0);
  struct tm local {};
  localtime_r(&st.st_mtime, &local);
  EXPECT_EQ(local.tm_year, 99);
  EXPECT_EQ(local.tm_mon, 0);
  EXPECT_EQ(local.tm_mday, 1);
  EXPECT_EQ(local.tm_hour, 12);
}

bool answer_yes(void*, std::uint32_t, TextSlice, FolderTreeSize&) { return true; }

TEST_F(FatWriteFloppy, MakeFolderHeadsAndReplacing) {
  test::mtools("mlabel", image_, "::LABEL");
  bytes_ = test::load_image(image_);
  test::MountedMemory m(bytes_, 512);
  ASSERT_EQ(m.mount_result(), 0);
  ListingRecord a, b;
  ASSERT_EQ(make_folder(m.volume(), {}, "A", a), 0);
  ASSERT_EQ(make_folder(m.volume(), {a.index}, "B", b), 0);
  const std::vector<ListingRecord> in_a = test::list(m.volume(), {a.index});
  ASSERT_EQ(in_a.size(), 3u);
  EXPECT_STREQ(in_a[0].short_name, ".");
  EXPECT_STREQ(in_a[1].short_name, "..");
  EXPECT_EQ(test::list(m.volume(), {a.index, b.index}).size(), 2u);

  // A file in the way of a new folder is replaced on request; the label never is.
  const std::string host = host_file("C", 5000);
  ASSERT_EQ(put(m.volume(), {}, host), 0);
  ListingRecord c;
  std::uint32_t existing = 0;
  EXPECT_EQ(fat_make_folder(m.volume(), {}, TextSlice("c"), false, c, nullptr, nullptr, existing), kFsAlreadyExists);
  EXPECT_EQ(existing, test::index_of(m.volume(), {}, "C"));
  ASSERT_EQ(make_folder(m.volume(), {}, "C", c, answer_yes), 0);
  EXPECT_NE(c.attributes & kAttrFolder, 0);
  EXPECT_EQ(make_folder(m.volume(), {}, "LABEL", c, answer_yes), kFsAlreadyExists);

  // "." and ".." are not deleted.
  EXPECT_EQ(fat_delete_entry(m.volume(), {a.index}, 0), 0);
  EXPECT_EQ(fat_delete_entry(m.volume(), {a.index}, 1), 0);
  EXPECT_EQ(test::list(m.volume(), {a.index}).size(), 3u);
  save(m.memory().bytes);
  expect_clean(image_);
}

TEST_F(FatWriteFloppy, HeadOfAFolderMadeInHuman68kMode) {
  test::MountedMemory m(bytes_, 512, true);
  ASSERT_EQ(m.mount_result(), 0);
  ListingRecord a;
  ASSERT_EQ(make_folder(m.volume(), {}, "verylongfoldername", a), 0);
  const std::uint8_t* own = &m.memory().bytes[layout_.root_offset() + 32 * a.index];
  EXPECT_TRUE(std::equal(own, own + 8, "verylong"));
  EXPECT_TRUE(std::equal(own + 12, own + 22, "foldername"));
  const std::uint32_t cluster = load_le16(own + 26);
  const std::uint8_t* head = &m.memory().bytes[layout_.cluster_offset(cluster)];
  for (const std::uint8_t* e : {head, head + 32}) {
    EXPECT_TRUE(std::all_of(e + 12, e + 22, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(load_le16(e + 24), load_le16(own + 24));
  }
  EXPECT_EQ(load_le16(head + 26), cluster);
  EXPECT_EQ(load_le16(head + 32 + 26), 0);
}

}  // namespace
}  // namespace rvx

namespace rvx {
namespace {

// A tree nested thousands of folders deep is made, deleted and released
// without exhausting the stack, and gives back every cluster.
TEST(FatDeepTree, MakeAndDeleteDeepNesting) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("fsck.fat");
  TempDir dir;
  const std::string image = dir.file("disk.img");
  test::make_volume_image(test::volume_kind("fat16"), image);
  const std::uint32_t free_before = test::fsck_free_clusters(image);
  std::vector<std::uint8_t> bytes = test::load_image(image);
  {
    test::MountedMemory m(bytes, 512);
    ASSERT_EQ(m.mount_result(), 0);
    EntryPath path;
    for (int depth = 0; depth < 3000; ++depth) {
      ListingRecord out;
      ASSERT_EQ(make_folder(m.volume(), path, "D", out), 0) << depth;
      path.push_back(out.index);
    }
    ASSERT_EQ(fat_delete_entry(m.volume(), {}, path[0]), 0);
    EXPECT_TRUE(test::list(m.volume()).empty());
    bytes = m.memory().bytes;
  }
  test::write_file(image, bytes);
  expect_clean(image);
  EXPECT_EQ(test::fsck_free_clusters(image), free_before);
}

}  // namespace
}  // namespace rvx
