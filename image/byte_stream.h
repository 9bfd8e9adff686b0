// Byte streams: a state record and a table of four operations with absolute
// 64-bit offsets and exact-count transfers. Streams carry no position.
#pragma once

#include <cstdint>
#include <memory>

#include "image/result_code.h"

namespace rvx {

struct ByteStreamOps {
  // True only when exactly `length` bytes were transferred.
  bool (*read)(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  bool (*write)(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  // Releases the state (closes the host file); not the ByteStream record.
  void (*close)(void* state);
  bool (*size)(void* state, std::uint64_t& size);
  // Makes every write so far durable (host files: on stable storage). Null
  // for streams that hold nothing a power loss could take.
  bool (*sync)(void* state) = nullptr;
  // True when read may run on several threads at once (a host file read
  // at absolute offsets); a stream that counts or caches says false.
  bool concurrent_reads = false;
  // False when [offset, offset + length) is known to read as zeros without
  // being stored (a hole of a sparse host file). Null: may hold data.
  bool (*may_hold_data)(void* state, std::uint64_t offset, std::uint64_t length) = nullptr;
  // The host file's descriptor, for a reader that moves the stream's bytes
  // itself (splice); -1 or null where the bytes are not one host file's.
  int (*descriptor)(void* state) = nullptr;
};

struct ByteStream {
  void* state = nullptr;
  const ByteStreamOps* ops = nullptr;

  bool read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const {
    return ops->read(state, offset, length, buffer);
  }
  bool write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) const {
    return ops->write(state, offset, length, buffer);
  }
  bool size(std::uint64_t& out) const { return ops->size(state, out); }
  bool sync() const { return ops->sync == nullptr || ops->sync(state); }
  bool concurrent_reads() const { return ops->concurrent_reads; }
  bool may_hold_data(std::uint64_t offset, std::uint64_t length) const {
    return ops->may_hold_data == nullptr || ops->may_hold_data(state, offset, length);
  }
  int descriptor() const { return ops->descriptor == nullptr ? -1 : ops->descriptor(state); }
};

// Calls close on the state, clears it and frees the record.
void release_stream(ByteStream* stream);

struct StreamReleaser {
  void operator()(ByteStream* s) const { release_stream(s); }
};
using StreamPtr = std::unique_ptr<ByteStream, StreamReleaser>;

// A stream opener: (name, read-only flag, out stream, user data) -> 0 opened,
// 1 declined without error (passed up unchanged), any other value failed
// (formats turn it into kErrOpen).
using StreamOpener = int (*)(const char* name, bool read_only, StreamPtr& out, void* user_data);

// The opener for host files: existing regular files and block devices only,
// opened without blocking. Read-only: read access, a shared lock;
// read-write: read and write access, an exclusive lock.
int open_host_stream(const char* name, bool read_only, StreamPtr& out, void* user_data);

enum class HostFileKinds;
enum class HostOpenError;
// The host opener with the kinds of file it accepts chosen by the caller;
// `error`, when given, receives the cause of a failure.
bool open_host_file_stream(const char* name, bool read_only, HostFileKinds kinds, StreamPtr& out, HostOpenError* error);
class HostFile;
// A stream over a host file already open, which it takes over (the file is
// closed when the stream cannot be made).
bool host_file_stream(HostFile& file, StreamPtr& out);

}  // namespace rvx
