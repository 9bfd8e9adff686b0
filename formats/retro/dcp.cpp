// DCP/DCU floppy images: the layout is decided by the file size at open;
// tracks not stored read as zeros, and a write to one stores it.
#include "formats/retro/dcp.h"

#include <algorithm>
#include <new>

#include "formats/retro/packed_slots.h"
#include "formats/retro/unit_pieces.h"

namespace rvx {

namespace {

constexpr std::size_t kOffMediaType = 0;

struct DcpMedia {
  std::uint32_t tracks;
  std::uint32_t sectors_per_track;
  std::uint32_t bytes_per_sector;
};

// Media types 1 to 5: the PC-98 2HD floppy of 77 cylinders and 8 sectors of
// 1024 bytes, then 80-cylinder floppies of 15, 18, 8 and 9 sectors of 512.
constexpr DcpMedia kMedia[] = {
    {154, 8, 1024}, {160, 15, 512}, {160, 18, 512}, {160, 8, 512}, {160, 9, 512},
};

constexpr std::uint32_t kHeads = 2;

}  // namespace

std::uint32_t dcp_track_count(std::uint8_t media_type) {
  return media_type >= 1 && media_type <= std::size(kMedia) ? kMedia[media_type - 1].tracks : 0;
}

DcpRefusal decode_dcp(std::span<const std::uint8_t> head, std::uint64_t file_size, DcpLayout& out) {
  if (head.empty() || dcp_track_count(head[kOffMediaType]) == 0) return DcpRefusal::MediaType;
  const DcpMedia& media = kMedia[head[kOffMediaType] - 1];
  if (head.size() < kDcpFlagsOffset + media.tracks) return DcpRefusal::Flag;
  DcpLayout layout;
  layout.track_count = media.tracks;
  layout.track_bytes = media.sectors_per_track * media.bytes_per_sector;
  layout.geometry = DiskGeometry{.total_sectors = media.tracks * media.sectors_per_track,
                                 .heads = kHeads,
                                 .sectors_per_track = media.sectors_per_track,
                                 .bytes_per_sector = media.bytes_per_sector};
  std::uint32_t stored = 0;
  for (std::uint32_t t = 0; t < media.tracks; ++t) {
    const std::uint8_t flag = head[kDcpFlagsOffset + t];
    if (flag > 1) return DcpRefusal::Flag;
    layout.flags[t] = flag;
    stored += flag;
  }
  const std::uint64_t full_size = kDcpDataOffset + std::uint64_t{media.tracks} * layout.track_bytes;
  if (file_size == full_size) {
    layout.full = true;
    for (std::uint32_t t = 0; t < media.tracks; ++t) layout.slots[t] = t;
    layout.slots_in_use = media.tracks;
  } else {
    // Packed: the stored tracks fill the slots from 0 in track order.
    std::uint32_t next = 0;
    for (std::uint32_t t = 0; t < media.tracks; ++t) {
      if (layout.flags[t] != 0) layout.slots[t] = next++;
    }
    layout.slots_in_use = stored;
    // One track past the stored ones is what a stopped store of a track
    // leaves: it is ignored, and the next track stored goes over it. Any
    // other size is not this format (the fallback order tries others).
    const std::uint64_t packed = kDcpDataOffset + std::uint64_t{stored} * layout.track_bytes;
    if (file_size != packed && file_size != packed + layout.track_bytes) return DcpRefusal::Size;
  }
  out = layout;
  return DcpRefusal::None;
}

ResultCode open_dcp(DcpState& state, const OpenContext& context, const char* path, bool read_only) {
  state = DcpState{};
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  std::array<std::uint8_t, kDcpFlagsOffset + kDcpMaxTracks> head{};
  if (!stream.read(kOffMediaType, 1, head.data())) return kErrRead;
  const std::uint32_t tracks = dcp_track_count(head[kOffMediaType]);
  if (tracks == 0) return kErrFormat;
  if (!stream.read(kDcpFlagsOffset, tracks, head.data() + kDcpFlagsOffset)) return kErrRead;
  // Flags are checked before the size is asked for.
  DcpLayout layout;
  if (decode_dcp(std::span(head).first(kDcpFlagsOffset + tracks), UINT64_MAX, layout) == DcpRefusal::Flag)
    return kErrFormat;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  switch (decode_dcp(std::span(head).first(kDcpFlagsOffset + tracks), size, layout)) {
    case DcpRefusal::None:
      break;
    case DcpRefusal::Size:
      return kErrSize;
    default:
      return kErrFormat;
  }
  state.layout = layout;
  state.stream = stream.take();
  return kOk;
}

ResultCode DcpState::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  return for_each_unit_piece(
      layout.geometry.capacity(), layout.track_bytes, offset, length, [&](const UnitPiece& piece) -> ResultCode {
        if (layout.flags[piece.unit] == 0) {
          std::fill_n(buffer, piece.length, std::uint8_t{0});
        } else {
          const std::uint64_t at =
              kDcpDataOffset + std::uint64_t{layout.slots[piece.unit]} * layout.track_bytes + piece.offset;
          if (!stream->read(at, piece.length, buffer)) return kErrRead;
        }
        buffer += piece.length;
        return kOk;
      });
}

