// Volumes damaged the way interrupted writes and careless tools leave them:
// table copies that disagree, chains that run into the folders above them,
// and small FAT32 volumes. The engine must read them as far as they can be
// read and never make them worse; fsck.fat -n checks what it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fat/fat_fixture.h"
#include "fat/fat_layout.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::TempDir;

// A volume of one kind as bytes, with its layout and table access by copy.
class DamagedVolume {
 public:
  DamagedVolume(const TempDir& dir, const char* kind) : image_(dir.file(std::string(kind) + ".img")) {
    std::remove(image_.c_str());
    test::make_volume_image(test::volume_kind(kind), image_);
  }
  void load() {
    bytes_ = test::load_image(image_);
    BootRecord boot;
    std::copy_n(bytes_.begin(), boot.size(), boot.begin());
    ASSERT_TRUE(compute_layout(boot, layout_));
  }
  void save() { test::write_file(image_, bytes_); }

  std::uint32_t entry(std::uint32_t copy, std::uint32_t n) const {
    const std::uint8_t* t = &bytes_[layout_.table_offset(copy)];
    switch (layout_.variant) {
      case FatVariant::Fat12: {
        const std::uint8_t* p = t + n / 2 * 3;
        return n % 2 == 0 ? p[0] | ((p[1] & 0x0Fu) << 8) : (p[1] >> 4) | (std::uint32_t{p[2]} << 4);
      }
      case FatVariant::Fat16:
        return load_le16(t + 2 * n);
      case FatVariant::Fat32:
        break;
    }
    return load_le32(t + 4 * n);
  }
  void set_entry(std::uint32_t copy, std::uint32_t n, std::uint32_t value) {
    std::uint8_t* t = &bytes_[layout_.table_offset(copy)];
    switch (layout_.variant) {
      case FatVariant::Fat12: {
        std::uint8_t* p = t + n / 2 * 3;
        if (n % 2 == 0) {
          p[0] = static_cast<std::uint8_t>(value);
          p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
        } else {
          p[1] = static_cast<std::uint8_t>((p[1] & 0x0F) | ((value & 0x0F) << 4));
          p[2] = static_cast<std::uint8_t>(value >> 4);
        }
        return;
      }
      case FatVariant::Fat16:
        store_le16(t + 2 * n, static_cast<std::uint16_t>(value));
        return;
      case FatVariant::Fat32:
        store_le32(t + 4 * n, value);
        return;
    }
  }
  void set_everywhere(std::uint32_t n, std::uint32_t value) {
    for (std::uint32_t k = 0; k < layout_.table_copies; ++k) set_entry(k, n, value);
  }
  std::uint32_t end_mark() const {
    return layout_.variant == FatVariant::Fat12 ? 0xFFF : layout_.variant == FatVariant::Fat16 ? 0xFFFF : 0x0FFFFFFF;
  }
  // The first cluster of the entry with these 11 name bytes (the first one
  // found in the image: names are unique in these volumes).
  std::uint32_t first_cluster(const char* name11) const {
    for (std::size_t p = layout_.table_offset(layout_.table_copies); p + 32 <= bytes_.size(); p += 32) {
      if (std::memcmp(&bytes_[p], name11, 11) != 0) continue;
      const std::uint32_t high = layout_.variant == FatVariant::Fat32 ? load_le16(&bytes_[p + 20]) : 0;
      return high << 16 | load_le16(&bytes_[p + 26]);
    }
    ADD_FAILURE() << name11;
    return 0;
  }
  std::vector<std::uint32_t> chain(std::uint32_t copy, std::uint32_t first) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t c = first; c >= 2 && c <= layout_.last_cluster() && out.size() <= layout_.cluster_count;
         c = entry(copy, c)) {
      out.push_back(c);
    }
    return out;
  }
  bool copies_agree(const std::vector<std::uint8_t>& bytes) const {
    return std::equal(&bytes[layout_.table_offset(0)], &bytes[layout_.table_offset(1)],
                      &bytes[layout_.table_offset(1)]);
  }

  std::string image_;
  std::vector<std::uint8_t> bytes_;
  VolumeLayout layout_;
};

