// Sector-index floppy images: the index file is read once at open into one
// entry per sector; stored sectors are read from and written to their slot
// in the data file, the others read as their fill byte until written.
#include "formats/retro/sector_index.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "formats/retro/packed_slots.h"
#include "formats/retro/unit_pieces.h"
#include "image/checked_math.h"
#include "image/host.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::size_t kSignatureBytes = 10;
constexpr std::size_t kOffCylinders = 10;
// Sector record.
constexpr std::size_t kOffKind = 0;
constexpr std::size_t kOffFill = 1;
constexpr std::size_t kOffSizeCode = 5;
constexpr std::uint8_t kMaxSizeCode = 4;  // 2048-byte sectors
constexpr std::uint8_t kTrackMark = 1;

constexpr std::array<const char*, 3> kSignatures = {"ver 1.10  ", "2DD ver1.0", "2D  ver1.0"};

constexpr std::uint32_t kHeads = 2;

bool known_signature(std::span<const std::uint8_t> head) {
  return std::any_of(kSignatures.begin(), kSignatures.end(),
                     [&](const char* s) { return std::memcmp(head.data(), s, kSignatureBytes) == 0; });
}

}  // namespace

SectorIndexRefusal decode_sector_index(std::span<const std::uint8_t> index, SectorIndexLayout& out) {
  if (index.size() < kSectorIndexHeadBytes) {
    return SectorIndexRefusal::Short;
  } else if (!known_signature(index)) {
    return SectorIndexRefusal::Signature;
  }
  const std::uint32_t tracks = 2u * index[kOffCylinders];
  if (tracks == 0) {
    return SectorIndexRefusal::NoTracks;  // a disk without sectors
  } else if (index.size() < kSectorIndexHeadBytes + std::size_t{kSectorIndexTrackHeadBytes} * tracks) {
    return SectorIndexRefusal::Short;
  }
  SectorIndexLayout layout;
  std::uint32_t spt = 0;
  std::uint8_t size_code = 0;
  std::size_t at = kSectorIndexHeadBytes;
  for (std::uint32_t t = 0; t < tracks; ++t) {
    if (!range_fits(at, kSectorIndexTrackHeadBytes, index.size())) return SectorIndexRefusal::TrackOutside;
    const std::uint8_t count = index[at];
    if (t == 0) {
      if (count == 0) return SectorIndexRefusal::TrackSectors;
      spt = count;
      layout.sectors.reserve(std::size_t{tracks} * spt);
    } else if (count != spt) {
      return SectorIndexRefusal::TrackSectors;
    }
    if (index[at + 1] != kTrackMark) return SectorIndexRefusal::TrackMark;
    at += kSectorIndexTrackHeadBytes;
    for (std::uint32_t i = 0; i < spt; ++i, at += kSectorIndexRecordBytes) {
      if (!range_fits(at, kSectorIndexRecordBytes, index.size())) return SectorIndexRefusal::TrackOutside;
      const std::uint8_t code = index[at + kOffSizeCode];
      if (layout.sectors.empty()) {
        if (code > kMaxSizeCode) return SectorIndexRefusal::SizeCode;
        size_code = code;
      } else if (code != size_code) {
        return SectorIndexRefusal::SizeCode;
      }
      SectorEntry entry{.kind = index[at + kOffKind],
                        .fill = index[at + kOffFill],
                        .slot = 0,
                        .record = static_cast<std::uint32_t>(at)};
      if (entry.kind == kSectorStored) {
        entry.slot = layout.stored++;
      } else if (entry.kind != kSectorNotStored) {
        return SectorIndexRefusal::Kind;
      }
      layout.sectors.push_back(entry);
    }
  }
  layout.geometry = DiskGeometry{
      .total_sectors = tracks * spt, .heads = kHeads, .sectors_per_track = spt, .bytes_per_sector = 128u << size_code};
  out = std::move(layout);
  return SectorIndexRefusal::None;
}

