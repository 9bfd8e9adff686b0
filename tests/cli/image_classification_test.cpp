// The front end's view of an opened image by its type code: the rows of the
// traits table against the classification of the open, the geometry and boot
// record a row supplies, and a partition scheme that names no table.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "cli/open_image.h"
#include "cli/run_command.h"
#include "fat/fat_layout.h"
#include "support/memory_image.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

struct Classified {
  ResultCode rc;
  DiskKind kind;
  PartitionScheme scheme;
};

Classified classify(ImageType type, ImageType inner) {
  OpenedImageInfo info;
  const ResultCode rc = classify_image(type, inner, info);
  return {rc, info.disk_kind, info.scheme};
}

bool in(ImageType t, ImageType low, ImageType high) { return t >= low && t <= high; }

// The open's classification as the command line documents it, written out
// range by range.
Classified expected_own(ImageType t) {
  constexpr auto kPart = DiskKind::Partitioned;
  if (t == kImageFlat) return {kErrFormat, kPart, PartitionScheme::PcAt};
  if (in(t, 16, 21)) return {kOk, kPart, PartitionScheme::Pc98};
  if (t == 22) return {kOk, kPart, PartitionScheme::FmTowns};
  if (t == 24 || t == 29) return {kOk, DiskKind::FloppySet, PartitionScheme::PcAt};
  if (t == 31) return {kOk, DiskKind::SingleFloppy, PartitionScheme::X68000};
  if (in(t, 23, 33)) return {kOk, DiskKind::SingleFloppy, PartitionScheme::PcAt};
  return {kOk, kPart, PartitionScheme::PcAt};  // 0-14, and any code outside the table
}

// An overlay is used as the image under it, a floppy set under it as a
// single floppy; the unused code, a flat image of given geometry and an
// unopened handle lie under no overlay.
Classified expected_under_overlay(ImageType inner) {
  if (inner < 0 || inner == 15 || inner > 33) return {kErrFormat, DiskKind::Partitioned, PartitionScheme::PcAt};
  Classified own = expected_own(inner);
  if (own.kind == DiskKind::FloppySet) own.kind = DiskKind::SingleFloppy;
  return own;
}

TEST(ImageClassification, EveryTypeCodeAsTheOpenClassifiesIt) {
  for (ImageType type = -4; type <= 36; ++type) {
    if (type == kImageOverlay) continue;
    const Classified got = classify(type, kImageNone);
    const Classified want = expected_own(type);
    EXPECT_EQ(got.rc, want.rc) << type;
    if (want.rc != kOk) continue;
    EXPECT_EQ(got.kind, want.kind) << type;
    EXPECT_EQ(got.scheme, want.scheme) << type;
  }
  for (ImageType inner = -4; inner <= 36; ++inner) {
    const Classified got = classify(kImageOverlay, inner);
    const Classified want = expected_under_overlay(inner);
    EXPECT_EQ(got.rc, want.rc) << "overlay over " << inner;
    if (want.rc != kOk) continue;
    EXPECT_EQ(got.kind, want.kind) << "overlay over " << inner;
    EXPECT_EQ(got.scheme, want.scheme) << "overlay over " << inner;
  }
}

TEST(ImageClassification, GeometryAndBootRecordRows) {
  const DiskGeometry container{.total_sectors = 20000, .heads = 4, .sectors_per_track = 17, .bytes_per_sector = 512};
  for (ImageType type = -2; type <= 34; ++type) {
    const ImageTraits& traits = image_traits(type);
    const DiskGeometry seen = apply_geometry_override(traits, container);
    // Only Bochs images take a geometry of their own: 16 heads of 63 sectors.
    const bool bochs = type == kImageBochs;
    EXPECT_EQ(seen.heads, bochs ? 16u : 4u) << type;
    EXPECT_EQ(seen.sectors_per_track, bochs ? 63u : 17u) << type;
    EXPECT_EQ(seen.total_sectors, 20000u) << type;
    EXPECT_EQ(seen.bytes_per_sector, 512u) << type;
    // Only ROM disks are mounted with a prepared record.
    EXPECT_EQ(fixed_boot_record(traits.boot_record).has_value(), type == kImageRomDisk) << type;
  }
}

TEST(ImageClassification, FloppyDumpExtensionIsThatOfTheFileName) {
  EXPECT_TRUE(is_floppy_dump_extension("/img/DISK.Ima"));
  EXPECT_TRUE(is_floppy_dump_extension("/img/.xdf"));
  EXPECT_FALSE(is_floppy_dump_extension("/img/disk.imaa"));
  EXPECT_FALSE(is_floppy_dump_extension("/img/disk"));
  EXPECT_FALSE(is_floppy_dump_extension("/img/x.ima/disk"));
}

// A scheme value that names no partition table is refused; it is never read
// as another family's table, here an FM-Towns table that is really there.
TEST(ImageClassification, UnknownSchemeIsAFailure) {
  std::vector<std::uint8_t> bytes(1u << 20);
  const std::uint8_t marks[] = {'I', 'P', 'L', '4'};
  const std::uint8_t maker[] = {0x95, 0x78, 0x8E, 0x6D, 0x92, 0xCA};
  std::copy(std::begin(marks), std::end(marks), bytes.begin());
  std::copy(std::begin(maker), std::end(maker), bytes.begin() + 512);
  bytes[544 + 1] = 0x01;  // one entry: type 1, sectors 64-127
  bytes[544 + 2] = 64;
  bytes[544 + 6] = 64;
  auto memory = std::make_shared<MemoryStream>(bytes);
  ImageHandle handle;
  ASSERT_EQ(open_memory_image(handle, memory, sector_geometry(2048), 0, true), kOk);
  const std::vector<TextSlice> root;
  const CommandRequest request{.action = CommandAction::PartitionList, .components = &root};

  OpenedImageInfo towns;
  towns.scheme = PartitionScheme::FmTowns;
  int result = -1;
  EXPECT_EQ(capture_stdout([&] { result = run_command(handle, towns, request); }), "0 01[] 0MB 64-\n");
  EXPECT_EQ(result, 0);

  OpenedImageInfo unknown;
  unknown.scheme = static_cast<PartitionScheme>(4);
  EXPECT_EQ(capture_stdout([&] { result = run_command(handle, unknown, request); }),
            sjis_line("イメージのオープンに失敗しました。"));
  EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace rvx::test
