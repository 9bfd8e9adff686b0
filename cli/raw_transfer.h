// Copying a whole partition (or floppy) to or from a flat host file, byte
// for byte, in pieces of 256 KiB. The host file offset always equals the
// offset within the partition.
#pragma once

#include <cstdint>

#include "cli/run_command.h"
#include "image/image_handle.h"

namespace rvx {

constexpr std::uint32_t kRawPieceBytes = 0x40000;

// Progress of a transfer over `total` bytes in pieces of at most `piece_size`.
struct ChunkWalk {
  std::uint32_t index = 0;
  std::uint32_t length = 0;
  std::uint64_t position = 0;
  std::uint64_t total = 0;
  std::uint64_t remaining = 0;
  std::uint32_t piece_size = 0;

  static ChunkWalk start(std::uint32_t piece_size, std::uint64_t total);
  bool more() const { return remaining != 0; }
  void next();
};

// BG: partition -> new flat file. 0 or 1 (failure already reported).
int raw_get(const ImageHandle& handle, const DiskRange& range, const char* flat_path);
// BP: flat file of exactly the partition's size -> partition. 0 or 1.
int raw_put(const ImageHandle& handle, const DiskRange& range, const char* flat_path);

}  // namespace rvx
