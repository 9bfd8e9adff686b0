// Hostile sparse VMDK files: one field of a qemu-img-made disk broken at a
// time. Each is refused with its code, and read-only work never changes the
// file.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "formats/vm/vmdk.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An 8 MiB monolithic sparse disk from qemu-img with one grain stored.
const Bytes& made_disk() {
  static Bytes bytes;
  if (!bytes.empty()) return bytes;
  test::TempDir dir;
  const auto made = test::run_shell("set -e; cd " + test::shell_quote(dir.path()) +
                                    "; truncate -s 8M d.raw; printf data | dd of=d.raw conv=notrunc status=none"
                                    "; qemu-img convert -f raw -O vmdk d.raw d.vmdk");
  EXPECT_EQ(made.exit_code, 0) << made.err;
  bytes = test::read_file(dir.file("d.vmdk"));
  return bytes;
}

ResultCode open_bytes(const Bytes& bytes, bool read_only, Bytes* first_sector = nullptr) {
  auto memory = std::make_shared<MemoryStream>(bytes);
  VmdkState state;
  ResultCode rc = open_vmdk(state, test::memory_context(*memory), "", read_only);
  if (rc == kOk) {
    Bytes sector(512);
    rc = state.read(0, 512, sector.data());
    if (first_sector != nullptr) *first_sector = sector;
  }
  EXPECT_EQ(memory->bytes, bytes) << "the file is unchanged";
  return rc;
}

TEST(VmdkHostile, BrokenSparseFields) {
  RVX_REQUIRE_TOOL("qemu-img");
  const Bytes& good = made_disk();
  ASSERT_GT(good.size(), 4096u);
  Bytes sector;
  ASSERT_EQ(open_bytes(good, false, &sector), kOk);
  EXPECT_EQ(std::string(sector.begin(), sector.begin() + 4), "data");
  const std::uint64_t directory = load_le64(&good[56]);
  const std::uint32_t table = load_le32(&good[directory * 512]);
  // qemu-img writes a redundant directory: an entry broken in one copy is
  // taken from the other, so both are broken.
  const std::uint32_t copy = load_le32(&good[load_le64(&good[48]) * 512]);
  struct Case {
    const char* name;
    std::size_t offset;
    int width;
    std::uint64_t value;
    std::size_t copy_offset;  // 0: none
    ResultCode read_only, read_write;
  };
  const Case cases[] = {
      {"grain size not a power of two", 20, 8, 100, 0, kErrFormat, kErrFormat},
      {"absurd grain size", 20, 8, 1ull << 40, 0, kErrFormat, kErrFormat},
      {"zero grain size", 20, 8, 0, 0, kErrFormat, kErrFormat},
      {"no grain directory", 56, 8, 0, 0, kErrFormat, kErrFormat},
      {"directory past the file", 56, 8, 1ull << 40, 0, kErrRead, kErrRead},
      {"redundant directory past the file", 48, 8, 1ull << 30, 0, kErrRead, kErrRead},
      {"grain table past the file", directory * 512, 4, 0xFFFFFF00u, 0, kErrFormat, kErrFormat},
      {"grain past the file", std::size_t{table} * 512, 4, 0x7FFFFF80u, std::size_t{copy} * 512, kErrFormat,
       kErrFormat},
      {"grain not on a grain boundary", std::size_t{table} * 512, 4, 129, std::size_t{copy} * 512, kErrFormat,
       kErrFormat},
      {"table entries per table", 44, 4, 256, 0, kErrFormat, kErrFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    if (c.width == 8) {
      store_le64(&bad[c.offset], c.value);
    } else {
      store_le32(&bad[c.offset], static_cast<std::uint32_t>(c.value));
      if (c.copy_offset != 0) store_le32(&bad[c.copy_offset], static_cast<std::uint32_t>(c.value));
    }
    EXPECT_EQ(open_bytes(bad, true), c.read_only);
    EXPECT_EQ(open_bytes(bad, false), c.read_write);
  }
  // One broken copy: the other one is taken.
  Bytes one = good;
  store_le32(&one[std::size_t{table} * 512], 0x7FFFFF80u);
  EXPECT_EQ(open_bytes(one, true, &sector), kOk);
  EXPECT_EQ(std::string(sector.begin(), sector.begin() + 4), "data");
  // Bytes past the last grain (a stop before an appended grain was
  // recorded) are ignored by both opens; a file that ends inside its last
  // grain is damaged, and refused for writing.
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(open_bytes(longer, true), kOk);
  EXPECT_EQ(open_bytes(longer, false), kOk);
  Bytes shorter(good.begin(), good.end() - 1);
  EXPECT_EQ(open_bytes(shorter, false), kErrFormat);
}

}  // namespace
}  // namespace rvx
