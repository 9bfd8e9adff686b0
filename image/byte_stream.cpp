// The host-file stream and the stream release shared by every kind of stream.
#include "image/byte_stream.h"

#include <fcntl.h>

#include <algorithm>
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

// Write-back of what a command writes is started every this many bytes, so
// that the closing sync finds little left to write.
constexpr std::uint64_t kWriteBackBytes = std::uint64_t{1} << 20;

// The open file, and the range written since write-back was last started.
struct HostStreamState {
  HostFile file;
  std::uint64_t pending = 0;  // bytes written since then
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

HostStreamState& stream_of(void* state) { return *static_cast<HostStreamState*>(state); }
HostFile& host_of(void* state) { return stream_of(state).file; }

bool host_stream_read(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  return host_read_at(offset, buffer, host_of(state), length);
}

// Starting write-back is a hint to the kernel: the sync before success still
// waits for every byte, and a refusal here changes nothing.
void start_write_back(HostStreamState& s, std::uint64_t offset, std::uint32_t length) {
  if (s.pending == 0) {
    s.low = offset;
    s.high = offset + length;
  } else {
    s.low = std::min(s.low, offset);
    s.high = std::max(s.high, offset + length);
  }
  s.pending += length;
  if (s.pending < kWriteBackBytes) return;
  (void)::sync_file_range(s.file.fd(), static_cast<off_t>(s.low), static_cast<off_t>(s.high - s.low),
                          SYNC_FILE_RANGE_WRITE);
  s.pending = 0;
}

bool host_stream_write(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  if (!host_write_at(offset, buffer, host_of(state), length)) return false;
  start_write_back(stream_of(state), offset, length);
  return true;
}

void host_stream_close(void* state) { delete static_cast<HostStreamState*>(state); }

bool host_stream_size(void* state, std::uint64_t& size) { return host_size(host_of(state), size); }

bool host_stream_sync(void* state) { return host_sync(host_of(state)); }

bool host_stream_may_hold_data(void* state, std::uint64_t offset, std::uint64_t length) {
  return host_may_hold_data(host_of(state), offset, length);
}

int host_stream_descriptor(void* state) { return host_of(state).fd(); }

const ByteStreamOps kHostStreamOps = {
    .read = host_stream_read,
    .write = host_stream_write,
    .close = host_stream_close,
    .size = host_stream_size,
    .sync = host_stream_sync,
    .concurrent_reads = true,
    .may_hold_data = host_stream_may_hold_data,
    .descriptor = host_stream_descriptor,
};

}  // namespace

bool host_file_stream(HostFile& file, StreamPtr& out) {
  auto* state = new (std::nothrow) HostStreamState{.file = std::move(file)};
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
