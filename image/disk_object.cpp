// Disk objects: images nested in other images, and a window that shows an
// inner disk with another sector count.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "image/checked_math.h"
#include "image/format_kit.h"
#include "image/image_handle.h"

namespace rvx {

namespace {

// The disk table of a state type with disk_geometry, read and write members;
// close deletes the state record.
template <typename State>
constexpr DiskObjectOps kDiskStateOps = {.close = StateOps<State>::close,
                                         .geometry = StateOps<State>::geometry,
                                         .read = StateOps<State>::read,
                                         .write = StateOps<State>::write};

// An opened image as a disk; the handle closes the image with itself.
struct HandleDisk {
  ImageHandle handle;

  void disk_geometry(DiskGeometry& out) const { image_geometry(handle, out); }
  ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const {
    return image_read(handle, offset, length, buffer);
  }
  ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) const {
    return image_write(handle, offset, length, buffer);
  }
};

struct DiskWindow {
  DiskObject owned;  // the inner disk when the window owns it, else empty
  void* inner_state = nullptr;
  const DiskObjectOps* inner_ops = nullptr;
  DiskGeometry geometry;  // the inner geometry with the window's sector count
  std::uint64_t inner_capacity = 0;
  std::uint64_t capacity = 0;

  // The part of [offset, offset + length) that lies below the inner capacity.
  std::uint32_t inner_part(std::uint64_t offset, std::uint32_t length) const {
    if (offset >= inner_capacity) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(length, inner_capacity - offset));
  }

  void disk_geometry(DiskGeometry& out) const { out = geometry; }

  ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const {
    if (!range_fits(offset, length, capacity)) return kErrUnsupported;
    const std::uint32_t inside = inner_part(offset, length);
    if (inside > 0) {
      if (const ResultCode rc = inner_ops->read(inner_state, offset, inside, buffer); rc < 0) return rc;
    }
    std::memset(buffer + inside, 0, length - inside);
    return kOk;
  }

  ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) const {
    if (!range_fits(offset, length, capacity)) return kErrUnsupported;
    const std::uint32_t inside = inner_part(offset, length);
    if (inside == 0) return kOk;  // beyond the inner disk: accepted and dropped
    return inner_ops->write(inner_state, offset, inside, buffer);
  }
};

}  // namespace

DiskObject& DiskObject::operator=(DiskObject&& other) noexcept {
  if (this != &other) {
    disk_close(*this);
    state = other.state;
    ops = other.ops;
    other.state = nullptr;
  }
  return *this;
}

DiskObject::~DiskObject() { disk_close(*this); }

ResultCode open_image_disk(const char* name, bool read_only, const OpenContext& context, DiskObject& out) {
  std::unique_ptr<HandleDisk> disk(new (std::nothrow) HandleDisk);
  if (!disk) return kErrMemory;
  if (const ResultCode rc = detect_and_open(disk->handle, name, read_only, context); rc != kOk) {
    return rc == kErrOpen || rc == kErrNeedKey ? rc : kErrUnsupported;
  }
  out = DiskObject(disk.release(), &kDiskStateOps<HandleDisk>);
  return kOk;
}

ResultCode disk_from_image(ImageHandle& handle, DiskObject& out) {
  std::unique_ptr<HandleDisk> disk(new (std::nothrow) HandleDisk);
  if (!disk) return kErrMemory;
  disk->handle = std::move(handle);
  out = DiskObject(disk.release(), &kDiskStateOps<HandleDisk>);
  return kOk;
}

ResultCode wrap_disk_window(DiskObject& inner, bool owning, std::uint64_t total_sectors, DiskObject& out) {
  std::unique_ptr<DiskWindow> w(new (std::nothrow) DiskWindow);
  if (!w) return kErrMemory;
  DiskGeometry inner_geometry;
  inner.ops->geometry(inner.state, inner_geometry);
  w->inner_state = inner.state;
  w->inner_ops = inner.ops;
  std::uint64_t capacity = 0;
  if (!checked_mul(total_sectors, inner_geometry.bytes_per_sector, capacity)) return kErrFormat;
  w->inner_capacity = inner_geometry.capacity();
  w->geometry = inner_geometry;
  w->geometry.total_sectors = total_sectors;
  w->capacity = capacity;
  if (owning) w->owned = std::move(inner);
  out = DiskObject(w.release(), &kDiskStateOps<DiskWindow>);
  return kOk;
}

void disk_close(DiskObject& disk) {
  if (disk.state != nullptr && disk.ops != nullptr) disk.ops->close(disk.state);
  disk.state = nullptr;
  disk.ops = nullptr;
}

}  // namespace rvx
