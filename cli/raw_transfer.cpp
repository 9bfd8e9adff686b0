#include "cli/raw_transfer.h"

#include <algorithm>
#include <memory>
#include <new>

#include "image/host.h"
#include "image/zero_bytes.h"
#include "ops/messages.h"
#include "ops/progress.h"
#include "text/host_text.h"

namespace rvx {
namespace {

// The minimum is taken in 64 bits before narrowing. Narrowing `left` first would turn 0x100000001
// into 1; this way the result is at most piece_size and fits.
std::uint32_t piece_of(std::uint32_t piece_size, std::uint64_t left) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(piece_size, left));
}

// Allocation failure gives null rather than an exception, with the message already printed.
std::unique_ptr<std::uint8_t[]> take_buffer() {
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kRawPieceBytes]);
  if (!buffer) print_message(kMsgOutOfMemory);
  return buffer;
}

// A range that passes the end of the emulated disk would fail part-way
// through; it is refused before the first piece moves.
bool range_on_disk(const ImageHandle& handle, const DiskRange& range) {
  DiskGeometry geometry;
  image_geometry(handle, geometry);
  const std::uint64_t capacity = geometry.capacity();
  // Written as a subtraction so that offset + size cannot overflow; the first test keeps the
  // subtraction from wrapping. With capacity 1000 and offset 900, a size of 200 fails because only
  // 100 is left.
  return range.offset <= capacity && range.size <= capacity - range.offset;
}

void print_path_message(MessageId id, const char* path) { print_message(id, host_path_for_display(path).c_str()); }

// The flat file of a get, removed again unless every piece reached it: a
// file cut short by a full or failing host file system (or by an image that
// fails part-way) must not stay behind looking like the whole partition.
class FlatFileBeingWritten {
 public:
  // Keeps a pointer and a reference, not copies, so the path and the file must outlive this
  // object. raw_get declares the file first, so it is destroyed after the guard.
  FlatFileBeingWritten(const char* path, const HostFile& file) : path_(path), file_(file) {}
  FlatFileBeingWritten(const FlatFileBeingWritten&) = delete;
  FlatFileBeingWritten& operator=(const FlatFileBeingWritten&) = delete;
  ~FlatFileBeingWritten() {
    if (!finished_) (void)host_remove_created(path_, file_);
  }
  void finish() { finished_ = true; }

 private:
  const char* path_;
  const HostFile& file_;
  bool finished_ = false;
};

// The flat file of a get is sparse, as a sparse copy makes it: blocks of
// zeros are not written but left as holes, so that a mostly empty partition
// takes little room on the host. The file was created empty, so a hole reads
// back as zeros. Blocks are counted from the file's start, which is where the
// host file system's blocks begin. A target that is no regular file (a disk
// device the user named) keeps what it held where nothing is written, so it
// gets every byte.
constexpr std::uint32_t kHoleBlockBytes = 4096;

std::uint32_t block_at(std::uint32_t at, std::uint32_t length) { return std::min(kHoleBlockBytes, length - at); }

// Writes the blocks of one piece that hold anything but zeros, each run of
// them in one write (all of it when `dense`); `data_end` becomes the end of
// the last byte written.
bool write_piece(const HostFile& file, bool dense, std::uint64_t position, const std::uint8_t* data,
                 std::uint32_t length, std::uint64_t& data_end) {
  if (dense) {
    data_end = position + length;
    return host_write_at(position, data, file, length);
  }
  std::uint32_t at = 0;
  while (at < length) {
    while (at < length && all_zero(data + at, block_at(at, length))) at += block_at(at, length);
    const std::uint32_t run = at;
    while (at < length && !all_zero(data + at, block_at(at, length))) at += block_at(at, length);
    if (at == run) continue;
    if (!host_write_at(position + run, data + run, file, at - run)) return false;
    data_end = position + at;
  }
  return true;
}

}  // namespace

