// Flat images: the emulated disk is the run of bytes of one stream from a
// data offset on. Every header-plus-data container keeps this state.
#include "image/flat_image.h"

#include "image/checked_math.h"

namespace rvx {

namespace {

bool geometry_complete(const DiskGeometry& g) {
  return g.total_sectors != 0 && g.heads != 0 && g.sectors_per_track != 0 && g.bytes_per_sector != 0;
}

}  // namespace

// The limit is the geometry's capacity, not the stream's size, so bytes behind the disk stay out
// of reach. With a capacity of 1024, offset 1000 and length 24 pass, while length 25 is refused
// before the stream is touched.
ResultCode FlatImageState::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const {
  if (!range_fits(offset, length, geometry.capacity())) return kErrUnsupported;
  return stream->read(data_offset + offset, length, buffer) ? kOk : kErrRead;
}

ResultCode FlatImageState::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) const {
  if (!range_fits(offset, length, geometry.capacity())) return kErrUnsupported;
  return stream->write(data_offset + offset, length, buffer) ? kOk : kErrWrite;
}

// A stream without a sync operation counts as synced, so flushing it succeeds.
ResultCode FlatImageState::flush() const { return stream->sync() ? kOk : kErrWrite; }

ResultCode open_flat_image(FlatImageState& state, const OpenContext& context, const char* path, bool read_only,
                           std::uint32_t data_offset, const DiskGeometry& geometry) {
  // Drops any stream the state still held. The state is filled only in the last step, so each
  // failing return leaves it empty.
  state = FlatImageState{};
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  // Tested after the open, so a file that cannot be opened reports that error even if the geometry
  // is also bad.
  if (!geometry_complete(geometry)) return kErrUnsupported;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  // The disk must lie wholly in the stream; bytes after it are ignored.
  if (!range_fits(data_offset, geometry.capacity(), size)) return kErrFormat;
  // The range check has passed by now, so adding data_offset to an offset inside the disk cannot
  // wrap. With data_offset 512 and a capacity of 1024, the stream holds at least 1536 bytes.
  fill_flat_state(geometry, stream.take(), state, data_offset);
  return kOk;
}

// Checks nothing itself: a caller that skips open_flat_image must make sure the disk fits the
// stream. A stream already in the state is released by the assignment.
void fill_flat_state(const DiskGeometry& geometry, StreamPtr stream, FlatImageState& state, std::uint32_t data_offset) {
  state.stream = std::move(stream);
  state.data_offset = data_offset;
  state.geometry = geometry;
}

void adopt_flat_state(ImageHandle& handle, ImageType type, std::unique_ptr<FlatImageState> state) {
  adopt_state(handle, type, std::move(state));
}

ResultCode open_flat_with_geometry(ImageHandle& handle, const char* path, bool read_only, std::uint32_t data_offset,
                                   const DiskGeometry& geometry, const OpenContext& context) {
  std::unique_ptr<FlatImageState> state(new (std::nothrow) FlatImageState{});
  if (!state) return kErrMemory;
  // On failure the unique_ptr frees the state and the handle is left untouched.
  if (const ResultCode rc = open_flat_image(*state, context, path, read_only, data_offset, geometry); rc != kOk) {
    return rc;
  }
  adopt_flat_state(handle, kImageFlat, std::move(state));
  return kOk;
}

ResultCode open_flat_with_geometry(ImageHandle& handle, const char* path, bool read_only, std::uint32_t data_offset,
                                   const DiskGeometry& geometry, StreamOpener opener, void* user_data) {
  return open_flat_with_geometry(handle, path, read_only, data_offset, geometry,
                                 OpenContext{.opener = opener, .user_data = user_data});
}

}  // namespace rvx
