// Copying a whole emulated disk from one image into another of the same
// capacity, offset for offset. The source is read through whatever it is
// (parents, backing files and the floppy chosen from a set); the target is a
// blank container, so that whatever reads as zeros need not be written.
#pragma once

#include <cstdint>

#include "image/image_handle.h"
#include "image/result_code.h"

namespace rvx {

// The disk moves in pieces of this size: large enough that the containers'
// per-call costs vanish, small enough that two of them (one being read while
// the other is written) stay far below the memory budget of any disk size.
constexpr std::uint32_t kConvertPieceBytes = 4u << 20;
// The unit in which zeros are left unwritten: the host file system's block,
// which is also the finest a sparse container allocates.
constexpr std::uint32_t kConvertZeroBlockBytes = 4096;

struct ConvertSettings {
  // The target is blank (every byte reads as zero): runs of zero blocks are
  // not written. False writes every byte.
  bool target_blank = true;
  // Pieces are read on a second thread while the one before is written.
  bool read_ahead = true;
  std::uint32_t piece_bytes = kConvertPieceBytes;
};

// What the copy did, for the tests and the benchmark to see.
struct ConvertCounts {
  std::uint64_t reads = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t writes = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t hole_bytes = 0;    // not read: the source's map says they are holes
  std::uint64_t holes = 0;         // the holes crossed, each as one span of pieces
  std::uint64_t zero_bytes = 0;    // read, found zero and not written
  std::uint64_t buffer_bytes = 0;  // memory held for the pieces
};

// Which step of the copy failed.
enum class ConvertFailure : std::uint8_t {
  None,
  Shape,        // the two disks differ in capacity or sector size
  Memory,       // the piece buffers could not be had
  SourceRead,   // the source could not be read (a damaged table, a read error)
  TargetWrite,  // the target refused a write (full file system, size limit)
  TargetFlush,  // the target could not be brought to stable storage
};

struct ConvertOutcome {
  ConvertFailure failure = ConvertFailure::None;
  ResultCode code = kOk;     // the image layer's result of the failed step
  std::uint64_t offset = 0;  // the disk offset of the failed piece

  bool ok() const { return failure == ConvertFailure::None; }
};

// Copies every byte of `source`'s disk to the same offset of `target`'s and
// flushes the target. A piece the source says holds no data is not read;
// with `target_blank`, blocks of zeros are not written. Progress is shown on
// the program's display while it runs.
ConvertOutcome convert_disk(const ImageHandle& source, const ImageHandle& target, const ConvertSettings& settings,
                            ConvertCounts* counts = nullptr);

// A short English text of what failed ("reading the source at offset N
// failed"), for the mode's message.
const char* convert_failure_text(ConvertFailure failure);

}  // namespace rvx