bool DcpState::write_flags() const { return stream->write(kDcpFlagsOffset, layout.track_count, layout.flags.data()); }

// Stores a track that was not stored: the whole track is written (zeros
// around the piece, as the track read before), then its flag.
ResultCode DcpState::store_track(std::uint32_t track, std::uint32_t in_track, std::uint32_t length,
                                 const std::uint8_t* data) {
  try {
    track_buffer.assign(layout.track_bytes, 0);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  std::copy_n(data, length, track_buffer.begin() + in_track);
  const auto slot_offset = [&](std::uint32_t slot) {
    return kDcpDataOffset + std::uint64_t{slot} * layout.track_bytes;
  };

  if (layout.full) {
    // The track has its own place; until its flag is written it reads as
    // zeros whatever that place holds, so a failure changes nothing seen.
    if (!stream->write(slot_offset(layout.slots[track]), layout.track_bytes, track_buffer.data())) return kErrWrite;
    layout.flags[track] = 1;
    if (!write_flags()) {
      layout.flags[track] = 0;
      return kErrWrite;
    }
    return kOk;
  }

  // Packed: the track takes the slot after the stored tracks below it, and
  // the stored tracks above move up one slot. The flags place every track,
  // so they must change in the same write that moves the tracks: a stop
  // between two writes then leaves either the old file or the new one.
  std::uint32_t slot = 0;
  for (std::uint32_t t = 0; t < track; ++t) {
    if (layout.flags[t] != 0) slot = layout.slots[t] + 1;
  }
  const std::uint32_t used = layout.slots_in_use;
  if (slot == used) {
    // Above every stored track: written past them (ignored until the flags
    // name it), then the flags.
    if (!stream->write(slot_offset(slot), layout.track_bytes, track_buffer.data())) return kErrWrite;
    layout.flags[track] = 1;
    layout.slots[track] = slot;
    ++layout.slots_in_use;
    return write_flags() ? kOk : kErrGrowFatal;
  }
  // The flags are written with the moved tracks, from offset 1 on, the
  // bytes between them and the tracks below kept. A file that will then be
  // exactly the size of a full one gets all its tracks in that one write,
  // so that it never reads as full before its flags name every track.
  const bool fills = used + 1 == layout.track_count;
  if (const ResultCode rc =
          slot_insert_result(stage_slot_insert(*stream, kDcpFlagsOffset, kDcpDataOffset, layout.track_bytes, slot, used,
                                               track_buffer.data(), fills, move_buffer));
      rc != kOk) {
    return rc;
  }
  std::array<std::uint8_t, kDcpMaxTracks> flags = layout.flags;
  flags[track] = 1;
  std::copy_n(flags.data(), layout.track_count, move_buffer.begin());
  if (!stream->write(kDcpFlagsOffset, static_cast<std::uint32_t>(move_buffer.size()), move_buffer.data())) {
    return kErrGrowFatal;
  }
  for (std::uint32_t t = track + 1; t < layout.track_count; ++t) {
    if (layout.flags[t] != 0) ++layout.slots[t];
  }
  layout.flags = flags;
  layout.slots[track] = slot;
  ++layout.slots_in_use;
  return kOk;
}

ResultCode DcpState::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  return for_each_unit_piece(
      layout.geometry.capacity(), layout.track_bytes, offset, length, [&](const UnitPiece& piece) -> ResultCode {
        const std::uint8_t* data = buffer;
        buffer += piece.length;
        if (layout.flags[piece.unit] == 0) return store_track(piece.unit, piece.offset, piece.length, data);
        const std::uint64_t at =
            kDcpDataOffset + std::uint64_t{layout.slots[piece.unit]} * layout.track_bytes + piece.offset;
        return stream->write(at, piece.length, data) ? kOk : kErrWrite;
      });
}

ResultCode DcpState::flush() const { return stream->sync() ? kOk : kErrWrite; }

}  // namespace rvx
