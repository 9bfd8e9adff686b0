// Sector-index floppy images: the index file is read once at open into one
// entry per sector; stored sectors are read from and written to their slot
// in the data file, the others read as their fill byte until written.
#include "formats/retro/sector_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "formats/retro/packed_slots.h"
#include "formats/retro/unit_pieces.h"
#include "image/checked_math.h"
#include "image/host.h"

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

ResultCode open_data_file(const OpenContext& context, const char* path, bool read_only, StreamPtr& out) {
  // Producers on case-blind hosts wrote the extension either way; ".DAT"
  // is tried first.
  ResultCode rc = kErrOpen;
  for (const char* extension : {".DAT", ".dat"}) {
    std::string name;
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
  if (const ResultCode rc = open_data_file(context, path, read_only, data); rc != kOk) return rc;
  std::uint64_t data_size = 0;
  if (!data->size(data_size)) return kErrSize;
  // Bytes past the stored sectors are what a stopped store of a sector
  // left: they are ignored, and the next sector stored goes over them.
  if (data_size < std::uint64_t{layout.stored} * layout.geometry.bytes_per_sector) return kErrFormat;
  state.layout = std::move(layout);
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
// record in the index is marked stored last, so the index never names data
// that is not in place. A sector above every stored one is written past
// them, where a stop leaves bytes that are ignored. The sectors moved up
// are written in one transfer, after their highest one went past the old
// end: a stop before that transfer leaves the pair as it was; one after it
// and before the record leaves the moved sectors one slot above where the
// index places them, which the two files cannot avoid.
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
    for (std::uint32_t s = sector + 1; s < layout.sectors.size(); ++s) {
      if (layout.sectors[s].kind == kSectorStored) ++layout.sectors[s].slot;
    }
  }
  entry = SectorEntry{.kind = kSectorStored, .fill = 0, .slot = slot, .record = entry.record};
  ++layout.stored;
  const std::uint8_t mark[2] = {kSectorStored, 0};
  return index->write(entry.record + kOffKind, 2, mark) ? kOk : kErrGrowFatal;
}

ResultCode SectorIndexState::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  const std::uint32_t bps = layout.geometry.bytes_per_sector;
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