bool sector_index_data_name(const std::string& index_path, const char* extension, std::string& out) {
  const std::size_t name_start = host_last_component(index_path).data() - index_path.data();
  const std::size_t dot = index_path.rfind('.');
  const std::size_t base_end = dot != std::string::npos && dot >= name_start ? dot : index_path.size();
  std::string name = index_path.substr(0, base_end) + extension;
  if (name.size() >= kHostPathMax) return false;  // refused rather than cut short
  out = std::move(name);
  return true;
}

namespace {

constexpr std::array<std::uint8_t, 8> kNewDataSignature = {'S', 'E', 'C', 'T', 'N', 'E', 'W', 0x1A};

void put_new_data_mark(std::uint8_t* out, std::uint32_t stored) {
  std::copy(kNewDataSignature.begin(), kNewDataSignature.end(), out);
  store_le32(out + 8, stored);
  store_le32(out + 12, ~stored);
}

}  // namespace

bool sector_index_new_data_holds(std::span<const std::uint8_t> mark, std::uint32_t stored) {
  return mark.size() >= kSectorIndexNewDataMarkBytes &&
         std::equal(kNewDataSignature.begin(), kNewDataSignature.end(), mark.begin()) &&
         load_le32(&mark[8]) == stored && load_le32(&mark[12]) == ~stored;
}

namespace {

ResultCode open_data_file(const OpenContext& context, const char* path, bool read_only, StreamPtr& out,
                          std::string& name) {
  // Producers on case-blind hosts wrote the extension either way; ".DAT"
  // is tried first.
  ResultCode rc = kErrOpen;
  for (const char* extension : {".DAT", ".dat"}) {
    if (!sector_index_data_name(path, extension, name)) return kErrUnsupported;
    ContextStream stream;
    rc = open_context_stream(context, name.c_str(), read_only, stream);
    if (rc == kOk) {
      out = stream.take();
      return kOk;
    }
    if (rc != kErrOpen) return rc;
  }
  return rc;
}

// A new data file left beside the data file, settled by the index: the
// insert was committed when the index names as many stored sectors as the
// new file's mark says it holds.
//
// The insert writes the new file whole (the old sectors with the new one
// among them, then the mark) and brings it to stable storage before it
// writes the sector's record in the index, and the index to stable storage
// before the rename; so at every stop:
// - before the record: the index still counts n stored sectors and the new
//   file, whole or not, cannot say n (it says n + 1, or its mark is not
//   there): the old data file is the one, and the new one is stale;
// - after the record, before the rename: the index counts n + 1 and the new
//   file, whole, says n + 1: it is the data file;
// - after the rename: no new file is left.
// A read-only open reads the data from the file it settles on and leaves
// both as they are. A read-write open settles them first: it renames a
// committed new file over the data file and removes a stale one, or fails
// when it cannot. It never goes on beside a stale one, whose mark a later
// append to the old data file would make true.
ResultCode settle_new_data(SectorIndexState& state, const OpenContext& context, bool read_only, StreamPtr& data) {
  // A host file is looked up first, so that its absence, the usual case,
  // is not noted as a missing file of the image.
  if (state.maker.host && host_lookup(state.new_data_path.c_str()).kind == HostKind::Missing) return kOk;
  ContextStream found;
  if (const ResultCode rc = open_context_stream(context, state.new_data_path.c_str(), read_only, found); rc != kOk) {
    // A caller's own opener cannot say whether the file is there: it is
    // not. A host file there that the gate refuses (a folder, a FIFO) is
    // not a new data file either; a read-write open fails rather than
    // going on beside it.
    return read_only || !state.maker.host ? kOk : rc;
  }
  const std::uint32_t stored = state.layout.stored;
  const std::uint64_t mark_at = std::uint64_t{stored} * state.layout.geometry.bytes_per_sector;
  std::uint64_t size = 0;
  std::array<std::uint8_t, kSectorIndexNewDataMarkBytes> mark{};
  const bool committed = found.size(size) && size >= mark_at + mark.size() &&
                         found.read(mark_at, static_cast<std::uint32_t>(mark.size()), mark.data()) &&
                         sector_index_new_data_holds(mark, stored);
  StreamPtr stream = found.take();
  if (read_only) {
    if (committed) data = std::move(stream);
    return kOk;
  }
  if (state.maker.ops == nullptr) return kErrOpen;
  if (!committed) {
    stream.reset();
    return state.maker.ops->remove(state.new_data_path.c_str(), state.maker.user_data) == 0 ? kOk : kErrOpen;
  }
  // The stream stays open on the file that now has the data file's name.
  if (state.maker.ops->replace(state.new_data_path.c_str(), state.data_path.c_str(), state.maker.user_data) < 0)
    return kErrOpen;
  data = std::move(stream);
  return kOk;
}

}  // namespace

