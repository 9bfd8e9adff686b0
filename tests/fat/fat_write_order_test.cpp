// The writes a put and a delete make, as the image sees them: their order
// (a put writes the data, then the table, then the directory entries; a
// delete marks the entries before it frees the chain), one transfer of whole
// sectors per table copy for a file's chain, one transfer for a name's
// entries, and table copies that hold exactly the changed entries afterwards.
#include <gtest/gtest.h>

#include <map>

#include "fat/fat_fixture.h"
#include "fat/fat_layout.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::TempDir;

enum class Region { Reserved, Table, Directory, Data };

struct OrderCase {
  const char* name;
  const char* kind;
  bool human68k;
};

class FatWriteOrderTest : public ::testing::TestWithParam<OrderCase> {
 protected:
  void SetUp() override {
    RVX_REQUIRE_TOOL("mkfs.fat");
    const std::string image = dir_.file("disk.img");
    kind_ = &test::volume_kind(GetParam().kind);
    test::make_volume_image(*kind_, image);
    original_ = test::load_image(image);
    BootRecord boot;
    std::copy_n(original_.begin(), boot.size(), boot.begin());
    ASSERT_TRUE(compute_layout(boot, layout_));
  }

  Region region_of(std::uint64_t offset) const {
    if (offset < layout_.table_offset(0)) return Region::Reserved;
    if (offset < layout_.root_offset()) return Region::Table;
    if (offset < layout_.data_offset()) return Region::Directory;
    const std::uint32_t c = static_cast<std::uint32_t>((offset - layout_.data_offset()) / layout_.cluster_size()) + 2;
    return layout_.variant == FatVariant::Fat32 && c == layout_.root_cluster ? Region::Directory : Region::Data;
  }

  // Entry n of table copy k as a plain number.
  std::uint32_t entry(const std::vector<std::uint8_t>& bytes, std::uint32_t k, std::uint32_t n) const {
    const std::uint8_t* t = &bytes[layout_.table_offset(k)];
    switch (layout_.variant) {
      case FatVariant::Fat12: {
        const std::uint8_t* p = t + n / 2 * 3;
        return n % 2 == 0 ? (p[0] | ((p[1] & 0x0Fu) << 8)) : ((p[1] >> 4) | (std::uint32_t{p[2]} << 4));
      }
      case FatVariant::Fat16:
        return GetParam().human68k ? load_be16(t + 2 * n) : load_le16(t + 2 * n);
      case FatVariant::Fat32:
        return load_le32(t + 4 * n);
    }
    return 0;
  }

  // Every entry of every copy equals the original one, except the entries in
  // `changed`, which must hold the values given.
  void expect_tables(const std::vector<std::uint8_t>& bytes, const std::map<std::uint32_t, std::uint32_t>& changed) {
    for (std::uint32_t k = 0; k < layout_.table_copies; ++k) {
      for (std::uint32_t n = 0; n <= layout_.last_cluster(); ++n) {
        const auto it = changed.find(n);
        const std::uint32_t expected = it != changed.end() ? it->second : entry(original_, k, n);
        ASSERT_EQ(entry(bytes, k, n), expected) << "copy " << k << ", entry " << n;
      }
    }
  }

  std::uint32_t end_mark() const {
    switch (layout_.variant) {
      case FatVariant::Fat12:
        return 0xFFF;
      case FatVariant::Fat16:
        return 0xFFFF;
      case FatVariant::Fat32:
        return 0x0FFFFFFF;
    }
    return 0;
  }

  TempDir dir_;
  const test::VolumeKind* kind_ = nullptr;
  std::vector<std::uint8_t> original_;
  VolumeLayout layout_;
};

