// Reading volumes made by mkfs.fat and filled by mtools: listings, descent,
// getting files with their times, and damaged volumes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "fat/dir_entry.h"
#include "fat/fat_fixture.h"
#include "fat/fat_layout.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::TempDir;

// Two fixtures build volumes with outside tools and check what the FAT reader makes of them. The
// first stores known files on four kinds of volume and mounts the image file itself; its tests
// compare listings, contents and times with the host files kept beside the image. The second loads
// a floppy image into a byte vector, notes where its entries and tables lie, changes single fields
// there and mounts the bytes from memory. Paths are lists of entry indexes, so a test first looks
// up a name's index in the parent folder and then passes it on to list or get.
std::int64_t mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

// Files stored by mtools: sizes around the cluster size, an empty file, a
// long name, and a nested folder with an empty sub-folder.
class FatReadTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    RVX_REQUIRE_TOOL("mkfs.fat");
    RVX_REQUIRE_TOOL("mcopy");
    kind_ = &test::volume_kind(GetParam());
    image_ = dir_.file("disk.img");
    test::make_volume_image(*kind_, image_);
    // The cluster size comes from the finished image, so this must follow make_volume_image and
    // precede the sizes, which are built around it.
    cluster_ = cluster_size_of(image_);
    sizes_ = {{"EMPTY.BIN", 0},
              {"ONE.BIN", 1},
              {"EXACT.BIN", cluster_},
              {"PLUS.BIN", cluster_ + 1},
              {"Long File Name.data", 5 * cluster_ + 17}};
    std::uint32_t seed = 1;
    for (const auto& [name, size] : sizes_) {
      const std::string host = dir_.file(name);
      // Each file gets its own seed, so data taken from another file's clusters would not compare
      // equal.
      test::write_file(host, test::pattern_bytes(size, seed++));
      // FAT keeps the seconds of a write time in steps of two, so the even 08 comes back exactly
      // where an odd second would not. The -m given to mcopy below makes it store this time
      // instead of the time of copying.
      test::shell("touch -d '2021-03-04 05:06:08' " + test::shell_quote(host));
      test::mtools("mcopy", image_, "-m " + test::shell_quote(host) + " ::/");
    }
    test::mtools("mmd", image_, "::/SUB ::/SUB/DEEP ::/SUB/EMPTYDIR");
    test::write_file(dir_.file("inner.txt"), std::string("inner file\n"));
    test::mtools("mcopy", image_, test::shell_quote(dir_.file("inner.txt")) + " ::/SUB/DEEP/");
    test::mtools("mlabel", image_, "'::MY DISK'");
  }

  // The boot record holds the bytes per sector as a little-endian 16-bit value at offset 11 and
  // the sectors per cluster at offset 13. With 512 and 4 there, the result is 2048.
  static std::uint32_t cluster_size_of(const std::string& image) {
    const BootRecord boot = test::read_boot_sector(image);
    return std::uint32_t{load_le16(&boot[11])} * boot[13];
  }

  TempDir dir_;
  const test::VolumeKind* kind_ = nullptr;
  std::string image_;
  std::uint32_t cluster_ = 0;
  // Name and byte size of each file stored in the root. The tests walk this list, so a file added
  // in SetUp is checked for listing, contents and time as well.
  std::vector<std::pair<std::string, std::uint32_t>> sizes_;
};

