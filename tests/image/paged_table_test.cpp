// The paged table: entries in both widths and byte orders, pages pushed out
// of the cache and read again, an entry the file changed, and a failed read.
#include "image/paged_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "text/byte_order.h"

namespace rvx {
namespace {

TEST(PagedTable, ReadsPagesAsUsedInABoundedCache) {
  struct Case {
    std::uint32_t width;
    bool big_endian;
  };
  for (const Case c : {Case{4, true}, Case{4, false}, Case{8, false}, Case{8, true}}) {
    SCOPED_TRACE(c.width * 10 + (c.big_endian ? 1 : 0));
    // More pages than the cache holds, and a last partial page; the table
    // starts 100 bytes into the file.
    const std::uint64_t count = 3 * PagedTable::kCacheBytes / c.width + 7;
    std::vector<std::uint8_t> file(100 + count * c.width);
    const auto value = [&](std::uint64_t i) {
      return c.width == 8 ? i * 0x100000001ull + 5 : (i * 7 + 5) & 0xFFFFFFFF;
    };
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint8_t* p = &file[100 + i * c.width];
      if (c.width == 8) {
        c.big_endian ? store_be64(p, value(i)) : store_le64(p, value(i));
      } else {
        c.big_endian ? store_be32(p, static_cast<std::uint32_t>(value(i)))
                     : store_le32(p, static_cast<std::uint32_t>(value(i)));
      }
    }
    std::uint64_t reads = 0;
    bool fail = false;
    const auto reader = [&](std::uint64_t at, std::uint32_t length, std::uint8_t* out) {
      if (fail || at + length > file.size()) return false;
      ++reads;
      std::memcpy(out, &file[at], length);
      return true;
    };
    PagedTable table;
    ASSERT_EQ(table.reset(reader, 100, count, c.width, c.big_endian), kOk);
    EXPECT_EQ(reads, 0u) << "nothing is read before it is used";
    std::uint64_t got = 0;
    // Pages in slots of their own: the last, the second and the middle one.
    const std::uint64_t second = PagedTable::kPageBytes / c.width + 3;
    for (const std::uint64_t i : {count - 1, second, count / 2, count - 1, second + 1}) {
      ASSERT_EQ(table.get(i, got), kOk);
      EXPECT_EQ(got, value(i)) << i;
    }
    EXPECT_EQ(reads, 3u) << "a page is read once while it stays cached";
    for (std::uint64_t i = 0; i < count; ++i) {
      ASSERT_EQ(table.get(i, got), kOk);
      ASSERT_EQ(got, value(i)) << i;
    }
    // Entry 0 was pushed out by the pages that followed it.
    reads = 0;
    ASSERT_EQ(table.get(0, got), kOk);
    EXPECT_EQ(reads, 1u);
    // A change the file holds shows through the cached page.
    table.stored(1, 0xABCD);
    EXPECT_EQ(reads, 1u);
    ASSERT_EQ(table.get(1, got), kOk);
    EXPECT_EQ(got, 0xABCDu);
    fail = true;
    EXPECT_EQ(table.get(count - 1, got), kErrRead);
    EXPECT_EQ(table.get(count, got), kErrRead);
    fail = false;
    ASSERT_EQ(table.get(count - 1, got), kOk) << "a failed read is tried again";
    EXPECT_EQ(got, value(count - 1));
  }
}

}  // namespace
}  // namespace rvx
