// Bochs growing images: the header rules (one field broken at a time), the
// accepted disk sizes, reads of stored, partly written and missing extents,
// writes that store nothing, a full catalog, hostile catalogs, and the
// undoable redo log that opens but is refused as a disk.
#include "formats/retro/bochs.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "formats/sparse_builders.h"
#include "support/memory_image.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 1 MiB of sector numbers, with extent 2 (sectors 512-767) zeros and the
// even sectors of extent 3 zeros, so that its bitmap is half set.
Bytes sample_disk() {
  Bytes disk = test::sector_pattern(2048);
  std::fill(disk.begin() + 2 * 131072, disk.begin() + 3 * 131072, 0);
  for (std::size_t s = 768; s < 1024; s += 2) std::fill_n(disk.begin() + static_cast<std::ptrdiff_t>(s * 512), 512, 0);
  return disk;
}

struct Opened {
  std::shared_ptr<MemoryStream> memory;
  BochsState state;
  ResultCode rc = kErrUnsupported;
};

std::unique_ptr<Opened> open_bytes(const Bytes& bytes, bool read_only = false) {
  auto o = std::make_unique<Opened>();
  o->memory = std::make_shared<MemoryStream>(bytes);
  o->memory->growable = true;
  o->rc = open_bochs(o->state, test::memory_context(*o->memory), "", read_only);
  return o;
}

Bytes read_all(BochsState& state) {
  DiskGeometry g;
  state.disk_geometry(g);
  Bytes out(g.capacity());
  EXPECT_EQ(state.read(0, static_cast<std::uint32_t>(out.size()), out.data()), kOk);
  return out;
}

TEST(BochsHeader, EachRuleInItsOrder) {
  const Bytes good = test::build_bochs(sample_disk());
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    BochsRule expected;
  };
  const Case cases[] = {
      {"valid", [](Bytes&) {}, BochsRule::Valid},
      {"magic", [](Bytes& b) { b[22] = 'X'; }, BochsRule::Magic},
      {"type", [](Bytes& b) { b[36] = 'X'; }, BochsRule::Type},
      {"subtype", [](Bytes& b) { std::memcpy(&b[48], "Growinx", 8); }, BochsRule::Subtype},
      {"subtype without its zero", [](Bytes& b) { b[55] = 'X'; }, BochsRule::Subtype},
      {"version 3", [](Bytes& b) { store_le32(&b[64], 0x00030000); }, BochsRule::Version},
      {"header size inside the header", [](Bytes& b) { store_le32(&b[68], 256); }, BochsRule::HeaderSize},
      {"extent of 3 sectors", [](Bytes& b) { store_le32(&b[80], 1536); }, BochsRule::ExtentSize},
      {"extent under a sector", [](Bytes& b) { store_le32(&b[80], 0); }, BochsRule::ExtentSize},
      {"bitmap too small", [](Bytes& b) { store_le32(&b[76], 16); }, BochsRule::BitmapSize},
      {"disk larger than the catalog", [](Bytes& b) { store_le64(&b[88], 8ull << 20); }, BochsRule::DiskSize},
      {"disk half the catalog", [](Bytes& b) { store_le64(&b[88], 512 * 1024); }, BochsRule::DiskSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    c.mutate(bytes);
    BochsHeader h;
    EXPECT_EQ(decode_bochs_header(std::span<const std::uint8_t, 512>(bytes.data(), 512), h), c.expected);
    EXPECT_EQ(open_bytes(bytes)->rc, c.expected == BochsRule::Valid ? kOk : kErrFormat);
  }
}

