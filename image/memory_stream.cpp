// The in-memory stream.
#include "image/memory_stream.h"

#include <cstring>
#include <new>

namespace rvx {

namespace {

struct MemoryStreamState {
  std::shared_ptr<MemoryStream> memory;
  bool read_only = false;
};

MemoryStreamState& state_of(void* state) { return *static_cast<MemoryStreamState*>(state); }

bool fault_due(std::uint64_t count, std::uint64_t fail_at, bool sticky) {
  return fail_at != 0 && (count == fail_at || (sticky && count > fail_at));
}

bool memory_read(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  MemoryStream& m = *state_of(state).memory;
  ++m.reads;
  if (fault_due(m.reads, m.fail_read_at, m.fail_sticky)) return false;
  if (offset > m.bytes.size() || length > m.bytes.size() - offset) return false;
  std::memcpy(buffer, m.bytes.data() + offset, length);
  return true;
}

bool memory_write(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  MemoryStreamState& s = state_of(state);
  MemoryStream& m = *s.memory;
  ++m.writes;
  if (s.read_only || m.read_only || fault_due(m.writes, m.fail_write_at, m.fail_sticky)) return false;
  if (offset > m.bytes.size() || length > m.bytes.size() - offset) {
    if (!m.growable) return false;
    m.bytes.resize(offset + length);
  }
  std::memcpy(m.bytes.data() + offset, buffer, length);
  if (m.log_writes) m.write_log.push_back({offset, length});
  return true;
}

void memory_close(void* state) { delete static_cast<MemoryStreamState*>(state); }

bool memory_size(void* state, std::uint64_t& size) {
  const MemoryStream& m = *state_of(state).memory;
  if (m.fail_size) return false;
  size = m.bytes.size();
  return true;
}

bool memory_sync(void* state) {
  MemoryStream& m = *state_of(state).memory;
  ++m.syncs;
  m.writes_at_sync = m.writes;
  return !m.fail_sync;
}

const ByteStreamOps kMemoryStreamOps = {
    .read = memory_read,
    .write = memory_write,
    .close = memory_close,
    .size = memory_size,
    .sync = memory_sync,
};

// Null when there is no memory for the records.
StreamPtr make_stream(std::shared_ptr<MemoryStream> memory, bool read_only) {
  std::unique_ptr<MemoryStreamState> state(new (std::nothrow)
                                               MemoryStreamState{.memory = std::move(memory), .read_only = read_only});
  if (!state) return nullptr;
  StreamPtr stream(new (std::nothrow) ByteStream{.state = state.get(), .ops = &kMemoryStreamOps});
  if (stream) state.release();
  return stream;
}

}  // namespace

StreamPtr MemoryStream::open() { return make_stream(shared_from_this(), false); }

int open_memory_stream(const char* /*name*/, bool read_only, StreamPtr& out, void* user_data) {
  auto* memory = static_cast<MemoryStream*>(user_data);
  if (memory == nullptr) return -1;
  out = make_stream(memory->shared_from_this(), read_only);
  return out ? 0 : -1;
}

}  // namespace rvx
