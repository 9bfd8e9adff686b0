// The shape of a disk that is about to be made: what a new container is
// created for, and what the layout written onto it is chosen by.
#pragma once

#include <cstdint>
#include <string>

#include "image/image_handle.h"

namespace rvx {

struct NewDisk {
  // total_sectors, heads, sectors_per_track and bytes_per_sector; capacity()
  // is the disk's size in bytes. Cylinders are total / (heads x sectors).
  DiskGeometry geometry;
  bool floppy = false;
  // The floppy's media kind as the floppy containers record it (2HD, 2DD,
  // 2HC, 1440K...): the shape's name, upper case; empty for a hard disk.
  std::string floppy_shape;
};

// What the user asked of the container beyond its format.
struct ContainerOptions {
  bool fixed = false;          // VDI and VHD: all blocks allocated
  std::string compat;          // qcow2: "1.1" (default) or "0.10"
  std::string base;            // an overlay's or child's base, resolved host path
  std::uint32_t floppies = 1;  // D88: floppies in the set
};

}  // namespace rvx
