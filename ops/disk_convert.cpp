#include "ops/disk_convert.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "image/zero_bytes.h"
#include "ops/progress.h"

namespace rvx {
namespace {

// One piece of the disk as the reading side leaves it for the writing side:
// read data of at most a piece, or a hole of any length.
struct PieceRead {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool hole = false;  // not read: the source holds nothing there
  ResultCode code = kOk;
};

// The hole that starts with the piece at `offset` (`length` bytes, known to
// be a hole), grown by doubling while the source still calls the larger
// span a hole: a disk that is mostly holes is crossed in a few questions
// per hole instead of one per piece.
std::uint64_t hole_span(const ImageHandle& source, std::uint64_t offset, std::uint64_t length, std::uint64_t total) {
  std::uint64_t span = length;
  while (span < total - offset) {
    const std::uint64_t wider = std::min(span * 2, total - offset);
    if (image_may_hold_data(source, offset, wider)) break;
    span = wider;
  }
  return span;
}

PieceRead read_piece(const ImageHandle& source, std::uint64_t offset, std::uint32_t length, std::uint64_t total,
                     std::uint8_t* buffer) {
  PieceRead piece{.offset = offset, .length = length};
  if (!image_may_hold_data(source, offset, length)) {
    piece.hole = true;
    piece.length = hole_span(source, offset, length, total);
    return piece;
  }
  piece.code = image_read(source, offset, length, buffer);
  return piece;
}

// The sizes the walk is made of, fitted to both disks' sectors: a zero
// block and a piece are whole sectors of each.
struct WalkUnits {
  std::uint32_t block = kConvertZeroBlockBytes;
  std::uint32_t piece = kConvertPieceBytes;
};

bool fits_sectors(std::uint64_t bytes, std::uint32_t sector) { return sector != 0 && bytes % sector == 0; }

bool choose_units(const DiskGeometry& from, const DiskGeometry& to, std::uint32_t piece_bytes, WalkUnits& units) {
  const std::uint32_t sector = std::max(from.bytes_per_sector, to.bytes_per_sector);
  if (sector == 0 || from.bytes_per_sector == 0 || to.bytes_per_sector == 0) return false;
  units.block = std::max(kConvertZeroBlockBytes, sector);
  if (!fits_sectors(units.block, from.bytes_per_sector) || !fits_sectors(units.block, to.bytes_per_sector)) {
    return false;
  }
  units.piece = std::max(units.block, piece_bytes / units.block * units.block);
  // The disk's end may fall inside a block; it must still be whole sectors
  // of the target.
  return fits_sectors(from.capacity(), to.bytes_per_sector);
}

class Copier {
 public:
  Copier(const ImageHandle& target, const WalkUnits& units, const ConvertSettings& settings, ConvertCounts& counts)
      : target_(target), units_(units), settings_(settings), counts_(counts) {}

  // Writes what the piece holds: every run of blocks that are not all zero
  // in one write (the whole piece when the target is not blank).
  ResultCode write(const PieceRead& piece, const std::uint8_t* data) {
    if (piece.hole) {
      counts_.holes += 1;
      counts_.hole_bytes += piece.length;
      return kOk;
    }
    const auto length = static_cast<std::uint32_t>(piece.length);  // read data is at most a piece
    counts_.reads += 1;
    counts_.bytes_read += length;
    if (!settings_.target_blank) return write_run(piece.offset, data, length);
    std::uint32_t at = 0;
    while (at < length) {
      const std::uint32_t zeros_from = at;
      while (at < length && all_zero(data + at, block_at(at, length))) at += block_at(at, length);
      counts_.zero_bytes += at - zeros_from;
      const std::uint32_t run = at;
      while (at < length && !all_zero(data + at, block_at(at, length))) at += block_at(at, length);
      if (at == run) continue;
      if (const ResultCode rc = write_run(piece.offset + run, data + run, at - run); rc < 0) return rc;
    }
    return kOk;
  }

 private:
  std::uint32_t block_at(std::uint32_t at, std::uint32_t length) const { return std::min(units_.block, length - at); }

  ResultCode write_run(std::uint64_t offset, const std::uint8_t* data, std::uint32_t length) {
    counts_.writes += 1;
    counts_.bytes_written += length;
    return image_write(target_, offset, length, data);
  }

  const ImageHandle& target_;
  const WalkUnits& units_;
  const ConvertSettings& settings_;
  ConvertCounts& counts_;
};

// The pieces in order, each read into a buffer of a ring of `slots`. With
// read-ahead one thread of its own reads every piece, so that the source's
// state is only ever touched by that thread, while the caller writes the
// piece before; without it, take() reads the piece in line.
class PieceReader {
 public:
  PieceReader(const ImageHandle& source, std::uint64_t total, std::uint32_t piece, std::uint8_t* memory,
              std::uint32_t slots)
      : source_(source), total_(total), piece_(piece), memory_(memory), slots_(slots), pieces_(slots) {}
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;
  ~PieceReader() { stop(); }