ResultCode open_sector_index(SectorIndexState& state, const OpenContext& context, const char* path, bool read_only) {
  state = SectorIndexState{};
  ContextStream index;
  if (const ResultCode rc = open_context_stream(context, path, read_only, index); rc != kOk) return rc;
  std::uint64_t size = 0;
  if (!index.size(size)) return kErrSize;
  if (size < kSectorIndexHeadBytes) return kErrFormat;
  std::array<std::uint8_t, kSectorIndexHeadBytes> head{};
  if (!index.read(0, kSectorIndexHeadBytes, head.data())) return kErrRead;
  if (!known_signature(head)) return kErrFormat;

  SectorIndexLayout layout;
  try {
    std::vector<std::uint8_t> bytes(std::min<std::uint64_t>(size, kSectorIndexMaxBytes));
    if (!index.read(0, static_cast<std::uint32_t>(bytes.size()), bytes.data())) return kErrRead;
    if (decode_sector_index(bytes, layout) != SectorIndexRefusal::None) return kErrFormat;
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }

  StreamPtr data;
  std::string data_name;
  if (const ResultCode rc = open_data_file(context, path, read_only, data, data_name); rc != kOk) return rc;
  state.layout = std::move(layout);
  state.maker = file_maker_of(context);
  try {
    std::unique_ptr<char, decltype(&free)> real(state.maker.host ? realpath(data_name.c_str(), nullptr) : nullptr,
                                                &free);
    state.data_path = real ? std::string(real.get()) : data_name;
    state.new_data_path = state.data_path + kSectorIndexNewDataSuffix;
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  if (state.new_data_path.size() >= kHostPathMax) return kErrUnsupported;
  if (const ResultCode rc = settle_new_data(state, context, read_only, data); rc != kOk) return rc;
  const SectorIndexLayout& layout_kept = state.layout;
  std::uint64_t data_size = 0;
  if (!data->size(data_size)) return kErrSize;
  // Bytes past the stored sectors are what a stopped store of a sector
  // left: they are ignored, and the next sector stored goes over them.
  const std::uint64_t stored_bytes = std::uint64_t{layout_kept.stored} * layout_kept.geometry.bytes_per_sector;
  if (data_size < stored_bytes) return kErrFormat;
  // The mark of a new data file that took the data file's place is cut by
  // the first open for writing after a stop left it.
  std::array<std::uint8_t, kSectorIndexNewDataMarkBytes> mark{};
  if (!read_only && state.maker.ops != nullptr && data_size == stored_bytes + mark.size() &&
      data->read(stored_bytes, static_cast<std::uint32_t>(mark.size()), mark.data()) &&
      sector_index_new_data_holds(mark, layout_kept.stored) &&
      state.maker.ops->cut(state.data_path.c_str(), stored_bytes, state.maker.user_data) != 0) {
    return kErrOpen;
  }
  state.index = index.take();
  state.data = std::move(data);
  return kOk;
}

ResultCode SectorIndexState::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  const std::uint32_t bps = layout.geometry.bytes_per_sector;
  if (!range_fits(offset, length, layout.geometry.capacity())) return kErrUnsupported;
  while (length > 0) {
    const auto sector = static_cast<std::uint32_t>(offset / bps);
    const auto within = static_cast<std::uint32_t>(offset % bps);
    const SectorEntry& entry = layout.sectors[sector];
    std::uint32_t run = std::min(length, bps - within);
    if (entry.kind != kSectorStored) {
      std::fill_n(buffer, run, entry.fill);
    } else {
      // Stored sectors that follow each other in the data file are read in
      // one transfer.
      for (std::uint32_t next = sector + 1; run < length && layout.sectors[next].kind == kSectorStored &&
                                            layout.sectors[next].slot == layout.sectors[next - 1].slot + 1;
           ++next)
        run += std::min(length - run, bps);
      if (!data->read(std::uint64_t{entry.slot} * bps + within, run, buffer)) return kErrRead;
    }
    buffer += run;
    offset += run;
    length -= run;
  }
  return kOk;
}

