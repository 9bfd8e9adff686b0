// Boot-record checks, layout and variant choice, and the mapping of image
// results to engine exceptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "fat/fat_exception.h"
#include "fat/fat_fixture.h"
#include "fat/fat_layout.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

struct RecordFields {
  std::uint16_t bytes_per_sector = 512;
  std::uint8_t sectors_per_cluster = 1;
  std::uint16_t reserved = 1;
  std::uint8_t copies = 1;
  std::uint16_t root_entries = 0;
  std::uint32_t total_sectors = 0;
  std::uint32_t table_sectors = 512;
  std::uint8_t media = 0xF8;
};

BootRecord make_record(const RecordFields& f) {
  BootRecord r{};
  store_le16(&r[11], f.bytes_per_sector);
  r[13] = f.sectors_per_cluster;
  store_le16(&r[14], f.reserved);
  r[16] = f.copies;
  store_le16(&r[17], f.root_entries);
  if (f.total_sectors < 0x10000) {
    store_le16(&r[19], static_cast<std::uint16_t>(f.total_sectors));
  } else {
    store_le32(&r[32], f.total_sectors);
  }
  r[21] = f.media;
  if (f.table_sectors < 0x10000) {
    store_le16(&r[22], static_cast<std::uint16_t>(f.table_sectors));
  } else {
    store_le32(&r[36], f.table_sectors);
  }
  return r;
}

// A record with exactly `clusters` data clusters of one 512-byte sector.
RecordFields with_clusters(std::uint32_t clusters) {
  RecordFields f;
  f.table_sectors = ((clusters + 2) * 4 + 511) / 512;
  f.total_sectors = 1 + f.table_sectors + clusters;
  return f;
}

TEST(FatLayout, VariantFollowsClusterCount) {
  const struct {
    std::uint32_t clusters;
    FatVariant variant;
  } cases[] = {{0, FatVariant::Fat12},     {4084, FatVariant::Fat12},  {4085, FatVariant::Fat16},
               {65524, FatVariant::Fat16}, {65525, FatVariant::Fat32}, {100000, FatVariant::Fat32}};
  for (const auto& c : cases) {
    const BootRecord r = make_record(with_clusters(c.clusters));
    ASSERT_TRUE(check_boot_record(r));
    VolumeLayout l;
    ASSERT_TRUE(compute_layout(r, l)) << c.clusters;
    EXPECT_EQ(l.cluster_count, c.clusters);
    EXPECT_EQ(l.variant, c.variant) << c.clusters;
  }
}

