/*
 * Exercises flat images, where sectors lie in one run behind a data offset, mostly over an
 * in-memory stream instead of a file. The stream counts its reads and writes and can be told to
 * fail one of them, so the tests can tell a request refused by the image layer from one that
 * failed below it. The same handle functions are then tried on unopened and closed handles, and
 * the last tests cover comparing a buffer with a disk and finding a floppy geometry from the image
 * size.
 */
#include "image/flat_image.h"

#include <gtest/gtest.h>

#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::MemoryStream;
using test::open_memory_image;
using test::sector_geometry;
using test::sector_pattern;

constexpr std::uint32_t kSector = 512;

// The leading 0xEE bytes stand for a header before sector 0; a read that ignored the data offset
// would return them or a wrong sector number.
std::shared_ptr<MemoryStream> patterned(std::uint32_t sectors, std::uint32_t leading_bytes = 0) {
  auto bytes = sector_pattern(sectors);
  bytes.insert(bytes.begin(), leading_bytes, 0xEE);
  return std::make_shared<MemoryStream>(std::move(bytes));
}

TEST(FlatImage, ReadsAndWritesAtTheDataOffset) {
  auto memory = patterned(8, 1024);
  ImageHandle handle;
  ASSERT_EQ(open_memory_image(handle, memory, sector_geometry(8), 1024), kOk);
  EXPECT_EQ(handle.type, kImageFlat);

  std::vector<std::uint8_t> sector(kSector);
  // Sector 3 lies at byte 1024 + 1536 = 2560 of the stream. Without the offset the read would
  // start at byte 1536 and find sector 1.
  ASSERT_EQ(image_read(handle, 3 * kSector, kSector, sector.data()), kOk);
  EXPECT_EQ(load_le32(sector.data()), 3u);

  std::vector<std::uint8_t> ones(kSector, 0x11);
  ASSERT_EQ(image_write(handle, 7 * kSector, kSector, ones.data()), kOk);
  EXPECT_EQ(memory->bytes[1024 + 7 * kSector], 0x11);
  EXPECT_EQ(memory->bytes.size(), 1024u + 8 * kSector);  // never grows

  DiskGeometry g;
  image_geometry(handle, g);
  EXPECT_EQ(g.total_sectors, 8u);
  EXPECT_EQ(g.bytes_per_sector, kSector);
}

TEST(FlatImage, RefusesEveryRangeBeyondTheCapacity) {
  auto memory = patterned(4);
  ImageHandle handle;
  ASSERT_EQ(open_memory_image(handle, memory, sector_geometry(4), 0), kOk);
  std::vector<std::uint8_t> buffer(2 * kSector);
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t length;
    ResultCode expected;
  };
  // The capacity is 2048 bytes. The request one byte past ends at 2049; the wrapping one would end
  // at 501 if the sum were taken in 64 bits without a check, and would then look valid.
  const Case cases[] = {
      {"last sector", 3 * kSector, kSector, kOk},
      {"zero bytes at the end", 4 * kSector, 0, kOk},
      {"one byte past", 3 * kSector + 1, kSector, kErrUnsupported},
      {"straddles the end", 3 * kSector, 2 * kSector, kErrUnsupported},
      {"offset that wraps", ~std::uint64_t{0} - 10, kSector, kErrUnsupported},
  };
  // Taken after the open, so that reads made while opening do not count.
  const auto reads_before = memory->reads;
  for (const Case& c : cases) {
    EXPECT_EQ(image_read(handle, c.offset, c.length, buffer.data()), c.expected) << c.name;
    EXPECT_EQ(image_write(handle, c.offset, c.length, buffer.data()), c.expected) << c.name;
  }
  // Refused ranges never reach the stream.
  EXPECT_EQ(memory->reads - reads_before, 2u);
}

TEST(FlatImage, StreamFailuresBecomeReadAndWriteCodes) {
  auto memory = patterned(4);
  ImageHandle handle;
  ASSERT_EQ(open_memory_image(handle, memory, sector_geometry(4)), kOk);
  std::vector<std::uint8_t> buffer(kSector);
  // Arms the very next read and write; the counters hold what has been done so far.
  memory->fail_read_at = memory->reads + 1;
  memory->fail_write_at = memory->writes + 1;
  EXPECT_EQ(image_read(handle, 0, kSector, buffer.data()), kErrRead);
  EXPECT_EQ(image_write(handle, 0, kSector, buffer.data()), kErrWrite);
  EXPECT_EQ(image_read(handle, 0, kSector, buffer.data()), kOk);  // only the Nth fails
}

