// Bochs growing images behind the block-mapped engine: an extent is a block,
// its bitmap says which sectors the file holds. A new extent's sectors and
// bitmap are written before the catalog entry that makes it part of the disk.
#include "formats/retro/bochs.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "image/checked_math.h"
#include "image/zero_bytes.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr char kMagic[] = "Bochs Virtual HD Image";  // with its zero: 23 bytes
// The catalog is read in pieces of this size.
constexpr std::size_t kCatalogPieceBytes = std::size_t{1} << 20;
constexpr char kType[] = "Redolog";
constexpr char kGrowing[] = "Growing";
constexpr char kUndoable[] = "Undoable";

bool field_is(std::span<const std::uint8_t> bytes, std::size_t at, const char* text, std::size_t length) {
  return std::memcmp(&bytes[at], text, length) == 0;
}

std::uint32_t whole_sectors(std::uint32_t bytes) {
  return static_cast<std::uint32_t>((std::uint64_t{bytes} + kBochsSectorBytes - 1) / kBochsSectorBytes *
                                    kBochsSectorBytes);
}

bool in_range(std::uint64_t disk, std::uint64_t capacity) { return disk > capacity / 2 && disk <= capacity; }

}  // namespace

BochsRule decode_bochs_header(std::span<const std::uint8_t, kBochsHeaderBytes> bytes, BochsHeader& out) {
  if (!field_is(bytes, kBochsMagic, kMagic, sizeof kMagic)) return BochsRule::Magic;
  if (!field_is(bytes, kBochsType, kType, sizeof kType)) return BochsRule::Type;
  if (field_is(bytes, kBochsSubtype, kGrowing, sizeof kGrowing)) {
    out.undoable = false;
  } else if (field_is(bytes, kBochsSubtype, kUndoable, sizeof kUndoable)) {
    out.undoable = true;
  } else {
    return BochsRule::Subtype;
  }
  out.version = load_le32(&bytes[kBochsVersion]);
  if (out.version != kBochsVersion1 && out.version != kBochsVersion2) return BochsRule::Version;
  out.header_size = load_le32(&bytes[kBochsHeaderSize]);
  if (out.header_size < kBochsHeaderBytes) return BochsRule::HeaderSize;
  out.catalog_entries = load_le32(&bytes[kBochsCatalogEntries]);
  const std::uint32_t bitmap_size = load_le32(&bytes[kBochsBitmapSize]);
  const std::uint32_t extent_size = load_le32(&bytes[kBochsExtentSize]);
  out.extent_bytes = whole_sectors(extent_size);
  // The engine's blocks are powers of two; every producer's extents are.
  if (out.extent_bytes < kBochsSectorBytes || (out.extent_bytes & (out.extent_bytes - 1)) != 0) {
    return BochsRule::ExtentSize;
  }
  out.bitmap_bytes = whole_sectors(bitmap_size);
  if (std::uint64_t{bitmap_size} * 8 < out.extent_bytes / kBochsSectorBytes) return BochsRule::BitmapSize;
  const std::uint64_t capacity = std::uint64_t{out.catalog_entries} * out.extent_bytes;
  std::uint64_t disk = load_le64(&bytes[kBochsDiskSize]);
  if (!in_range(disk, capacity)) {
    // A second reading of the size: the word at 88 as its high half, the
    // extent size word as its low half.
    disk = (std::uint64_t{load_le32(&bytes[kBochsDiskSize])} << 32) | extent_size;
    if (!in_range(disk, capacity)) return BochsRule::DiskSize;
  }
  if (disk / kBochsSectorBytes > std::numeric_limits<std::uint32_t>::max()) return BochsRule::DiskSize;
  out.disk_bytes = disk;
  return BochsRule::Valid;
}

bool BochsState::slot_start(std::uint32_t slot, std::uint64_t& out) const {
  std::uint64_t offset = 0;
  return checked_mul(slot, std::uint64_t{header.bitmap_bytes} + header.extent_bytes, offset) &&
         checked_add(slots_start, offset, out);
}

