// Opening the disk image named on the command line and classifying it: a
// partitioned disk of one of the partition-table families, a single floppy,
// or a set of floppies held in one file.
#pragma once

#include <cstdint>

#include "image/image_handle.h"
#include "image/image_traits.h"

namespace rvx {

struct OpenedImageInfo {
  DiskGeometry geometry;  // set only by the headerless-floppy fallback
  DiskKind disk_kind = DiskKind::Partitioned;
  PartitionScheme scheme = PartitionScheme::PcAt;
};

// The classification of an opened image by its type's row of the traits
// table (and, for an overlay, the row of the image under it). A result other
// than 0 refuses the image.
[[nodiscard]] ResultCode classify_image(ImageType type, ImageType inner_type, OpenedImageInfo& info);

// The headerless floppy dumps accepted by their extension and exact size.
bool is_floppy_dump_extension(const char* full_path);

// Detector first, then the X68000 whole-disk probes, then the headerless
// floppy fallback. A file that nothing accepts and that has no floppy-dump
// extension is left unopened (result 0, handle of type 34); the partition step then fails on it. An image file
// that cannot be opened at all (locked, no permission, read-only for a
// writing command, a folder) is reported here with its cause; -201.
// `files`, when given, is the chain the open runs in (a survey, or a caller
// that lists the files the image consists of).
[[nodiscard]] ResultCode open_image(bool read_only, OpenedImageInfo& info, ImageHandle& handle, const char* full_path,
                                    OpenChain* files = nullptr);

}  // namespace rvx
