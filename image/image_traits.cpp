#include "image/image_traits.h"

#include <array>

namespace rvx {
namespace {

using TraitsTable = std::array<ImageTraits, kImageTableSize>;

constexpr ImageTraits kPcAtDisk = {.overlay_base = true};
constexpr ImageTraits kPc98Disk = {.scheme = PartitionScheme::Pc98, .overlay_base = true};
constexpr ImageTraits kFloppy = {.disk_kind = DiskKind::SingleFloppy, .overlay_base = true};
constexpr ImageTraits kFloppySet = {.disk_kind = DiskKind::FloppySet, .overlay_base = true};

constexpr TraitsTable make_traits_table() {
  TraitsTable table{};
  for (ImageType type : {kImageVmdk, kImageVhdDynamic, kImageCowd3Base, kImageCowd3Child, kImageCowd1Base,
                         kImageCowd1Child, kImageVhdx, kImageVhdFixed, kImageParallels, kImageParallelsBundle,
                         kImageChainedSparse, kImageQcow, kImageQcow2, kImageVdi})
    table[type] = kPcAtDisk;
  // Bochs images are used with 16 heads of 63 sectors per track, whatever
  // geometry their header gives.
  table[kImageBochs] = {.geometry = {.heads = 16, .sectors_per_track = 63}, .overlay_base = true};
  for (ImageType type : {kImageHdi, kImageThd, kImageNhd, kImageVhd100, kImageRaw66M, kImageSlh})
    table[type] = kPc98Disk;
  table[kImageRawMiB] = {.scheme = PartitionScheme::FmTowns, .overlay_base = true};
  for (ImageType type : {kImageFdi, kImageNfd0, kImageNfd1, kImageDcp, kImageSectorIndex, kImageImz})
    table[type] = kFloppy;
  table[kImageD88] = kFloppySet;
  table[kImageFloppyArchive] = kFloppySet;
  table[kImageDim] = {.disk_kind = DiskKind::SingleFloppy, .scheme = PartitionScheme::X68000, .overlay_base = true};
  table[kImageSizedHeader] = kFloppy;
  // A ROM disk's first sector holds no boot record of its own.
  table[kImageRomDisk] = {
      .disk_kind = DiskKind::SingleFloppy, .boot_record = FixedBootRecord::RomDisk, .overlay_base = true};
  table[kImageDim].written_at_flush = true;
  table[kImageImz].written_at_flush = true;
  // The names of the files the types open beside their own.
  table[kImageQcow].parent_role = ParentRole::BackingFile;
  table[kImageQcow2].parent_role = ParentRole::BackingFile;
  table[kImageVmdk].companion_role = CompanionRole::Extent;
  table[kImageCowd3Base].companion_role = CompanionRole::SplitPart;
  table[kImageCowd3Child].companion_role = CompanionRole::SplitPart;
  table[kImageSectorIndex].companion_role = CompanionRole::DataFile;
  table[kImageParallelsBundle].companion_role = CompanionRole::BundleFile;
  table[kImageVhdx].read_only_format = true;
  table[kImageFloppyArchive].read_only_format = true;
  return table;
}

// The unused code 15 keeps the default row: a PC/AT disk that no overlay
// lies over.
constexpr TraitsTable kImageTraits = make_traits_table();
static_assert(kImageTraits.size() == 34, "one row per type code 0-33");

constexpr ImageTraits kFlatTraits = {.use = ImageUse::Refused};
constexpr ImageTraits kOverlayTraits = {.use = ImageUse::ByInnerType, .parent_role = ParentRole::Base};
constexpr ImageTraits kOtherTraits = {};

}  // namespace

const ImageTraits& image_disk_traits(const ImageHandle& handle) {
  if (image_traits(handle.type).use != ImageUse::ByInnerType) return image_traits(handle.type);
  return image_traits(image_inner_type(handle));
}

const ImageTraits& image_traits(ImageType type) {
  if (type >= 0 && type < kImageTableSize) return kImageTraits[static_cast<std::size_t>(type)];
  if (type == kImageFlat) return kFlatTraits;
  if (type == kImageOverlay) return kOverlayTraits;
  return kOtherTraits;
}

DiskGeometry apply_geometry_override(const ImageTraits& traits, DiskGeometry geometry) {
  if (traits.geometry.heads != 0) geometry.heads = traits.geometry.heads;
  if (traits.geometry.sectors_per_track != 0) geometry.sectors_per_track = traits.geometry.sectors_per_track;
  return geometry;
}

}  // namespace rvx