TEST_P(FatWriteOrderTest, PutThenDelete) {
  const bool human68k = GetParam().human68k;
  const std::string host = dir_.file(human68k ? "LONGNAME.BIN" : "A long file name.bin");
  const std::uint32_t clusters = 5;
  test::write_file(host, test::pattern_bytes(std::size_t{clusters} * layout_.cluster_size() - 7, 3));

  test::MountedMemory m(original_, kind_->bytes_per_sector, human68k);
  ASSERT_EQ(m.mount_result(), 0);
  m.memory().log_writes = true;
  ListingRecord stored;
  std::uint32_t existing = 0;
  ASSERT_EQ(fat_put_file(m.volume(), {}, host.c_str(), false, stored, existing), 0);

  // The data first, then the table (and FSInfo), then the directory.
  const std::uint32_t bps = layout_.bytes_per_sector;
  int phase = 0;
  std::uint32_t table_writes = 0, directory_writes = 0;
  for (const auto& w : m.memory().write_log) {
    const Region r = region_of(w.offset);
    const int p = r == Region::Data ? 0 : r == Region::Directory ? 2 : 1;
    EXPECT_GE(p, phase) << "write at " << w.offset << " comes too late";
    phase = std::max(phase, p);
    if (r == Region::Table) {
      ++table_writes;
      EXPECT_EQ(w.offset % bps, 0u) << "table writes are whole sectors";
      EXPECT_EQ(w.length % bps, 0u) << "table writes are whole sectors";
    }
    if (r == Region::Directory) ++directory_writes;
  }
  EXPECT_EQ(table_writes, layout_.table_copies) << "one run of sectors per copy";
  const std::uint32_t name_entries = human68k ? 1 : 3;  // two long-name entries in front of the short one
  EXPECT_EQ(directory_writes, 1u) << "the name's entries in one write";
  EXPECT_EQ(m.memory().write_log.back().length, bps) << "the one sector that holds them";

  const std::uint64_t root =
      layout_.variant == FatVariant::Fat32 ? layout_.cluster_offset(layout_.root_cluster) : layout_.root_offset();
  const std::uint8_t* e = &m.memory().bytes[root + 32 * stored.index];
  std::uint32_t first = load_le16(e + 26);
  if (layout_.variant == FatVariant::Fat32) first |= std::uint32_t{load_le16(e + 20)} << 16;
  ASSERT_TRUE(layout_.is_data_cluster(first));
  std::map<std::uint32_t, std::uint32_t> chain;
  for (std::uint32_t c = first; c < first + clusters; ++c) chain[c] = c + 1 < first + clusters ? c + 1 : end_mark();
  expect_tables(m.memory().bytes, chain);

  // A delete marks the entries first, then frees the chain.
  m.memory().write_log.clear();
  ASSERT_EQ(fat_delete_entry(m.volume(), {}, stored.index), 0);
  const auto& log = m.memory().write_log;
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(region_of(log.front().offset), Region::Directory);
  EXPECT_EQ(log.front().length, bps) << "the name's entries are marked in one write";
  table_writes = 0;
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_NE(region_of(log[i].offset), Region::Directory);
    if (region_of(log[i].offset) == Region::Table) ++table_writes;
  }
  EXPECT_EQ(table_writes, layout_.table_copies);
  for (std::uint32_t i = 0; i < name_entries; ++i) EXPECT_EQ(m.memory().bytes[root + 32 * (stored.index - i)], 0xE5);
  expect_tables(m.memory().bytes, {});
}

// Many puts and then many deletes with the changes held: each run writes
// every changed sector once, in its safe order (a put: all data, then the
// table copy by copy, then the folder; a delete: the folder, then the
// table), and the volume reads back with the real tools.
TEST_P(FatWriteOrderTest, HeldChangesAreWrittenOncePerRun) {
  // As many as the root holds without growing (a FAT32 root is one cluster).
  const std::uint32_t files =
      layout_.variant == FatVariant::Fat32 ? std::min<std::uint32_t>(40, layout_.entries_per_cluster - 2) : 40;
  std::vector<std::string> hosts;
  for (std::uint32_t i = 0; i < files; ++i) {
    hosts.push_back(dir_.file("F" + std::to_string(i) + ".BIN"));
    test::write_file(hosts.back(), test::pattern_bytes(100 + 37 * i, static_cast<std::uint8_t>(i)));
  }
  test::MountedMemory m(original_, kind_->bytes_per_sector, GetParam().human68k);
  ASSERT_EQ(m.mount_result(), 0);
  std::vector<std::uint32_t> stored_at;
  const auto phases_of = [&](const std::map<Region, int>& phase_of) {
    std::map<Region, std::uint32_t> writes;
    int phase = 0;
    for (const auto& w : m.memory().write_log) {
      const Region r = region_of(w.offset);
      EXPECT_GE(phase_of.at(r), phase) << "write at " << w.offset << " comes too late";
      phase = std::max(phase, phase_of.at(r));
      ++writes[r];
    }
    m.memory().write_log.clear();
    return writes;
  };
  m.memory().log_writes = true;
  fat_hold_changes(m.volume(), true);
  for (const std::string& host : hosts) {
    ListingRecord stored;
    std::uint32_t existing = 0;
    ASSERT_EQ(fat_put_file(m.volume(), {}, host.c_str(), true, stored, existing), 0);
    stored_at.push_back(stored.index);
  }
  std::map<Region, std::uint32_t> writes =
      phases_of({{Region::Data, 0}, {Region::Table, 1}, {Region::Reserved, 1}, {Region::Directory, 2}});
  EXPECT_EQ(writes[Region::Table], 0u) << "nothing but data before the flush";
  EXPECT_EQ(writes[Region::Directory], 0u) << "nothing but data before the flush";
  const std::uint32_t data_writes = writes[Region::Data];
  ASSERT_EQ(fat_write_changes(m.volume()), 0);
  writes = phases_of({{Region::Data, 0}, {Region::Table, 1}, {Region::Reserved, 1}, {Region::Directory, 2}});
  // The small files' data lies in consecutive clusters and goes in gathered
  // runs; the last run is written at the flush, before the table.
  EXPECT_LE(writes[Region::Data], 1u);
  EXPECT_LT(data_writes + writes[Region::Data], files / 4) << "data gathered into runs";
  EXPECT_EQ(writes[Region::Table], layout_.table_copies) << "one run of sectors per copy";
  EXPECT_EQ(writes[Region::Directory], 1u) << "the folder's changed sectors in one run";
  {
    const std::string image = dir_.file("put.img");
    test::write_file(image, m.memory().bytes);
    EXPECT_EQ(test::fsck(image).exit_code, 0) << test::fsck(image).output;
    if (!GetParam().human68k) {
      const auto got = test::run_shell("mcopy -n -i " + test::shell_quote(image) +
                                       " ::" + test::shell_quote("F" + std::to_string(files - 1) + ".BIN") + " " +
                                       test::shell_quote(dir_.file("got")) + " && cmp " +
                                       test::shell_quote(dir_.file("got")) + " " + test::shell_quote(hosts.back()));
      EXPECT_EQ(got.exit_code, 0) << got.out << got.err;
    }
  }

  for (const std::uint32_t index : stored_at) ASSERT_EQ(fat_delete_entry(m.volume(), {}, index), 0);
  EXPECT_TRUE(m.memory().write_log.empty()) << "held deletes write nothing before the flush";
  ASSERT_EQ(fat_write_changes(m.volume()), 0);
  writes = phases_of({{Region::Directory, 0}, {Region::Table, 1}, {Region::Reserved, 1}, {Region::Data, 2}});
  EXPECT_EQ(writes[Region::Directory], 1u);
  EXPECT_EQ(writes[Region::Table], layout_.table_copies);
  EXPECT_EQ(writes[Region::Data], 0u);
  expect_tables(m.memory().bytes, {});
}

