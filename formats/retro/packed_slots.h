// Files that store only the tracks or sectors holding data, in ascending
// order without gaps, one fixed-size slot each. A new item stored below
// stored ones takes their place and they move up one slot. Nothing names a
// slot but the order of the stored items, so the moved slots are written in
// one transfer, built in memory: a stop between two writes leaves them all
// in their old places or all in their new ones.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "image/byte_stream.h"
#include "image/result_code.h"

namespace rvx {

enum class SlotInsert : std::uint8_t { Ready, ReadFailed, TailWriteFailed, NoMemory };

// Builds in `buffer` the bytes of `stream` from `from` (at or below slot
// `slot`'s place) up to the end of the slots after `unit` is stored at
// `slot` among the `used` slots of `slot_bytes` bytes from `base`, with the
// slots [slot, used) one higher; the caller writes `buffer` at `from`.
// Unless `whole`, the highest slot's bytes are first written to the new
// last slot, past the stored ones, where nothing names them yet, and the
// buffer ends at the old end: the one write that moves the rest then only
// overwrites bytes the file already holds.
inline SlotInsert stage_slot_insert(const ByteStream& stream, std::uint64_t from, std::uint64_t base,
                                    std::uint32_t slot_bytes, std::uint32_t slot, std::uint32_t used,
                                    const std::uint8_t* unit, bool whole, std::vector<std::uint8_t>& buffer) {
  const std::uint64_t old_end = base + std::uint64_t{used} * slot_bytes;
  try {
    buffer.resize(static_cast<std::size_t>(old_end - from) + (whole ? slot_bytes : 0));
  } catch (const std::bad_alloc&) {
    return SlotInsert::NoMemory;
  }
  if (!stream.read(from, static_cast<std::uint32_t>(old_end - from), buffer.data())) return SlotInsert::ReadFailed;
  const auto at = [&](std::uint32_t s) {
    return buffer.begin() + static_cast<std::ptrdiff_t>(base + std::uint64_t{s} * slot_bytes - from);
  };
  if (whole) {
    std::copy_backward(at(slot), at(used), at(used + 1));
  } else {
    if (!stream.write(old_end, slot_bytes, &*at(used - 1))) return SlotInsert::TailWriteFailed;
    std::copy_backward(at(slot), at(used - 1), at(used));
  }
  std::copy_n(unit, slot_bytes, at(slot));
  return SlotInsert::Ready;
}

// The result of a staged insert: nothing named has changed yet whatever failed.
inline ResultCode slot_insert_result(SlotInsert staged) {
  switch (staged) {
    case SlotInsert::Ready:
      return kOk;
    case SlotInsert::NoMemory:
      return kErrMemory;
    case SlotInsert::ReadFailed:
      return kErrRead;
    case SlotInsert::TailWriteFailed:
      return kErrWrite;
  }
  return kErrWrite;
}

}  // namespace rvx
