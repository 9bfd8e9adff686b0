// Formatting new volumes: the width and cluster size the size chooses, the
// boot sectors as the engine's own mount reads them, and whole volumes
// written into image files that fsck.fat passes and the engine mounts.
#include "fat/fat_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fat/fat_fixture.h"
#include "fat/fat_layout.h"
#include "support/human68k_volume.h"
#include "support/memory_image.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

FatPlanRequest ask(std::uint64_t bytes, std::uint32_t bytes_per_sector = 512, std::optional<FatVariant> width = {},
                   std::uint32_t cluster_bytes = 0, bool human68k = false) {
  return {.volume_bytes = bytes,
          .bytes_per_sector = bytes_per_sector,
          .variant = width,
          .cluster_bytes = cluster_bytes,
          .human68k = human68k};
}

struct PlanCase {
  const char* name;
  FatPlanRequest request;
  FatVariant variant;
  std::uint32_t expected_cluster_bytes;
};

const std::vector<PlanCase>& plan_cases() {
  static const std::vector<PlanCase> cases = {
      {"fat12_2MiB", ask(2 * kMiB), FatVariant::Fat12, 512},
      {"fat12_4MiB_grows_clusters", ask(4 * kMiB), FatVariant::Fat12, 1024},
      {"fat16_16MiB", ask(16 * kMiB), FatVariant::Fat16, 2048},
      {"fat16_100MiB", ask(100 * kMiB), FatVariant::Fat16, 2048},
      {"fat16_512MiB", ask(512 * kMiB), FatVariant::Fat16, 8192},
      {"fat32_600MiB", ask(600 * kMiB), FatVariant::Fat32, 4096},
      {"fat32_48GiB", ask(48 * 1024 * kMiB), FatVariant::Fat32, 32768},
      {"fat16_asked_2000MiB", ask(2000 * kMiB, 512, FatVariant::Fat16), FatVariant::Fat16, 32768},
      {"fat32_asked_64MiB", ask(64 * kMiB, 512, FatVariant::Fat32), FatVariant::Fat32, 512},
      {"fat16_cluster_asked", ask(100 * kMiB, 512, {}, 4096), FatVariant::Fat16, 4096},
      {"fat16_1024_byte_sectors", ask(40 * kMiB, 1024), FatVariant::Fat16, 2048},
      {"fat16_4096_byte_sectors", ask(64 * kMiB, 4096), FatVariant::Fat16, 4096},
      {"human68k_fat16", ask(40 * kMiB, 1024, {}, 0, true), FatVariant::Fat16, 2048},
      {"human68k_fat12", ask(1 * kMiB, 1024, {}, 0, true), FatVariant::Fat12, 1024},
  };
  return cases;
}

FatVolumeParams plan(const PlanCase& c) {
  FatVolumeParams p;
  std::string refusal;
  EXPECT_TRUE(plan_fat_volume(c.request, p, refusal)) << c.name << ": " << refusal;
  return p;
}

// The 90-byte record the mount takes: the boot sector itself, or for a
// Human68k one the record built from its parameters.
BootRecord mounted_record(const FatVolumeParams& p, const std::vector<std::uint8_t>& sector) {
  BootRecord record{};
  if (!p.human68k) {
    std::copy_n(sector.begin(), record.size(), record.begin());
    return record;
  }
  // The Human68k parameters, most significant byte first, after the
  // formatter's text, moved to their places in the PC layout.
  EXPECT_EQ(std::string(sector.begin() + 2, sector.begin() + 14), "Hudson soft ");
  store_le16(&record[11], load_be16(&sector[18]));
  record[13] = sector[20];
  store_le16(&record[14], load_be16(&sector[22]));
  record[16] = sector[21];
  store_le16(&record[17], load_be16(&sector[24]));
  store_le16(&record[19], load_be16(&sector[26]));
  record[21] = 0xF8;
  store_le16(&record[22], sector[29]);
  store_le32(&record[32], load_be16(&sector[26]) == 0 ? load_be32(&sector[30]) : 0);
  return record;
}

