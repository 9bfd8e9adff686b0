// Parallels disk files built in memory: the header and table rules, reads,
// and writes that grow the file, with both headers.
#include "formats/vm/parallels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "formats/parallels_builder.h"
#include "image/format_kit.h"
#include "support/memory_image.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Three clusters of 8 sectors stored, clusters 2, 0 and 5 in file order.
test::ParallelsPlan classic_plan() {
  test::ParallelsPlan p;
  p.stored = {2, 0, 5};
  return p;
}

test::ParallelsPlan extended_plan() {
  test::ParallelsPlan p = classic_plan();
  p.extended = true;
  p.cylinders = 1;  // rounded: the 64-bit count names the disk
  p.disk_sectors = 4 * 16 * 8;
  return p;
}

struct Opened {
  std::shared_ptr<MemoryStream> memory;
  std::unique_ptr<ParallelsSparse> sparse;
  ResultCode rc = kOk;
  ParallelsRule why = ParallelsRule::Valid;
};

Opened open_bytes(Bytes bytes, bool read_only = false) {
  Opened o;
  o.memory = std::make_shared<MemoryStream>(std::move(bytes));
  o.memory->growable = true;
  o.sparse = std::make_unique<ParallelsSparse>();
  o.rc = open_parallels_sparse(*o.sparse, test::memory_context(*o.memory), "", read_only, ParallelsRole::DiskFile, 0, 0,
                               &o.why);
  return o;
}

const char* rule_name(ParallelsRule r) {
  switch (r) {
    case ParallelsRule::Valid:
      return "valid";
    case ParallelsRule::Magic:
      return "magic";
    case ParallelsRule::ClusterSize:
      return "cluster size";
    case ParallelsRule::DiskSize:
      return "disk size";
    case ParallelsRule::Geometry:
      return "geometry";
    case ParallelsRule::DataStart:
      return "data start";
    case ParallelsRule::TableLength:
      return "table length";
    case ParallelsRule::InUse:
      return "in use";
    case ParallelsRule::FileSize:
      return "file size";
    case ParallelsRule::ClusterPlace:
      return "cluster place";
  }
  return "?";
}