// With pieces of 0x40000 and a total of 0x90000 the lengths are 0x40000, 0x40000 and 0x10000, at
// positions 0, 0x40000 and 0x80000. A total of 0 gives a walk with no pieces.
ChunkWalk ChunkWalk::start(std::uint32_t piece_size, std::uint64_t total) {
  ChunkWalk walk;
  walk.piece_size = piece_size;
  walk.total = total;
  walk.remaining = total;
  walk.length = piece_of(piece_size, total);
  return walk;
}

void ChunkWalk::next() {
  // position and remaining must be moved by the old length before the last line replaces it.
  position += length;
  remaining -= length;
  ++index;
  length = piece_of(piece_size, remaining);
}

int raw_get(const ImageHandle& handle, const DiskRange& range, const char* flat_path) {
  HostFile file;
  if (!host_create(flat_path, file)) {
    print_path_message(kMsgCannotCreateFile, flat_path);
    return 1;
  }
  if (range.size == 0) return 0;
  FlatFileBeingWritten written(flat_path, file);
  if (!range_on_disk(handle, range)) {
    print_message(kMsgImageReadFailed);
    return 1;
  }
  const auto buffer = take_buffer();
  if (!buffer) return 1;
  const ProgressScope shown(range.size, 0);
  const auto write_failed = [flat_path] {
    print_message_with_path(PathBrackets::Square, host_path_for_display(flat_path).c_str(), kMsgFileWriteFailed);
    return 1;
  };
  const bool dense = !host_is_regular(file);
  std::uint64_t data_end = 0;
  for (ChunkWalk walk = ChunkWalk::start(kRawPieceBytes, range.size); walk.more(); walk.next()) {
    const std::uint64_t at = range.offset + walk.position;
    if (!dense && !image_may_hold_data(handle, at, walk.length)) {
      // A hole of a sparse image file stays a hole of the flat file, unread.
      progress_add(walk.length);
      continue;
    }
    if (image_read(handle, at, walk.length, buffer.get()) < 0) {
      print_message(kMsgImageReadFailed);
      return 1;
    }
    if (!write_piece(file, dense, walk.position, buffer.get(), walk.length, data_end)) return write_failed();
    progress_add(walk.length);
  }
  // Zeros at the end are a hole too; the size makes them part of the file.
  if (data_end < range.size && !host_set_size(file, range.size)) return write_failed();
  written.finish();
  return 0;
}

int raw_put(const ImageHandle& handle, const DiskRange& range, const char* flat_path) {
  HostFile file;
  if (!host_open(true, flat_path, file)) {
    print_path_message(kMsgCannotOpenFile, flat_path);
    return 1;
  }
  std::uint64_t size = 0;
  if (!host_size(file, size)) {
    print_message(kMsgFileReadFailed);
    return 1;
  }
  // The sizes must match exactly, so the loop neither reads past the end of the file nor leaves
  // part of the range unwritten.
  if (size != range.size) {
    print_path_message(kMsgBadSourceFilePath, flat_path);
    return 1;
  }
  if (range.size == 0) return 0;
  if (!range_on_disk(handle, range)) {
    print_message(kMsgImageWriteFailed);
    return 1;
  }
  const auto buffer = take_buffer();
  if (!buffer) return 1;
  const ProgressScope shown(range.size, 0);
  for (ChunkWalk walk = ChunkWalk::start(kRawPieceBytes, range.size); walk.more(); walk.next()) {
    if (!host_read_at(walk.position, buffer.get(), file, walk.length)) {
      print_message(kMsgFileReadFailed);
      return 1;
    }
    // A failure here or in the read above ends the copy without undoing the pieces already written
    // to the image.
    if (image_write(handle, range.offset + walk.position, walk.length, buffer.get()) < 0) {
      print_message(kMsgImageWriteFailed);
      return 1;
    }
    progress_add(walk.length);
  }
  return 0;
}

}  // namespace rvx
