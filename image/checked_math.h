// Overflow-checked arithmetic for sizes and offsets read from image headers,
// and the one check that a table described by a header lies in its file.
// Every sum or product of untrusted fields goes through these.
#pragma once

#include <cstdint>

namespace rvx {

// a + b into `out`; false (and `out` unspecified) when the sum does not fit.
[[nodiscard]] constexpr bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

// a * b into `out`; false (and `out` unspecified) when the product does not fit.
[[nodiscard]] constexpr bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// True when the `length` bytes from `offset` lie within `size` bytes;
// written so that no sum can wrap.
[[nodiscard]] constexpr bool range_fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return length <= size && offset <= size - length;
}

// True when a table of `entry_count` entries of `entry_bytes` bytes each,
// starting at `offset`, lies wholly within a file of `file_size` bytes.
[[nodiscard]] constexpr bool table_fits(std::uint64_t offset, std::uint64_t entry_count, std::uint64_t entry_bytes,
                                        std::uint64_t file_size) {
  std::uint64_t table_bytes = 0;
  return checked_mul(entry_count, entry_bytes, table_bytes) && range_fits(offset, table_bytes, file_size);
}

}  // namespace rvx
