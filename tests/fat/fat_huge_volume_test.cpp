// A FAT32 volume of almost 2 TiB (16 KiB clusters, 512 MiB per table copy)
// in a sparse file: the boot sector, the FSInfo sector and the first table
// entries are all it holds. What a command costs must follow its work, not
// the size of the volume: listing, getting and putting a file keep a few MiB
// of the table in memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "fat/fat_fixture.h"
#include "fat/fat_layout.h"
#include "fat/fat_volume.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::TempDir;

// The geometry is chosen to be extreme yet valid: 0xFFFFFFFF is the largest count the 32-bit
// total-sectors field can hold. Changing any of these values moves the table copies and the data
// area together, because all offsets below are derived from them.
constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kTotalSectors = 0xFFFFFFFF;
constexpr std::uint32_t kClusterSectors = 32;
constexpr std::uint32_t kReserved = 32;
constexpr std::uint32_t kFsInfo = 1;
constexpr std::uint32_t kBackupBoot = 6;

// Sectors per table copy: enough for every cluster the rest leaves room for.
constexpr std::uint32_t kTableSectors = static_cast<std::uint32_t>(
    ((std::uint64_t{kTotalSectors - kReserved} / kClusterSectors + 2) * 4 + kSector - 1) / kSector);

// Seeking past the current end and writing there leaves a hole that reads as zeros, which keeps
// the image sparse. Errors stay in the stream's state, so the caller has to check it.
void put_bytes(std::fstream& f, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes the sparse image; answers its cluster count.
std::uint32_t make_huge_fat32(const std::string& path) {
  // Bytes not set below stay zero. In particular the 16-bit root-entry, total-sector and
  // table-size fields must be zero here, since FAT32 uses the 32-bit fields at 32 and 36 instead.
  std::vector<std::uint8_t> boot(kSector, 0);
  const std::uint8_t head[] = {0xEB, 0x58, 0x90, 'R', 'V', 'X', 'T', 'E', 'S', 'T', ' '};
  std::copy(std::begin(head), std::end(head), boot.begin());
  store_le16(&boot[11], kSector);
  boot[13] = kClusterSectors;
  store_le16(&boot[14], kReserved);
  boot[16] = 2;
  boot[21] = 0xF8;
  store_le16(&boot[24], 63);
  store_le16(&boot[26], 255);
  store_le32(&boot[32], kTotalSectors);
  store_le32(&boot[36], kTableSectors);
  store_le32(&boot[44], 2);  // root cluster
  store_le16(&boot[48], kFsInfo);
  store_le16(&boot[50], kBackupBoot);
  boot[64] = 0x80;
  boot[66] = 0x29;
  store_le32(&boot[67], 0x52565854);
  std::copy_n("HUGE       FAT32   ", 19, &boot[71]);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  // 4294967295 - 32 - 2 * 1048576 sectors leave 4292870111; divided by 32 that gives 134152190
  // clusters, with 31 sectors left over.
  const std::uint32_t clusters = (kTotalSectors - kReserved - 2 * kTableSectors) / kClusterSectors;

  std::vector<std::uint8_t> info(kSector, 0);
  store_le32(&info[0], 0x41615252);
  store_le32(&info[484], 0x61417272);
  // One cluster, the root's, is already taken, so the free count starts at clusters - 1. The next
  // field is the search hint; 3 is the first free cluster.
  store_le32(&info[488], clusters - 1);
  store_le32(&info[492], 3);
  store_le32(&info[508], 0xAA550000);

  // Three entries of 4 bytes: the two reserved ones and the root's end mark. The rest of each
  // table stays a hole, and a zero entry means a free cluster.
  std::vector<std::uint8_t> entries(12, 0);
  store_le32(&entries[0], 0x0FFFFFF8);
  store_le32(&entries[4], 0x0FFFFFFF);
  store_le32(&entries[8], 0x0FFFFFFF);  // the root: one cluster

  { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  put_bytes(f, 0, boot);
  put_bytes(f, kFsInfo * kSector, info);
  put_bytes(f, kBackupBoot * kSector, boot);
  put_bytes(f, (kBackupBoot + kFsInfo) * kSector, info);
  // The sector number is still small enough for 32 bits, but the byte offset need not be, so the
  // widening comes before the multiplication by kSector.
  for (std::uint32_t k = 0; k < 2; ++k) put_bytes(f, std::uint64_t{kReserved + k * kTableSectors} * kSector, entries);
  // Closing flushes the buffered writes, so a failed flush shows up in the state checked next.
  f.close();
  EXPECT_TRUE(f.good());
  // Extending the file by truncation gives it its full length of 2 TiB less 512 bytes without
  // writing data. This comes after the close, when nothing is left in the stream's buffer.
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(std::uint64_t{kTotalSectors} * kSector)), 0);
  return clusters;
}

