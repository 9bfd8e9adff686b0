// In-memory streams: a ByteStream over a byte vector, for images unpacked
// into memory and for opening an image from bytes already in memory. The
// stream counts its transfers and can be told to fail a given one, so that
// every failure path of a format can be reached over it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/byte_stream.h"

namespace rvx {

// The bytes and the fault plan, shared between the test and every stream
// opened over them, so that the test still sees the bytes after the image
// that used them is closed. Create it with std::make_shared.
class MemoryStream : public std::enable_shared_from_this<MemoryStream> {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<std::uint8_t> bytes) : bytes(std::move(bytes)) {}

  // A ByteStream over these bytes (null when there is no memory). Writes
  // stay within the current size unless `growable` is set (then a write past
  // the end extends it).
  StreamPtr open();

  std::vector<std::uint8_t> bytes;

  // Faults: the Nth read (or write) counted from 1 fails, 0 never; with the
  // sticky flag every transfer from the Nth on fails. A failed transfer
  // changes nothing.
  std::uint64_t fail_read_at = 0;
  std::uint64_t fail_write_at = 0;
  bool fail_sticky = false;
  bool fail_size = false;
  bool fail_sync = false;  // every sync fails
  bool read_only = false;  // every write fails
  bool growable = false;

  // Transfers attempted so far, failed ones included.
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t syncs = 0;
  // The value of `writes` at the last sync.
  std::uint64_t writes_at_sync = 0;

  // With log_writes set, every write that succeeded, in order.
  struct Transfer {
    std::uint64_t offset;
    std::uint32_t length;
  };
  bool log_writes = false;
  std::vector<Transfer> write_log;
};

// A StreamOpener whose user data is a MemoryStream*; the name is ignored.
// Read-only opens refuse writes; the MemoryStream's own flag also applies.
int open_memory_stream(const char* name, bool read_only, StreamPtr& out, void* user_data);

}  // namespace rvx
