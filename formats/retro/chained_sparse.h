// Chained sparse images (magic 0x02468ACE): a 256-byte header, a map of
// fixed-size blocks, and the stored blocks from the first block boundary
// after the map. A block the map does not hold reads from the parent, the
// file of the same name whose last digit is one less (disk.3 over disk.2
// over disk.1 over disk.0), or as zeros at the bottom of the chain.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/block_map_engine.h"
#include "image/open_context.h"

namespace rvx {

constexpr std::uint32_t kChainedHeaderBytes = 256;
constexpr std::uint32_t kChainedMagic = 0x02468ACE;
constexpr std::uint32_t kChainedVersion = 1;
constexpr std::uint32_t kChainedNoSlot = 0xFFFFFFFF;
constexpr std::uint32_t kChainedSectorBytes = 512;

// Header fields.
constexpr std::size_t kChainedMagicField = 0;
constexpr std::size_t kChainedVersionField = 4;
constexpr std::size_t kChainedBlockSize = 8;
constexpr std::size_t kChainedBlockCount = 12;

enum class ChainedRule { Valid, Magic, Version, BlockSize, DiskSize };

struct ChainedHeader {
  std::uint32_t block_bytes = 0;
  std::uint32_t block_count = 0;
  std::uint64_t data_start = 0;
  std::uint32_t total_sectors = 0;
};

// Checks the header fields in order and decodes them. No I/O.
ChainedRule decode_chained_header(std::span<const std::uint8_t, kChainedHeaderBytes> bytes, ChainedHeader& out);

// The parent's name: `path` with its last character, a digit from 1 to 9,
// one less. False when the name ends otherwise (the image has no parent).
bool chained_parent_name(const std::string& path, std::string& out);

class ChainedSparseState final : public BlockMapClient {
 public:
  void disk_geometry(DiskGeometry& out) const { out = geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
    return engine.read(offset, length, buffer);
  }
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
    return engine.write(offset, length, buffer);
  }
  [[nodiscard]] ResultCode flush() const { return stream->sync() ? kOk : kErrWrite; }

  ResultCode locate(std::uint32_t block, BlockSlot& out) override;
  ResultCode place(std::uint32_t block, std::uint64_t& data_offset, bool& zeroed) override;
  ResultCode record(std::uint32_t block, std::uint64_t data_offset, std::uint32_t held_offset,
                    std::uint32_t held_length) override;
  std::uint64_t stored_limit() const override { return file_bytes; }

  DiskGeometry geometry;
  StreamPtr stream;
  ChainedHeader header;
  std::vector<std::uint32_t> map;
  std::uint64_t next_slot = 0;
  std::uint64_t file_bytes = 0;
  BlockMapEngine engine;
};

[[nodiscard]] ResultCode open_chained_sparse(ChainedSparseState& state, const OpenContext& context, const char* path,
                                             bool read_only);

}  // namespace rvx
