// The host-file stream and the stream release shared by every kind of stream.
#include "image/byte_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "image/host.h"

namespace rvx {

// Cleanup takes two steps, because close frees only the state and the record must be deleted
// separately. A null stream is accepted, and a record lacking state or operations is deleted
// without a close call.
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
// And every this many bytes started, what is written so far is made durable
// (the device's own cache flushed as well), so that the closing sync waits
// only for the flush of what was written last.
constexpr std::uint64_t kDurableBytes = std::uint64_t{16} << 20;

// Starting write-back is a hint to the kernel: the sync before success still
// waits for every byte, and a refusal here changes nothing.
void start_write_back_now(int fd, std::uint64_t low, std::uint64_t high) {
  (void)::sync_file_range(fd, static_cast<off_t>(low), static_cast<off_t>(high - low), SYNC_FILE_RANGE_WRITE);
}

// Starts write-back, and syncs now and then, on a thread of its own. On ext4
// the start is where the blocks of newly written data are allocated and the
// transfers queued, and it waits whenever the device's queue is full; a sync
// waits for the device to empty its cache. The writer goes on filling the
// cache meanwhile. Ranges posted while the thread is busy are merged into
// one (pages already clean in it cost nothing). A sync here only makes
// earlier writes durable sooner: the order of the writes is the writer's.
// A sync that fails is remembered: the kernel reports a failed write-back to
// one sync only, and the writer's closing sync must fail as well.
class WriteBackThread {
 public:
  explicit WriteBackThread(int fd) : fd_(fd) {}
  WriteBackThread(const WriteBackThread&) = delete;
  WriteBackThread& operator=(const WriteBackThread&) = delete;
  ~WriteBackThread() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // [low, high) holds `bytes` bytes written since the last post. False when
  // no thread can be had: the caller starts the write-back itself.
  bool Post(std::uint64_t low, std::uint64_t high, std::uint64_t bytes) {
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    {
      const std::lock_guard lock(mutex_);
      if (high_ == 0) {
        low_ = low;
        high_ = high;
      } else {
        low_ = std::min(low_, low);
        high_ = std::max(high_, high);
      }
      posted_ += bytes;
    }
    wake_.notify_one();
    return true;
  }

  // Waits until nothing posted is still being started or synced; false when
  // a sync of the thread's failed.
  bool Settle() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return high_ == 0 && !busy_; });
    return !failed_;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || high_ != 0; });
      if (high_ == 0) return;  // stopping with nothing left to start
      const std::uint64_t low = low_;
      const std::uint64_t high = high_;
      high_ = 0;
      const bool sync = posted_ >= kDurableBytes;
      if (sync) posted_ = 0;
      busy_ = true;
      lock.unlock();
      bool synced = true;
      if (sync) {
        int rc;
        do {
          rc = ::fdatasync(fd_);
        } while (rc != 0 && errno == EINTR);
        synced = rc == 0;
      } else {
        start_write_back_now(fd_, low, high);
      }
      lock.lock();
      busy_ = false;
      if (!synced) failed_ = true;
      settled_.notify_all();
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  std::uint64_t low_ = 0;
  std::uint64_t high_ = 0;  // 0: nothing posted
  bool busy_ = false;
  bool failed_ = false;
  bool stopping_ = false;
  std::uint64_t posted_ = 0;  // bytes posted since the last sync
  std::thread thread_;
};

// The open file, and the range written since write-back was last started.
struct HostStreamState {
  HostFile file;
  std::uint64_t pending = 0;  // bytes written since then
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::unique_ptr<WriteBackThread> write_back{};  // made at the first start
};

HostStreamState& stream_of(void* state) { return *static_cast<HostStreamState*>(state); }
HostFile& host_of(void* state) { return stream_of(state).file; }

bool host_stream_read(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  return host_read_at(offset, buffer, host_of(state), length);
}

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
  const std::uint64_t bytes = s.pending;
  s.pending = 0;
  if (!s.write_back) s.write_back.reset(new (std::nothrow) WriteBackThread(s.file.fd()));
  if (!s.write_back || !s.write_back->Post(s.low, s.high, bytes)) start_write_back_now(s.file.fd(), s.low, s.high);
}

bool host_stream_write(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  if (!host_write_at(offset, buffer, host_of(state), length)) return false;
  start_write_back(stream_of(state), offset, length);
  return true;
}

void host_stream_close(void* state) { delete static_cast<HostStreamState*>(state); }

bool host_stream_size(void* state, std::uint64_t& size) { return host_size(host_of(state), size); }

bool host_stream_sync(void* state) {
  HostStreamState& s = stream_of(state);
  const bool background_ok = !s.write_back || s.write_back->Settle();
  return host_sync(s.file) && background_ok;
}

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
