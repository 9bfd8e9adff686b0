// Allocation-table encodings and bookkeeping as they reach the disk: FAT16 in
// Human68k byte order, differing copies, the FAT32 FSInfo counters, and the
// free-entry search of folders.
#include <gtest/gtest.h>

#include <cstdio>

#include "fat/dir_entry.h"
#include "fat/fat_fixture.h"
#include "fat/fat_layout.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::TempDir;

class FatTableTest : public ::testing::Test {
 protected:
  void make(const char* kind) {
    RVX_REQUIRE_TOOL("mkfs.fat");
    image_ = dir_.file("disk.img");
    std::remove(image_.c_str());
    test::make_volume_image(test::volume_kind(kind), image_);
    bytes_ = test::load_image(image_);
    BootRecord boot;
    std::copy_n(bytes_.begin(), boot.size(), boot.begin());
    ASSERT_TRUE(compute_layout(boot, layout_));
  }
  std::string host_file(const std::string& name, std::size_t size) {
    const std::string path = dir_.file(name);
    test::write_file(path, test::pattern_bytes(size, 1));
    return path;
  }
  ResultCode put(MountedVolume& v, const std::string& host, const EntryPath& path = {}) {
    ListingRecord out;
    std::uint32_t existing = 0;
    return fat_put_file(v, path, host.c_str(), false, out, existing);
  }
  const std::uint8_t* table(const std::vector<std::uint8_t>& bytes, std::uint32_t copy) const {
    return &bytes[layout_.table_offset(copy)];
  }

  TempDir dir_;
  std::string image_;
  std::vector<std::uint8_t> bytes_;
  VolumeLayout layout_;
};

TEST_F(FatTableTest, Fat16Human68kStoresEntriesMostSignificantByteFirst) {
  make("fat16");
  const std::uint32_t cluster = layout_.cluster_size();
  for (const bool human68k : {false, true}) {
    test::MountedMemory m(bytes_, 512, human68k);
    ASSERT_EQ(m.mount_result(), 0);
    ASSERT_EQ(put(m.volume(), host_file("TWO.BIN", cluster + 1)), 0);  // clusters 2 and 3
    for (std::uint32_t k = 0; k < layout_.table_copies; ++k) {
      const std::uint8_t* t = table(m.memory().bytes, k);
      const std::vector<std::uint8_t> entry2(t + 4, t + 6);
      EXPECT_EQ(entry2, human68k ? (std::vector<std::uint8_t>{0x00, 0x03}) : (std::vector<std::uint8_t>{0x03, 0x00}))
          << "copy " << k;
      EXPECT_EQ(load_le16(t + 6), 0xFFFF);
    }
    // Reading it back follows the chain in the same byte order.
    std::vector<ListingRecord> root = test::list(m.volume());
    ASSERT_EQ(test::get_file(m.volume(), {}, dir_.path(), root[0].index), 0);
  }
}

