/*
 * Checks overflow-refusing 64-bit addition and multiplication, and the test that a table of
 * entries lies inside a file, at the values where plain arithmetic would wrap.
 */
#include "image/checked_math.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace rvx {
namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

TEST(CheckedMath, AddAndMultiplyRefuseWhatDoesNotFit) {
  std::uint64_t out = 0;
  EXPECT_TRUE(checked_add(kMax - 1, 1, out));
  EXPECT_EQ(out, kMax);
  EXPECT_FALSE(checked_add(kMax, 1, out));
  // 2^32 times (2^32 - 1) is 2^64 - 2^32, which equals kMax - 0xFFFFFFFF; the product 2^64 two
  // lines on is the first that no longer fits.
  EXPECT_TRUE(checked_mul(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1, out));
  EXPECT_EQ(out, kMax - 0xFFFFFFFFu);
  EXPECT_FALSE(checked_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32, out));
  EXPECT_TRUE(checked_mul(0, kMax, out));
  EXPECT_EQ(out, 0u);
}

TEST(CheckedMath, TableFitsInTheFile) {
  struct Case {
    const char* name;
    std::uint64_t offset, count, entry_bytes, file_size;
    bool fits;
  };
  // Wrapped results would look valid: 2^62 entries of 8 bytes make 2^65, which wraps to 0, and
  // kMax - 3 plus 8 wraps to 4.
  const Case cases[] = {
      {"ends at the file's end", 512, 128, 4, 1024, true},
      {"one byte past the end", 513, 128, 4, 1024, false},
      {"empty table at the end", 1024, 0, 4, 1024, true},
      {"empty table past the end", 1025, 0, 4, 1024, false},
      {"entry count times size wraps", 0, std::uint64_t{1} << 62, 8, kMax, false},
      {"offset plus size wraps", kMax - 3, 2, 4, kMax, false},
      {"half of a 64-bit file", 0, std::uint64_t{1} << 60, 8, kMax, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table_fits(c.offset, c.count, c.entry_bytes, c.file_size), c.fits) << c.name;
  }
}

}  // namespace
}  // namespace rvx