TEST(ParallelsFile, OpenRules) {
  struct Case {
    const char* name;
    test::ParallelsPlan plan;
    void (*damage)(Bytes&);
    bool read_only;
    ParallelsRule rule;
  };
  const auto none = [](Bytes&) {};
  const Case cases[] = {
      {"classic", classic_plan(), none, false, ParallelsRule::Valid},
      {"extended", extended_plan(), none, false, ParallelsRule::Valid},
      {"magic", classic_plan(), [](Bytes& f) { f[15] = 'X'; }, false, ParallelsRule::Magic},
      {"no sectors per cluster", classic_plan(), [](Bytes& f) { store_le32(&f[28], 0); }, false,
       ParallelsRule::ClusterSize},
      {"huge clusters", classic_plan(), [](Bytes& f) { store_le32(&f[28], 0x100000); }, false,
       ParallelsRule::ClusterSize},
      {"classic disk beyond 32-bit sectors", classic_plan(), [](Bytes& f) { store_le32(&f[24], 0x4000000); }, false,
       ParallelsRule::Valid},
      {"classic disk whose bytes pass 64 bits", classic_plan(),
       [](Bytes& f) {
         store_le32(&f[20], 0xFFFFFFFF);
         store_le32(&f[24], 0xFFFFFFFF);
       },
       false, ParallelsRule::DiskSize},
      {"extended disk beyond 32-bit sectors", extended_plan(), [](Bytes& f) { store_le64(&f[36], 1ull << 32); }, false,
       ParallelsRule::Valid},
      {"extended disk whose bytes pass 64 bits", extended_plan(), [](Bytes& f) { store_le64(&f[36], 1ull << 55); },
       false, ParallelsRule::DiskSize},
      {"extended data inside the table", extended_plan(), [](Bytes& f) { store_le32(&f[48], 0); }, false,
       ParallelsRule::DataStart},
      {"in use, read-write", extended_plan(), [](Bytes& f) { store_le32(&f[44], 0x746F6E59); }, false,
       ParallelsRule::InUse},
      {"in use, read-only", extended_plan(), [](Bytes& f) { store_le32(&f[44], 0x746F6E59); }, true,
       ParallelsRule::Valid},
      // The classic header keeps its rules: the word at 44 means nothing there.
      {"classic ignores the in-use word", classic_plan(), [](Bytes& f) { store_le32(&f[44], 1); }, false,
       ParallelsRule::Valid},
      // Bytes past the last cluster are what a stopped add of a cluster leaves.
      {"classic one byte longer", classic_plan(), [](Bytes& f) { f.push_back(0); }, false, ParallelsRule::Valid},
      {"classic one byte shorter", classic_plan(), [](Bytes& f) { f.pop_back(); }, false, ParallelsRule::FileSize},
      {"extended with room at the end", extended_plan(), [](Bytes& f) { f.resize(f.size() + 10000, 0xEE); }, false,
       ParallelsRule::Valid},
      {"extended cluster past the end", extended_plan(), [](Bytes& f) { f.resize(f.size() - 512); }, false,
       ParallelsRule::ClusterPlace},
      {"two entries, one cluster", classic_plan(),
       [](Bytes& f) { store_le32(&f[64 + 4 * 5], load_le32(&f[64 + 4 * 2])); }, false, ParallelsRule::ClusterPlace},
      {"file shorter than its table", classic_plan(), [](Bytes& f) { f.resize(200); }, false, ParallelsRule::FileSize},
      // The table may stop short of the disk, never run past it.
      {"classic table past the disk", classic_plan(), [](Bytes& f) { store_le32(&f[24], 3); }, false,
       ParallelsRule::TableLength},
      {"extended table past the disk", extended_plan(), [](Bytes& f) { store_le64(&f[36], 63 * 8); }, false,
       ParallelsRule::TableLength},
      {"extended disk ending inside the last cluster", extended_plan(),
       [](Bytes& f) { store_le64(&f[36], 63 * 8 + 1); }, false, ParallelsRule::Valid},
  };
  for (const Case& c : cases) {
    Bytes file = test::parallels_file(c.plan);
    c.damage(file);
    const Opened o = open_bytes(file, c.read_only);
    EXPECT_STREQ(rule_name(o.why), rule_name(c.rule)) << c.name;
    EXPECT_EQ(o.rc, c.rule == ParallelsRule::Valid ? kOk : kErrFormat) << c.name;
  }
}

// A classic entry counts sectors, so it can point into the table.
TEST(ParallelsFile, ClusterOverTheTableIsRefused) {
  test::ParallelsPlan plan = classic_plan();
  plan.entries = 200;   // the table ends at byte 864, the data starts at 1024
  plan.cylinders = 13;  // 208 clusters: room for every entry
  Bytes file = test::parallels_file(plan);
  ASSERT_EQ(test::parallels_entry(file, 2), 2u);
  store_le32(&file[64 + 8], 1);
  const Opened o = open_bytes(file);
  EXPECT_STREQ(rule_name(o.why), "cluster place");
  EXPECT_EQ(o.rc, kErrFormat);
}

TEST(ParallelsFile, DataStartAfterTheTable) {
  struct Case {
    std::uint32_t entries;
    std::uint64_t data_start;
  } cases[] = {{100, 512}, {111, 512}, {112, 1024}, {113, 1024}, {0, 512}};
  for (const Case& c : cases) {
    test::ParallelsPlan p = classic_plan();
    p.stored.clear();
    p.entries = c.entries;
    p.cylinders = 8;  // 128 clusters: room for every entry
    Bytes file = test::parallels_file(p);
    EXPECT_EQ(file.size(), c.data_start) << c.entries;
    EXPECT_EQ(open_bytes(file).rc, kOk) << c.entries;
    file.resize(c.data_start - 1);
    EXPECT_EQ(open_bytes(file).rc, kErrFormat) << c.entries;
  }
  // Three stored clusters of 8 sectors: D + 12,288 bytes exactly.
  EXPECT_EQ(test::parallels_file(classic_plan()).size(), 512u + 12288u);
}