  // Starts the reading thread; false when no thread can be had (the pieces
  // are then read in line).
  bool start() {
    try {
      thread_ = std::thread([this] { read_all(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  std::uint8_t* buffer_of(std::uint64_t index) const { return memory_ + (index % slots_) * std::size_t{piece_}; }

  // Piece `index` (taken in order, the first at the disk's start, each
  // after the one before), read; its buffer stays the caller's until the
  // next take().
  PieceRead take(std::uint64_t index) {
    if (!thread_.joinable()) {
      const PieceRead piece = read_at(index, next_offset_);
      next_offset_ += piece.length;
      return piece;
    }
    std::unique_lock lock(mutex_);
    consumed_ = index;  // the piece before is written: its buffer is free
    changed_.notify_all();
    changed_.wait(lock, [&] { return produced_ > index; });
    return pieces_[index % slots_];
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  PieceRead read_at(std::uint64_t index, std::uint64_t offset) {
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece_, total_ - offset));
    return read_piece(source_, offset, length, total_, buffer_of(index));
  }

  void read_all() {
    std::uint64_t offset = 0;
    for (std::uint64_t index = 0; offset < total_; ++index) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || index < consumed_ + slots_; });
        if (stopping_) return;
      }
      const PieceRead piece = read_at(index, offset);
      offset += piece.length;
      {
        const std::lock_guard lock(mutex_);
        pieces_[index % slots_] = piece;
        produced_ = index + 1;
      }
      changed_.notify_all();
      if (piece.code < 0) return;  // no read follows a failed one
    }
  }

  const ImageHandle& source_;
  const std::uint64_t total_;
  const std::uint32_t piece_;
  std::uint8_t* const memory_;
  const std::uint32_t slots_;
  std::vector<PieceRead> pieces_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t produced_ = 0;     // pieces read
  std::uint64_t consumed_ = 0;     // pieces whose buffers may not be refilled yet start here
  std::uint64_t next_offset_ = 0;  // of the next piece read in line
  bool stopping_ = false;
};

ConvertOutcome failed(ConvertFailure failure, ResultCode code, std::uint64_t offset = 0) {
  return ConvertOutcome{.failure = failure, .code = code, .offset = offset};
}

}  // namespace

ConvertOutcome convert_disk(const ImageHandle& source, const ImageHandle& target, const ConvertSettings& settings,
                            ConvertCounts* counts) {
  ConvertCounts own_counts;
  ConvertCounts& count = counts != nullptr ? *counts : own_counts;
  DiskGeometry from;
  DiskGeometry to;
  image_geometry(source, from);
  image_geometry(target, to);
  WalkUnits units;
  if (from.capacity() > to.capacity() || !choose_units(from, to, settings.piece_bytes, units)) {
    return failed(ConvertFailure::Shape, kErrUnsupported);
  }
  const std::uint64_t total = from.capacity();
  // Two buffers: one being written while the next piece is read into the other.
  const std::uint32_t slots = settings.read_ahead ? 2 : 1;
  std::unique_ptr<std::uint8_t[]> memory(new (std::nothrow) std::uint8_t[std::size_t{units.piece} * slots]);
  if (!memory) return failed(ConvertFailure::Memory, kErrMemory);
  count.buffer_bytes = std::uint64_t{units.piece} * slots;
  Copier copier(target, units, settings, count);
  const ProgressScope shown(total, 0);
  PieceReader reader(source, total, units.piece, memory.get(), slots);
  if (settings.read_ahead) (void)reader.start();
  for (std::uint64_t index = 0, done = 0; done < total; ++index) {
    const PieceRead piece = reader.take(index);
    done = piece.offset + piece.length;
    if (piece.code < 0) return failed(ConvertFailure::SourceRead, piece.code, piece.offset);
    if (const ResultCode rc = copier.write(piece, reader.buffer_of(index)); rc < 0) {
      return failed(ConvertFailure::TargetWrite, rc, piece.offset);
    }
    progress_add(piece.length);
  }
  reader.stop();
  if (const ResultCode rc = image_flush(target); rc < 0) return failed(ConvertFailure::TargetFlush, rc, total);
  return {};
}

const char* convert_failure_text(ConvertFailure failure) {
  switch (failure) {
    case ConvertFailure::Shape:
      return "the target disk does not have the source's size and sectors";
    case ConvertFailure::Memory:
      return "not enough memory for the copy";
    case ConvertFailure::SourceRead:
      return "reading the source failed";
    case ConvertFailure::TargetWrite:
      return "writing the target failed";
    case ConvertFailure::TargetFlush:
      return "the target could not be brought to stable storage";
    case ConvertFailure::None:
      break;
  }
  return "";
}

}  // namespace rvx