// Opening with both in and out keeps the existing contents; out alone would empty the image.
void patch(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  put_bytes(f, offset, bytes);
  EXPECT_TRUE(f.good());
}

// Copy 2 does not exist: with two copies, table_offset(2) is the end of the tables and so the
// start of the data area, which is how cluster_offset uses it.
std::uint64_t table_offset(std::uint32_t copy) { return std::uint64_t{kReserved + copy * kTableSectors} * kSector; }
// Data clusters are numbered from 2, so c must be at least 2 or the unsigned subtraction wraps.
// Cluster 5 lies 3 * 16384 = 49152 bytes into the data area.
std::uint64_t cluster_offset(std::uint32_t c) {
  return table_offset(2) + std::uint64_t{c - 2} * kClusterSectors * kSector;
}

std::vector<std::uint8_t> le32(std::uint32_t value) {
  std::vector<std::uint8_t> bytes(4);
  store_le32(bytes.data(), value);
  return bytes;
}

// Linux reports ru_maxrss in KiB. It is a high-water mark for the whole process and does not fall
// when memory is released, so a difference of two readings shows growth beyond the earlier peak.
std::uint64_t peak_resident_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

const CFatTable& table_of(MountedVolume& v) { return v.volume->Table(); }

TEST(FatHugeVolume, CommandsCostTheirWorkNotTheVolumeSize) {
  TempDir dir;
  const std::string image = dir.file("huge.img");
  const std::uint32_t clusters = make_huge_fat32(image);
  const std::string host = dir.file("Some data.bin");
  const std::vector<std::uint8_t> data = test::pattern_bytes(100000, 3);
  test::write_file(host, data);
  const std::size_t resident_limit = CFatTable::kResidentChunks * CFatTable::kChunkBytes;
  // Taken after the image and the host file are made, so that their buffers are not charged to the
  // commands under test.
  const std::uint64_t peak_before = peak_resident_bytes();
  {
    test::MountedFile m(image, kSector);
    ASSERT_EQ(m.mount_result(), 0);
    ASSERT_EQ(m.volume().volume->Layout().cluster_count, clusters);
    EXPECT_TRUE(test::list(m.volume()).empty());
    // The empty root's chain is entry 2, which lies in the first chunk, so nothing beyond that
    // chunk has a reason to be loaded.
    EXPECT_LE(table_of(m.volume()).ResidentBytes(), CFatTable::kChunkBytes) << "a listing reads one chunk";
    ListingRecord out;
    std::uint32_t existing = 0;
    ASSERT_EQ(fat_put_file(m.volume(), {}, host.c_str(), false, out, existing), 0);
    EXPECT_LE(table_of(m.volume()).ResidentBytes(), resident_limit);
  }
  {
    // A second mount starts with a table object of its own, so the chunk count below reflects the
    // listing and the get, not what the put had loaded.
    test::MountedFile m(image, kSector);
    ASSERT_EQ(m.mount_result(), 0);
    const std::vector<ListingRecord> records = test::list(m.volume());
    ASSERT_EQ(records.size(), 1u);
    TempDir out;
    ASSERT_EQ(test::get_file(m.volume(), {}, out.path(), records[0].index), 0);
    EXPECT_EQ(test::read_file(out.file("Some data.bin")), data);
    EXPECT_LE(table_of(m.volume()).ResidentBytes(), CFatTable::kChunkBytes);
  }
  // One table copy alone takes 512 MiB, so loading it whole would go far past this bound of 64
  // MiB.
  EXPECT_LT(peak_resident_bytes() - peak_before, std::uint64_t{64} << 20);

  // The FSInfo counters: the put took 7 clusters from the free ones.
  std::ifstream in(image, std::ios::binary);
  std::uint8_t counters[8];
  in.seekg(kFsInfo * kSector + 488);
  in.read(reinterpret_cast<char*>(counters), 8);
  // 100000 bytes in clusters of 16384 need 7 clusters. Taken from the hint onwards they are 3 to
  // 9, which is why the hint must now read 9, the last cluster handed out.
  EXPECT_EQ(load_le32(counters), clusters - 1 - 7);
  EXPECT_EQ(load_le32(counters + 4), 9u);
  if (test::tool_available("mtype")) {
    const std::string typed = test::mtools("mtype", image, "'::/Some data.bin'");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 100000 bytes of data.
    EXPECT_TRUE(typed == std::string(data.begin(), data.end())) << "mtools reads the file back";
  }
}