TEST(ParallelsFile, ReadsStoredClustersAndZerosElsewhere) {
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended" : "classic");
    test::ParallelsPlan plan = extended ? extended_plan() : classic_plan();
    auto memory = std::make_shared<MemoryStream>(test::parallels_file(plan));
    ImageHandle handle;
    {
      auto state = std::make_unique<ParallelsState>();
      ASSERT_EQ(open_parallels(*state, test::memory_context(*memory), "", true), kOk);
      adopt_state(handle, kImageParallels, std::move(state));
    }
    DiskGeometry g;
    image_geometry(handle, g);
    EXPECT_EQ(g.total_sectors, 4u * 16 * 8);
    EXPECT_EQ(g.heads, 16u);
    EXPECT_EQ(g.sectors_per_track, 8u);
    Bytes disk(g.capacity());
    const std::uint64_t reads = memory->reads;
    ASSERT_EQ(image_read(handle, 4096, 4096, disk.data()), kOk);
    EXPECT_EQ(memory->reads, reads) << "a hole is not read from the file";
    EXPECT_TRUE(std::all_of(disk.begin(), disk.begin() + 4096, [](std::uint8_t b) { return b == 0; }));
    ASSERT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
    for (std::uint32_t c = 0; c < 64; ++c) {
      const bool stored = std::find(plan.stored.begin(), plan.stored.end(), c) != plan.stored.end();
      for (std::uint32_t i = 0; i < 4096; i += 511) {
        ASSERT_EQ(disk[c * 4096 + i], stored ? test::parallels_pattern(c, i) : 0) << c << " " << i;
      }
    }
    // A read across two clusters, unaligned.
    std::uint8_t two[600];
    ASSERT_EQ(image_read(handle, 3 * 4096 - 300, sizeof two, two), kOk);
    EXPECT_EQ(two[0], test::parallels_pattern(2, 4096 - 300));
    EXPECT_EQ(two[300], 0);
    ASSERT_EQ(image_read(handle, 5 * 4096 - 300, sizeof two, two), kOk);
    EXPECT_EQ(two[299], 0);
    EXPECT_EQ(two[300], test::parallels_pattern(5, 0));
    EXPECT_EQ(image_read(handle, g.capacity(), 512, two), kErrUnsupported);
    image_close(handle);
  }
}

