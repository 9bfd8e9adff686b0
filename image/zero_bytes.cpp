#include "image/zero_bytes.h"

#include <algorithm>
#include <cstring>

namespace rvx {

namespace {

constexpr std::uint32_t kChunkBytes = 64 * 1024;
const std::uint8_t kZeros[kChunkBytes] = {};

}  // namespace

bool all_zero(const std::uint8_t* data, std::uint32_t length) {
  while (length > 0) {
    const std::uint32_t n = std::min(length, kChunkBytes);
    if (std::memcmp(data, kZeros, n) != 0) return false;
    data += n;
    length -= n;
  }
  return true;
}

bool write_zeros(const ByteStream& stream, std::uint64_t offset, std::uint64_t length) {
  while (length > 0) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, kChunkBytes));
    if (!stream.write(offset, n, kZeros)) return false;
    offset += n;
    length -= n;
  }
  return true;
}

}  // namespace rvx
