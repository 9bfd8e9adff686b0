// In-memory streams and images for tests: a ByteStream over a byte vector
// with counted transfers and injected failures, and helpers that open a
// memory buffer or a host file as a flat image (type -1) of a given geometry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/byte_stream.h"
#include "image/image_handle.h"

namespace rvx::test {

// The bytes and the fault plan, shared between the test and every stream
// opened over them, so that the test still sees the bytes after the image
// that used them is closed. Create it with std::make_shared.
class MemoryStream : public std::enable_shared_from_this<MemoryStream> {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<std::uint8_t> bytes) : bytes(std::move(bytes)) {}

  // A ByteStream over these bytes. Writes stay within the current size
  // unless `growable` is set (then a write past the end extends it).
  StreamPtr open();

  std::vector<std::uint8_t> bytes;

  // Faults: the Nth read (or write) counted from 1 fails, 0 never; with the
  // sticky flag every transfer from the Nth on fails. A failed transfer
  // changes nothing.
  std::uint64_t fail_read_at = 0;
  std::uint64_t fail_write_at = 0;
  bool fail_sticky = false;
  bool fail_size = false;
  bool fail_sync = false;  // every sync fails
  bool read_only = false;  // every write fails
  bool growable = false;

  // Transfers attempted so far, failed ones included.
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t syncs = 0;
  // The value of `writes` at the last sync.
  std::uint64_t writes_at_sync = 0;

  // With log_writes set, every write that succeeded, in order.
  struct Transfer {
    std::uint64_t offset;
    std::uint32_t length;
  };
  bool log_writes = false;
  std::vector<Transfer> write_log;
};

// A StreamOpener whose user data is a MemoryStream*; the name is ignored.
// Read-only opens refuse writes; the MemoryStream's own flag also applies.
int open_memory_stream(const char* name, bool read_only, StreamPtr& out, void* user_data);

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
