// The engine of block-mapped images (see block_map_engine.h).
#include "image/block_map_engine.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "image/checked_math.h"
#include "image/zero_bytes.h"

namespace rvx {

ResultCode BlockMapClient::held_run(std::uint32_t, std::uint32_t, std::uint32_t limit, bool& held,
                                    std::uint32_t& length) {
  held = true;
  length = limit;
  return kOk;
}

ResultCode BlockMapClient::mark_held(std::uint32_t, std::uint32_t, std::uint32_t) { return kOk; }

ResultCode BlockMapEngine::attach(BlockMapClient& client, const ByteStream& stream, const BlockMapLayout& layout,
                                  DiskObject parent) {
  const std::uint32_t block = layout.block_bytes;
  const std::uint32_t unit = layout.unit_bytes;
  // Blocks held whole may be of any size (some producers cut disks into
  // clusters of 63 sectors); blocks held in units are a power of two of them.
  if (block == 0 || unit == 0) return kErrFormat;
  if (unit != block && ((block & (block - 1)) != 0 || (unit & (unit - 1)) != 0 || unit > block)) return kErrFormat;
  const std::uint64_t count = layout.disk_bytes / block + (layout.disk_bytes % block != 0 ? 1 : 0);
  if (count > std::numeric_limits<std::uint32_t>::max()) return kErrFormat;
  if (parent.state != nullptr) {
    DiskGeometry g;
    parent.ops->geometry(parent.state, g);
    if (g.bytes_per_sector == 0) return kErrFormat;
    if (g.capacity() < layout.disk_bytes) {
      // A shorter parent reads as zeros past its end.
      const std::uint64_t sectors =
          layout.disk_bytes / g.bytes_per_sector + (layout.disk_bytes % g.bytes_per_sector != 0);
      DiskObject window;
      if (const ResultCode rc = wrap_disk_window(parent, true, sectors, window); rc < 0) {
        return rc;
      }
      parent = std::move(window);
    }
  }
  client_ = &client;
  stream_ = &stream;
  layout_ = layout;
  block_count_ = static_cast<std::uint32_t>(count);
  parent_ = std::move(parent);
  return kOk;
}

std::uint32_t BlockMapEngine::block_length(std::uint32_t block) const {
  const std::uint64_t start = std::uint64_t{block} * layout_.block_bytes;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(layout_.block_bytes, layout_.disk_bytes - start));
}

ResultCode BlockMapEngine::checked_slot(std::uint32_t block, BlockSlot& slot) {
  if (const ResultCode rc = client_->locate(block, slot); rc < 0) return rc;
  // A stored place must lie wholly in the file's data.
  if (slot.stored && !range_fits(slot.data_offset, block_length(block), client_->stored_limit())) return kErrFormat;
  return kOk;
}

ResultCode BlockMapEngine::read_hole(std::uint64_t disk_offset, std::uint32_t length, std::uint8_t* buffer) {
  if (parent_.state == nullptr) {
    std::memset(buffer, 0, length);
    return kOk;
  }
  const ResultCode rc = parent_.ops->read(parent_.state, disk_offset, length, buffer);
  return rc < 0 ? rc : kOk;
}

ResultCode BlockMapEngine::read_piece(const Piece& piece, std::uint8_t* buffer, StreamReadRun& run) {
  BlockSlot slot;
  if (const ResultCode rc = checked_slot(piece.block, slot); rc < 0) return rc;
  if (!slot.stored) return read_hole(piece.disk_offset, piece.length, buffer);
  std::uint32_t done = 0;
  while (done < piece.length) {
    bool held = false;
    std::uint32_t n = 0;
    const std::uint32_t at = piece.offset + done;
    if (const ResultCode rc = client_->held_run(piece.block, at, piece.length - done, held, n); rc < 0) return rc;
    if (n == 0 || n > piece.length - done) return kErrFormat;
    const ResultCode rc =
        held ? run.add(slot.data_offset + at, buffer + done, n) : read_hole(piece.disk_offset + done, n, buffer + done);
    if (rc < 0) return rc;
    done += n;
  }
  return kOk;
}

// The part of a transfer from disk offset `at` that lies in one block, at
// most `left` bytes.
BlockMapEngine::Piece BlockMapEngine::piece_at(std::uint64_t at, std::uint32_t left) const {
  Piece p{.block = static_cast<std::uint32_t>(at / layout_.block_bytes),
          .offset = static_cast<std::uint32_t>(at % layout_.block_bytes),
          .length = 0,
          .disk_offset = at};
  p.length = std::min(left, layout_.block_bytes - p.offset);
  return p;
}

bool BlockMapEngine::may_hold_data(std::uint64_t offset, std::uint64_t length) {
  if (parent_.state != nullptr || client_ == nullptr || layout_.block_bytes == 0 ||
      !range_fits(offset, length, layout_.disk_bytes)) {
    return true;
  }
  const std::uint64_t end = offset + length;
  for (std::uint64_t at = offset; at < end; at = (at / layout_.block_bytes + 1) * layout_.block_bytes) {
    BlockSlot slot;
    if (checked_slot(static_cast<std::uint32_t>(at / layout_.block_bytes), slot) < 0 || slot.stored) return true;
  }
  return false;
}

ResultCode BlockMapEngine::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  if (!range_fits(offset, length, layout_.disk_bytes)) return kErrUnsupported;
  StreamReadRun run(*stream_);
  std::uint32_t done = 0;
  while (done < length) {
    const Piece p = piece_at(offset + done, length - done);
    if (const ResultCode rc = read_piece(p, buffer + done, run); rc < 0) return rc;
    done += p.length;
  }
  return run.flush();
}

