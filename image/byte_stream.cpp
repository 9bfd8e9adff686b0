// The host-file stream and the stream release shared by every kind of stream.
#include "image/byte_stream.h"

#include <new>

#include "image/host.h"

namespace rvx {

void release_stream(ByteStream* stream) {
  if (stream == nullptr) return;
  if (stream->state != nullptr && stream->ops != nullptr) stream->ops->close(stream->state);
  stream->state = nullptr;
  delete stream;
}

namespace {

HostFile& host_of(void* state) { return *static_cast<HostFile*>(state); }

bool host_stream_read(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  return host_read_at(offset, buffer, host_of(state), length);
}

bool host_stream_write(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  return host_write_at(offset, buffer, host_of(state), length);
}

void host_stream_close(void* state) { delete static_cast<HostFile*>(state); }

bool host_stream_size(void* state, std::uint64_t& size) { return host_size(host_of(state), size); }

bool host_stream_sync(void* state) { return host_sync(host_of(state)); }

const ByteStreamOps kHostStreamOps = {
    .read = host_stream_read,
    .write = host_stream_write,
    .close = host_stream_close,
    .size = host_stream_size,
    .sync = host_stream_sync,
    .concurrent_reads = true,
};

}  // namespace

bool host_file_stream(HostFile& file, StreamPtr& out) {
  auto* state = new (std::nothrow) HostFile(std::move(file));
  if (state == nullptr) return false;
  auto* stream = new (std::nothrow) ByteStream{.state = state, .ops = &kHostStreamOps};
  if (stream == nullptr) {
    delete state;
    return false;
  }
  out.reset(stream);
  return true;
}

bool open_host_file_stream(const char* name, bool read_only, HostFileKinds kinds, StreamPtr& out,
                           HostOpenError* error) {
  HostFile file;
  return host_open(read_only, name, file, error, kinds) && host_file_stream(file, out);
}

int open_host_stream(const char* name, bool read_only, StreamPtr& out, void* /*user_data*/) {
  return open_host_file_stream(name, read_only, HostFileKinds::RegularOrBlockDevice, out, nullptr) ? 0 : -1;
}

}  // namespace rvx
