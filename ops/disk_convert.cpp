#include "ops/disk_convert.h"

#include <algorithm>
#include <future>
#include <memory>
#include <new>
#include <system_error>

#include "image/zero_bytes.h"
#include "ops/progress.h"

namespace rvx {
namespace {

// One piece of the disk as the reading side leaves it for the writing side.
struct PieceRead {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool hole = false;  // not read: the source holds nothing there
  ResultCode code = kOk;
};

PieceRead read_piece(const ImageHandle& source, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  PieceRead piece{.offset = offset, .length = length};
  if (!image_may_hold_data(source, offset, length)) {
    piece.hole = true;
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
      counts_.hole_bytes += piece.length;
      return kOk;
    }
    counts_.reads += 1;
    counts_.bytes_read += piece.length;
    if (!settings_.target_blank) return write_run(piece.offset, data, piece.length);
    std::uint32_t at = 0;
    while (at < piece.length) {
      const std::uint32_t zeros_from = at;
      while (at < piece.length && all_zero(data + at, block_at(at, piece.length))) at += block_at(at, piece.length);
      counts_.zero_bytes += at - zeros_from;
      const std::uint32_t run = at;
      while (at < piece.length && !all_zero(data + at, block_at(at, piece.length))) at += block_at(at, piece.length);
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

// The reading of the next piece: on its own thread when read-ahead is on and
// a thread can be had, otherwise right here.
std::future<PieceRead> start_read(const ImageHandle& source, std::uint64_t offset, std::uint32_t length,
                                  std::uint8_t* buffer, bool read_ahead) {
  if (read_ahead) {
    try {
      return std::async(std::launch::async, read_piece, std::cref(source), offset, length, buffer);
    } catch (const std::system_error&) {
      // No thread: the piece is read in line.
    }
  }
  std::promise<PieceRead> done;
  done.set_value(read_piece(source, offset, length, buffer));
  return done.get_future();
}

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
  const auto buffer_of = [&](std::uint64_t index) { return memory.get() + (index % slots) * units.piece; };
  const auto length_at = [&](std::uint64_t offset) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(units.piece, total - offset));
  };

  Copier copier(target, units, settings, count);
  const ProgressScope shown(total, 0);
  std::uint64_t index = 0;
  std::future<PieceRead> next;
  if (total > 0) next = start_read(source, 0, length_at(0), buffer_of(0), settings.read_ahead);
  while (next.valid()) {
    const PieceRead piece = next.get();
    const std::uint64_t following = piece.offset + piece.length;
    // A failed piece ends the walk before another read starts.
    if (piece.code < 0) return failed(ConvertFailure::SourceRead, piece.code, piece.offset);
    if (following < total) {
      next = start_read(source, following, length_at(following), buffer_of(index + 1), settings.read_ahead);
    }
    if (const ResultCode rc = copier.write(piece, buffer_of(index)); rc < 0) {
      return failed(ConvertFailure::TargetWrite, rc, piece.offset);  // the future's end waits for the read
    }
    progress_add(piece.length);
    ++index;
  }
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