TEST(FlatImage, ReadOnlyOpenRefusesWrites) {
  auto memory = patterned(2);
  ImageHandle handle;
  ASSERT_EQ(open_memory_image(handle, memory, sector_geometry(2), 0, true), kOk);
  std::vector<std::uint8_t> buffer(kSector, 0x55);
  EXPECT_EQ(image_write(handle, 0, kSector, buffer.data()), kErrWrite);
  // Sector 0 starts with its number, 0, so a 0x55 here would mean the refused write got through.
  EXPECT_EQ(memory->bytes[0], 0);
}

TEST(FlatImage, OpenChecksGeometryAndSize) {
  struct Case {
    const char* name;
    std::size_t file_bytes;
    std::uint32_t data_offset;
    DiskGeometry geometry;
    ResultCode expected;
  };
  // A zero in the geometry gives kErrUnsupported, a file too short for a valid geometry
  // kErrFormat. The case with offset 200 in a 100-byte file breaks both rules, and the geometry
  // decides. The huge case needs 2^64 - 2^32 bytes, which just fits 64 bits; in 32-bit arithmetic
  // it would shrink to 0 and be accepted.
  const Case cases[] = {
      {"exact fit", 4 * kSector + 16, 16, sector_geometry(4), kOk},
      {"longer file", 4 * kSector + 17, 16, sector_geometry(4), kOk},
      {"one byte short", 4 * kSector + 15, 16, sector_geometry(4), kErrFormat},
      {"offset past the end", 100, 200, sector_geometry(0, 0, 0, 0), kErrUnsupported},
      {"zero sectors", 4096, 0, sector_geometry(0), kErrUnsupported},
      {"zero heads", 4096, 0, sector_geometry(1, 512, 0, 63), kErrUnsupported},
      {"zero sectors per track", 4096, 0, sector_geometry(1, 512, 16, 0), kErrUnsupported},
      {"zero bytes per sector", 4096, 0, sector_geometry(1, 0), kErrUnsupported},
      {"huge geometry", 4096, 0xFFFFFFFF, sector_geometry(0xFFFFFFFF, 0xFFFFFFFF), kErrFormat},
  };
  for (const Case& c : cases) {
    auto memory = std::make_shared<MemoryStream>(std::vector<std::uint8_t>(c.file_bytes));
    ImageHandle handle;
    EXPECT_EQ(open_memory_image(handle, memory, c.geometry, c.data_offset), c.expected) << c.name;
    EXPECT_EQ(handle.type, c.expected == kOk ? kImageFlat : kImageNone) << c.name;
  }
  auto failing = std::make_shared<MemoryStream>(std::vector<std::uint8_t>(4096));
  // The stream has enough bytes for one sector, so only the failing size query can cause the
  // error.
  failing->fail_size = true;
  ImageHandle handle;
  EXPECT_EQ(open_memory_image(handle, failing, sector_geometry(1)), kErrSize);
}

// An opener returning 1 has declined, which the caller sees as kDeclined; the negative -5 is
// turned into kErrOpen, not handed on. In both cases the handle stays unopened.
TEST(FlatImage, OpenerResultsArePassedOrMapped) {
  auto declining = [](const char*, bool, StreamPtr&, void*) { return 1; };
  auto failing = [](const char*, bool, StreamPtr&, void*) { return -5; };
  ImageHandle handle;
  EXPECT_EQ(open_flat_with_geometry(handle, "x", true, 0, sector_geometry(1), declining, nullptr), kDeclined);
  EXPECT_EQ(open_flat_with_geometry(handle, "x", true, 0, sector_geometry(1), failing, nullptr), kErrOpen);
  EXPECT_EQ(handle.type, kImageNone);
}