ResultCode BlockMapEngine::completed_units(const Piece& piece, const std::uint8_t* data, std::uint32_t& unit_offset,
                                           std::vector<std::uint8_t>& out) {
  const std::uint32_t unit = layout_.unit_bytes;
  const std::uint32_t first = piece.offset / unit * unit;
  const std::uint64_t end = std::uint64_t{piece.offset} + piece.length;
  const std::uint32_t last =
      static_cast<std::uint32_t>(std::min<std::uint64_t>((end + unit - 1) / unit * unit, block_length(piece.block)));
  try {
    out.resize(last - first);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  const std::uint64_t block_start = piece.disk_offset - piece.offset;
  const std::uint32_t head = piece.offset - first;
  const std::uint32_t tail = static_cast<std::uint32_t>(last - end);
  if (head > 0) {
    if (const ResultCode rc = read_hole(block_start + first, head, out.data()); rc < 0) return rc;
  }
  if (tail > 0) {
    if (const ResultCode rc = read_hole(piece.disk_offset + piece.length, tail, out.data() + head + piece.length);
        rc < 0) {
      return rc;
    }
  }
  std::memcpy(out.data() + head, data, piece.length);
  unit_offset = first;
  return kOk;
}

ResultCode BlockMapEngine::write_stored(const Piece& piece, const BlockSlot& slot, const std::uint8_t* data) {
  std::uint32_t done = 0;
  while (done < piece.length) {
    bool held = false;
    std::uint32_t n = 0;
    const std::uint32_t at = piece.offset + done;
    if (const ResultCode rc = client_->held_run(piece.block, at, piece.length - done, held, n); rc < 0) return rc;
    if (n == 0 || n > piece.length - done) return kErrFormat;
    if (held) {
      if (!stream_->write(slot.data_offset + at, n, data + done)) return kErrWrite;
    } else {
      // Bytes the file does not hold yet: their units are completed from
      // the parent, written, and then marked as held.
      const Piece part{.block = piece.block, .offset = at, .length = n, .disk_offset = piece.disk_offset + done};
      std::uint32_t first = 0;
      if (const ResultCode rc = completed_units(part, data + done, first, scratch_); rc < 0) return rc;
      const auto bytes = static_cast<std::uint32_t>(scratch_.size());
      if (!stream_->write(slot.data_offset + first, bytes, scratch_.data())) return kErrWrite;
      if (const ResultCode rc = client_->mark_held(piece.block, first, bytes); rc < 0) return rc;
    }
    done += n;
  }
  return kOk;
}

ResultCode BlockMapEngine::equals_hole(const Piece& piece, const std::uint8_t* data, bool& equal) {
  if (parent_.state == nullptr) {
    equal = all_zero(data, piece.length);
    return kOk;
  }
  equal = false;
  std::uint8_t chunk[4096];
  for (std::uint32_t done = 0; done < piece.length;) {
    const std::uint32_t n = std::min<std::uint32_t>(piece.length - done, sizeof chunk);
    if (const ResultCode rc = read_hole(piece.disk_offset + done, n, chunk); rc < 0) return rc;
    if (std::memcmp(chunk, data + done, n) != 0) return kOk;
    done += n;
  }
  equal = true;
  return kOk;
}

ResultCode BlockMapEngine::write_new(const Piece& piece, const std::uint8_t* data) {
  bool unchanged = false;
  if (const ResultCode rc = equals_hole(piece, data, unchanged); rc < 0) return rc;
  if (unchanged) return kOk;  // the hole already reads as these bytes
  // The held units, completed from the parent, are gathered before anything
  // is written, so that a failed parent read leaves the file as it was.
  // For a format that holds blocks whole the units are the block itself.
  std::uint32_t first = 0;
  if (const ResultCode rc = completed_units(piece, data, first, scratch_); rc < 0) {
    const bool parent_failed = rc != kErrMemory && has_parent() && layout_.parent_fill_failure != 0;
    return parent_failed ? layout_.parent_fill_failure : rc;
  }
  const auto held = static_cast<std::uint32_t>(scratch_.size());
  std::uint64_t data_offset = 0;
  bool zeroed = false;
  if (const ResultCode rc = client_->place(piece.block, data_offset, zeroed); rc < 0) return rc;
  // The block's bytes, whole, before the table learns where they are.
  const std::uint64_t after = layout_.block_bytes - first - held;
  if (!zeroed && !write_zeros(*stream_, data_offset, first)) return kErrGrowFatal;
  if (!stream_->write(data_offset + first, held, scratch_.data())) return kErrGrowFatal;
  if (!zeroed && !write_zeros(*stream_, data_offset + first + held, after)) return kErrGrowFatal;
  return client_->record(piece.block, data_offset, first, held);
}

ResultCode BlockMapEngine::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  if (!range_fits(offset, length, layout_.disk_bytes)) return kErrUnsupported;
  std::uint32_t done = 0;
  while (done < length) {
    const Piece p = piece_at(offset + done, length - done);
    BlockSlot slot;
    if (const ResultCode rc = checked_slot(p.block, slot); rc < 0) return rc;
    const ResultCode rc = slot.stored ? write_stored(p, slot, buffer + done) : write_new(p, buffer + done);
    if (rc < 0) return rc;
    done += p.length;
  }
  return kOk;
}

}  // namespace rvx