TEST_P(FatReadTest, ListsWhatMtoolsStored) {
  test::MountedFile m(image_, kind_->bytes_per_sector);
  ASSERT_EQ(m.mount_result(), 0);
  const std::vector<ListingRecord> root = test::list(m.volume());
  for (const auto& [name, size] : sizes_) {
    const ListingRecord* r = test::find_record(root, name);
    ASSERT_NE(r, nullptr) << name;
    EXPECT_EQ(r->size, size) << name;
    EXPECT_EQ(r->attributes & kAttrFolder, 0);
    EXPECT_EQ(r->written.year, 2021);
    EXPECT_EQ(r->written.month, 3);
    EXPECT_EQ(r->written.day, 4);
    EXPECT_EQ(r->written.second, 8);
  }
  // The match is on the whole attribute byte, since long-name entries carry 0x0F and would also
  // pass a test of the 0x08 bit alone.
  const auto label =
      std::find_if(root.begin(), root.end(), [](const ListingRecord& r) { return r.attributes == 0x08; });
  ASSERT_NE(label, root.end());
  EXPECT_STREQ(label->short_name, "MY");  // the label display stops at the first space
  // The alias drops the spaces, keeps six characters before ~1 and cuts the extension to three:
  // "Long File Name.data" gives LONGFI~1.DAT.
  EXPECT_STREQ(test::find_record(root, "Long File Name.data")->short_name, "LONGFI~1.DAT");

  const std::uint32_t sub = test::index_of(m.volume(), {}, "SUB");
  const std::uint32_t deep = test::index_of(m.volume(), {sub}, "DEEP");
  const std::uint32_t empty = test::index_of(m.volume(), {sub}, "EMPTYDIR");
  std::vector<std::string> names;
  // Even an empty sub-folder has two entries, "." at index 0 and ".." at index 1, so the first
  // real entry of a sub-folder is at index 2.
  for (const ListingRecord& r : test::list(m.volume(), {sub, empty})) names.push_back(r.short_name);
  EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
  const std::vector<ListingRecord> inner = test::list(m.volume(), {sub, deep});
  ASSERT_EQ(inner.size(), 3u);
  EXPECT_STREQ(inner[2].short_name, "INNER.TXT");
}

TEST_P(FatReadTest, GetsBytesAndTimes) {
  test::MountedFile m(image_, kind_->bytes_per_sector);
  ASSERT_EQ(m.mount_result(), 0);
  TempDir out;
  for (const auto& [name, size] : sizes_) {
    const std::uint32_t i = test::index_of(m.volume(), {}, name);
    ASSERT_EQ(test::get_file(m.volume(), {}, out.path(), i), 0) << name;
    EXPECT_EQ(test::read_file(out.file(name)), test::read_file(dir_.file(name))) << name;
    // The expected time is read from the host file rather than written out here, so the time zone
    // the test runs in does not matter.
    EXPECT_EQ(mtime_of(out.file(name)), mtime_of(dir_.file(name))) << name;
  }
  // Getting again replaces the host file.
  test::write_file(out.file("ONE.BIN"), std::string(5000, 'x'));
  // The old host file has 5000 bytes and the stored one has 1, so a get that wrote over the start
  // without cutting the rest would show in the size.
  ASSERT_EQ(test::get_file(m.volume(), {}, out.path(), test::index_of(m.volume(), {}, "ONE.BIN")), 0);
  EXPECT_EQ(test::read_file(out.file("ONE.BIN")).size(), 1u);

  const std::uint32_t sub = test::index_of(m.volume(), {}, "SUB");
  const std::uint32_t deep = test::index_of(m.volume(), {sub}, "DEEP");
  // Index 2 is inner.txt, the only entry of DEEP after "." and "..".
  ASSERT_EQ(test::get_file(m.volume(), {sub, deep}, out.path(), 2), 0);
  // mtools stores inner.txt as INNER TXT with both lower-case bits, and the
  // file gets the name as written.
  EXPECT_EQ(test::read_file(out.file("inner.txt")), test::read_file(dir_.file("inner.txt")));
}

