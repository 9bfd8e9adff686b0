// Chained sparse images behind the block-mapped engine. A new block is
// filled whole (from the parent, or zeros) before its map entry is written.
#include "formats/retro/chained_sparse.h"

#include <algorithm>
#include <limits>
#include <new>

#include "image/checked_math.h"
#include "image/format_kit.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

// The map is read in pieces of this size.
constexpr std::size_t kMapPieceBytes = std::size_t{1} << 20;

}  // namespace

ChainedRule decode_chained_header(std::span<const std::uint8_t, kChainedHeaderBytes> bytes, ChainedHeader& out) {
  if (load_le32(&bytes[kChainedMagicField]) != kChainedMagic) return ChainedRule::Magic;
  if (load_le32(&bytes[kChainedVersionField]) != kChainedVersion) return ChainedRule::Version;
  const std::uint32_t block = load_le32(&bytes[kChainedBlockSize]);
  // A block of less than a sector would give the disk no whole sectors.
  if (block < kChainedSectorBytes || (block & (block - 1)) != 0) return ChainedRule::BlockSize;
  out.block_bytes = block;
  out.block_count = load_le32(&bytes[kChainedBlockCount]);
  const std::uint64_t sectors = std::uint64_t{block / kChainedSectorBytes} * out.block_count;
  if (sectors > std::numeric_limits<std::uint32_t>::max()) return ChainedRule::DiskSize;
  out.total_sectors = static_cast<std::uint32_t>(sectors);
  // The first multiple of the block size at or after the map's end.
  const std::uint64_t map_end = kChainedHeaderBytes + std::uint64_t{out.block_count} * 4;
  out.data_start = std::max<std::uint64_t>((map_end + block - 1) / block * block, block);
  return ChainedRule::Valid;
}

bool chained_parent_name(const std::string& path, std::string& out) {
  if (path.empty()) return false;
  const char last = path.back();
  if (last < '1' || last > '9') return false;
  out = path;
  out.back() = static_cast<char>(last - 1);
  return true;
}

ResultCode ChainedSparseState::locate(std::uint32_t block, BlockSlot& out) {
  const std::uint32_t slot = map[block];
  out.stored = slot != kChainedNoSlot;
  out.data_offset = 0;
  if (!out.stored) return kOk;
  std::uint64_t offset = 0;
  if (!checked_mul(slot, header.block_bytes, offset) || !checked_add(header.data_start, offset, out.data_offset)) {
    return kErrFormat;
  }
  return kOk;
}

ResultCode ChainedSparseState::place(std::uint32_t, std::uint64_t& data_offset, bool& zeroed) {
  // A slot of all ones would read as "not stored".
  if (next_slot >= kChainedNoSlot) return kErrWrite;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  if (!checked_mul(next_slot, header.block_bytes, offset) || !checked_add(header.data_start, offset, data_offset) ||
      !checked_add(data_offset, header.block_bytes, end) ||
      end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return kErrWrite;
  }
  zeroed = data_offset >= file_bytes;
  return kOk;
}

ResultCode ChainedSparseState::record(std::uint32_t block, std::uint64_t data_offset, std::uint32_t, std::uint32_t) {
  const auto slot = static_cast<std::uint32_t>(next_slot);
  std::uint8_t entry[4];
  store_le32(entry, slot);
  if (!stream->write(kChainedHeaderBytes + std::uint64_t{block} * 4, 4, entry)) return kErrGrowFatal;
  map[block] = slot;
  ++next_slot;
  file_bytes = std::max(file_bytes, data_offset + header.block_bytes);
  return kOk;
}

namespace {

// The parent, opened read-only as an image of this type; none when its file
// cannot be opened, unless it is there but refused (a FIFO, a loop).
ResultCode open_parent(const OpenContext& context, const char* path, const DiskGeometry& geometry, DiskObject& out) {
  std::string name;
  if (!chained_parent_name(path, name)) return kOk;
  ImageHandle parent;
  const ResultCode rc = open_image_as(
      parent, probe_format<kImageChainedSparse, ChainedSparseState, open_chained_sparse>, name.c_str(), true, context);
  if (rc == kErrOpen && !file_refused(context, name.c_str())) return kOk;
  if (rc != kOk) return rc;
  DiskGeometry g;
  image_geometry(parent, g);
  if (g.total_sectors != geometry.total_sectors || g.bytes_per_sector != geometry.bytes_per_sector) {
    return kErrFormat;
  }
  return disk_from_image(parent, out);
}

}  // namespace

ResultCode open_chained_sparse(ChainedSparseState& state, const OpenContext& context, const char* path,
                               bool read_only) {
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  std::array<std::uint8_t, kChainedHeaderBytes> raw{};
  if (!stream.read(0, kChainedHeaderBytes, raw.data())) return kErrRead;
  if (decode_chained_header(raw, state.header) != ChainedRule::Valid) return kErrFormat;
  const ChainedHeader& h = state.header;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  if (!table_fits(kChainedHeaderBytes, h.block_count, 4, size)) return kErrRead;
  if (!charge_table_bytes(context, std::uint64_t{h.block_count} * 4)) return kErrFormat;
  std::vector<std::uint8_t> piece;
  try {
    piece.resize(std::min<std::size_t>(std::size_t{h.block_count} * 4, kMapPieceBytes));
    state.map.resize(h.block_count);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  for (std::uint32_t done = 0; done < h.block_count;) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(h.block_count - done, piece.size() / 4));
    if (!stream.read(kChainedHeaderBytes + std::uint64_t{done} * 4, n * 4, piece.data())) return kErrRead;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t slot = load_le32(&piece[std::size_t{i} * 4]);
      state.map[done + i] = slot;
      if (slot != kChainedNoSlot) state.next_slot = std::max<std::uint64_t>(state.next_slot, slot + std::uint64_t{1});
    }
    done += n;
  }
  state.file_bytes = size;
  state.geometry = DiskGeometry{
      .total_sectors = h.total_sectors, .heads = 16, .sectors_per_track = 63, .bytes_per_sector = kChainedSectorBytes};
  DiskObject parent;
  if (const ResultCode rc = open_parent(context, path, state.geometry, parent); rc != kOk) return rc;
  state.stream = stream.take();
  const BlockMapLayout layout{.block_bytes = h.block_bytes,
                              .unit_bytes = h.block_bytes,
                              .disk_bytes = state.geometry.capacity(),
                              .parent_fill_failure = kErrParentFatal};
  if (const ResultCode rc = state.engine.attach(state, *state.stream, layout, std::move(parent)); rc != kOk) {
    state.stream.reset();
    return rc;
  }
  return kOk;
}

}  // namespace rvx