ResultCode put(MountedVolume& v, const std::string& host, const EntryPath& path = {}) {
  ListingRecord out;
  std::uint32_t existing = 0;
  return fat_put_file(v, path, host.c_str(), false, out, existing);
}

// Where the copies differ the used entry wins, for reading and for
// allocating, and the first change writes that table to every copy: the
// folder whose cluster copy 0 lost keeps it, and a put takes other clusters.
TEST(FatDamagedVolume, UsedEntryWinsWhereCopiesDiffer) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  RVX_REQUIRE_TOOL("fsck.fat");
  TempDir dir;
  test::write_file(dir.file("in.txt"), test::pattern_bytes(700, 3));
  test::write_file(dir.file("new.bin"), test::pattern_bytes(5000, 4));
  struct Case {
    const char* what;
    std::uint32_t copy;  // the copy that loses SUB's cluster
    bool other_used;     // it holds another used value instead of free
  };
  const Case cases[] = {
      {"copy 0 marks the folder's cluster free", 0, false},
      {"copy 1 marks it free", 1, false},
      {"copy 1 links it elsewhere: copy 0's value", 1, true},
  };
  for (const char* kind : {"fat12", "fat16", "fat32"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.what);
      DamagedVolume v(dir, kind);
      test::mtools("mmd", v.image_, "::SUB");
      test::mtools("mcopy", v.image_, test::shell_quote(dir.file("in.txt")) + " ::SUB/IN.TXT");
      v.load();
      const std::uint32_t sub = v.first_cluster("SUB        ");
      ASSERT_EQ(v.entry(0, sub), v.end_mark());
      v.set_entry(c.copy, sub, c.other_used ? sub + 1 : 0);

      test::MountedMemory m(v.bytes_, v.layout_.bytes_per_sector);
      ASSERT_EQ(m.mount_result(), 0);
      const std::uint32_t s = test::index_of(m.volume(), {}, "SUB");
      ASSERT_NE(test::find_record(test::list(m.volume(), {s}), "IN.TXT"), nullptr);
      EXPECT_EQ(m.memory().writes, 0u) << "reading writes nothing";
      ASSERT_EQ(put(m.volume(), dir.file("new.bin")), 0);

      v.bytes_ = m.memory().bytes;
      EXPECT_TRUE(v.copies_agree(v.bytes_));
      EXPECT_EQ(v.entry(1, sub), v.end_mark());
      const std::vector<std::uint32_t> taken = v.chain(0, v.first_cluster("NEW     BIN"));
      EXPECT_FALSE(taken.empty());
      EXPECT_EQ(std::count(taken.begin(), taken.end(), sub), 0) << "the folder's cluster was handed out";
      v.save();
      const test::FsckResult checked = test::fsck(v.image_);
      EXPECT_EQ(checked.exit_code, 0) << checked.output;
    }
  }
}