TEST_P(FatReadTest, PathAndHostErrors) {
  test::MountedFile m(image_, kind_->bytes_per_sector);
  ASSERT_EQ(m.mount_result(), 0);
  std::vector<ListingRecord> records;
  const std::uint32_t file = test::index_of(m.volume(), {}, "ONE.BIN");
  const std::uint32_t sub = test::index_of(m.volume(), {}, "SUB");
  // An index that exists but belongs to a file gives the same result as one beyond the folder's
  // end, tried on the next line.
  EXPECT_EQ(fat_list_folder(m.volume(), {file}, records), kFsNotFound);
  EXPECT_EQ(fat_list_folder(m.volume(), {100000}, records), kFsNotFound);
  EXPECT_EQ(fat_list_folder(m.volume(), {sub, 0}, records), kFsNotFound) << "\".\" is not descended into";
  EXPECT_EQ(fat_list_folder(m.volume(), {sub, 1}, records), kFsNotFound) << "\"..\" is not descended into";
  // Here the entry is good and the host folder does not exist; the next line turns this round,
  // with a good host folder and an index that names nothing. The two faults must give different
  // codes.
  EXPECT_EQ(test::get_file(m.volume(), {}, dir_.file("missing"), file), kFsFileOpen);
  EXPECT_EQ(test::get_file(m.volume(), {}, dir_.path(), 100000), kFsNotFound);
  // The volume is still usable after failures.
  EXPECT_FALSE(test::list(m.volume()).empty());
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatReadTest, ::testing::Values("fat12", "pc98", "fat16", "fat32"),
                         [](const auto& info) { return info.param; });

// Damaged volumes: a FAT12 floppy with one file of three clusters and a
// sub-folder, broken one way at a time in memory.
class FatDamageTest : public ::testing::Test {
 protected:
  // The 1500 bytes of DATA.BIN take three 512-byte clusters, as 1024 < 1500 <= 1536. The image is
  // loaded only after mtools has finished, and all damage is done to bytes_, not to the image
  // file.
  void SetUp() override {
    RVX_REQUIRE_TOOL("mkfs.fat");
    RVX_REQUIRE_TOOL("mcopy");
    image_ = dir_.file("floppy.img");
    test::make_volume_image(test::volume_kind("fat12"), image_);
    test::write_file(dir_.file("DATA.BIN"), test::pattern_bytes(1500, 9));
    test::mtools("mcopy", image_, test::shell_quote(dir_.file("DATA.BIN")) + " ::/");
    test::mtools("mmd", image_, "::/SUB");
    bytes_ = test::load_image(image_);
    BootRecord boot;
    std::copy_n(bytes_.begin(), boot.size(), boot.begin());
    ASSERT_TRUE(compute_layout(boot, layout_));
    file_entry_ = root_entry("DATA    BIN");
    sub_entry_ = root_entry("SUB        ");
  }

  // Walks the root area in 32-byte entries and returns the match's offset within bytes_. The name
  // must be in stored form: eight characters and three for the extension, padded with spaces and
  // without a dot. A missing name marks the test as failed but does not stop it, hence the return
  // value 0.
  std::size_t root_entry(const char* name11) const {
    for (std::size_t p = layout_.root_offset(); p < layout_.data_offset(); p += 32) {
      if (std::equal(name11, name11 + 11, bytes_.begin() + p)) return p;
    }
    ADD_FAILURE() << name11;
    return 0;
  }
  // Offset 26 of an entry holds the low 16 bits of its first cluster, which is all a FAT12 cluster
  // number needs.
  std::uint32_t cluster_at(std::size_t entry) const { return load_le16(&bytes_[entry + 26]); }
  // Two 12-bit entries share three bytes, and the neighbour's half of the middle byte is kept. For
  // n = 5 the group starts at byte 5 / 2 * 3 = 6; the value 0xFF7 puts 7 in the high half of byte
  // 7 and 0xFF in byte 8. The value must fit in 12 bits. Every table copy is changed alike, so the
  // damage does not show as a difference between copies.
  void set_fat12(std::uint32_t n, std::uint32_t value) {
    for (std::uint32_t k = 0; k < layout_.table_copies; ++k) {
      std::uint8_t* p = &bytes_[layout_.table_offset(k) + n / 2 * 3];
      if (n % 2 == 0) {
        p[0] = static_cast<std::uint8_t>(value);
        p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | (value >> 8));
      } else {
        p[1] = static_cast<std::uint8_t>((p[1] & 0x0F) | ((value & 0x0F) << 4));
        p[2] = static_cast<std::uint8_t>(value >> 4);
      }
    }
  }
  ResultCode get_data(test::MountedMemory& m) {
    return test::get_file(m.volume(), {}, out_.path(), test::index_of(m.volume(), {}, "DATA.BIN"));
  }
  ResultCode list_sub(test::MountedMemory& m) {
    std::vector<ListingRecord> records;
    return fat_list_folder(m.volume(), {test::index_of(m.volume(), {}, "SUB")}, records);
  }

  TempDir dir_;
  // Kept apart from dir_, which holds the source DATA.BIN, so that getting the file cannot
  // overwrite what it is compared with.
  TempDir out_;
  std::string image_;
  std::vector<std::uint8_t> bytes_;
  VolumeLayout layout_;
  // Byte offsets of the two root entries within bytes_. They stay valid when a test restores the
  // good bytes, as the layout does not change.
  std::size_t file_entry_ = 0;
  std::size_t sub_entry_ = 0;
};