TEST(ParallelsFile, WritesGrowByWholeClusters) {
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended" : "classic");
    Opened o = open_bytes(test::parallels_file(extended ? extended_plan() : classic_plan()));
    ASSERT_EQ(o.rc, kOk);
    const Bytes before = o.memory->bytes;
    std::uint8_t sector[512] = {};
    ASSERT_EQ(o.sparse->engine.write(7 * 4096, 512, sector), kOk);
    EXPECT_EQ(o.memory->bytes, before) << "zeros into a hole store nothing";
    sector[100] = 0x5A;
    ASSERT_EQ(o.sparse->engine.write(7 * 4096 + 1024, 512, sector), kOk);
    const Bytes& after = o.memory->bytes;
    ASSERT_EQ(after.size(), before.size() + 4096);
    const std::uint32_t entry = test::parallels_entry(after, 7);
    EXPECT_EQ(entry, extended ? before.size() / 4096 : before.size() / 512) << "the old end, in the entry's unit";
    EXPECT_TRUE(std::all_of(after.begin() + before.size(), after.begin() + before.size() + 1024,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(after[before.size() + 1024 + 100], 0x5A);
    // Written again in place; the file stays.
    sector[0] = 1;
    ASSERT_EQ(o.sparse->engine.write(7 * 4096 + 1024, 512, sector), kOk);
    EXPECT_EQ(after.size(), before.size() + 4096);
    EXPECT_EQ(after[before.size() + 1024], 1);
    // The file opens again with the new cluster.
    Opened again = open_bytes(after);
    ASSERT_EQ(again.rc, kOk);
    std::uint8_t back[512];
    ASSERT_EQ(again.sparse->engine.read(7 * 4096 + 1024, 512, back), kOk);
    EXPECT_EQ(std::memcmp(back, sector, 512), 0);
  }
}

// The room at the end of an extended file, and the bytes a stopped add of a
// cluster left at the end of a classic one, are ignored until a new cluster
// is written over them, on the entries' boundaries.
TEST(ParallelsFile, BytesPastTheClustersTakeTheNextCluster) {
  struct Case {
    const char* name;
    test::ParallelsPlan plan;
    std::size_t tail;
    std::uint32_t entry_bytes;
  };
  const Case cases[] = {
      {"extended room", extended_plan(), 3 * 4096 + 100, 4096},
      {"classic, a stopped add", classic_plan(), 4096 - 512, 512},
      {"classic, a stopped add of a whole cluster", classic_plan(), 4096, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = test::parallels_file(c.plan);
    const Bytes clean = file;
    const std::size_t end = file.size();
    file.resize(end + c.tail, 0xEE);
    Opened o = open_bytes(file);
    ASSERT_EQ(o.rc, kOk);
    Bytes disk(64 * 4096);
    Bytes clean_disk(disk.size());
    Opened reference = open_bytes(clean);
    ASSERT_EQ(reference.rc, kOk);
    ASSERT_EQ(o.sparse->engine.read(0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
    ASSERT_EQ(reference.sparse->engine.read(0, static_cast<std::uint32_t>(disk.size()), clean_disk.data()), kOk);
    EXPECT_EQ(disk, clean_disk) << "the bytes past the clusters are not read";
    std::uint8_t sector[512];
    std::fill(std::begin(sector), std::end(sector), 0x11);
    ASSERT_EQ(o.sparse->engine.write(9 * 4096, 512, sector), kOk);
    const Bytes& after = o.memory->bytes;
    EXPECT_EQ(after.size(), std::max(file.size(), end + 4096)) << "the cluster went over the bytes past the end";
    EXPECT_EQ(test::parallels_entry(after, 9), end / c.entry_bytes);
    EXPECT_EQ(after[end], 0x11);
    EXPECT_TRUE(
        std::all_of(after.begin() + end + 512, after.begin() + end + 4096, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(open_bytes(after).rc, kOk);
  }
}

TEST(ParallelsFile, WritesToAReadOnlyFileFail) {
  Opened o = open_bytes(test::parallels_file(classic_plan()), true);
  ASSERT_EQ(o.rc, kOk);
  const Bytes before = o.memory->bytes;
  std::uint8_t sector[512] = {1};
  EXPECT_EQ(o.sparse->engine.write(0, 512, sector), kErrWrite) << "stored cluster";
  EXPECT_EQ(o.sparse->engine.write(4096, 512, sector), kErrGrowFatal) << "new cluster";
  EXPECT_EQ(o.memory->bytes, before);
}

// A table shorter than the disk: clusters past it are refused, not looked
// up beyond the table.
TEST(ParallelsFile, ClustersPastTheTable) {
  test::ParallelsPlan plan = classic_plan();
  plan.entries = 10;
  Opened o = open_bytes(test::parallels_file(plan));
  ASSERT_EQ(o.rc, kOk);
  std::uint8_t sector[512] = {1};
  EXPECT_EQ(o.sparse->engine.read(9 * 4096, 512, sector), kOk);
  EXPECT_EQ(o.sparse->engine.read(10 * 4096, 512, sector), kErrUnsupported);
  EXPECT_EQ(o.sparse->engine.write(10 * 4096, 512, sector), kErrUnsupported);
}

// Clusters of 63 sectors, as older products and qemu-img with that cluster
// size write them.
TEST(ParallelsFile, ClustersOfAnySize) {
  test::ParallelsPlan plan = classic_plan();
  plan.cluster_sectors = 63;
  Opened o = open_bytes(test::parallels_file(plan));
  ASSERT_EQ(o.rc, kOk);
  const std::uint32_t cluster = 63 * 512;
  Bytes two(2 * cluster);
  ASSERT_EQ(o.sparse->engine.read(0, static_cast<std::uint32_t>(two.size()), two.data()), kOk);
  EXPECT_EQ(two[cluster - 1], test::parallels_pattern(0, cluster - 1));
  EXPECT_EQ(two[cluster], 0);
  std::vector<std::uint8_t> data(1024, 0x77);
  ASSERT_EQ(o.sparse->engine.write(cluster - 512, 1024, data.data()), kOk);
  ASSERT_EQ(o.sparse->engine.read(0, static_cast<std::uint32_t>(two.size()), two.data()), kOk);
  EXPECT_EQ(two[cluster - 513], test::parallels_pattern(0, cluster - 513));
  EXPECT_EQ(two[cluster - 512], 0x77);
  EXPECT_EQ(two[cluster + 511], 0x77);
  EXPECT_EQ(two[cluster + 512], 0);
  EXPECT_EQ(o.memory->bytes.size(), test::parallels_file(plan).size() + cluster);
}

}  // namespace
}  // namespace rvx