const OrderCase kOrderCases[] = {
    {"fat12", "fat12", false},         {"pc98", "pc98", false},   {"fat16", "fat16", false},
    {"fat16_human68k", "fat16", true}, {"fat32", "fat32", false},
};

INSTANTIATE_TEST_SUITE_P(Volumes, FatWriteOrderTest, testing::ValuesIn(kOrderCases),
                         [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// A FAT12 volume whose copies differ: the put first gives both copies the
// table as read (entries used in either copy used), then writes the chain to
// both.
TEST(FatWriteOrder, DifferingFat12CopiesAreMadeEqualBeforeThePut) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  const std::string image = dir.file("disk.img");
  test::make_volume_image(test::volume_kind("fat12"), image);
  std::vector<std::uint8_t> bytes = test::load_image(image);
  BootRecord boot;
  std::copy_n(bytes.begin(), boot.size(), boot.begin());
  VolumeLayout layout;
  ASSERT_TRUE(compute_layout(boot, layout));
  const std::uint64_t own = layout.table_offset(1) + 300;  // entries 200 and 201, sector 0
  bytes[own] = 0x5A;

  const std::string host = dir.file("A.BIN");
  test::write_file(host, test::pattern_bytes(3 * layout.cluster_size(), 5));
  test::MountedMemory m(bytes, 512);
  ASSERT_EQ(m.mount_result(), 0);
  ListingRecord stored;
  std::uint32_t existing = 0;
  ASSERT_EQ(fat_put_file(m.volume(), {}, host.c_str(), false, stored, existing), 0);
  const std::vector<std::uint8_t>& after = m.memory().bytes;
  EXPECT_EQ(after[layout.table_offset(0) + 300], 0x5A) << "entry 200, used in copy 1";
  for (std::uint32_t k = 0; k < 2; ++k) {
    const std::uint8_t* t = &after[layout.table_offset(k)];
    // Clusters 2, 3, 4: 2 -> 3, 3 -> 4, 4 end of chain.
    EXPECT_EQ(t[3], 0x03) << "copy " << k;
    EXPECT_EQ(t[4], 0x40) << "copy " << k;
    EXPECT_EQ(t[5], 0x00) << "copy " << k;
    EXPECT_EQ(t[6], 0xFF) << "copy " << k;
    EXPECT_EQ(t[7] & 0x0F, 0x0F) << "copy " << k;
  }
  EXPECT_TRUE(
      std::equal(&after[layout.table_offset(0)], &after[layout.table_offset(1)], &after[layout.table_offset(1)]));
}

}  // namespace
}  // namespace rvx