TEST_F(FatDamageTest, BrokenFileChains) {
  // DATA.BIN is the first file on a fresh volume, so the cases take its clusters as consecutive,
  // with first + 1 as the second link of the chain.
  const std::uint32_t first = cluster_at(file_entry_);
  const struct {
    const char* what;
    std::uint32_t entry;
    std::uint32_t value;
  } cases[] = {
      {"loops onto itself", first, first},
      {"loops back from the second cluster", first + 1, first},
      {"links to reserved cluster 1", first, 1},
      {"links to a free entry", first + 1, 0},
      {"links past the last cluster", first, layout_.last_cluster() + 1},
      {"bad-cluster mark", first + 1, 0xFF7},
  };
  const std::vector<std::uint8_t> good = bytes_;
  for (const auto& c : cases) {
    bytes_ = good;
    set_fat12(c.entry, c.value);
    test::MountedMemory m(bytes_, 512);
    // Mounting must still succeed: a broken chain is reported when the file is read, not for the
    // volume as a whole.
    ASSERT_EQ(m.mount_result(), 0) << c.what;
    EXPECT_EQ(get_data(m), kFsInvalidFat) << c.what;
  }
  bytes_ = good;
  // Offset 28 is the entry's file size. 2048 bytes need four clusters and the chain ends after
  // three.
  store_le32(&bytes_[file_entry_ + 28], 4 * 512);  // size beyond the chain of three clusters
  test::MountedMemory m(bytes_, 512);
  EXPECT_EQ(get_data(m), kFsInvalidFat);
  // The largest size the field can hold. Rounding it up to whole clusters in 32 bits would wrap,
  // 0xFFFFFFFF + 511 giving 510, and make the chain look long enough.
  store_le32(&bytes_[file_entry_ + 28], 0xFFFFFFFF);
  test::MountedMemory huge(bytes_, 512);
  EXPECT_EQ(get_data(huge), kFsInvalidFat);
}

TEST_F(FatDamageTest, BrokenFolders) {
  const std::uint32_t sub = cluster_at(sub_entry_);
  // SUB's own first cluster starts with its "." entry, followed 32 bytes later by "..". The ".."
  // of a folder lying in the root must hold cluster 0, so the case that stores SUB's number there
  // is damage.
  const std::size_t sub_area = layout_.cluster_offset(sub);
  const std::vector<std::uint8_t> good = bytes_;
  struct Case {
    const char* what;
    // Run only after bytes_ has been set back to the good image, so each case carries just its own
    // damage.
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"chain loops", [&] { set_fat12(sub, sub); }},
      {"chain runs past the volume", [&] { set_fat12(sub, layout_.last_cluster() + 5); }},
      {"first cluster 0", [&] { store_le16(&bytes_[sub_entry_ + 26], 0); }},
      {"first cluster past the volume", [&] { store_le16(&bytes_[sub_entry_ + 26], 0xFF0); }},
      {"\".\" names another cluster", [&] { store_le16(&bytes_[sub_area + 26], sub + 1); }},
      {"\"..\" names a cluster", [&] { store_le16(&bytes_[sub_area + 32 + 26], sub); }},
      {"no \"..\"", [&] { bytes_[sub_area + 32 + 1] = 'X'; }},
  };
  for (const Case& c : cases) {
    bytes_ = good;
    c.damage();
    test::MountedMemory m(bytes_, 512);
    ASSERT_EQ(m.mount_result(), 0) << c.what;
    EXPECT_EQ(list_sub(m), kFsInvalidFat) << c.what;
    // The fault stays with SUB: the root can still be listed on the same mounted volume.
    EXPECT_FALSE(test::list(m.volume()).empty()) << c.what;
  }
}