// Nothing that a folder on the path to the deleted item holds is freed: a
// chain that runs into the root's or a parent folder's chain is damage, and
// the delete (or the replace of a folder by P) leaves the image as it was.
TEST(FatDamagedVolume, DeleteNeverFreesWhatThePathStandsOn) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  TempDir dir;
  test::write_file(dir.file("two"), test::pattern_bytes(700, 5));  // two clusters of 512 bytes
  DamagedVolume v(dir, "fat32");
  test::mtools("mmd", v.image_, "::SUB ::OLD");
  test::mtools("mcopy", v.image_, test::shell_quote(dir.file("two")) + " ::ROOT.BIN");
  test::mtools("mcopy", v.image_, test::shell_quote(dir.file("two")) + " ::SUB/IN.BIN");
  test::mtools("mcopy", v.image_, test::shell_quote(dir.file("two")) + " ::OLD/IN2.BIN");
  v.load();
  const std::uint32_t root = v.layout_.root_cluster;
  const std::uint32_t sub = v.first_cluster("SUB        ");
  const auto tail_of = [&](const char* name11) { return v.chain(0, v.first_cluster(name11)).back(); };
  const std::vector<std::uint8_t> good = v.bytes_;

  struct Case {
    const char* what;
    const char* file11;   // the file whose chain is linked on
    std::uint32_t onto;   // the cluster its last one links to
    bool in_sub;          // the file lies in SUB
    bool replace_folder;  // P replaces OLD by a new folder instead of D
  };
  const Case cases[] = {
      {"root file into the root's chain", "ROOT    BIN", root, false, false},
      {"file in SUB into the root's chain", "IN      BIN", root, true, false},
      {"file in SUB into SUB's chain", "IN      BIN", sub, true, false},
      {"folder replaced by P, its file into the root's chain", "IN2     BIN", root, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v.bytes_ = good;
    v.set_everywhere(tail_of(c.file11), c.onto);
    test::MountedMemory m(v.bytes_, 512);
    ASSERT_EQ(m.mount_result(), 0);
    const std::uint32_t s = test::index_of(m.volume(), {}, "SUB");
    ResultCode rc = 0;
    if (c.replace_folder) {
      ListingRecord out;
      std::uint32_t existing = 0;
      rc = fat_make_folder(
          m.volume(), {}, TextSlice("OLD"), true, out,
          [](void*, std::uint32_t, TextSlice, FolderTreeSize&) { return true; }, nullptr, existing);
    } else if (c.in_sub) {
      rc = fat_delete_entry(m.volume(), {s}, test::index_of(m.volume(), {s}, "IN.BIN"));
    } else {
      rc = fat_delete_entry(m.volume(), {}, test::index_of(m.volume(), {}, "ROOT.BIN"));
    }
    EXPECT_EQ(rc, kFsInvalidFat);
    EXPECT_EQ(m.memory().writes, 0u);
    EXPECT_TRUE(m.memory().bytes == v.bytes_);
    EXPECT_EQ(test::list(m.volume(), {s}).size(), 3u) << "the path still reads";
  }
  // An intact chain beside them is deleted as ever.
  v.bytes_ = good;
  test::MountedMemory m(v.bytes_, 512);
  ASSERT_EQ(m.mount_result(), 0);
  EXPECT_EQ(fat_delete_entry(m.volume(), {}, test::index_of(m.volume(), {}, "ROOT.BIN")), 0);
}

// mkfs.fat makes FAT32 volumes of fewer than 65,525 clusters when asked; the
// short table size 0 and the root chain make them FAT32, not FAT12. (mtools
// takes them by their cluster count and cannot write them; fsck.fat reads
// them as FAT32.)
TEST(FatDamagedVolume, SmallFat32IsReadByItsLayout) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("fsck.fat");
  TempDir dir;
  TempDir out;
  const std::string image = dir.file("small32.img");
  test::shell("mkfs.fat -C -F 32 -s 1 -n SMALL32 " + test::shell_quote(image) + " 1024 >/dev/null 2>&1");
  const std::uint32_t free_before = test::fsck_free_clusters(image);
  ASSERT_EQ(free_before, 1983u);  // of 1,984: the root holds one
  // More than the 1,024 KiB would leave free as FAT12.
  const std::vector<std::uint8_t> data = test::pattern_bytes(1900 * 512, 7);
  test::write_file(dir.file("BIG.BIN"), data);
  {
    test::MountedFile m(image, 512);
    ASSERT_EQ(m.mount_result(), 0);
    ASSERT_NE(test::find_record(test::list(m.volume()), "SMALL32"), nullptr) << "the label lies in the root chain";
    ASSERT_EQ(put(m.volume(), dir.file("BIG.BIN")), 0);
  }
  const test::FsckResult checked = test::fsck(image);
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
  EXPECT_EQ(test::fsck_free_clusters(image), free_before - 1900);
  test::MountedFile m(image, 512);
  ASSERT_EQ(m.mount_result(), 0);
  ASSERT_EQ(test::get_file(m.volume(), {}, out.path(), test::index_of(m.volume(), {}, "BIG.BIN")), 0);
  EXPECT_TRUE(test::read_file(out.file("BIG.BIN")) == data);
}

}  // namespace
}  // namespace rvx