// A record without the short table size is FAT32 by its layout, whatever
// its cluster count, when its FAT32 fields make sense; it cannot be FAT12 or
// FAT16.
TEST(FatLayout, NoShortTableSizeMeansFat32) {
  const struct {
    const char* what;
    std::uint32_t clusters;
    std::uint16_t root_entries;
    std::uint32_t root_cluster;
    bool ok;
  } cases[] = {
      {"1,984 clusters, as mkfs.fat -F 32 makes on 1 MiB", 1984, 0, 2, true},
      {"FAT16-sized count", 30000, 0, 2, true},
      {"root cluster is the last one", 1984, 0, 1985, true},
      {"a fixed root as well", 1984, 512, 2, false},
      {"root cluster 0", 1984, 0, 0, false},
      {"root cluster past the volume", 1984, 0, 1986, false},
  };
  for (const auto& c : cases) {
    RecordFields f = with_clusters(c.clusters);
    f.root_entries = c.root_entries;
    f.total_sectors += c.root_entries * 32 / 512;
    BootRecord r = make_record(f);
    // The table size in the long field only, however small it is.
    store_le16(&r[22], 0);
    store_le32(&r[36], f.table_sectors);
    store_le32(&r[44], c.root_cluster);
    ASSERT_TRUE(check_boot_record(r)) << c.what;
    VolumeLayout l;
    ASSERT_EQ(compute_layout(r, l), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(l.cluster_count, c.clusters) << c.what;
    EXPECT_EQ(l.variant, FatVariant::Fat32) << c.what;
  }
}

TEST(FatLayout, RecordChecks) {
  const auto base = with_clusters(1000);
  const struct {
    const char* what;
    RecordFields fields;
    bool ok;
  } cases[] = {
      {"plain", base, true},
      {"1024-byte sectors",
       [&] {
         auto f = base;
         f.bytes_per_sector = 1024;
         return f;
       }(),
       true},
      {"4096-byte sectors",
       [&] {
         auto f = base;
         f.bytes_per_sector = 4096;
         f.sectors_per_cluster = 8;
         return f;
       }(),
       true},
      {"256-byte sectors",
       [&] {
         auto f = base;
         f.bytes_per_sector = 256;
         return f;
       }(),
       false},
      {"zero sector size",
       [&] {
         auto f = base;
         f.bytes_per_sector = 0;
         return f;
       }(),
       false},
      {"32 KiB clusters",
       [&] {
         auto f = base;
         f.sectors_per_cluster = 64;
         return f;
       }(),
       true},
      {"64 KiB clusters",
       [&] {
         auto f = base;
         f.sectors_per_cluster = 128;
         return f;
       }(),
       false},
      {"3 sectors per cluster",
       [&] {
         auto f = base;
         f.sectors_per_cluster = 3;
         return f;
       }(),
       false},
      {"no reserved sector",
       [&] {
         auto f = base;
         f.reserved = 0;
         return f;
       }(),
       false},
      {"no table copy",
       [&] {
         auto f = base;
         f.copies = 0;
         return f;
       }(),
       false},
      {"root of half a sector",
       [&] {
         auto f = base;
         f.root_entries = 8;
         return f;
       }(),
       false},
      {"root of one sector",
       [&] {
         auto f = base;
         f.root_entries = 16;
         return f;
       }(),
       true},
      {"media 0x01",
       [&] {
         auto f = base;
         f.media = 0x01;
         return f;
       }(),
       true},
      {"media 0xF0",
       [&] {
         auto f = base;
         f.media = 0xF0;
         return f;
       }(),
       true},
      {"media 0xF1",
       [&] {
         auto f = base;
         f.media = 0xF1;
         return f;
       }(),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_boot_record(make_record(c.fields)), c.ok) << c.what;
  }
  EXPECT_FALSE(check_boot_record(BootRecord{})) << "all-zero sector";
}

TEST(FatLayout, AbsurdAreasAreRefused) {
  const auto base = with_clusters(5000);
  const struct {
    const char* what;
    RecordFields fields;
  } cases[] = {
      {"tables larger than the volume",
       [&] {
         auto f = base;
         f.total_sectors = 30;
         return f;
       }()},
      {"root beyond the volume",
       [&] {
         auto f = base;
         f.total_sectors = 1 + f.table_sectors + 10;
         f.root_entries = 512;
         return f;
       }()},
      {"no table sectors",
       [&] {
         auto f = base;
         f.table_sectors = 0;
         return f;
       }()},
      {"table smaller than the clusters",
       [&] {
         auto f = base;
         f.table_sectors = 2;
         f.total_sectors = 1 + 2 + 5000;
         return f;
       }()},
      {"more clusters than FAT32 can number",
       [&] {
         auto f = base;
         f.table_sectors = 0x800000;
         f.total_sectors = 0xFFFFFFFF;
         return f;
       }()},
  };
  for (const auto& c : cases) {
    const BootRecord r = make_record(c.fields);
    ASSERT_TRUE(check_boot_record(r)) << c.what;
    VolumeLayout l;
    EXPECT_FALSE(compute_layout(r, l)) << c.what;
  }
}

TEST(FatLayout, Positions) {
  RecordFields f;
  f.bytes_per_sector = 1024;
  f.sectors_per_cluster = 2;
  f.reserved = 1;
  f.copies = 2;
  f.root_entries = 192;  // 6 sectors
  f.table_sectors = 2;
  f.total_sectors = 1232;
  VolumeLayout l;
  ASSERT_TRUE(compute_layout(make_record(f), l));
  EXPECT_EQ(l.table_offset(1), 3u * 1024);
  EXPECT_EQ(l.root_offset(), 5u * 1024);
  EXPECT_EQ(l.cluster_offset(2), 11u * 1024);
  EXPECT_EQ(l.cluster_offset(3), 13u * 1024);
  EXPECT_EQ(l.cluster_count, (1232u - 11) / 2);
  EXPECT_EQ(l.entries_per_cluster, 64u);
}

// ROM disks are mounted with a record of their own: 512 sectors of 512
// bytes, two per cluster, one reserved, two 2-sector tables, 112 root entries,
// media 0xFB, 8 sectors per track on 2 heads, a blank jump and maker's name.
TEST(FatLayout, RomDiskRecord) {
  EXPECT_FALSE(fixed_boot_record(FixedBootRecord::None).has_value());
  const std::optional<BootRecord> record = fixed_boot_record(FixedBootRecord::RomDisk);
  ASSERT_TRUE(record.has_value());
  const BootRecord& r = *record;
  EXPECT_EQ(std::string(r.begin(), r.begin() + 11), std::string(11, ' '));
  EXPECT_EQ(load_le16(&r[24]), 8);
  EXPECT_EQ(load_le16(&r[26]), 2);
  EXPECT_EQ(r[21], 0xFB);
  EXPECT_TRUE(std::all_of(r.begin() + 28, r.end(), [](std::uint8_t b) { return b == 0; }));
  ASSERT_TRUE(check_boot_record(r));
  VolumeLayout l;
  ASSERT_TRUE(compute_layout(r, l));
  EXPECT_EQ(l.variant, FatVariant::Fat12);
  EXPECT_EQ(l.volume_bytes(), 512u * 512);
  EXPECT_EQ(l.table_offset(1), 3u * 512);
  EXPECT_EQ(l.root_offset(), 5u * 512);
  EXPECT_EQ(l.data_offset(), 12u * 512);  // 112 entries fill 7 sectors
  EXPECT_EQ(l.cluster_count, (512u - 12) / 2);
}

template <typename E>
bool throws_exactly(void (*f)(ResultCode), ResultCode rc) {
  try {
    f(rc);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

bool throws_nothing(void (*f)(ResultCode), ResultCode rc) {
  try {
    f(rc);
  } catch (...) {
    return false;
  }
  return true;
}

TEST(FatExceptions, ImageResultsBecomeExceptions) {
  for (const ResultCode ok : {0, 1, -150, -199, -450}) {
    EXPECT_TRUE(throws_nothing(throw_on_read_failure, ok)) << ok;
    EXPECT_TRUE(throws_nothing(throw_on_write_failure, ok)) << ok;
    EXPECT_TRUE(throws_nothing(throw_on_new_cluster_write_failure, ok)) << ok;
  }
  for (const ResultCode rc : {-200, -250, -299}) {
    EXPECT_TRUE(throws_exactly<CDiskReadException>(throw_on_read_failure, rc)) << rc;
    EXPECT_TRUE(throws_exactly<CDiskWriteException>(throw_on_new_cluster_write_failure, rc)) << rc;
    EXPECT_TRUE(throws_exactly<CDiskWriteFatalException>(throw_on_write_failure, rc)) << rc;
  }
  for (const ResultCode rc : {-300, -350, -399}) {
    EXPECT_TRUE(throws_exactly<CDiskReadFatalException>(throw_on_read_failure, rc)) << rc;
    EXPECT_TRUE(throws_exactly<CDiskWriteFatalException>(throw_on_new_cluster_write_failure, rc)) << rc;
    EXPECT_TRUE(throws_exactly<CDiskWriteFatalException>(throw_on_write_failure, rc)) << rc;
  }
  EXPECT_EQ(CDiskReadFatalException().Code(), -303);
  EXPECT_EQ(CMallocFatalException().Code(), -301);
  EXPECT_EQ(CAlreadyExistException(7).Code(), -102);
}

// Mounting records held in memory: a prepared record is taken without the
// first sector being read, a FAT32 count makes the volume read its own.
class FatMountMemory : public ::testing::Test {
 protected:
  // A tiny FAT12 volume: 1 reserved sector, one 1-sector table, no root
  // entries (so nothing else is read), 100 clusters.
  static std::vector<std::uint8_t> tiny_volume(const BootRecord& boot) {
    std::vector<std::uint8_t> bytes(512 * 102, 0);
    std::copy(boot.begin(), boot.end(), bytes.begin());
    return bytes;
  }
  static RecordFields tiny_fields() {
    RecordFields f;
    f.table_sectors = 1;
    f.root_entries = 16;
    f.total_sectors = 1 + 1 + 1 + 99;
    return f;
  }
};

TEST_F(FatMountMemory, PreparedRecordIsUsedForFat12) {
  const BootRecord good = make_record(tiny_fields());
  auto memory = std::make_shared<test::MemoryStream>(tiny_volume(BootRecord{}));  // first sector all zero
  ImageHandle handle;
  ASSERT_EQ(test::open_memory_image(handle, memory, test::sector_geometry(102)), 0);
  MountedVolume v;
  EXPECT_EQ(fat_mount(v, handle, 0, memory->bytes.size(), nullptr, false), kFsInvalidFat);
  EXPECT_EQ(v.volume, nullptr);
  EXPECT_EQ(v.image, nullptr);
  EXPECT_EQ(fat_mount(v, handle, 0, memory->bytes.size(), &good, false), 0);
  ASSERT_NE(v.volume, nullptr);
  std::vector<ListingRecord> records;
  EXPECT_EQ(fat_list_folder(v, {}, records), 0);
  EXPECT_TRUE(records.empty());
  fat_unmount(v);
  EXPECT_EQ(v.volume, nullptr);
  fat_unmount(v);  // a cleared record is left alone
}

TEST_F(FatMountMemory, PreparedFat32CountNeedsFat32FirstSector) {
  const BootRecord fat32 = make_record(with_clusters(70000));
  auto memory = std::make_shared<test::MemoryStream>(tiny_volume(BootRecord{}));
  const std::uint32_t sectors = 1 + ((70000 + 2) * 4 + 511) / 512 + 70000;
  memory->bytes.resize(512 * std::size_t{sectors});
  ImageHandle handle;
  ASSERT_EQ(test::open_memory_image(handle, memory, test::sector_geometry(sectors)), 0);
  MountedVolume v;
  EXPECT_EQ(fat_mount(v, handle, 0, memory->bytes.size(), &fat32, false), kFsInvalidFat);
  std::copy(fat32.begin(), fat32.end(), memory->bytes.begin());
  EXPECT_EQ(fat_mount(v, handle, 0, memory->bytes.size(), &fat32, false), 0);
}

TEST_F(FatMountMemory, TablesBeyondTheDiskAreRefused) {
  RecordFields f = tiny_fields();
  f.reserved = 200;  // the table would lie past the 102 sectors of the disk
  f.total_sectors = 400;
  auto memory = std::make_shared<test::MemoryStream>(tiny_volume(make_record(f)));
  ImageHandle handle;
  ASSERT_EQ(test::open_memory_image(handle, memory, test::sector_geometry(102)), 0);
  MountedVolume v;
  EXPECT_EQ(fat_mount(v, handle, 0, memory->bytes.size(), nullptr, false), kFsInvalidFat);
}

// The range the volume is mounted in ends before the record's volume does.
// The tiny volume's data starts at sector 3; clusters are one sector.
TEST_F(FatMountMemory, RangeMustHoldEverythingBeforeTheData) {
  const struct {
    const char* name;
    std::uint64_t range;
    ResultCode rc;
  } cases[] = {
      {"too small for the boot record", 89, kFsInvalidFat},
      {"root area cut", 3 * 512 - 1, kFsInvalidFat},
      {"no cluster inside", 3 * 512 + 511, kOk},
      {"beyond the disk", 1u << 20, kOk},
  };
  for (const auto& c : cases) {
    auto memory = std::make_shared<test::MemoryStream>(tiny_volume(make_record(tiny_fields())));
    ImageHandle handle;
    ASSERT_EQ(test::open_memory_image(handle, memory, test::sector_geometry(102)), 0);
    MountedVolume v;
    EXPECT_EQ(fat_mount(v, handle, 0, c.range, nullptr, false), c.rc) << c.name;
    if (c.range < 90) {
      EXPECT_EQ(memory->reads, 0u) << "read outside the range: " << c.name;
    }
  }
}

TEST_F(FatMountMemory, ClustersPastTheRangeAreNeverUsed) {
  constexpr std::uint32_t kUsable = 10;  // clusters 2 .. 11
  constexpr std::uint64_t kRange = (3 + kUsable) * 512 + 511;
  std::vector<std::uint8_t> bytes = tiny_volume(make_record(tiny_fields()));
  const std::uint8_t head[] = {0xF8, 0xFF, 0xFF};
  std::copy(std::begin(head), std::end(head), bytes.begin() + 512);
  // IN.BIN in the last cluster inside the range, OUT.BIN in the first past it.
  const struct {
    const char* name11;
    std::uint16_t cluster;
  } files[] = {{"IN      BIN", 11}, {"OUT     BIN", 12}};
  for (std::size_t i = 0; i < 2; ++i) {
    std::uint8_t* e = bytes.data() + 2 * 512 + 32 * i;
    std::copy_n(files[i].name11, 11, e);
    e[11] = 0x20;
    store_le16(e + 26, files[i].cluster);
    store_le32(e + 28, 5);
    std::copy_n("data", 5, bytes.data() + (3 + files[i].cluster - 2) * 512);
  }
  // FAT12 end marks: entry 11 in the high nibble of byte 16 and byte 17,
  // entry 12 in byte 18 and the low nibble of byte 19.
  const std::uint8_t ends[] = {0xF0, 0xFF, 0xFF, 0x0F};
  std::copy(std::begin(ends), std::end(ends), bytes.begin() + 512 + 16);
  const std::vector<std::uint8_t> before = bytes;
  auto memory = std::make_shared<test::MemoryStream>(std::move(bytes));
  ImageHandle handle;
  ASSERT_EQ(test::open_memory_image(handle, memory, test::sector_geometry(102)), 0);
  MountedVolume v;
  ASSERT_EQ(fat_mount(v, handle, 0, kRange, nullptr, false), 0);

  test::TempDir dir;
  EXPECT_EQ(test::get_file(v, {}, dir.path(), 0), 0);
  EXPECT_EQ(test::get_file(v, {}, dir.path(), 1), kFsInvalidFat);  // a chain past the range is damage
  // Nine clusters are free inside the range: a file of nine fits, one more
  // cluster does not, although the record's volume has 88 more.
  const std::string nine = dir.file("NINE.BIN");
  const std::string one = dir.file("ONE.BIN");
  test::write_file(nine, std::string(9 * 512, 'n'));
  test::write_file(one, std::string(1, 'o'));
  ListingRecord stored;
  std::uint32_t existing = 0;
  EXPECT_EQ(fat_put_file(v, {}, nine.c_str(), true, stored, existing), 0);
  EXPECT_EQ(fat_put_file(v, {}, one.c_str(), true, stored, existing), kFsOutOfClusters);
  fat_unmount(v);
  EXPECT_TRUE(std::equal(before.begin() + kRange, before.end(), memory->bytes.begin() + kRange))
      << "a byte past the range changed";
}

// FAT32 keeps its root in a cluster: a root cluster past the range's end is
// damage like any other chain that leaves the usable clusters.
TEST(FatMountRange, Fat32RootClusterMustLieInsideTheRange) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  test::TempDir dir;
  const std::string image = dir.file("fat32.img");
  const test::VolumeKind& kind = test::volume_kind("fat32");
  test::make_volume_image(kind, image);
  const BootRecord boot = test::read_boot_sector(image);
  const std::uint64_t data =
      512 * (std::uint64_t{load_le16(&boot[14])} + boot[16] * std::uint64_t{load_le32(&boot[36])});
  ASSERT_EQ(load_le32(&boot[44]), 2u);  // mkfs.fat puts the root in the first cluster
  for (const std::uint64_t range : {data, data + 512}) {
    ImageHandle handle;
    ASSERT_EQ(test::open_file_image(handle, image, test::sector_geometry(kind.kib * 2)), 0);
    MountedVolume v;
    ASSERT_EQ(fat_mount(v, handle, 0, range, nullptr, false), 0) << range;
    std::vector<ListingRecord> records;
    EXPECT_EQ(fat_list_folder(v, {}, records), range == data ? kFsInvalidFat : kOk) << range;
  }
}

TEST_F(FatMountMemory, ReadFailuresOfTheMount) {
  auto memory = std::make_shared<test::MemoryStream>(tiny_volume(make_record(tiny_fields())));
  ImageHandle handle;
  ASSERT_EQ(test::open_memory_image(handle, memory, test::sector_geometry(102)), 0);
  for (const std::uint64_t nth : {1u, 2u, 3u}) {  // record, record again, table
    memory->fail_read_at = memory->reads + nth;
    MountedVolume v;
    EXPECT_EQ(fat_mount(v, handle, 0, memory->bytes.size(), nullptr, false), kFsDiskRead) << nth;
    EXPECT_EQ(v.volume, nullptr);
  }
  memory->fail_read_at = 0;
  MountedVolume v;
  EXPECT_EQ(fat_mount(v, handle, 0, memory->bytes.size(), nullptr, false), 0);
}

}  // namespace
}  // namespace rvx