// A file of 100 clusters, each in another 64 KiB chunk of the table: its
// chain passes more chunks than stay resident, and freeing it stages changes
// in all of them at once.
TEST(FatHugeVolume, ChainsThroughMoreChunksThanStayResident) {
  TempDir dir;
  const std::string image = dir.file("huge.img");
  const std::uint32_t clusters = make_huge_fat32(image);
  constexpr std::uint32_t kLinks = 100;
  constexpr std::uint32_t kEntriesPerChunk = CFatTable::kChunkBytes / 4;
  static_assert(kLinks > CFatTable::kResidentChunks);
  const std::uint32_t cluster_bytes = kClusterSectors * kSector;
  std::vector<std::uint8_t> expected(std::size_t{kLinks} * cluster_bytes, 0);
  for (std::uint32_t i = 0; i < kLinks; ++i) {
    // Stepping by the entries of one chunk puts each link at the same place in the next chunk.
    // With 16384 entries per chunk the chain runs 5, 16389, 32773 and so on, up to 1622021.
    const std::uint32_t c = 5 + i * kEntriesPerChunk;
    const std::uint32_t next = i + 1 < kLinks ? c + kEntriesPerChunk : 0x0FFFFFFF;
    for (std::uint32_t k = 0; k < 2; ++k) patch(image, table_offset(k) + 4 * c, le32(next));
    // Without this number all clusters would read as zeros, and a chain followed in the wrong
    // order would still give the expected bytes.
    patch(image, cluster_offset(c), le32(c));  // each cluster begins with its number
    store_le32(&expected[std::size_t{i} * cluster_bytes], c);
  }
  std::vector<std::uint8_t> entry(32, 0);
  std::copy_n("SPREAD  BIN", 11, entry.begin());
  entry[11] = 0x20;
  // The high half of the first cluster, at offset 20, stays zero because 5 fits in the low half.
  store_le16(&entry[26], 5);
  store_le32(&entry[28], kLinks * cluster_bytes);
  // The entry goes to the start of the root's cluster, so its index is 0, the one passed to
  // fat_delete_entry below.
  patch(image, cluster_offset(2), entry);

  const std::size_t resident_limit = CFatTable::kResidentChunks * CFatTable::kChunkBytes;
  test::MountedFile m(image, kSector);
  ASSERT_EQ(m.mount_result(), 0);
  for (int round = 0; round < 2; ++round) {  // the second pass reads evicted chunks again
    const std::vector<ListingRecord> records = test::list(m.volume());
    ASSERT_EQ(records.size(), 1u);
    TempDir out;
    ASSERT_EQ(test::get_file(m.volume(), {}, out.path(), records[0].index), 0);
    EXPECT_TRUE(test::read_file(out.file("SPREAD.BIN")) == expected);
    EXPECT_LE(table_of(m.volume()).ResidentBytes(), resident_limit);
  }
  ASSERT_EQ(fat_delete_entry(m.volume(), {}, 0), 0);
  EXPECT_LE(table_of(m.volume()).ResidentBytes(), resident_limit);
  // The volume is still mounted here, so the freed entries must have reached the file by the time
  // the delete returns.
  std::ifstream in(image, std::ios::binary);
  for (std::uint32_t i = 0; i < kLinks; ++i) {
    for (std::uint32_t k = 0; k < 2; ++k) {
      std::uint8_t bytes[4];
      in.seekg(static_cast<std::streamoff>(table_offset(k) + 4 * (5 + i * kEntriesPerChunk)));
      in.read(reinterpret_cast<char*>(bytes), 4);
      EXPECT_EQ(load_le32(bytes), 0u) << "link " << i << ", copy " << k;
    }
  }
  std::uint8_t counters[4];
  in.seekg(kFsInfo * kSector + 488);
  in.read(reinterpret_cast<char*>(counters), 4);
  // The hand-made chain never lowered the stored count, so it read clusters - 1 before the delete
  // too. Simply adding the 100 freed clusters to it would give more free clusters than the volume
  // has.
  EXPECT_EQ(load_le32(counters), clusters - 1) << "every cluster but the root's is free again";
}

}  // namespace
}  // namespace rvx