// Copies that differ, as a stop between the writes of two copies leaves
// them: a cluster that only the second copy records as used (an interrupted
// delete) is read as used, a listing writes nothing, and the first change
// gives both copies the table as read. The cluster is lost, no more.
TEST_F(FatTableTest, DifferingCopiesAreMadeEqualByTheFirstChange) {
  RVX_REQUIRE_TOOL("fsck.fat");
  for (const char* kind : {"fat12", "fat16", "fat32"}) {
    // An empty file changes no table entry: the copies are made equal before
    // its directory entry is written all the same.
    for (const std::size_t size : {10, 0}) {
      SCOPED_TRACE(std::string(kind) + ", a file of " + std::to_string(size) + " bytes");
      make(kind);
      // Entry 50 (FAT12: bytes 75-76) holds an end mark in copy 1 alone.
      const std::string k(kind);
      const std::size_t at = k == "fat12" ? 75 : k == "fat16" ? 100 : 200;
      const std::vector<std::uint8_t> mark = k == "fat12"   ? std::vector<std::uint8_t>{0xFF, 0x0F}
                                             : k == "fat16" ? std::vector<std::uint8_t>{0xFF, 0xFF}
                                                            : std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x0F};
      for (std::size_t i = 0; i < mark.size(); ++i) bytes_[layout_.table_offset(1) + at + i] |= mark[i];
      test::MountedMemory m(bytes_, 512);
      ASSERT_EQ(m.mount_result(), 0);
      test::list(m.volume());
      EXPECT_EQ(m.memory().writes, 0u);
      ASSERT_EQ(put(m.volume(), host_file("A.BIN", size)), 0);
      const std::vector<std::uint8_t>& after = m.memory().bytes;
      EXPECT_TRUE(std::equal(table(after, 0), table(after, 1), table(after, 1)));
      EXPECT_TRUE(std::equal(mark.begin(), mark.end(), table(after, 0) + at)) << "the used entry wins";
      test::write_file(image_, after);
      const test::FsckResult checked = test::fsck(image_);
      EXPECT_NE(checked.output.find("Reclaimed 1 unused cluster"), std::string::npos) << checked.output;
    }
  }
}

TEST_F(FatTableTest, DifferingCopiesInHuman68kMode) {
  make("fat16");
  bytes_[layout_.table_offset(1) + 100] = 0x55;
  test::MountedMemory m(bytes_, 512, true);
  ASSERT_EQ(m.mount_result(), 0);
  ASSERT_EQ(put(m.volume(), host_file("A.BIN", 10)), 0);
  // Human68k keeps writing only the first copy once they differ.
  EXPECT_NE(load_le16(table(m.memory().bytes, 0) + 4), 0);
  EXPECT_EQ(load_le16(table(m.memory().bytes, 1) + 4), 0);
  EXPECT_EQ(m.memory().bytes[layout_.table_offset(1) + 100], 0x55);
}

// FAT32 with mirroring disabled in the extended flags uses the active copy
// alone; with mirroring on, the active copy bits mean nothing.
TEST_F(FatTableTest, Fat32ExtendedFlags) {
  make("fat32");
  const std::uint32_t root_entry = 4 * layout_.root_cluster;
  store_le32(&bytes_[layout_.table_offset(0) + root_entry], 0);  // copy 0 loses the root's chain
  const std::vector<std::uint8_t> copy0(table(bytes_, 0), table(bytes_, 1));
  struct Case {
    std::uint16_t flags;
    ResultCode mount;
    ResultCode listing;
  };
  const Case cases[] = {
      {0x0081, 0, 0},                          // copy 1 in use
      {0x0001, 0, 0},                          // mirrored: copy 1 still holds the root's cluster
      {0x0082, kFsInvalidFat, kFsInvalidFat},  // copy 2 of two
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    store_le16(&bytes_[40], c.flags);
    test::MountedMemory m(bytes_, 512);
    ASSERT_EQ(m.mount_result(), c.mount);
    if (c.mount != 0) continue;
    std::vector<ListingRecord> records;
    EXPECT_EQ(fat_list_folder(m.volume(), {}, records), c.listing);
    if (c.listing != 0) continue;
    ASSERT_EQ(put(m.volume(), host_file("A.BIN", 3 * layout_.cluster_size())), 0);
    const std::vector<std::uint8_t>& after = m.memory().bytes;
    if (c.flags & 0x0080) {
      EXPECT_TRUE(std::equal(copy0.begin(), copy0.end(), table(after, 0))) << "copy 0 is neither compared nor written";
    } else {
      EXPECT_TRUE(std::equal(table(after, 0), table(after, 1), table(after, 1))) << "mirrored copies agree again";
    }
    EXPECT_EQ(load_le32(table(after, 1) + root_entry + 4), layout_.root_cluster + 2);
    const std::vector<ListingRecord> listed = test::list(m.volume());
    ASSERT_EQ(listed.size(), 1u);
    TempDir out;
    EXPECT_EQ(test::get_file(m.volume(), {}, out.path(), listed[0].index), 0);
    EXPECT_EQ(test::read_file(out.file("A.BIN")), test::pattern_bytes(3 * layout_.cluster_size(), 1));
  }
}

