// Disk objects: images nested in other images, and a window that shows an
// inner disk with another sector count.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "image/image_handle.h"

namespace rvx {

namespace {

ImageHandle& handle_of(void* state) { return *static_cast<ImageHandle*>(state); }

void handle_disk_close(void* state) { delete static_cast<ImageHandle*>(state); }  // ~ImageHandle closes it

void handle_disk_geometry(void* state, DiskGeometry& out) { image_geometry(handle_of(state), out); }

ResultCode handle_disk_read(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  return image_read(handle_of(state), offset, length, buffer);
}

ResultCode handle_disk_write(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  return image_write(handle_of(state), offset, length, buffer);
}

const DiskObjectOps kHandleDiskOps = {
    .close = handle_disk_close,
    .geometry = handle_disk_geometry,
    .read = handle_disk_read,
    .write = handle_disk_write,
};

struct DiskWindow {
  DiskObject inner;
  bool owning = false;
  DiskGeometry geometry;  // the inner geometry with the window's sector count
  std::uint64_t inner_capacity = 0;
  std::uint64_t capacity = 0;
};

DiskWindow& window_of(void* state) { return *static_cast<DiskWindow*>(state); }

bool within(std::uint64_t capacity, std::uint64_t offset, std::uint32_t length) {
  return length <= capacity && offset <= capacity - length;
}

// The part of [offset, offset + length) that lies below the inner capacity.
std::uint32_t inner_part(const DiskWindow& w, std::uint64_t offset, std::uint32_t length) {
  if (offset >= w.inner_capacity) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(length, w.inner_capacity - offset));
}

void window_close(void* state) {
  DiskWindow* w = static_cast<DiskWindow*>(state);
  if (w->owning) disk_close(w->inner);
  delete w;
}

void window_geometry(void* state, DiskGeometry& out) { out = window_of(state).geometry; }

ResultCode window_read(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  const DiskWindow& w = window_of(state);
  if (!within(w.capacity, offset, length)) return kErrUnsupported;
  const std::uint32_t inside = inner_part(w, offset, length);
  if (inside > 0) {
    if (const ResultCode rc = w.inner.ops->read(w.inner.state, offset, inside, buffer); rc < 0) return rc;
  }
  std::memset(buffer + inside, 0, length - inside);
  return kOk;
}

ResultCode window_write(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  const DiskWindow& w = window_of(state);
  if (!within(w.capacity, offset, length)) return kErrUnsupported;
  const std::uint32_t inside = inner_part(w, offset, length);
  if (inside == 0) return kOk;  // beyond the inner disk: accepted and dropped
  return w.inner.ops->write(w.inner.state, offset, inside, buffer);
}

const DiskObjectOps kWindowOps = {
    .close = window_close,
    .geometry = window_geometry,
    .read = window_read,
    .write = window_write,
};

}  // namespace

ResultCode open_image_disk(const char* name, bool read_only, std::uint32_t option, void* context, DiskObject& out) {
  std::unique_ptr<ImageHandle> handle(new (std::nothrow) ImageHandle);
  if (!handle) return kErrMemory;
  if (const ResultCode rc = detect_and_open(*handle, name, read_only, option, context); rc != kOk) {
    return rc == kErrOpen ? kErrOpen : kErrUnsupported;
  }
  out = DiskObject{.state = handle.release(), .ops = &kHandleDiskOps};
  return kOk;
}

// On failure the inner disk stays with the caller, whatever the owning flag.
ResultCode wrap_disk_window(DiskObject inner, bool owning, std::uint32_t total_sectors, DiskObject& out) {
  std::unique_ptr<DiskWindow> w(new (std::nothrow) DiskWindow);
  if (!w) return kErrMemory;
  DiskGeometry inner_geometry;
  inner.ops->geometry(inner.state, inner_geometry);
  w->inner = inner;
  w->owning = owning;
  w->inner_capacity = inner_geometry.capacity();
  w->geometry = inner_geometry;
  w->geometry.total_sectors = total_sectors;
  w->capacity = w->geometry.capacity();
  out = DiskObject{.state = w.release(), .ops = &kWindowOps};
  return kOk;
}

void disk_close(DiskObject& disk) {
  if (disk.state != nullptr && disk.ops != nullptr) disk.ops->close(disk.state);
  disk = DiskObject{};
}

}  // namespace rvx