// 512 entries of 1 MiB: sizes above 256 MiB up to 512 MiB; a size out of
// range is read again as the word at 88 over the extent size word.
TEST(BochsHeader, DiskSizesAcceptedByTheCatalog) {
  Bytes header(512, 0);
  std::memcpy(&header[0], "Bochs Virtual HD Image", 23);
  std::memcpy(&header[32], "Redolog", 8);
  std::memcpy(&header[48], "Growing", 8);
  store_le32(&header[64], 0x00020000);
  store_le32(&header[68], 512);
  store_le32(&header[72], 512);
  store_le32(&header[76], 512);
  store_le32(&header[80], 1 << 20);
  const std::uint64_t mib = 1 << 20;
  struct Case {
    std::uint64_t size;
    BochsRule expected;
    std::uint64_t disk;
  };
  const Case cases[] = {
      {256 * mib, BochsRule::DiskSize, 0},
      {256 * mib + 512, BochsRule::Valid, 256 * mib + 512},
      {512 * mib, BochsRule::Valid, 512 * mib},
      {512 * mib + 512, BochsRule::DiskSize, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    store_le64(&header[88], c.size);
    BochsHeader h;
    const BochsRule got = decode_bochs_header(std::span<const std::uint8_t, 512>(header.data(), 512), h);
    EXPECT_EQ(got, c.expected);
    if (got == BochsRule::Valid) {
      EXPECT_EQ(h.disk_bytes, c.disk);
    }
  }
  // One entry of 1 MiB whose 64-bit size reads 0: the second reading (0 over
  // the extent size word) gives 1 MiB.
  store_le32(&header[72], 1);
  store_le64(&header[88], 0);
  BochsHeader h;
  EXPECT_EQ(decode_bochs_header(std::span<const std::uint8_t, 512>(header.data(), 512), h), BochsRule::Valid);
  EXPECT_EQ(h.disk_bytes, mib);
}

TEST(Bochs, ReadsStoredPartlyWrittenAndMissingExtents) {
  const Bytes disk = sample_disk();
  for (const std::uint32_t version : {0x00010000u, 0x00020000u}) {
    const auto o = open_bytes(test::build_bochs(disk, {.version = version}), true);
    ASSERT_EQ(o->rc, kOk);
    DiskGeometry g;
    o->state.disk_geometry(g);
    EXPECT_EQ(g.total_sectors, 2048u);
    EXPECT_EQ(g.heads, 16u);
    EXPECT_EQ(g.sectors_per_track, 63u);
    EXPECT_TRUE(read_all(o->state) == disk);
    Bytes sector(512);
    EXPECT_EQ(o->state.read(1 << 20, 512, sector.data()), kErrUnsupported);
  }
}

// Zeros into a missing extent, or into a clear sector of a stored one,
// leave the file as it was; anything else sets the sector's bit.
TEST(Bochs, WritesOfZerosStoreNothing) {
  const Bytes disk = sample_disk();
  const Bytes image = test::build_bochs(disk);
  const auto o = open_bytes(image);
  ASSERT_EQ(o->rc, kOk);
  const Bytes zeros(1024, 0);
  ASSERT_EQ(o->state.write(2 * 131072 + 4096, 1024, zeros.data()), kOk);
  ASSERT_EQ(o->state.write(768 * 512, 512, zeros.data()), kOk);
  ASSERT_EQ(o->state.write(770 * 512, 512, zeros.data()), kOk);
  EXPECT_EQ(o->memory->writes, 0u);
  EXPECT_TRUE(o->memory->bytes == image);

  Bytes changed = disk;
  const Bytes data(1536, 0x5A);
  // Sectors 767-769: the end of a missing extent, a clear and a set sector
  // of a stored one.
  ASSERT_EQ(o->state.write(767 * 512, 1536, data.data()), kOk);
  std::copy(data.begin(), data.end(), changed.begin() + 767 * 512);
  EXPECT_GT(o->memory->bytes.size(), image.size());
  EXPECT_TRUE(read_all(o->state) == changed);
  const auto again = open_bytes(o->memory->bytes, true);
  ASSERT_EQ(again->rc, kOk);
  EXPECT_TRUE(read_all(again->state) == changed);
}

TEST(Bochs, AFullCatalogTakesNoNewExtent) {
  Bytes image = test::build_bochs(sample_disk());
  // Extent 0 names the last slot: every slot counts as taken.
  store_le32(&image[512], 7);
  image.resize(512 + 8 * 4 + 8 * (512 + 131072), 0);
  const auto o = open_bytes(image);
  ASSERT_EQ(o->rc, kOk);
  const Bytes data(512, 1);
  EXPECT_EQ(o->state.write(2 * 131072, 512, data.data()), kErrFormat);
  EXPECT_TRUE(o->memory->bytes == image);
}

TEST(Bochs, HostileCatalogs) {
  const Bytes good = test::build_bochs(sample_disk());
  Bytes sector(512);
  {
    // A slot whose extent lies past the end of the file.
    Bytes bad = good;
    store_le32(&bad[512], 1000);
    const auto o = open_bytes(bad, true);
    ASSERT_EQ(o->rc, kOk);
    EXPECT_EQ(o->state.read(0, 512, sector.data()), kErrFormat);
    EXPECT_EQ(o->state.read(131072, 512, sector.data()), kOk) << "other extents still read";
  }
  {
    // A slot so large that its offset overflows.
    Bytes bad = good;
    store_le32(&bad[516], 0xFFFFFFFE);
    const auto o = open_bytes(bad, true);
    ASSERT_EQ(o->rc, kOk);
    EXPECT_EQ(o->state.read(131072, 512, sector.data()), kErrFormat);
  }
  {
    // A catalog larger than the file.
    Bytes bad = good;
    store_le32(&bad[72], 1u << 23);
    store_le64(&bad[88], 1ull << 40);
    EXPECT_EQ(open_bytes(bad, true)->rc, kErrRead);
  }
}

TEST(Bochs, UndoableLogsOpenAndSaySoToTheFrontEnd) {
  const Bytes disk = sample_disk();
  const auto undoable = open_bytes(test::build_bochs(disk, {.undoable = true}), true);
  ASSERT_EQ(undoable->rc, kOk);
  EXPECT_TRUE(undoable->state.refused_as_disk());
  EXPECT_TRUE(read_all(undoable->state) == disk);
  const auto growing = open_bytes(test::build_bochs(disk), true);
  ASSERT_EQ(growing->rc, kOk);
  EXPECT_FALSE(growing->state.refused_as_disk());
}

}  // namespace
}  // namespace rvx
