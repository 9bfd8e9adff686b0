// The engine of block-mapped images: a disk cut into blocks of one size that
// are stored anywhere in the file, found through the format's table. A block
// the table does not hold reads from the parent image (or as zeros without
// one); writing into it appends a new block at the end of the file. The
// format supplies only how to find, place and record a block; the engine
// splits transfers at block boundaries, joins reads of consecutive stored
// bytes, skips writes that would store zeros or the parent's own bytes into a
// hole, checks every stored place against the file, and writes a new block's
// data before the table entry that points at it.
#pragma once

#include <cstdint>
#include <vector>

#include "image/byte_stream.h"
#include "image/image_handle.h"
#include "image/result_code.h"
#include "image/stream_read_run.h"

namespace rvx {

// Where the table puts a block: not stored, or its data from a file offset.
struct BlockSlot {
  bool stored = false;
  std::uint64_t data_offset = 0;
};

// What the engine asks of a format. Offsets within a block are bytes.
class BlockMapClient {
 public:
  virtual ~BlockMapClient() = default;
  // The table's answer for `block` (in range).
  [[nodiscard]] virtual ResultCode locate(std::uint32_t block, BlockSlot& out) = 0;
  // Within a stored block: whether the file holds the bytes at `offset`
  // (else they come from the parent, or are zeros), and how many bytes from
  // `offset`, at most `limit`, share that answer. Formats that hold a stored
  // block whole keep this default.
  [[nodiscard]] virtual ResultCode held_run(std::uint32_t block, std::uint32_t offset, std::uint32_t limit, bool& held,
                                            std::uint32_t& length);
  // Room for a new block at the end of the file: the offset its data goes
  // to, and whether the room already reads as zeros (it lies past the old
  // end of the file), so that the engine need not write them. A format
  // whose file must end in a trailer moves the trailer behind the room
  // here, so that the file is whole at every stop. -203 when the file
  // cannot grow that far (nothing written), -303 for a failed write.
  [[nodiscard]] virtual ResultCode place(std::uint32_t block, std::uint64_t& data_offset, bool& zeroed) = 0;
  // The new block's data is written: make the table point at it, the file
  // now holding [held_offset, held_offset + held_length) of it. A failed
  // write is -303.
  [[nodiscard]] virtual ResultCode record(std::uint32_t block, std::uint64_t data_offset, std::uint32_t held_offset,
                                          std::uint32_t held_length) = 0;
  // Within a stored block, bytes the file now holds that it did not (only
  // for formats with a held_run of their own). A failed write is -203.
  [[nodiscard]] virtual ResultCode mark_held(std::uint32_t block, std::uint32_t offset, std::uint32_t length);
  // The offset up to which stored blocks may lie (the file's data end).
  virtual std::uint64_t stored_limit() const = 0;
};

struct BlockMapLayout {
  // A power of two, or any size when the unit is the block.
  std::uint32_t block_bytes = 0;
  // The unit of held_run within a block: a partly written unit is completed
  // from the parent first. block_bytes for formats that hold blocks whole.
  std::uint32_t unit_bytes = 0;
  std::uint64_t disk_bytes = 0;
  // The code of a parent read that fails while a new block is gathered (0:
  // the parent's own code), for formats that count it as a failed grow.
  ResultCode parent_fill_failure = 0;
};

class BlockMapEngine {
 public:
  // `stream` and `client` must outlive the engine; `parent` is taken (empty:
  // no parent). A parent shorter than the disk reads as zeros past its end.
  [[nodiscard]] ResultCode attach(BlockMapClient& client, const ByteStream& stream, const BlockMapLayout& layout,
                                  DiskObject parent);

  bool has_parent() const { return parent_.state != nullptr; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  // False when no block of [offset, offset + length) is stored and there is
  // no parent: the range reads as zeros. True when it may hold data, or the
  // table cannot be read here (the read then says why).
  bool may_hold_data(std::uint64_t offset, std::uint64_t length);

 private:
  struct Piece {
    std::uint32_t block;
    std::uint32_t offset;  // within the block
    std::uint32_t length;
    std::uint64_t disk_offset;
  };

  Piece piece_at(std::uint64_t at, std::uint32_t left) const;

  std::uint32_t block_length(std::uint32_t block) const;
  [[nodiscard]] ResultCode checked_slot(std::uint32_t block, BlockSlot& slot);
  [[nodiscard]] ResultCode read_hole(std::uint64_t disk_offset, std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode read_piece(const Piece& piece, std::uint8_t* buffer, StreamReadRun& run);
  [[nodiscard]] ResultCode write_stored(const Piece& piece, const BlockSlot& slot, const std::uint8_t* data);
  [[nodiscard]] ResultCode write_new(const Piece& piece, const std::uint8_t* data);
  [[nodiscard]] ResultCode equals_hole(const Piece& piece, const std::uint8_t* data, bool& equal);
  [[nodiscard]] ResultCode fill_hole(std::uint64_t file_offset, std::uint64_t disk_offset, std::uint32_t length,
                                     bool from_parent, bool& wrote);
  // The units around [offset, offset + length) of a block, the bytes outside
  // the range taken from the hole and `data` copied over the range.
  [[nodiscard]] ResultCode completed_units(const Piece& piece, const std::uint8_t* data, std::uint32_t& unit_offset,
                                           std::vector<std::uint8_t>& out);

  BlockMapClient* client_ = nullptr;
  const ByteStream* stream_ = nullptr;
  BlockMapLayout layout_;
  std::uint32_t block_count_ = 0;
  DiskObject parent_;
  std::vector<std::uint8_t> scratch_;
};

// The state of an image kept in one file behind the engine: its geometry,
// its file and the engine. A format adds its header and tables and answers
// the client's questions; reads and writes go through the engine.
class BlockMapFileState : public BlockMapClient {
 public:
  void disk_geometry(DiskGeometry& out) const { out = geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
    return engine.read(offset, length, buffer);
  }
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
    return engine.write(offset, length, buffer);
  }
  [[nodiscard]] ResultCode flush() const { return stream->sync() ? kOk : kErrWrite; }
  // Looking the blocks up may bring table pages into the format's caches;
  // no byte of the disk or the file changes.
  bool may_hold_data(std::uint64_t offset, std::uint64_t length) const {
    return const_cast<BlockMapEngine&>(engine).may_hold_data(offset, length);
  }

  DiskGeometry geometry;
  StreamPtr stream;
  BlockMapEngine engine;
};

}  // namespace rvx
