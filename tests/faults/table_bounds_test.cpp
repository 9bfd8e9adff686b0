// Images whose tables claim far more than the file holds: the memory and
// time of an open follow what is read, not what a table claims. The files
// are sparse: their tables are holes that read as zeros, apart from a first
// page of entries that say "not stored".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/cowd_builder.h"
#include "formats/parallels_builder.h"
#include "formats/vhd_builder.h"
#include "formats/vm/vdi.h"
#include "image/image_handle.h"
#include "image/open_context.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx::test {
namespace {

constexpr long kMaxPeakKib = 256 * 1024;

// The peak resident set of a command is measured by /usr/bin/time.
bool can_measure() { return ::access("/usr/bin/time", X_OK) == 0; }

// A plan of 512-byte blocks: a table entry for every sector.
VhdPlan sector_blocks(std::uint32_t disk_type) {
  VhdPlan plan;
  plan.block_bytes = 512;
  plan.disk_type = disk_type;
  return plan;
}

// A differencing image naming `parent` (a file in the same folder).
VhdPlan naming(VhdPlan plan, const std::string& parent) {
  plan.locators.push_back({kVhdLocatorW2ru, utf16le(parent)});
  plan.parent_name = std::u16string(parent.begin(), parent.end());
  return plan;
}

TEST(TableBounds, TableBombsStayWithinMemory) {
  if (!can_measure()) GTEST_SKIP() << "/usr/bin/time missing";
  const TempDir dir;
  // 2^24 sectors (8 GiB) in 512-byte blocks: a table of 64 MiB.
  VhdPlan wide = sector_blocks(kVhdDiskDifferencing);
  wide.cylinders = 16384;
  wide.heads = 16;
  wide.sectors_per_track = 64;
  ASSERT_EQ(wide.block_count(), 1u << 24);
  // 2^28 sectors (128 GiB, past what the geometry describes) in 512-byte
  // blocks: a table of 1 GiB.
  VhdPlan huge = sector_blocks(kVhdDiskDynamic);
  huge.cylinders = 65535;
  huge.heads = 16;
  huge.sectors_per_track = 255;
  huge.current_size = std::uint64_t{1} << 37;
  ASSERT_EQ(huge.block_count(), 1u << 28);
  struct Case {
    const char* name;
    std::string image;
  };
  // Two differencing images naming each other, each a 2^24-entry table;
  // a dynamic image of a 2^28-entry table; a child of 2^24 entries over it.
  VhdPlan a = naming(wide, "b.vhd");
  a.unique_id = {1};
  a.parent_unique_id = {2};
  VhdPlan b = naming(wide, "a.vhd");
  b.unique_id = {2};
  b.parent_unique_id = {1};
  VhdPlan child = naming(wide, "huge.vhd");
  child.parent_unique_id = huge.unique_id;
  ASSERT_TRUE(write_sparse_vhd(dir.file("a.vhd"), a, 1024));
  ASSERT_TRUE(write_sparse_vhd(dir.file("b.vhd"), b, 1024));
  ASSERT_TRUE(write_sparse_vhd(dir.file("huge.vhd"), huge, 1024));
  ASSERT_TRUE(write_sparse_vhd(dir.file("child.vhd"), child, 1024));
  const Case cases[] = {
      {"images naming each other", dir.file("a.vhd")},
      {"a 2^28-entry table", dir.file("huge.vhd")},
      {"a child of 2^24 entries over a parent of 2^28", dir.file("child.vhd")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st_before {};
    ASSERT_EQ(::stat(c.image.c_str(), &st_before), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{c.image}, std::vector<std::string>{"G", c.image, "1", dir.path()}}) {
      const CommandResult r = run_rvx_measured(args);
      EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << "\n" << r.err;
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
      EXPECT_GT(r.peak_rss_kib, 0);
      EXPECT_LT(r.peak_rss_kib, kMaxPeakKib);
    }
    struct stat st_after {};
    ASSERT_EQ(::stat(c.image.c_str(), &st_after), 0);
    EXPECT_EQ(st_after.st_size, st_before.st_size);
    EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
    EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
  }
}

using Bytes = std::vector<std::uint8_t>;

// A sparse file of `size` bytes starting with `head`.
bool write_sparse(const std::string& path, const Bytes& head, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                  ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  return ::close(fd) == 0 && ok;
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr char kOverBudget[] = "its tables need more memory than an open may hold";

// A VDI map of 2^26 entries (256 MiB) for a disk of as many 512-byte blocks.
bool vdi_bomb(const std::string& path) {
  Bytes h(512, 0);
  store_le32(&h[kVdiSignatureAt], kVdiSignature);
  store_le32(&h[kVdiVersionAt], kVdiVersion);
  store_le32(&h[kVdiHeaderSizeAt], 400);
  store_le32(&h[kVdiImageTypeAt], kVdiTypeNormal);
  const std::uint32_t blocks = 1u << 26;
  const std::uint32_t data = 512 + blocks * 4;
  store_le32(&h[kVdiMapOffsetAt], 512);
  store_le32(&h[kVdiDataOffsetAt], data);
  store_le64(&h[kVdiDiskBytesAt], std::uint64_t{blocks} * 512);
  store_le32(&h[kVdiBlockBytesAt], 512);
  store_le32(&h[kVdiBlocksAt], blocks);
  return write_sparse(path, h, data);
}

// An extended Parallels table of 2^32 - 1 one-sector clusters (16 GiB).
bool parallels_bomb(const std::string& path) {
  ParallelsPlan plan;
  plan.extended = true;
  plan.cylinders = 1;
  plan.disk_sectors = 4 * 16 * 8;
  Bytes h = parallels_file(plan);
  h.resize(64);
  const std::uint32_t entries = 0xFFFFFFFF;
  const std::uint64_t data_sector = (64 + std::uint64_t{entries} * 4 + 511) / 512;
  store_le32(&h[28], 1);
  store_le32(&h[32], entries);
  store_le64(&h[36], entries);
  store_le32(&h[48], static_cast<std::uint32_t>(data_sector));
  return write_sparse(path, h, data_sector * 512);
}

// A qcow image of 2^32 - 1 sectors whose L2 tables hold two entries: an L1
// table of 2^31 entries (16 GiB).
bool qcow_bomb(const std::string& path) {
  Bytes h(48, 0);
  store_be32(&h[0], 0x514649FB);
  store_be32(&h[4], 1);
  store_be64(&h[24], (std::uint64_t{1} << 41) - 512);
  h[32] = 9;
  h[33] = 1;
  store_be64(&h[40], 48);
  return write_sparse(path, h, 48 + 16 * kGiB);
}

// A version 1 base COWD disk of 2^32 - 1 sectors in one-sector grains: a
// directory of 2^23 entries (32 MiB), within what an open may hold.
bool cowd_bomb(const std::string& path) {
  CowdPlan plan = cowd1_plan(1024, 1);
  Bytes h = build_cowd(plan, {}, 1024);
  h.resize(kCowdHeaderBytes);
  store_le32(&h[kCowdSectors], 0xFFFFFFFF);
  return write_sparse(path, h, 2048 + (std::uint64_t{32} << 20));
}

// A Bochs catalog of 2^26 entries of 512-byte extents (256 MiB).
bool bochs_bomb(const std::string& path) {
  Bytes h(512, 0);
  std::memcpy(&h[0], "Bochs Virtual HD Image", 23);
  std::memcpy(&h[32], "Redolog", 8);
  std::memcpy(&h[48], "Growing", 8);
  store_le32(&h[64], 0x00020000);
  store_le32(&h[68], 512);
  store_le32(&h[72], 1u << 26);
  store_le32(&h[76], 512);
  store_le32(&h[80], 512);
  store_le64(&h[88], std::uint64_t{512} << 26);
  return write_sparse(path, h, 512 + (std::uint64_t{1} << 28));
}

// A chained sparse map of `entries` entries of 512-byte blocks, holding no
// block.
bool chained_map(const std::string& path, std::uint32_t entries) {
  Bytes h(256, 0);
  store_le32(&h[0], 0x02468ACE);
  store_le32(&h[4], 1);
  store_le32(&h[8], 512);
  store_le32(&h[12], entries);
  return write_sparse(path, h, 256 + std::uint64_t{entries} * 4);
}

// 2^26 entries: 256 MiB.
bool chained_bomb(const std::string& path) { return chained_map(path, 1u << 26); }

// Four qcow2 images backed by one another, each of 128 GiB in 512-byte
// clusters: an L1 table of 32 MiB each. The first is made by qemu-img, the
// others are its copies given a backing file.
bool qcow2_chain(const std::string& dir) {
  std::string command = "cd '" + dir + "' && qemu-img create -q -f qcow2 -o cluster_size=512 q0.qcow2 128G";
  for (int i = 1; i < 4; ++i) {
    const std::string prev = "q" + std::to_string(i - 1) + ".qcow2";
    const std::string next = "q" + std::to_string(i) + ".qcow2";
    command += " && cp --sparse=always q0.qcow2 " + next + " && qemu-img rebase -q -u -b " + prev + " -F qcow2 " + next;
  }
  return run_shell(command).exit_code == 0;
}

// rvx opens `image` and refuses it (there is no partition to find either
// way) within memory, leaving the file as it was; `why` (null: not looked
// for) is what standard error says of it.
void expect_bounded(const std::string& image, bool over_budget, const char* why) {
  struct stat st_before {};
  ASSERT_EQ(::stat(image.c_str(), &st_before), 0);
  const CommandResult r = run_rvx_measured({image, "0"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_GT(r.peak_rss_kib, 0);
  EXPECT_LT(r.peak_rss_kib, kMaxPeakKib);
  if (why != nullptr) {
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  }
  if (!over_budget) {
    EXPECT_EQ(r.err.find(kOverBudget), std::string::npos) << r.err;
  }
  struct stat st_after {};
  ASSERT_EQ(::stat(image.c_str(), &st_after), 0);
  EXPECT_EQ(st_after.st_size, st_before.st_size);
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
}

// Each format with a table held at open, the table claiming far more than
// the file stores: refused before the table is read, or opened within
// bounds.
TEST(TableBounds, HugeTablesOfEveryFormatStayWithinMemory) {
  if (!can_measure()) GTEST_SKIP() << "/usr/bin/time missing";
  const TempDir dir;
  struct Case {
    const char* name;
    const char* file;
    bool (*make)(const std::string&);
    bool over_budget;
    const char* why;  // null: another probe of the file has the last word
  };
  const Case cases[] = {
      {"VDI block map", "bomb.vdi", vdi_bomb, true, kOverBudget},
      {"Parallels table", "bomb.hdd", parallels_bomb, true, kOverBudget},
      {"qcow L1 table", "bomb.qcow", qcow_bomb, true, nullptr},
      {"COWD directory within the budget", "bomb.dsk", cowd_bomb, false, nullptr},
      {"Bochs catalog", "bomb.img", bochs_bomb, true, kOverBudget},
      {"chained sparse map", "bomb.cs", chained_bomb, true, kOverBudget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.file(c.file);
    ASSERT_TRUE(c.make(image));
    expect_bounded(image, c.over_budget, c.why);
  }
}

// The budget is the chain's: the maps of parents add up, and the open
// stops at the one that would pass it. Each map here is 48 MiB.
TEST(TableBounds, ParentsShareOneBudget) {
  if (!can_measure()) GTEST_SKIP() << "/usr/bin/time missing";
  const TempDir dir;
  for (const char* name : {"disk.0", "disk.1", "disk.2"}) ASSERT_TRUE(chained_map(dir.file(name), 12u << 20));
  // Two levels open, three do not: the files differ in nothing else. Each
  // open runs in a child of its own, so that what it held stays out of the
  // resident sets measured below.
  const auto open_exit = [&](const char* name) {
    ImageHandle handle;
    const ResultCode rc = detect_and_open(handle, dir.file(name).c_str(), true, OpenContext{});
    if (rc == kOk) image_close(handle);
    std::exit(rc == kOk ? 0 : 3);
  };
  EXPECT_EXIT(open_exit("disk.1"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(open_exit("disk.2"), ::testing::ExitedWithCode(3), "");
  // The refusal is of a parent: the child's own rule is what is said.
  expect_bounded(dir.file("disk.2"), true, nullptr);
  expect_bounded(dir.file("disk.1"), false, nullptr);
}

// L1 tables are read as they are used: a chain of four whose L1 tables
// claim 128 MiB in all opens within bounds.
TEST(TableBounds, BackingChainOfLargeL1TablesOpens) {
  if (!can_measure()) GTEST_SKIP() << "/usr/bin/time missing";
  if (!tool_available("qemu-img")) GTEST_SKIP() << "qemu-img missing";
  const TempDir dir;
  ASSERT_TRUE(qcow2_chain(dir.path()));
  expect_bounded(dir.file("q3.qcow2"), false, nullptr);
}

}  // namespace
}  // namespace rvx::test