// Stores a sector that was not stored: it goes to the slot after the stored
// sectors below it, the stored sectors above it move up one slot, and its
// record in the index is marked stored. A sector above every stored one is
// written past them, where a stop leaves bytes that are ignored, before the
// record names it. One below stored ones moves them: the data file is
// written anew beside the old one (store_by_new_data), and the record is
// the step that makes the new file the data file. Files that cannot be made
// (a caller's opener without a file maker) get the move in place, in one
// transfer after the highest moved sector went past the old end: a stop
// between that transfer and the record leaves the moved sectors one slot
// above where the index places them.
ResultCode SectorIndexState::store_sector(std::uint32_t sector, std::uint32_t in_sector, std::uint32_t length,
                                          const std::uint8_t* bytes) {
  const std::uint32_t bps = layout.geometry.bytes_per_sector;
  SectorEntry& entry = layout.sectors[sector];
  std::uint32_t slot = 0;
  try {
    // The rest of a partly written sector keeps the bytes it read as.
    sector_buffer.assign(bps, entry.fill);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  for (std::uint32_t s = sector; s-- > 0;) {
    if (layout.sectors[s].kind == kSectorStored) {
      slot = layout.sectors[s].slot + 1;
      break;
    }
  }
  std::copy_n(bytes, length, sector_buffer.begin() + in_sector);
  if (slot < layout.stored && maker.ops != nullptr) return store_by_new_data(sector, slot);
  const std::uint64_t at = std::uint64_t{slot} * bps;
  if (slot == layout.stored) {
    if (!data->write(at, bps, sector_buffer.data())) return kErrWrite;
  } else {
    if (const ResultCode rc = slot_insert_result(
            stage_slot_insert(*data, at, 0, bps, slot, layout.stored, sector_buffer.data(), false, move_buffer));
        rc != kOk) {
      return rc;
    }
    if (!data->write(at, static_cast<std::uint32_t>(move_buffer.size()), move_buffer.data())) return kErrGrowFatal;
  }
  mark_stored(sector, slot);
  const std::uint8_t mark[2] = {kSectorStored, 0};
  return index->write(entry.record + kOffKind, 2, mark) ? kOk : kErrGrowFatal;
}

void SectorIndexState::mark_stored(std::uint32_t sector, std::uint32_t slot) {
  for (std::uint32_t s = sector + 1; s < layout.sectors.size(); ++s) {
    if (layout.sectors[s].kind == kSectorStored) ++layout.sectors[s].slot;
  }
  SectorEntry& entry = layout.sectors[sector];
  entry = SectorEntry{.kind = kSectorStored, .fill = 0, .slot = slot, .record = entry.record};
  ++layout.stored;
}

// The new data file: the stored sectors with the one in sector_buffer at
// `slot`, then the mark that it holds one more than the index counts, all
// in one write and on stable storage before the record (the commit), the
// index on stable storage before the rename. How the next open settles a
// stop at any step: settle_new_data. A failure before the record leaves
// the pair as it was (the new file removed, or left stale for the next
// open); one at or after it leaves the files for the next open to settle,
// and no later write is made before then.
ResultCode SectorIndexState::store_by_new_data(std::uint32_t sector, std::uint32_t slot) {
  const std::uint32_t bps = layout.geometry.bytes_per_sector;
  const std::uint64_t old_bytes = std::uint64_t{layout.stored} * bps;
  const std::uint64_t at = std::uint64_t{slot} * bps;
  try {
    move_buffer.resize(static_cast<std::size_t>(old_bytes + bps + kSectorIndexNewDataMarkBytes));
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  if (!data->read(0, static_cast<std::uint32_t>(old_bytes), move_buffer.data())) return kErrRead;
  std::copy_backward(move_buffer.begin() + static_cast<std::ptrdiff_t>(at),
                     move_buffer.begin() + static_cast<std::ptrdiff_t>(old_bytes),
                     move_buffer.begin() + static_cast<std::ptrdiff_t>(old_bytes + bps));
  std::copy(sector_buffer.begin(), sector_buffer.end(), move_buffer.begin() + static_cast<std::ptrdiff_t>(at));
  put_new_data_mark(&move_buffer[static_cast<std::size_t>(old_bytes + bps)], layout.stored + 1);

  StreamPtr made;
  if (maker.ops->create(new_data_path.c_str(), data_path.c_str(), made, maker.user_data) != 0 || !made)
    return kErrWrite;
  if (!made->write(0, static_cast<std::uint32_t>(move_buffer.size()), move_buffer.data()) || !made->sync()) {
    made.reset();
    if (maker.ops->remove(new_data_path.c_str(), maker.user_data) == 0) return kErrWrite;
    // A stale new file stays: no sector may be stored before an open
    // removes it, or the count would come to match its mark.
    stopped = kErrWrite;
    return stopped;
  }
  const std::uint8_t mark[2] = {kSectorStored, 0};
  const int replaced = !index->write(layout.sectors[sector].record + kOffKind, 2, mark) || !index->sync()
                           ? -1
                           : maker.ops->replace(new_data_path.c_str(), data_path.c_str(), maker.user_data);
  if (replaced < 0) {
    stopped = kErrGrowFatal;
    return stopped;
  }
  // The stream made is the data file's now. Its name may not yet be on
  // stable storage: a power loss would leave the committed new file, which
  // the next open takes. The mark goes, so that the data file holds its
  // sectors and nothing after them; a stop before that leaves it for the
  // next open for writing to cut.
  data = std::move(made);
  mark_stored(sector, slot);
  if (maker.ops->cut(data_path.c_str(), std::uint64_t{layout.stored} * bps, maker.user_data) != 0) return kErrWrite;
  return replaced == 0 ? kOk : kErrWrite;
}

ResultCode SectorIndexState::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  const std::uint32_t bps = layout.geometry.bytes_per_sector;
  if (stopped != kOk) return stopped;
  return for_each_unit_piece(
      layout.geometry.capacity(), bps, offset, length, [&](const UnitPiece& piece) -> ResultCode {
        const std::uint8_t* bytes = buffer;
        buffer += piece.length;
        const SectorEntry& entry = layout.sectors[piece.unit];
        if (entry.kind != kSectorStored) return store_sector(piece.unit, piece.offset, piece.length, bytes);
        return data->write(std::uint64_t{entry.slot} * bps + piece.offset, piece.length, bytes) ? kOk : kErrWrite;
      });
}

ResultCode SectorIndexState::flush() const {
  // The data before the index that names it.
  return data->sync() && index->sync() ? kOk : kErrWrite;
}

}  // namespace rvx
