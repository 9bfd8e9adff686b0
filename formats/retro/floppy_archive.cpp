// Compressed floppy archives: the entry walk, the selection of one floppy,
// and its cylinders read raw, filled or decompressed one at a time.
#include "formats/retro/floppy_archive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "image/checked_math.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint8_t kMagic[4] = {'F', 'I', 'C', 'T'};

// Block header fields.
constexpr std::size_t kBlockMark0 = 0;
constexpr std::size_t kBlockLength = 1;
constexpr std::size_t kBlockMark3 = 3;
constexpr std::size_t kBlockKind = 4;

// The most payload a cylinder's decoding can consume: each output byte
// costs at most one symbol (a walk down the tree, under 540 bits) and a
// match position (14 bits). Bytes past this are never looked at, so they are
// not read.
std::uint64_t payload_cap(std::uint32_t cylinder_bytes) { return std::uint64_t{cylinder_bytes} * 70 + 64; }

}  // namespace

ArchiveRefusal decode_archive_shape(std::span<const std::uint8_t, kArchiveEntryHeaderBytes> header, ArchiveShape& out) {
  const std::uint32_t sector_bytes = load_le16(&header[kArchiveSectorBytes]);
  const std::uint32_t total = load_le16(&header[kArchiveTotalSectors]);
  const std::uint32_t per_track = load_le16(&header[kArchiveSectorsPerTrack]);
  const std::uint32_t heads = load_le16(&header[kArchiveHeads]);
  if (heads == 0 || per_track == 0 || sector_bytes == 0) return ArchiveRefusal::NoTrackShape;
  const std::uint32_t per_cylinder = heads * per_track;  // both 16-bit: no overflow
  if (total % per_cylinder != 0) return ArchiveRefusal::PartialCylinder;
  out.cylinders = total / per_cylinder;
  const std::uint64_t bytes = std::uint64_t{per_cylinder} * sector_bytes;
  // A block header's length holds 16 bits: a larger cylinder has no valid block.
  out.cylinder_bytes = bytes > 0xFFFF ? 0 : static_cast<std::uint32_t>(bytes);
  if (out.cylinder_bytes == 0) return ArchiveRefusal::BlockLength;
  return ArchiveRefusal::None;
}

ArchiveRefusal check_archive_block(std::span<const std::uint8_t, kArchiveBlockHeaderBytes> block,
                                   std::uint32_t cylinder_bytes) {
  if (block[kBlockMark0] != 0 || block[kBlockMark3] != 0) return ArchiveRefusal::BlockMarks;
  if (load_le16(&block[kBlockLength]) != cylinder_bytes) return ArchiveRefusal::BlockLength;
  const std::uint8_t kind = block[kBlockKind];
  if (kind != kArchiveBlockRaw && kind != kArchiveBlockLzhuf && kind != kArchiveBlockFilled) {
    return ArchiveRefusal::BlockKind;
  }
  return ArchiveRefusal::None;
}

std::string archive_slot_text(std::uint64_t entry_start,
                              std::span<const std::uint8_t, kArchiveEntryHeaderBytes> header) {
  const auto* name = reinterpret_cast<const char*>(&header[kArchiveEntryName]);
  const std::size_t length = strnlen(name, kArchiveNameBytes);
  char number[16];
  std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(entry_start & 0xFFFFFFFFu));
  return std::string("OFFSET = ") + number + " " + std::string(name, length);
}

// The file is opened as the detector opened it (a second, read-only open
// would meet the lock of a writing command's open); nothing is ever written
// through it.
ResultCode open_floppy_archive(FloppyArchiveState& state, const OpenContext& context, const char* path,
                               bool read_only) {
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  if (size < kArchiveHeaderBytes) return kErrFormat;
  std::uint8_t head[kArchiveHeaderBytes];
  if (!stream.read(0, kArchiveHeaderBytes, head)) return kErrRead;
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0) return kErrFormat;
  // The entries follow one another by their sizes; the last need not end
  // at the end of the file.
  std::uint64_t position = kArchiveHeaderBytes;
  std::uint32_t count = 0;
  while (position < size && count < kArchiveMaxEntries) {
    std::uint8_t entry[kArchiveEntryHeaderBytes];
    if (!stream.read(position, kArchiveEntryHeaderBytes, entry)) return kErrRead;
    state.entry_starts[count++] = position;
    if (!checked_add(position, load_le32(&entry[kArchiveEntrySize]), position)) break;
  }
  state.entry_count = count;
  state.stream = stream.take();
  return kOk;
}

ResultCode FloppyArchiveState::describe_floppies(std::vector<std::string>& slots) const {
  slots.clear();
  for (std::uint32_t k = 0; k < entry_count; ++k) {
    std::array<std::uint8_t, kArchiveEntryHeaderBytes> entry{};
    if (!stream->read(entry_starts[k], kArchiveEntryHeaderBytes, entry.data())) return kErrRead;
    slots.push_back(archive_slot_text(entry_starts[k], entry));
  }
  return kOk;
}

