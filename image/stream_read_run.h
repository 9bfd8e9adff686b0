// Reads of consecutive stored bytes, gathered: a piece that follows the last
// one both in the file and in the buffer extends it, and the run is read in
// one transfer when a piece does not follow or when it is flushed.
#pragma once

#include <cstdint>

#include "image/byte_stream.h"
#include "image/result_code.h"

namespace rvx {

class StreamReadRun {
 public:
  explicit StreamReadRun(const ByteStream& stream) : stream_(stream) {}

  [[nodiscard]] ResultCode add(std::uint64_t file_offset, std::uint8_t* buffer, std::uint32_t length) {
    if (length_ > 0 && file_offset == file_offset_ + length_ && buffer == buffer_ + length_ &&
        length_ <= 0xFFFFFFFFu - length) {
      length_ += length;
      return kOk;
    }
    if (const ResultCode rc = flush(); rc < 0) return rc;
    file_offset_ = file_offset;
    buffer_ = buffer;
    length_ = length;
    return kOk;
  }

  // Reads what is gathered; -202 when the read fails.
  [[nodiscard]] ResultCode flush() {
    if (length_ == 0) return kOk;
    const bool ok = stream_.read(file_offset_, length_, buffer_);
    length_ = 0;
    return ok ? kOk : kErrRead;
  }

 private:
  const ByteStream& stream_;
  std::uint64_t file_offset_ = 0;
  std::uint8_t* buffer_ = nullptr;
  std::uint32_t length_ = 0;
};

}  // namespace rvx
