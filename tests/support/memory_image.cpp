/*
 * Opens a memory buffer or a host file as a flat image through the same open call, differing in
 * the opener passed, and fills buffers with numbered sectors.
 */
#include "support/memory_image.h"

#include "image/flat_image.h"
#include "text/byte_order.h"

namespace rvx::test {

ResultCode open_memory_image(ImageHandle& handle, const std::shared_ptr<MemoryStream>& memory,
                             const DiskGeometry& geometry, std::uint32_t data_offset, bool read_only) {
  return open_flat_with_geometry(handle, "memory", read_only, data_offset, geometry, open_memory_stream, memory.get());
}

ResultCode open_file_image(ImageHandle& handle, const std::string& path, const DiskGeometry& geometry,
                           std::uint32_t data_offset, bool read_only) {
  return open_flat_with_geometry(handle, path.c_str(), read_only, data_offset, geometry);
}

std::vector<std::uint8_t> sector_pattern(std::uint32_t sectors, std::uint32_t bytes_per_sector) {
  std::vector<std::uint8_t> bytes(std::uint64_t{sectors} * bytes_per_sector);
  for (std::uint32_t s = 0; s < sectors; ++s) {
    std::uint8_t* sector = bytes.data() + std::uint64_t{s} * bytes_per_sector;
    // Only whole 4-byte words are written, so a sector size that is not a multiple of 4 keeps
    // zeros at its end. Sector 300 repeats 2C 01 00 00.
    for (std::uint32_t i = 0; i + 4 <= bytes_per_sector; i += 4) store_le32(sector + i, s);
  }
  return bytes;
}

}  // namespace rvx::test
