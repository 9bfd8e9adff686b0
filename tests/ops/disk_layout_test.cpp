// The layout of new disks: SIZE parsing, the floppy shapes, where the
// partitions go, and the one layout no flat container can hold, a
// whole-disk volume on a PC/AT disk, written into memory and found again by
// the partition reader and the mount.
#include "ops/disk_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fat/fat_api.h"
#include "partition/partition_table.h"
#include "support/memory_image.h"

namespace rvx {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(DiskLayout, SizeIsACountWithABinarySuffix) {
  const struct {
    const char* text;
    bool ok;
    std::uint64_t bytes;
  } cases[] = {
      {"512", true, 512},
      {"1k", true, 1024},
      {"64M", true, 64 * kMiB},
      {"2G", true, 2048 * kMiB},
      {"1T", true, 1ull << 40},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"17179869184G", false, 0},
      {"", false, 0},
      {"M", false, 0},
      {"12Q", false, 0},
      {"-1", false, 0},
      {"1.5M", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t bytes = 0;
    EXPECT_EQ(parse_byte_size(c.text, bytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

TEST(DiskLayout, FloppyShapesByNameAliasAndSize) {
  ASSERT_NE(floppy_shape_named("2hq"), nullptr);
  EXPECT_EQ(floppy_shape_named("2hq")->name, "1440K");
  EXPECT_EQ(floppy_shape_named("2DD")->name, "640K");
  EXPECT_EQ(floppy_shape_named("2HC")->geometry.sectors_per_track, 15u);
  EXPECT_EQ(floppy_shape_named("3HD"), nullptr);
  for (const FloppyShape& s : floppy_shapes()) {
    SCOPED_TRACE(std::string(s.name));
    EXPECT_EQ(floppy_shape_of_size(s.geometry.capacity()), &s);
    DiskGeometry standard;
    EXPECT_TRUE(find_standard_floppy_geometry(standard, s.geometry.capacity()));  // opened by its size
    EXPECT_EQ(standard.bytes_per_sector, s.geometry.bytes_per_sector);
  }
}

// A PC/AT disk of a container that records its own size, as the virtual
// machines' containers do (a headerless .img is found by its table only).
constexpr CreatableFormat kRecordedPcAtDisk = {.name = "recorded",
                                               .extensions = "",
                                               .media = NewDiskMedia::HardDisk,
                                               .family = NewDiskFamily::PcAt,
                                               .heads = 16,
                                               .sectors_per_track = 63};

struct LaidOut {
  NewDisk disk;
  DiskLayout layout;
  std::shared_ptr<MemoryStream> memory;
  ImageHandle handle;

  LaidOut(const CreatableFormat& format, const char* size, const LayoutRequest& request) {
    std::string refusal;
    EXPECT_TRUE(describe_new_disk(format, size, disk, refusal)) << refusal;
    EXPECT_TRUE(choose_disk_layout(format, disk, request, layout, refusal)) << refusal;
    memory = std::make_shared<MemoryStream>(std::vector<std::uint8_t>(disk.geometry.capacity(), 0));
    EXPECT_EQ(test::open_memory_image(handle, memory, disk.geometry), kOk);
    EXPECT_EQ(write_disk_layout(handle, layout), kOk);
  }
};

TEST(DiskLayout, AWholeDiskVolumeOnAPcAtDiskIsFoundAsTheWholeDiskAndMounts) {
  LayoutRequest request;
  request.table = "none";
  LaidOut made(kRecordedPcAtDisk, "32M", request);
  ASSERT_EQ(made.layout.volumes.size(), 1u);
  std::vector<PartitionSlot> slots;
  ASSERT_EQ(read_partition_slots(made.handle, PartitionScheme::PcAt, made.disk.geometry, slots), kOk);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].offset, 0u);
  EXPECT_EQ(slots[0].size, 32 * kMiB);
  MountedVolume volume;
  EXPECT_EQ(fat_mount(volume, made.handle, 0, slots[0].size, nullptr, false), kOk);
  fat_unmount(volume);
}

TEST(DiskLayout, PartitionsAreAlignedTypedAndMountWhereTheTableSays) {
  LayoutRequest request;
  request.partitions = {"3M", "20M", "16M"};
  const CreatableFormat* img = creatable_format_named("img");
  ASSERT_NE(img, nullptr);
  LaidOut made(*img, "64M", request);
  std::vector<PcAtPartitionEntry> entries;
  ASSERT_EQ(read_pcat_partitions(made.handle, 0, kMaxPartitions, entries), kOk);
  ASSERT_EQ(entries.size(), 3u);
  const struct {
    std::uint8_t type;
    std::uint64_t start;
    std::uint64_t count;
  } expected[] = {{0x01, 2048, 6144}, {0x04, 8192, 40960}, {0x04, 49152, 32768}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].type, expected[i].type);
    EXPECT_EQ(entries[i].start_sector, expected[i].start);
    EXPECT_EQ(entries[i].sector_count, expected[i].count);
    MountedVolume volume;
    EXPECT_EQ(
        fat_mount(volume, made.handle, entries[i].start_sector * 512, entries[i].sector_count * 512, nullptr, false),
        kOk);
    fat_unmount(volume);
  }
}

TEST(DiskLayout, Pc98PartitionsTakeWholeCylindersFromCylinderOne) {
  const CreatableFormat* raw = creatable_format_named("raw66m");
  ASSERT_NE(raw, nullptr);
  LayoutRequest request;
  request.partitions = {"20M:ONE", "1000000"};
  LaidOut made(*raw, "66M", request);
  std::vector<Pc98PartitionEntry> entries;
  ASSERT_EQ(read_pc98_partitions(made.handle, 512, kMaxPartitions, entries), kOk);
  ASSERT_EQ(entries.size(), 2u);
  // Cylinders of 8 x 20 x 512 bytes: 20 MiB is 256 of them, 1,000,000
  // bytes 12 (the rest of a cylinder is not taken).
  EXPECT_EQ(entries[0].start_cylinder(), 1);
  EXPECT_EQ(entries[0].end_cylinder(), 256);
  EXPECT_EQ(entries[1].start_cylinder(), 257);
  EXPECT_EQ(entries[1].end_cylinder(), 268);
  EXPECT_EQ(entries[0].raw[1], 0x91);  // FAT16 below 32 MiB, active
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[0].name()), 16), "ONE             ");
}

}  // namespace
}  // namespace rvx
