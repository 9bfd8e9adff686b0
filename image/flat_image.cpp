// Flat images: the emulated disk is the run of bytes of one stream from a
// data offset on. Every header-plus-data container keeps this state.
#include "image/flat_image.h"

#include <new>

#include "image/format_table.h"

namespace rvx {

namespace {

FlatImageState& flat_of(void* state) { return *static_cast<FlatImageState*>(state); }

// True when [offset, offset + length) lies within the capacity; written so
// that no sum can wrap.
bool within_capacity(const FlatImageState& flat, std::uint64_t offset, std::uint32_t length) {
  const std::uint64_t capacity = flat.geometry.capacity();
  return length <= capacity && offset <= capacity - length;
}

void flat_close(void* state) { delete static_cast<FlatImageState*>(state); }

void flat_geometry(void* state, DiskGeometry& out) { out = flat_of(state).geometry; }

ResultCode flat_read(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  const FlatImageState& flat = flat_of(state);
  if (!within_capacity(flat, offset, length)) return kErrUnsupported;
  return flat.stream->read(flat.data_offset + offset, length, buffer) ? kOk : kErrRead;
}

ResultCode flat_write(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  const FlatImageState& flat = flat_of(state);
  if (!within_capacity(flat, offset, length)) return kErrUnsupported;
  return flat.stream->write(flat.data_offset + offset, length, buffer) ? kOk : kErrWrite;
}

ResultCode flat_flush(void* state) { return flat_of(state).stream->sync() ? kOk : kErrWrite; }

bool geometry_complete(const DiskGeometry& g) {
  return g.total_sectors != 0 && g.heads != 0 && g.sectors_per_track != 0 && g.bytes_per_sector != 0;
}

}  // namespace

const ImageOps kFlatImageOps = {
    .close = flat_close,
    .geometry = flat_geometry,
    .read = flat_read,
    .write = flat_write,
    .flush = flat_flush,
};

ResultCode open_flat_image(void* user_data, const char* path, bool read_only, FlatImageState& state,
                           StreamOpener opener, std::uint32_t data_offset, const DiskGeometry& geometry) {
  state = FlatImageState{};
  StreamPtr stream;
  const int opened = opener(path, read_only, stream, user_data);
  if (opened == kDeclined) return kDeclined;
  if (opened != 0 || !stream) return kErrOpen;
  if (!geometry_complete(geometry)) return kErrUnsupported;
  std::uint64_t size = 0;
  if (!stream->size(size)) return kErrSize;
  // The disk must lie wholly in the stream; bytes after it are ignored.
  const std::uint64_t capacity = geometry.capacity();
  if (data_offset > size || capacity > size - data_offset) return kErrFormat;
  fill_flat_state(geometry, std::move(stream), state, data_offset);
  return kOk;
}

void fill_flat_state(const DiskGeometry& geometry, StreamPtr stream, FlatImageState& state, std::uint32_t data_offset) {
  state.stream = std::move(stream);
  state.data_offset = data_offset;
  state.geometry = geometry;
}

void adopt_flat_state(ImageHandle& handle, ImageType type, std::unique_ptr<FlatImageState> state) {
  handle.type = type;
  handle.state = state.release();
}

ResultCode open_flat_with_geometry(ImageHandle& handle, const char* path, bool read_only, std::uint32_t data_offset,
                                   const DiskGeometry& geometry, StreamOpener opener, void* user_data) {
  std::unique_ptr<FlatImageState> state(new (std::nothrow) FlatImageState{});
  if (!state) return kErrMemory;
  if (const ResultCode rc = open_flat_image(user_data, path, read_only, *state, opener, data_offset, geometry);
      rc != kOk) {
    return rc;
  }
  adopt_flat_state(handle, kImageFlat, std::move(state));
  return kOk;
}

ResultCode open_flat_with_geometry(ImageHandle& handle, const char* path, bool read_only, std::uint32_t data_offset,
                                   const DiskGeometry& geometry) {
  return open_flat_with_geometry(handle, path, read_only, data_offset, geometry, open_host_stream, nullptr);
}

ResultCode probe_flat_container(ImageHandle& handle, ImageType type, FlatContainerOpen open, const char* path,
                                bool read_only) {
  std::unique_ptr<FlatImageState> state(new (std::nothrow) FlatImageState{});
  if (!state) return kErrMemory;
  if (const ResultCode rc = open(*state, open_host_stream, path, read_only, nullptr); rc != kOk) return rc;
  adopt_flat_state(handle, type, std::move(state));
  return kOk;
}

}  // namespace rvx