// The table is read chunk by chunk as chains reach it. A failed read before
// anything was written is the recoverable read failure (a delete walks the
// chains it will free before it writes); once the mount has changed the
// image, it is fatal. (One copy in use, so that the first write does not
// compare copies first.)
TEST_F(FatTableTest, TableReadsFailRecoverablyOnlyBeforeTheFirstWrite) {
  make("fat32");
  store_le16(&bytes_[40], 0x0080);
  const std::uint32_t far = 20000;  // its entry lies in the second 64 KiB of the table
  ASSERT_LT(far, layout_.last_cluster());
  for (std::uint32_t k = 0; k < layout_.table_copies; ++k)
    store_le32(&bytes_[layout_.table_offset(k) + 4 * far], 0x0FFFFFFF);
  std::uint8_t* root = &bytes_[layout_.cluster_offset(layout_.root_cluster)];
  while (root[0] != 0) root += 32;
  std::copy_n("FAR     BIN", 11, root);
  root[11] = 0x20;
  store_le16(root + 20, static_cast<std::uint16_t>(far >> 16));
  store_le16(root + 26, static_cast<std::uint16_t>(far));
  store_le32(root + 28, 100);
  test::MountedMemory m(bytes_, 512);
  ASSERT_EQ(m.mount_result(), 0);
  const std::vector<ListingRecord> records = test::list(m.volume());
  const ListingRecord* file = test::find_record(records, "FAR.BIN");
  ASSERT_NE(file, nullptr);
  TempDir out;
  m.memory().fail_read_at = m.memory().reads + 1;
  EXPECT_EQ(test::get_file(m.volume(), {}, out.path(), file->index), kFsDiskRead);
  EXPECT_EQ(m.memory().writes, 0u);
  m.memory().fail_read_at = m.memory().reads + 1;
  EXPECT_EQ(fat_delete_entry(m.volume(), {}, file->index), kFsDiskRead);
  EXPECT_EQ(m.memory().writes, 0u);
  const std::string host = out.file("NEAR.BIN");
  test::write_file(host, std::string(10, 'n'));
  ListingRecord stored;
  std::uint32_t existing = 0;
  ASSERT_EQ(fat_put_file(m.volume(), {}, host.c_str(), true, stored, existing), 0);
  ASSERT_GT(m.memory().writes, 0u);
  m.memory().fail_read_at = m.memory().reads + 1;
  EXPECT_EQ(fat_delete_entry(m.volume(), {}, file->index), kFsDiskReadFatal);
}

TEST_F(FatTableTest, Fat32FsInfoCounters) {
  make("fat32");
  const std::uint32_t fsinfo = load_le16(&bytes_[48]) * 512u;
  test::MountedMemory m(bytes_, 512);
  ASSERT_EQ(m.mount_result(), 0);
  const std::uint32_t cluster = layout_.cluster_size();
  const std::uint32_t free_at_mount = layout_.cluster_count - 1;  // the root holds one cluster
  ASSERT_EQ(put(m.volume(), host_file("A.BIN", 1)), 0);
  ASSERT_EQ(put(m.volume(), host_file("B.BIN", 2 * cluster)), 0);
  ASSERT_EQ(fat_delete_entry(m.volume(), {}, test::index_of(m.volume(), {}, "A.BIN")), 0);
  const std::uint8_t* info = &m.memory().bytes[fsinfo];
  EXPECT_EQ(load_le32(info + 488), free_at_mount - 2);
  EXPECT_EQ(load_le32(info + 492), layout_.root_cluster + 3) << "the last cluster taken into use";
  EXPECT_EQ(load_le32(info), 0x41615252u) << "the signature is left as it was";
}

