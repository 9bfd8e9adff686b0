// Files that store only the tracks or sectors holding data, in ascending
// order without gaps, one fixed-size slot each. Storing a new item below
// stored ones moves every slot above it up by one, the highest first, so
// that no slot is overwritten before its bytes have been copied.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "image/byte_stream.h"

namespace rvx {

enum class SlotMove : std::uint8_t { Done, ReadFailed, WriteFailed, NoMemory };

// The most bytes moved by one read and one write.
constexpr std::uint32_t kSlotMoveRunBytes = 256 * 1024;

// Moves the slots [first, end) of `slot_bytes` bytes each, the first of
// which lies at `base` in `stream`, up by one slot: runs of whole slots from
// the top down, each read whole before it is written one slot higher.
// `moved(from, count)` is called after each run has been written, for the
// slots [from, from + count) that now lie one higher.
template <typename Moved>
SlotMove shift_slots_up(const ByteStream& stream, std::uint64_t base, std::uint32_t slot_bytes, std::uint32_t first,
                        std::uint32_t end, std::vector<std::uint8_t>& buffer, Moved moved) {
  if (first >= end) return SlotMove::Done;
  const std::uint32_t per_run = std::max<std::uint32_t>(1, kSlotMoveRunBytes / slot_bytes);
  try {
    buffer.resize(std::size_t{std::min(per_run, end - first)} * slot_bytes);
  } catch (const std::bad_alloc&) {
    return SlotMove::NoMemory;
  }
  std::uint32_t top = end;
  while (top > first) {
    const std::uint32_t count = std::min(per_run, top - first);
    const std::uint32_t from = top - count;
    const std::uint32_t bytes = count * slot_bytes;
    if (!stream.read(base + std::uint64_t{from} * slot_bytes, bytes, buffer.data())) return SlotMove::ReadFailed;
    if (!stream.write(base + std::uint64_t{from + 1} * slot_bytes, bytes, buffer.data())) return SlotMove::WriteFailed;
    moved(from, count);
    top = from;
  }
  return SlotMove::Done;
}

}  // namespace rvx
