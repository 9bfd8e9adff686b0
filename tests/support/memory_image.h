// In-memory images for tests: helpers that open a memory buffer (the image
// layer's MemoryStream) or a host file as a flat image (type -1) of a given
// geometry, and a sector pattern.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/byte_stream.h"
#include "image/image_handle.h"
#include "image/memory_stream.h"

namespace rvx::test {

using rvx::MemoryStream;
using rvx::open_memory_stream;

// A context whose opener opens the memory bytes, whatever the name.
inline OpenContext memory_context(MemoryStream& memory) {
  return OpenContext{.opener = open_memory_stream, .user_data = &memory};
}

inline DiskGeometry sector_geometry(std::uint32_t total_sectors, std::uint32_t bytes_per_sector = 512,
                                    std::uint32_t heads = 16, std::uint32_t sectors_per_track = 63) {
  return DiskGeometry{.total_sectors = total_sectors,
                      .heads = heads,
                      .sectors_per_track = sectors_per_track,
                      .bytes_per_sector = bytes_per_sector};
}

// Opens the memory bytes as a type -1 image with the disk at `data_offset`.
[[nodiscard]] ResultCode open_memory_image(ImageHandle& handle, const std::shared_ptr<MemoryStream>& memory,
                                           const DiskGeometry& geometry, std::uint32_t data_offset = 0,
                                           bool read_only = false);
// Opens a host file as a type -1 image with the disk at `data_offset`.
[[nodiscard]] ResultCode open_file_image(ImageHandle& handle, const std::string& path, const DiskGeometry& geometry,
                                         std::uint32_t data_offset = 0, bool read_only = false);

// Bytes whose every sector holds its sector number (little-endian 32-bit)
// repeated, so that a sector read from the wrong place shows.
std::vector<std::uint8_t> sector_pattern(std::uint32_t sectors, std::uint32_t bytes_per_sector = 512);

}  // namespace rvx::test