ResultCode BochsState::locate(std::uint32_t extent, BlockSlot& out) {
  const std::uint32_t slot = catalog[extent];
  out.stored = slot != kBochsNoSlot;
  out.data_offset = 0;
  if (!out.stored) return kOk;
  std::uint64_t start = 0;
  if (!slot_start(slot, start) || !checked_add(start, header.bitmap_bytes, out.data_offset)) return kErrFormat;
  return kOk;
}

ResultCode BochsState::load_bitmap(std::uint32_t extent) {
  if (cached_extent == extent) return kOk;
  cached_extent = kBochsNoSlot;
  std::uint64_t start = 0;
  if (!slot_start(catalog[extent], start)) return kErrFormat;
  if (!stream->read(start, header.bitmap_bytes, bitmap.data())) return kErrRead;
  cached_extent = extent;
  return kOk;
}

ResultCode BochsState::held_run(std::uint32_t extent, std::uint32_t offset, std::uint32_t limit, bool& held,
                                std::uint32_t& length) {
  if (const ResultCode rc = load_bitmap(extent); rc < 0) return rc;
  std::uint32_t sector = offset / kBochsSectorBytes;
  held = bit(sector);
  std::uint32_t n = std::min(limit, kBochsSectorBytes - offset % kBochsSectorBytes);
  while (n < limit && bit(++sector) == held) n += std::min(limit - n, kBochsSectorBytes);
  length = n;
  return kOk;
}

void BochsState::set_bits(std::uint32_t offset, std::uint32_t length) {
  const std::uint32_t last = (offset + length - 1) / kBochsSectorBytes;
  for (std::uint32_t s = offset / kBochsSectorBytes; s <= last; ++s) {
    bitmap[s / 8] = static_cast<std::uint8_t>(bitmap[s / 8] | (1u << (s % 8)));
  }
}

ResultCode BochsState::mark_held(std::uint32_t extent, std::uint32_t offset, std::uint32_t length) {
  if (length == 0) return kOk;
  if (const ResultCode rc = load_bitmap(extent); rc < 0) return rc;
  set_bits(offset, length);
  std::uint64_t start = 0;
  if (!slot_start(catalog[extent], start)) return kErrFormat;
  if (!stream->write(start, header.bitmap_bytes, bitmap.data())) {
    cached_extent = kBochsNoSlot;  // the file's bitmap may differ from ours
    return kErrWrite;
  }
  return kOk;
}

// The next slot after the highest one the catalog names; the engine writes
// the whole extent there (its data and zeros around it).
ResultCode BochsState::place(std::uint32_t, std::uint64_t& data_offset, bool& zeroed) {
  if (next_slot >= header.catalog_entries) return kErrFormat;  // the catalog is full
  std::uint64_t start = 0;
  if (!slot_start(static_cast<std::uint32_t>(next_slot), start)) return kErrWrite;
  std::uint64_t end = 0;
  if (!checked_add(start, std::uint64_t{header.bitmap_bytes} + header.extent_bytes, end) ||
      end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return kErrWrite;
  }
  data_offset = start + header.bitmap_bytes;
  zeroed = false;
  return kOk;
}

// The extent's sectors are in the file: its bitmap, then its catalog entry.
ResultCode BochsState::record(std::uint32_t extent, std::uint64_t data_offset, std::uint32_t held_offset,
                              std::uint32_t held_length) {
  const std::uint64_t start = data_offset - header.bitmap_bytes;
  const auto slot = static_cast<std::uint32_t>(next_slot);
  cached_extent = kBochsNoSlot;
  std::fill(bitmap.begin(), bitmap.end(), std::uint8_t{0});
  if (held_length > 0) set_bits(held_offset, held_length);
  if (!stream->write(start, header.bitmap_bytes, bitmap.data())) return kErrGrowFatal;
  std::uint8_t entry[4];
  store_le32(entry, slot);
  if (!stream->write(header.header_size + std::uint64_t{extent} * 4, 4, entry)) return kErrGrowFatal;
  catalog[extent] = slot;
  cached_extent = extent;
  ++next_slot;
  file_bytes = std::max(file_bytes, data_offset + header.extent_bytes);
  return kOk;
}

