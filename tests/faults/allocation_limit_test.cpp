// Hostile boot records on a small disk: whatever sizes a record declares,
// mounting and listing allocate no more than the structures that the disk
// can really hold. The largest single allocation is measured through the
// global operator new of this test program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "fat/fat_api.h"
#include "support/memory_image.h"
#include "text/byte_order.h"

namespace {

std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};

void note(std::size_t size) {
  if (!g_tracking.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}

void* allocate(std::size_t size) {
  note(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  note(size);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  note(size);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace rvx {
namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kDiskSectors = 16384;  // 8 MiB
// A table that lies on the disk is as large as it claims; anything larger
// than the disk itself was taken from a declared size unchecked.
constexpr std::size_t kLimit = std::size_t{kDiskSectors} * kSector;

struct BootFields {
  const char* name;
  std::uint16_t bytes_per_sector = 512;
  std::uint8_t sectors_per_cluster = 1;
  std::uint16_t reserved = 32;
  std::uint8_t copies = 2;
  std::uint16_t root_entries = 0;
  std::uint16_t total16 = 0;
  std::uint32_t total32 = 0;
  std::uint16_t table16 = 0;
  std::uint32_t table32 = 0;
};

// Every record claims far more than the 8 MiB disk.
const BootFields kRecords[] = {
    {.name = "Fat32TableFillsTheDiskClustersBeyondIt", .copies = 1, .total32 = 1512032, .table32 = 12000},
    {.name = "Fat32HugeTotalTableOnDisk", .total32 = 0xFFFFFFFF, .table32 = 4096},
    {.name = "Fat32HugeTotalHugeTable", .total32 = 0xFFFFFFFF, .table32 = 0x00FFFFFF},
    {.name = "Fat32OneCopyHugeTable", .copies = 1, .total32 = 0x7FFFFFFF, .table32 = 0x01000000},
    {.name = "Fat32LargeSectors",
     .bytes_per_sector = 4096,
     .reserved = 8,
     .total32 = 0xFFFFFFFF,
     .table32 = 0x00100000},
    {.name = "Fat16HugeTable",
     .bytes_per_sector = 4096,
     .reserved = 1,
     .root_entries = 512,
     .total32 = 0x00100000,
     .table16 = 0xFFFF},
    {.name = "Fat16HugeRoot", .reserved = 1, .root_entries = 0xFFF0, .total32 = 0x00100000, .table16 = 256},
    {.name = "Fat12HugeClusters",
     .bytes_per_sector = 4096,
     .sectors_per_cluster = 128,
     .reserved = 1,
     .root_entries = 512,
     .total16 = 0xFFFF,
     .table16 = 12},
};

void PrintTo(const BootFields& fields, std::ostream* os) { *os << fields.name; }

std::vector<std::uint8_t> disk_with(const BootFields& f) {
  std::vector<std::uint8_t> disk(std::size_t{kDiskSectors} * kSector, 0);
  std::uint8_t* b = disk.data();
  b[0] = 0xEB;
  b[1] = 0x58;
  b[2] = 0x90;
  std::memcpy(b + 3, "HOSTILE ", 8);
  store_le16(b + 11, f.bytes_per_sector);
  b[13] = f.sectors_per_cluster;
  store_le16(b + 14, f.reserved);
  b[16] = f.copies;
  store_le16(b + 17, f.root_entries);
  store_le16(b + 19, f.total16);
  b[21] = 0xF8;
  store_le16(b + 22, f.table16);
  store_le16(b + 24, 63);
  store_le16(b + 26, 255);
  store_le32(b + 32, f.total32);
  store_le32(b + 36, f.table32);
  store_le32(b + 44, 2);  // FAT32 root cluster
  store_le16(b + 48, 1);
  b[510] = 0x55;
  b[511] = 0xAA;
  // The start of every table copy that lies on the disk: media, end marks.
  for (std::uint64_t copy = 0; copy < f.copies; ++copy) {
    const std::uint64_t table = f.table16 != 0 ? f.table16 : f.table32;
    const std::uint64_t at = (f.reserved + copy * table) * f.bytes_per_sector;
    if (at + 12 > disk.size()) break;
    store_le32(disk.data() + at, 0x0FFFFFF8);
    store_le32(disk.data() + at + 4, 0x0FFFFFFF);
    store_le32(disk.data() + at + 8, 0x0FFFFFFF);
  }
  return disk;
}

class AllocationLimit : public testing::TestWithParam<BootFields> {};

TEST_P(AllocationLimit, MountAndListAllocateOnlyWhatTheDiskHolds) {
  auto memory = std::make_shared<test::MemoryStream>(disk_with(GetParam()));
  ImageHandle handle;
  ASSERT_EQ(test::open_memory_image(handle, memory, test::sector_geometry(kDiskSectors), 0, true), kOk);
  g_largest = 0;
  g_tracking = true;
  {
    MountedVolume volume;
    if (fat_mount(volume, handle, 0, memory->bytes.size(), nullptr, false) == kOk) {
      std::vector<ListingRecord> records;
      (void)fat_list_folder(volume, {}, records);
      fat_unmount(volume);
    }
  }
  g_tracking = false;
  EXPECT_LE(g_largest.load(), kLimit) << "one allocation of " << g_largest.load() << " bytes for an 8 MiB disk";
}

INSTANTIATE_TEST_SUITE_P(Records, AllocationLimit, testing::ValuesIn(kRecords),
                         [](const testing::TestParamInfo<BootFields>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rvx