ResultCode FloppyArchiveState::select_floppy(std::uint32_t index) {
  if (index >= entry_count) return kErrUnsupported;
  const std::uint64_t start = entry_starts[index];
  std::array<std::uint8_t, kArchiveEntryHeaderBytes> entry{};
  if (!stream->read(start, kArchiveEntryHeaderBytes, entry.data())) return kErrRead;
  ArchiveShape shape;
  if (decode_archive_shape(entry, shape) != ArchiveRefusal::None) return kErrFormat;
  const std::uint64_t size = load_le32(&entry[kArchiveEntrySize]);
  const std::uint64_t table_bytes = std::uint64_t{shape.cylinders} * 4;
  if (size < table_bytes) return kErrRead;  // the table would start before the entry
  std::vector<std::uint8_t> table;
  try {
    table.resize(table_bytes);
    kinds.assign(shape.cylinders, 0);
    block_offsets.assign(shape.cylinders, 0);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  if (!stream->read(start + size - table_bytes, static_cast<std::uint32_t>(table_bytes), table.data())) {
    return kErrRead;
  }
  for (std::uint32_t c = 0; c < shape.cylinders; ++c) {
    block_offsets[c] = load_le32(&table[c * 4u]);
    std::array<std::uint8_t, kArchiveBlockHeaderBytes> block{};
    if (!stream->read(start + block_offsets[c], kArchiveBlockHeaderBytes, block.data())) return kErrRead;
    if (check_archive_block(block, shape.cylinder_bytes) != ArchiveRefusal::None) return kErrFormat;
    kinds[c] = block[kBlockKind];
  }
  try {
    cache.assign(shape.cylinder_bytes, 0);
    decoder.reset(new LzhufDecoder);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  header = entry;
  entry_bytes = size;
  cylinder_bytes = shape.cylinder_bytes;
  cached = -1;
  selected = static_cast<std::int32_t>(index);
  geometry = DiskGeometry{.total_sectors = load_le16(&entry[kArchiveTotalSectors]),
                          .heads = load_le16(&entry[kArchiveHeads]),
                          .sectors_per_track = load_le16(&entry[kArchiveSectorsPerTrack]),
                          .bytes_per_sector = load_le16(&entry[kArchiveSectorBytes])};
  return kOk;
}

// The compressed payload runs to the next block, or for the last one to the
// block table.
ResultCode FloppyArchiveState::load_cylinder(std::uint32_t cylinder) {
  if (cached == cylinder) return kOk;
  const std::uint64_t end =
      cylinder + 1 < block_offsets.size() ? block_offsets[cylinder + 1] : entry_bytes - block_offsets.size() * 4;
  const std::uint64_t begin = std::uint64_t{block_offsets[cylinder]} + kArchiveBlockHeaderBytes;
  if (end < begin) return kErrRead;
  const std::uint64_t length = std::min(end - begin, payload_cap(cylinder_bytes));
  try {
    payload.resize(length);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  const std::uint64_t at = entry_starts[static_cast<std::size_t>(selected)] + begin;
  if (length > 0 && !stream->read(at, static_cast<std::uint32_t>(length), payload.data())) return kErrRead;
  cached = -1;
  decoder->decode(payload, cache);
  ++decoded;
  cached = cylinder;
  return kOk;
}

ResultCode FloppyArchiveState::read_piece(std::uint32_t cylinder, std::uint32_t within, std::uint32_t length,
                                          std::uint8_t* buffer) {
  const std::uint64_t block = entry_starts[static_cast<std::size_t>(selected)] + block_offsets[cylinder];
  switch (kinds[cylinder]) {
    case kArchiveBlockRaw:
      return stream->read(block + kArchiveBlockHeaderBytes + within, length, buffer) ? kOk : kErrRead;
    case kArchiveBlockFilled: {
      std::uint8_t fill = 0;
      if (!stream->read(block + kArchiveBlockHeaderBytes, 1, &fill)) return kErrRead;
      std::memset(buffer, fill, length);
      return kOk;
    }
    case kArchiveBlockLzhuf:
      if (const ResultCode rc = load_cylinder(cylinder); rc < 0) return rc;
      std::memcpy(buffer, cache.data() + within, length);
      return kOk;
    default:
      return kErrRead;
  }
}

ResultCode FloppyArchiveState::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  if (selected < 0 || !range_fits(offset, length, geometry.capacity())) return kErrUnsupported;
  std::uint32_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    const auto cylinder = static_cast<std::uint32_t>(at / cylinder_bytes);
    const auto within = static_cast<std::uint32_t>(at % cylinder_bytes);
    const std::uint32_t n = std::min(length - done, cylinder_bytes - within);
    if (const ResultCode rc = read_piece(cylinder, within, n, buffer + done); rc < 0) return rc;
    done += n;
  }
  return kOk;
}

}  // namespace rvx