// A zero sector whose bit is clear already reads as zeros: writing it would
// only set its bit.
ResultCode BochsState::skipped_sector(std::uint64_t at, const std::uint8_t* data, std::uint32_t length, bool& skip) {
  skip = false;
  if (!all_zero(data, length)) return kOk;
  const auto extent = static_cast<std::uint32_t>(at / header.extent_bytes);
  if (catalog[extent] == kBochsNoSlot) return kOk;  // the engine skips zeros into a hole itself
  if (const ResultCode rc = load_bitmap(extent); rc < 0) return rc;
  skip = !bit(static_cast<std::uint32_t>(at % header.extent_bytes / kBochsSectorBytes));
  return kOk;
}

ResultCode BochsState::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  if (!range_fits(offset, length, geometry.capacity())) return kErrUnsupported;
  std::uint32_t run = 0;  // start of the bytes not yet handed to the engine
  for (std::uint32_t done = 0; done < length;) {
    const std::uint64_t at = offset + done;
    const std::uint32_t n =
        std::min<std::uint32_t>(length - done, kBochsSectorBytes - static_cast<std::uint32_t>(at % kBochsSectorBytes));
    bool skip = false;
    if (const ResultCode rc = skipped_sector(at, buffer + done, n, skip); rc < 0) return rc;
    if (skip) {
      if (done > run) {
        if (const ResultCode rc = engine.write(offset + run, done - run, buffer + run); rc < 0) return rc;
      }
      run = done + n;
    }
    done += n;
  }
  if (length > run) return engine.write(offset + run, length - run, buffer + run);
  return kOk;
}

ResultCode open_bochs(BochsState& state, const OpenContext& context, const char* path, bool read_only) {
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  std::array<std::uint8_t, kBochsHeaderBytes> raw{};
  if (!stream.read(0, kBochsHeaderBytes, raw.data())) return kErrRead;
  if (decode_bochs_header(raw, state.header) != BochsRule::Valid) return kErrFormat;
  const BochsHeader& h = state.header;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  if (!table_fits(h.header_size, h.catalog_entries, 4, size)) return kErrRead;
  if (!charge_table_bytes(context, std::uint64_t{h.catalog_entries} * 4)) return kErrFormat;
  std::vector<std::uint8_t> piece;
  try {
    piece.resize(std::min<std::size_t>(std::size_t{h.catalog_entries} * 4, kCatalogPieceBytes));
    state.catalog.resize(h.catalog_entries);
    state.bitmap.assign(h.bitmap_bytes, 0);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  for (std::uint32_t done = 0; done < h.catalog_entries;) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(h.catalog_entries - done, piece.size() / 4));
    if (!stream.read(h.header_size + std::uint64_t{done} * 4, n * 4, piece.data())) return kErrRead;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t slot = load_le32(&piece[std::size_t{i} * 4]);
      state.catalog[done + i] = slot;
      if (slot != kBochsNoSlot) state.next_slot = std::max<std::uint64_t>(state.next_slot, slot + std::uint64_t{1});
    }
    done += n;
  }
  state.slots_start = h.header_size + std::uint64_t{h.catalog_entries} * 4;
  state.file_bytes = size;
  state.geometry = DiskGeometry{.total_sectors = static_cast<std::uint32_t>(h.disk_bytes / kBochsSectorBytes),
                                .heads = 16,
                                .sectors_per_track = 63,
                                .bytes_per_sector = kBochsSectorBytes};
  state.stream = stream.take();
  const BlockMapLayout layout{
      .block_bytes = h.extent_bytes, .unit_bytes = kBochsSectorBytes, .disk_bytes = state.geometry.capacity()};
  if (const ResultCode rc = state.engine.attach(state, *state.stream, layout, DiskObject{}); rc != kOk) {
    state.stream.reset();
    return rc;
  }
  return kOk;
}

}  // namespace rvx