// Requests on a handle without an image must fail with a code and leave the output alone. Closing
// sets kImageClosed, which differs from the kImageNone of a failed open, but reads are refused in
// the same way.
TEST(ImageHandle, UnopenedAndClosedHandles) {
  ImageHandle handle;
  std::vector<std::uint8_t> buffer(kSector);
  EXPECT_EQ(image_read(handle, 0, kSector, buffer.data()), kErrUnsupported);
  EXPECT_EQ(image_write(handle, 0, kSector, buffer.data()), kErrUnsupported);
  DiskGeometry g{.total_sectors = 7};
  image_geometry(handle, g);
  EXPECT_EQ(g.total_sectors, 7u);  // left untouched
  EXPECT_EQ(select_floppy(handle, 0), kErrFormat);

  auto memory = patterned(2);
  ASSERT_EQ(open_memory_image(handle, memory, sector_geometry(2)), kOk);
  EXPECT_EQ(select_floppy(handle, 1), kErrFormat);  // one disk only
  image_close(handle);
  EXPECT_EQ(handle.type, kImageClosed);
  EXPECT_EQ(handle.state, nullptr);
  image_close(handle);  // closing twice is harmless
  EXPECT_EQ(image_read(handle, 0, kSector, buffer.data()), kErrUnsupported);
}

// The order is the sign of the first differing byte, buffer against disk: 0x00 against 0x02 gives
// -1 and 0x03 gives 1. Equal ranges must set it to 0, which the starting value 99 makes visible.
TEST(ImageCompare, ReportsTheFirstDifference) {
  auto memory = patterned(3);
  ImageHandle handle;
  ASSERT_EQ(open_memory_image(handle, memory, sector_geometry(3)), kOk);
  std::vector<std::uint8_t> mine(memory->bytes.begin(), memory->bytes.end());
  int order = 99;
  ASSERT_EQ(image_compare(mine.data(), handle, 0, 3 * kSector, order), kOk);
  EXPECT_EQ(order, 0);
  mine[2 * kSector + 4] = 0x00;  // the disk holds 0x02 there
  ASSERT_EQ(image_compare(mine.data(), handle, 0, 3 * kSector, order), kOk);
  EXPECT_EQ(order, -1);
  mine[2 * kSector + 4] = 0x03;
  ASSERT_EQ(image_compare(mine.data(), handle, 0, 3 * kSector, order), kOk);
  EXPECT_EQ(order, 1);
  // Unaligned length: pieces of at most 512 bytes, the last one short.
  ASSERT_EQ(image_compare(mine.data() + 100, handle, 100, 700, order), kOk);
  EXPECT_EQ(order, 0);

  // The second piece fails to read. The difference lies in the third, so no result is known yet
  // and order must keep its 42.
  memory->fail_read_at = memory->reads + 2;
  order = 42;
  EXPECT_EQ(image_compare(mine.data(), handle, 0, 3 * kSector, order), kErrRead);
  EXPECT_EQ(order, 42);
}

TEST(StandardFloppyGeometry, ChosenByExactSize) {
  struct Case {
    std::uint64_t size;
    bool found;
    DiskGeometry geometry;
  };
  // Sectors times sector size gives the exact file size, for example 1232 * 1024 = 1261568; one
  // byte more finds nothing. The last case has the low 32 bits of a 1474560-byte image, so a size
  // cut to 32 bits would wrongly match.
  const Case cases[] = {
      {655360, true, {1280, 2, 8, 512}},
      {737280, true, {1440, 2, 9, 512}},
      {1228800, true, {2400, 2, 15, 512}},
      {1261568, true, {1232, 2, 8, 1024}},
      {1474560, true, {2880, 2, 18, 512}},
      {2949120, true, {5760, 2, 36, 512}},
      {1261569, false, {}},
      {0, false, {}},
      {1474560ull + (1ull << 32), false, {}},
  };
  for (const Case& c : cases) {
    DiskGeometry g{};
    EXPECT_EQ(find_standard_floppy_geometry(g, c.size), c.found) << c.size;
    // The geometry is only looked at when a size was found.
    if (!c.found) continue;
    EXPECT_EQ(g.total_sectors, c.geometry.total_sectors) << c.size;
    EXPECT_EQ(g.heads, c.geometry.heads) << c.size;
    EXPECT_EQ(g.sectors_per_track, c.geometry.sectors_per_track) << c.size;
    EXPECT_EQ(g.bytes_per_sector, c.geometry.bytes_per_sector) << c.size;
  }
}

}  // namespace
}  // namespace rvx
