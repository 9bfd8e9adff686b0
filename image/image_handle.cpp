// Dispatch of the handle operations through the format table.
#include "image/image_handle.h"

#include "image/format_table.h"

namespace rvx {

ImageHandle::~ImageHandle() { image_close(*this); }

ImageHandle& ImageHandle::operator=(ImageHandle&& other) noexcept {
  if (this != &other) {
    image_close(*this);
    type = other.type;
    state = other.state;
    refused_read_only_write = other.refused_read_only_write;
    other.release();
  }
  return *this;
}

void ImageHandle::adopt(ImageType new_type, void* new_state) {
  image_close(*this);
  type = new_type;
  state = new_state;
  refused_read_only_write = false;
}

const ImageOps* image_ops_for(ImageType type) {
  const ImageFormat* format = image_format_for(type);
  return format == nullptr ? nullptr : format->ops;
}

void image_close(ImageHandle& handle) {
  if (handle.state != nullptr) {
    // A state only ever reaches a handle through a probe of a built-in
    // format, so its table has a close that also deletes the record.
    if (const ImageOps* ops = image_ops_for(handle.type); ops != nullptr && ops->close != nullptr) {
      ops->close(handle.state);
    }
    handle.state = nullptr;
  }
  handle.type = kImageClosed;
}

void image_geometry(const ImageHandle& handle, DiskGeometry& out) {
  const ImageOps* ops = image_ops_for(handle.type);
  if (handle.state == nullptr || ops == nullptr) return;
  ops->geometry(handle.state, out);
}

ResultCode image_read(const ImageHandle& handle, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  const ImageOps* ops = image_ops_for(handle.type);
  if (handle.state == nullptr || ops == nullptr) return kErrUnsupported;
  return ops->read(handle.state, offset, length, buffer);
}

ResultCode image_write(const ImageHandle& handle, std::uint64_t offset, std::uint32_t length,
                       const std::uint8_t* buffer) {
  const ImageOps* ops = image_ops_for(handle.type);
  if (handle.state == nullptr || ops == nullptr) return kErrUnsupported;
  const ResultCode rc = ops->write(handle.state, offset, length, buffer);
  if (rc == kErrReadOnlyFormat) handle.refused_read_only_write = true;
  return rc;
}

bool image_may_hold_data(const ImageHandle& handle, std::uint64_t offset, std::uint64_t length) {
  const ImageOps* ops = image_ops_for(handle.type);
  if (handle.state == nullptr || ops == nullptr || ops->may_hold_data == nullptr) return true;
  return ops->may_hold_data(handle.state, offset, length);
}

ResultCode image_flush(const ImageHandle& handle) {
  const ImageOps* ops = image_ops_for(handle.type);
  if (handle.state == nullptr || ops == nullptr || ops->flush == nullptr) return kOk;
  return ops->flush(handle.state);
}

std::optional<std::uint8_t> image_media_type(const ImageHandle& handle) {
  const ImageOps* ops = image_ops_for(handle.type);
  if (handle.state == nullptr || ops == nullptr || ops->media_type == nullptr) return std::nullopt;
  return ops->media_type(handle.state);
}

ResultCode select_floppy(ImageHandle& handle, std::uint32_t number) {
  const ImageOps* ops = image_ops_for(handle.type);
  if (handle.state == nullptr || ops == nullptr || ops->select_floppy == nullptr) return kErrFormat;
  return ops->select_floppy(handle.state, number);
}

ResultCode describe_floppies(ImageHandle& handle, std::vector<std::string>& slots) {
  const ImageOps* ops = image_ops_for(handle.type);
  if (handle.state == nullptr || ops == nullptr || ops->describe_floppies == nullptr) return kErrFormat;
  return ops->describe_floppies(handle.state, slots);
}

ImageType image_inner_type(const ImageHandle& handle) {
  const ImageOps* ops = image_ops_for(handle.type);
  if (handle.state == nullptr || ops == nullptr || ops->inner_type == nullptr) return kImageNone;
  return ops->inner_type(handle.state);
}

bool image_never_written(const ImageHandle& handle) {
  const ImageOps* ops = image_ops_for(handle.type);
  return handle.state != nullptr && ops != nullptr && ops->never_written != nullptr && ops->never_written(handle.state);
}

bool image_plain_bytes(const ImageHandle& handle, PlainBytes& out) {
  const ImageOps* ops = image_ops_for(handle.type);
  return handle.state != nullptr && ops != nullptr && ops->plain_bytes != nullptr && ops->plain_bytes(handle.state, out);
}

bool image_refused_as_disk(const ImageHandle& handle) {
  const ImageOps* ops = image_ops_for(handle.type);
  return handle.state != nullptr && ops != nullptr && ops->refused_as_disk != nullptr &&
         ops->refused_as_disk(handle.state);
}

namespace {

constexpr DiskGeometry kStandardFloppyGeometry[] = {
    {.total_sectors = 1280, .heads = 2, .sectors_per_track = 8, .bytes_per_sector = 512},
    {.total_sectors = 1440, .heads = 2, .sectors_per_track = 9, .bytes_per_sector = 512},
    {.total_sectors = 2400, .heads = 2, .sectors_per_track = 15, .bytes_per_sector = 512},
    {.total_sectors = 1232, .heads = 2, .sectors_per_track = 8, .bytes_per_sector = 1024},
    {.total_sectors = 2880, .heads = 2, .sectors_per_track = 18, .bytes_per_sector = 512},
    {.total_sectors = 5760, .heads = 2, .sectors_per_track = 36, .bytes_per_sector = 512},
};

constexpr std::uint32_t kComparePiece = 512;

}  // namespace

bool find_standard_floppy_geometry(DiskGeometry& out, std::uint64_t size) {
  for (const DiskGeometry& row : kStandardFloppyGeometry) {
    if (row.capacity() == size) {
      out = row;
      return true;
    }
  }
  return false;
}

ResultCode image_compare(const std::uint8_t* buffer, const ImageHandle& handle, std::uint64_t offset,
                         std::uint32_t length, int& order) {
  std::uint8_t piece[kComparePiece];
  for (std::uint32_t done = 0; done < length;) {
    const std::uint32_t n = length - done < kComparePiece ? length - done : kComparePiece;
    if (const ResultCode rc = image_read(handle, offset + done, n, piece); rc < 0) return rc;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (buffer[done + i] != piece[i]) {
        order = buffer[done + i] < piece[i] ? -1 : 1;
        return kOk;
      }
    }
    done += n;
  }
  order = 0;
  return kOk;
}

}  // namespace rvx
