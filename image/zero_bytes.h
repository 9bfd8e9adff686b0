// Zero bytes: whether a buffer holds nothing else, and runs of them written
// to a stream in pieces of a fixed size.
#pragma once

#include <cstdint>

#include "image/byte_stream.h"

namespace rvx {

bool all_zero(const std::uint8_t* data, std::uint32_t length);

// Writes `length` zero bytes from `offset`. False when a write fails.
bool write_zeros(const ByteStream& stream, std::uint64_t offset, std::uint64_t length);

}  // namespace rvx
