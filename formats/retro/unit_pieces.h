// Transfers cut at the boundaries of a floppy's tracks or sectors, for the
// containers that store each track or sector on its own.
#pragma once

#include <algorithm>
#include <cstdint>

#include "image/result_code.h"

namespace rvx {

// One part of a transfer that lies within one unit (a track or a sector).
struct UnitPiece {
  std::uint32_t unit;
  std::uint32_t offset;  // within the unit
  std::uint32_t length;
};

// Cuts [offset, offset + length) at unit boundaries and visits the pieces
// in order; -207 when the range passes `capacity`, else the first non-zero
// result of `visit`.
template <typename Visit>
ResultCode for_each_unit_piece(std::uint64_t capacity, std::uint32_t unit_bytes, std::uint64_t offset,
                               std::uint32_t length, Visit visit) {
  if (length > capacity || offset > capacity - length) return kErrUnsupported;
  while (length > 0) {
    const auto unit = static_cast<std::uint32_t>(offset / unit_bytes);
    const auto within = static_cast<std::uint32_t>(offset % unit_bytes);
    const std::uint32_t piece = std::min(length, unit_bytes - within);
    if (const ResultCode rc = visit(UnitPiece{unit, within, piece}); rc != kOk) return rc;
    offset += piece;
    length -= piece;
  }
  return kOk;
}

}  // namespace rvx