TEST(FatFormatPlan, TheSizeChoosesWidthAndClusterAndTheMountAgrees) {
  for (const PlanCase& c : plan_cases()) {
    SCOPED_TRACE(c.name);
    const FatVolumeParams p = plan(c);
    EXPECT_EQ(p.variant, c.variant);
    EXPECT_EQ(p.cluster_bytes(), c.expected_cluster_bytes);
    std::vector<std::uint8_t> sector(p.bytes_per_sector);
    encode_fat_boot_sector(p, sector);
    const BootRecord record = mounted_record(p, sector);
    ASSERT_TRUE(check_boot_record(record));
    VolumeLayout layout;
    ASSERT_TRUE(compute_layout(record, layout));
    EXPECT_EQ(layout.variant, c.variant);
    EXPECT_EQ(layout.cluster_count, p.cluster_count());
    EXPECT_LE(table_bytes_needed(layout), layout.table_bytes());
    EXPECT_LE(layout.volume_bytes(), c.request.volume_bytes);
    if (!p.human68k) {
      EXPECT_EQ(sector[510] * 256 + sector[511], 0x55AA);
    }
  }
}

TEST(FatFormatPlan, RefusesWhatCannotBeMadeAndSaysWhy) {
  const struct {
    const char* name;
    FatPlanRequest request;
    const char* reason;
  } cases[] = {
      {"fat12_on_2GiB", ask(2048 * kMiB, 512, FatVariant::Fat12), "--fat 12: 2147483648 bytes are too large for FAT12"},
      {"fat16_on_3GiB", ask(3072 * kMiB, 512, FatVariant::Fat16), "too large for FAT16"},
      {"fat32_on_16MiB", ask(16 * kMiB, 512, FatVariant::Fat32), "too small for FAT32"},
      {"cluster_not_power_of_two", ask(100 * kMiB, 512, {}, 3000), "--cluster 3000: a cluster is a power of two"},
      {"cluster_above_32K", ask(100 * kMiB, 512, {}, 65536), "--cluster 65536"},
      {"cluster_too_small_for_fat16", ask(1024 * kMiB, 512, FatVariant::Fat16, 512), "too many clusters for FAT16"},
      {"human68k_fat32", ask(600 * kMiB, 1024, FatVariant::Fat32, 0, true), "Human68k volumes are FAT12 or FAT16"},
      {"tiny", ask(4096), "too small for a FAT volume"},
      {"beyond_32_bit_sectors", ask(3ull << 40), "at most 4294967295 sectors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FatVolumeParams p;
    std::string refusal;
    EXPECT_FALSE(plan_fat_volume(c.request, p, refusal));
    EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
  }
}

// A file of `bytes` filled at its start with old bytes (so that what the
// format must clear shows), opened as a flat disk.
struct FormattedFile {
  test::TempDir dir;
  std::string path = dir.file("volume.img");
  ImageHandle handle;

  FormattedFile(const FatVolumeParams& p, std::uint64_t bytes) {
    test::write_file(path, std::vector<std::uint8_t>(std::min<std::uint64_t>(bytes, 4 * kMiB), 0xE5));
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
    EXPECT_EQ(test::open_file_image(
                  handle, path,
                  test::sector_geometry(static_cast<std::uint32_t>(bytes / p.bytes_per_sector), p.bytes_per_sector)),
              kOk);
    EXPECT_EQ(format_fat_volume(handle, 0, p), kOk);
    EXPECT_EQ(image_flush(handle), kOk);
  }
};

TEST(FatFormatVolume, FsckFindsNothingToRemarkAndTheEngineMountsIt) {
  RVX_REQUIRE_TOOL("fsck.fat");
  for (const PlanCase& c : plan_cases()) {
    if (c.request.human68k || c.request.volume_bytes > 1024 * kMiB) continue;
    SCOPED_TRACE(c.name);
    FatVolumeParams p = plan(c);
    p.label = {'N', 'E', 'W', 'D', 'I', 'S', 'K', ' ', ' ', ' ', ' '};
    FormattedFile file(p, c.request.volume_bytes);
    const test::FsckResult checked = test::fsck(file.path);
    EXPECT_EQ(checked.exit_code, 0) << checked.output;
    // The tool's banner and its summary line, nothing else.
    EXPECT_EQ(std::count(checked.output.begin(), checked.output.end(), '\n'), 2) << checked.output;
    EXPECT_EQ(test::fsck_free_clusters(file.path), p.cluster_count() - (p.variant == FatVariant::Fat32 ? 1 : 0));
    MountedVolume volume;
    ASSERT_EQ(fat_mount(volume, file.handle, 0, c.request.volume_bytes, nullptr, false), kOk);
    const std::vector<ListingRecord> root = test::list(volume);
    ASSERT_EQ(root.size(), 1u);
    EXPECT_STREQ(root[0].short_name, "NEWDISK");
    EXPECT_EQ(root[0].attributes, 0x08);
    fat_unmount(volume);
  }
}

TEST(FatFormatVolume, Human68kVolumesPassAnIndependentCheckAndMountWithTheirOwnBootSector) {
  const test::Human68kGeometry* shapes[] = {&test::human68k_floppy(), &test::human68k_hard_disk()};
  for (const test::Human68kGeometry* g : shapes) {
    SCOPED_TRACE(g->name);
    FatVolumeParams p;
    p.human68k = true;
    p.variant = g->fat16 ? FatVariant::Fat16 : FatVariant::Fat12;
    p.bytes_per_sector = g->bytes_per_sector;
    p.sectors_per_cluster = g->sectors_per_cluster;
    p.reserved_sectors = g->reserved_sectors;
    p.table_copies = g->table_copies;
    p.table_sectors = g->table_sectors;
    p.root_entries = g->root_entries;
    p.total_sectors = g->total_sectors;
    p.media = g->media;
    const std::uint64_t bytes = std::uint64_t{g->total_sectors} * g->bytes_per_sector;
    FormattedFile file(p, bytes);
    const std::vector<std::uint8_t> image = test::read_file(file.path);
    const test::Human68kCheck checked = test::check_human68k_volume(image, *g, true);
    EXPECT_TRUE(checked.faults.empty()) << checked.faults.front();
    EXPECT_EQ(checked.free_clusters, g->cluster_count());
    // The table starts with the media entry in the table's byte order.
    const std::uint64_t table = g->table_offset(0);
    if (g->fat16) {
      EXPECT_EQ(image[table], 0xFF);
      EXPECT_EQ(image[table + 1], g->media);
    } else {
      EXPECT_EQ(image[table], g->media);
    }
    const BootRecord record = mounted_record(p, image);
    MountedVolume volume;
    ASSERT_EQ(fat_mount(volume, file.handle, 0, bytes, &record, true), kOk);
    EXPECT_TRUE(test::list(volume).empty());
    fat_unmount(volume);
  }
}

TEST(FatFormatVolume, RefusesParametersThatDescribeNoVolumeOnTheDisk) {
  const PlanCase c = plan_cases()[0];
  const FatVolumeParams p = plan(c);
  auto memory = std::make_shared<MemoryStream>(std::vector<std::uint8_t>(c.request.volume_bytes / 2, 0));
  ImageHandle handle;
  ASSERT_EQ(test::open_memory_image(handle, memory,
                                    test::sector_geometry(static_cast<std::uint32_t>(c.request.volume_bytes / 1024))),
            kOk);
  EXPECT_EQ(format_fat_volume(handle, 0, p), kErrUnsupported);  // twice the disk's size
  FatVolumeParams wrong_sectors = p;
  wrong_sectors.bytes_per_sector = 768;
  EXPECT_EQ(format_fat_volume(handle, 0, wrong_sectors), kErrUnsupported);
  EXPECT_TRUE(std::all_of(memory->bytes.begin(), memory->bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(FatFormatVolume, AFormatStoppedHalfWayLeavesNoBootRecordBehind) {
  const PlanCase c = plan_cases()[2];  // FAT16
  const FatVolumeParams p = plan(c);
  auto memory = std::make_shared<MemoryStream>(std::vector<std::uint8_t>(c.request.volume_bytes, 0xE5));
  ImageHandle handle;
  ASSERT_EQ(test::open_memory_image(handle, memory,
                                    test::sector_geometry(static_cast<std::uint32_t>(c.request.volume_bytes / 512))),
            kOk);
  ASSERT_EQ(format_fat_volume(handle, 0, p), kOk);
  BootRecord record{};
  std::copy_n(memory->bytes.begin(), record.size(), record.begin());
  ASSERT_TRUE(check_boot_record(record));
  for (const std::uint64_t stop_at : {2, 5}) {
    SCOPED_TRACE(stop_at);
    memory->fail_write_at = memory->writes + stop_at;
    memory->fail_sticky = true;
    EXPECT_EQ(format_fat_volume(handle, 0, p), kErrWrite);
    std::copy_n(memory->bytes.begin(), record.size(), record.begin());
    EXPECT_FALSE(check_boot_record(record));
    memory->fail_write_at = 0;
    ASSERT_EQ(format_fat_volume(handle, 0, p), kOk);
  }
}

}  // namespace
}  // namespace rvx