TEST_F(FatTableTest, AllocationWrapsAfterTheLastCluster) {
  make("fat12");
  test::MountedMemory m(bytes_, 512);
  ASSERT_EQ(m.mount_result(), 0);
  const std::uint32_t cluster = layout_.cluster_size();
  // Fill all but the first two clusters' worth, free the first file, then
  // the next put must wrap round to the freed clusters at the start.
  ASSERT_EQ(put(m.volume(), host_file("FIRST.BIN", 2 * cluster)), 0);
  ASSERT_EQ(put(m.volume(), host_file("REST.BIN", std::size_t{layout_.cluster_count - 2} * cluster)), 0);
  ASSERT_EQ(fat_delete_entry(m.volume(), {}, test::index_of(m.volume(), {}, "FIRST.BIN")), 0);
  ASSERT_EQ(put(m.volume(), host_file("WRAP.BIN", 2 * cluster)), 0);
  const std::uint32_t i = test::index_of(m.volume(), {}, "WRAP.BIN");
  EXPECT_EQ(load_le16(&m.memory().bytes[layout_.root_offset() + 32 * i + 26]), 2);
  EXPECT_EQ(put(m.volume(), host_file("FULL.BIN", 1)), kFsOutOfClusters);
}

// Three entries in a folder whose only free entries are the two deleted ones
// in front of the end marker: those two and the marker's slot are used.
TEST_F(FatTableTest, ReservingJoinsDeletedEntriesWithTheEndMarker) {
  make("fat12");
  test::MountedMemory m(bytes_, 512);
  ASSERT_EQ(m.mount_result(), 0);
  for (const char* name : {"A", "B", "C", "D", "E"}) ASSERT_EQ(put(m.volume(), host_file(name, 1)), 0);
  ASSERT_EQ(fat_delete_entry(m.volume(), {}, test::index_of(m.volume(), {}, "B")), 0);  // a lone gap
  const std::uint32_t d = test::index_of(m.volume(), {}, "D");
  ASSERT_EQ(fat_delete_entry(m.volume(), {}, d), 0);
  ASSERT_EQ(fat_delete_entry(m.volume(), {}, test::index_of(m.volume(), {}, "E")), 0);
  ASSERT_EQ(put(m.volume(), host_file("sixteen letters!", 1)), 0);  // two long-name entries
  const std::uint32_t s = test::index_of(m.volume(), {}, "sixteen letters!");
  EXPECT_EQ(s, d + 2);
  const std::uint8_t* root = &m.memory().bytes[layout_.root_offset()];
  EXPECT_EQ(root[32 * (s + 1)], 0) << "the end marker moved on";
  // The lone gap takes a name of one entry.
  ASSERT_EQ(put(m.volume(), host_file("F", 1)), 0);
  EXPECT_EQ(test::index_of(m.volume(), {}, "F"), test::index_of(m.volume(), {}, "A") + 1);
}

// Names read from the image must not lead a get outside the host folder.
TEST_F(FatTableTest, GetRefusesNamesThatLeaveTheFolder) {
  make("fat12");
  test::MountedMemory m(bytes_, 512);
  ASSERT_EQ(put(m.volume(), host_file("X.BIN", 10)), 0);
  const std::size_t entry = layout_.root_offset() + 32 * test::index_of(m.volume(), {}, "X.BIN");
  const char* names[] = {"..         ", "A/B     TXT", ".          "};
  for (const char* name : names) {
    std::vector<std::uint8_t> bytes = m.memory().bytes;
    std::copy_n(name, 11, &bytes[entry]);
    test::MountedMemory crafted(bytes, 512);
    TempDir out;
    std::vector<ListingRecord> root = test::list(crafted.volume());
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(test::get_file(crafted.volume(), {}, out.path(), root.back().index), kFsInvalidName) << name;
  }
}

}  // namespace
}  // namespace rvx
