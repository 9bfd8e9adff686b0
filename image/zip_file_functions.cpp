#include "image/zip_file_functions.h"

#include <algorithm>
#include <new>

namespace rvx {

namespace {

constexpr int kModeAccessBits = 3;
constexpr int kModeRead = 1;
constexpr int kModeExisting = 4;
constexpr int kModeCreate = 8;
constexpr int kError = -1;
// One host transfer at most; a longer request of the library is split.
constexpr std::uint32_t kLargestTransfer = 1u << 30;

struct ZipFileRecord {
  HostFile own;          // a file opened by name
  ZipFileAccess access;  // how the file is reached (over `own` when opened by name)
  std::uint64_t position = 0;
  int error = 0;
};

ZipFileRecord* record_of(voidpf stream) { return static_cast<ZipFileRecord*>(stream); }

voidpf zip_open(voidpf opaque, const void* name, int mode) {
  auto* record = new (std::nothrow) ZipFileRecord;
  if (record == nullptr) return nullptr;
  if (opaque != nullptr) {
    record->access = *static_cast<const ZipFileAccess*>(opaque);
    if ((mode & kModeAccessBits) == kModeRead || record->access.write != nullptr) return record;
    delete record;
    return nullptr;
  }
  const auto* path = static_cast<const char*>(name);
  bool opened = false;
  // An archive opened by name is a regular file: a FIFO of that name is
  // refused rather than waited on.
  if ((mode & kModeAccessBits) == kModeRead)
    opened = host_open(true, path, record->own, nullptr, HostFileKinds::Regular);
  else if ((mode & kModeExisting) != 0)
    opened = host_open(false, path, record->own, nullptr, HostFileKinds::Regular);
  else if ((mode & kModeCreate) != 0)
    opened = host_create(path, record->own);
  if (!opened) {
    delete record;
    return nullptr;
  }
  record->access = zip_access_to(record->own);
  return record;
}

uLong zip_read(voidpf, voidpf stream, void* buffer, uLong length) {
  ZipFileRecord* record = record_of(stream);
  if (record == nullptr) return 0;
  std::uint64_t size = 0;
  if (!record->access.size(record->access.state, size)) {
    record->error = kError;
    return 0;
  }
  // A read past the end stops at the end.
  const std::uint64_t available = record->position < size ? size - record->position : 0;
  const std::uint64_t count = std::min<std::uint64_t>(length, available);
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::uint64_t done = 0; done < count;) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(count - done, kLargestTransfer));
    if (!record->access.read(record->access.state, record->position + done, piece, out + done)) {
      record->error = kError;
      return 0;
    }
    done += piece;
  }
  record->position += count;
  return static_cast<uLong>(count);
}

uLong zip_write(voidpf, voidpf stream, const void* buffer, uLong length) {
  ZipFileRecord* record = record_of(stream);
  if (record == nullptr) return 0;
  if (record->access.write == nullptr) {
    record->error = kError;
    return 0;
  }
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  for (std::uint64_t done = 0; done < length;) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, kLargestTransfer));
    if (!record->access.write(record->access.state, record->position + done, piece, in + done)) {
      record->error = kError;
      return 0;
    }
    done += piece;
  }
  record->position += length;
  return length;
}

ZPOS64_T zip_tell(voidpf, voidpf stream) {
  const ZipFileRecord* record = record_of(stream);
  return record == nullptr ? static_cast<ZPOS64_T>(-1) : record->position;
}

long zip_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  ZipFileRecord* record = record_of(stream);
  if (record == nullptr) return -1;
  std::uint64_t size = 0;
  if (!record->access.size(record->access.state, size)) {
    record->error = kError;
    return -1;
  }
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      record->position = offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
      record->position += offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_END:
      // Counted back from the end; the library asks only for the end itself.
      if (offset > size) return -1;
      record->position = size - offset;
      return 0;
    default:
      return -1;
  }
}

int zip_close(voidpf, voidpf stream) {
  ZipFileRecord* record = record_of(stream);
  if (record == nullptr) return -1;
  delete record;
  return 0;
}

int zip_error(voidpf, voidpf stream) {
  const ZipFileRecord* record = record_of(stream);
  return record == nullptr ? -1 : record->error;
}

bool host_access_read(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  return host_read_at(offset, buffer, *static_cast<const HostFile*>(state), length);
}
bool host_access_write(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  return host_write_at(offset, buffer, *static_cast<const HostFile*>(state), length);
}
bool host_access_size(void* state, std::uint64_t& out) { return host_size(*static_cast<const HostFile*>(state), out); }

}  // namespace

void fill_zip_file_functions(zlib_filefunc64_def& out, const ZipFileAccess* access) {
  out.zopen64_file = zip_open;
  out.zread_file = zip_read;
  out.zwrite_file = zip_write;
  out.ztell64_file = zip_tell;
  out.zseek64_file = zip_seek;
  out.zclose_file = zip_close;
  out.zerror_file = zip_error;
  out.opaque = const_cast<ZipFileAccess*>(access);
}

ZipFileAccess zip_access_to(const HostFile& file) {
  return {.state = const_cast<HostFile*>(&file),
          .read = host_access_read,
          .write = host_access_write,
          .size = host_access_size};
}

}  // namespace rvx
