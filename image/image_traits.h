// What the type code of an opened image tells the front end about the disk
// behind it: what kind of disk it is, which partition-table family it
// carries, a geometry the container does not record, and a boot record the
// volume lacks. One row per type code, next to the format table; a new format
// adds its row here and the front end needs no change.
#pragma once

#include <cstdint>

#include "image/image_handle.h"

namespace rvx {

enum class DiskKind : std::int32_t { Partitioned = 0, SingleFloppy = 1, FloppySet = 2 };
enum class PartitionScheme : std::int32_t { PcAt = 0, Pc98 = 1, FmTowns = 2, X68000 = 3 };

// How an opened image of the type is classified.
enum class ImageUse : std::uint8_t {
  AsDisk,       // by its own row
  ByInnerType,  // an overlay: by the row of the image under it
  Refused,      // not usable as a disk of the front end
};

// A boot record the volume is mounted with in place of its first sector.
enum class FixedBootRecord : std::uint8_t { None, RomDisk };

// Heads and sectors per track that replace the container's; 0 keeps its own.
struct GeometryOverride {
  std::uint32_t heads = 0;
  std::uint32_t sectors_per_track = 0;

  constexpr bool operator==(const GeometryOverride&) const = default;
};

// What a type calls the image it reads through (a parent, a backing file, a
// base) and the files it names beside its own, for the reports that list
// an image's files.
enum class ParentRole : std::uint8_t { Parent, BackingFile, Base };
enum class CompanionRole : std::uint8_t { Companion, Extent, SplitPart, DataFile, BundleFile };

struct ImageTraits {
  ImageUse use = ImageUse::AsDisk;
  DiskKind disk_kind = DiskKind::Partitioned;
  PartitionScheme scheme = PartitionScheme::PcAt;
  GeometryOverride geometry{};
  FixedBootRecord boot_record = FixedBootRecord::None;
  bool overlay_base = false;  // may lie under an overlay image
  ParentRole parent_role = ParentRole::Parent;
  CompanionRole companion_role = CompanionRole::Companion;
  bool read_only_format = false;  // reads its disk and refuses every write, whatever the open asks
  // Holds the disk in memory and makes its file anew only at the flush: what
  // is written reaches the file then, not before.
  bool written_at_flush = false;

  constexpr bool operator==(const ImageTraits&) const = default;
};

// The row of a type code: 0-33 from the table, -1 the flat image with its
// geometry sidecar, -2 the overlay; any other code (an unopened handle among
// them) a partitioned PC/AT disk that no overlay may lie over.
const ImageTraits& image_traits(ImageType type);

// The row that says how the disk of an opened image is used: its type's row,
// and for an overlay the row of the image under it, whose geometry and boot
// record the overlay's disk shares.
const ImageTraits& image_disk_traits(const ImageHandle& handle);

// The geometry with the type's override applied.
DiskGeometry apply_geometry_override(const ImageTraits& traits, DiskGeometry geometry);

}  // namespace rvx