TEST_F(FatDamageTest, FolderThatContainsItself) {
  // SUB gets a third entry: a folder whose cluster is SUB's own, with a head
  // that would pass the "." and ".." checks of SUB itself.
  const std::uint32_t sub = cluster_at(sub_entry_);
  // 64 bytes skip the "." and ".." entries and reach the third slot.
  const std::size_t third = layout_.cluster_offset(sub) + 64;
  // Copying the whole entry carries over the folder attribute and the first cluster. Only the name
  // then changes, as the four letters of LOOP cover "SUB" and one padding space.
  std::copy_n(&bytes_[sub_entry_], 32, &bytes_[third]);
  std::copy_n("LOOP", 4, &bytes_[third]);
  test::MountedMemory m(bytes_, 512);
  ASSERT_EQ(m.mount_result(), 0);
  const std::uint32_t s = test::index_of(m.volume(), {}, "SUB");
  const std::uint32_t loop = test::index_of(m.volume(), {s}, "LOOP");
  std::vector<ListingRecord> records;
  EXPECT_EQ(fat_list_folder(m.volume(), {s, loop}, records), kFsInvalidFat);
  EXPECT_EQ(fat_list_folder(m.volume(), {s, loop, loop, loop}, records), kFsInvalidFat);
}

TEST_F(FatDamageTest, DifferingTableCopies) {
  set_fat12(200, 0xFFF);
  // Entry 200 starts at byte 200 / 2 * 3 = 300, so flipping the lowest bit there turns 0xFFF into
  // 0xFFE in each copy but the first.
  for (std::uint32_t k = 1; k < layout_.table_copies; ++k) bytes_[layout_.table_offset(k) + 300] ^= 0x01;
  test::MountedMemory m(bytes_, 512);
  EXPECT_EQ(m.mount_result(), 0) << "FAT12 copies may differ";
}

TEST_F(FatDamageTest, DirectoryReadFailures) {
  test::MountedMemory m(bytes_, 512);
  ASSERT_EQ(m.mount_result(), 0);
  // Failures are set relative to the reads counted so far, so the next read fails however many the
  // mount needed. It has to be set again before each failing call.
  m.memory().fail_read_at = m.memory().reads + 1;
  std::vector<ListingRecord> records;
  EXPECT_EQ(fat_list_folder(m.volume(), {}, records), kFsDiskRead);
  const std::uint32_t sub = test::index_of(m.volume(), {}, "SUB");
  m.memory().fail_read_at = m.memory().reads + 1;
  EXPECT_EQ(fat_list_folder(m.volume(), {sub}, records), kFsDiskRead);
  m.memory().fail_read_at = m.memory().reads + 1;
  EXPECT_EQ(get_data(m), kFsDiskRead);
  EXPECT_FALSE(std::filesystem::exists(out_.file("DATA.BIN"))) << "a file begun and not finished is removed";
  // The same calls now succeed on the same mounted volume, so a failed read must not leave partial
  // data behind that later calls would use.
  EXPECT_EQ(list_sub(m), 0);
  EXPECT_EQ(get_data(m), 0);
  EXPECT_EQ(test::read_file(out_.file("DATA.BIN")), test::read_file(dir_.file("DATA.BIN")));
}

}  // namespace
}  // namespace rvx
