// VDI images (see vdi.h). The map names, for each block of the disk, its
// place in the data area; a new block takes the next place at the end of
// the file. Its data is written first, then its map entry, then the count
// of allocated blocks in the header.
#include "formats/vm/vdi.h"

#include <algorithm>
#include <limits>
#include <new>

#include "image/checked_math.h"
#include "image/open_refusal.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kSectorBytes = 512;
constexpr std::uint32_t kHeaderSizeOld = 384;
constexpr std::uint32_t kHeaderSizeNew = 400;
// Producers use 1 MiB blocks; the engine needs a power of two, and a block
// is held in memory while it is written.
constexpr std::uint32_t kMinBlockBytes = 512;
constexpr std::uint32_t kMaxBlockBytes = 256u * 1024 * 1024;
constexpr std::uint16_t kDefaultHeads = 16;
constexpr std::uint16_t kDefaultSectorsPerTrack = 63;
// The map is read in pieces of this size.
constexpr std::uint32_t kMapChunkBytes = 1u << 20;

std::uint64_t expected_file_size(const VdiHeader& h) {
  return std::uint64_t{h.data_offset} + std::uint64_t{h.allocated} * (std::uint64_t{h.block_bytes} + h.block_extra);
}

}  // namespace

bool decode_vdi_header(std::span<const std::uint8_t> b, VdiHeader& out) {
  if (b.size() < kVdiHeaderBytes) return false;
  out.signature = load_le32(&b[kVdiSignatureAt]);
  out.version = load_le32(&b[kVdiVersionAt]);
  out.header_size = load_le32(&b[kVdiHeaderSizeAt]);
  out.image_type = load_le32(&b[kVdiImageTypeAt]);
  out.map_offset = load_le32(&b[kVdiMapOffsetAt]);
  out.data_offset = load_le32(&b[kVdiDataOffsetAt]);
  out.heads = load_le32(&b[kVdiHeadsAt]);
  out.sectors_per_track = load_le32(&b[kVdiSectorsAt]);
  out.disk_bytes = load_le64(&b[kVdiDiskBytesAt]);
  out.block_bytes = load_le32(&b[kVdiBlockBytesAt]);
  out.block_extra = load_le32(&b[kVdiBlockExtraAt]);
  out.blocks = load_le32(&b[kVdiBlocksAt]);
  out.allocated = load_le32(&b[kVdiAllocatedAt]);
  return true;
}

const char* vdi_rule_text(VdiRule rule) {
  switch (rule) {
    case VdiRule::Valid:
      return "valid";
    case VdiRule::Signature:
      return "no VDI signature";
    case VdiRule::Version:
      return "an unknown version";
    case VdiRule::HeaderSize:
      return "a header size out of range";
    case VdiRule::ImageType:
      return "an image type other than dynamic or fixed";
    case VdiRule::MapOffset:
      return "a block map offset out of range";
    case VdiRule::DataOffset:
      return "a data offset out of range";
    case VdiRule::BlockSize:
      return "a block size out of range";
    case VdiRule::BlockExtra:
      return "extra block data";
    case VdiRule::Allocated:
      return "more blocks allocated than the disk has";
    case VdiRule::DiskSize:
      return "a disk size out of range";
    case VdiRule::MapEntries:
      return "a block map with more entries than the disk has blocks";
    case VdiRule::FileSize:
      return "a file size that does not end after its last block";
  }
  return "refused";
}

VdiRule check_vdi_header(const VdiHeader& h, std::uint64_t file_size) {
  if (h.signature != kVdiSignature) return VdiRule::Signature;
  if (h.version != kVdiVersion) return VdiRule::Version;
  if (h.header_size != kHeaderSizeOld && h.header_size != kHeaderSizeNew) return VdiRule::HeaderSize;
  // Differencing (4) and other kinds need what this reader does not have.
  if (h.image_type != kVdiTypeNormal && h.image_type != kVdiTypeFixed) return VdiRule::ImageType;
  if (h.map_offset < kVdiHeaderBytes) return VdiRule::MapOffset;
  if (h.data_offset < std::uint64_t{h.map_offset} + std::uint64_t{h.blocks} * 4) return VdiRule::DataOffset;
  const std::uint32_t block = h.block_bytes;
  if (block < kMinBlockBytes || block > kMaxBlockBytes || (block & (block - 1)) != 0) return VdiRule::BlockSize;
  if (h.block_extra > kMaxBlockBytes) return VdiRule::BlockExtra;
  if (h.allocated > h.blocks) return VdiRule::Allocated;
  // Every byte of the disk needs a map entry.
  if (h.disk_bytes > std::uint64_t{h.blocks} * block) return VdiRule::DiskSize;
  if (h.blocks > (h.disk_bytes + block - 1) / block) return VdiRule::MapEntries;
  // A file that stopped while a block was added holds bytes past the last
  // place the count takes in: they are ignored, and the next block written
  // there replaces them. A file short of its places is damaged.
  if (file_size < expected_file_size(h)) return VdiRule::FileSize;
  return VdiRule::Valid;
}

ResultCode VdiState::locate(std::uint32_t block, BlockSlot& out) {
  const std::uint32_t entry = map[block];
  out.stored = entry < kVdiZeroBlock;
  out.data_offset = out.stored ? header.data_offset + entry * stride + header.block_extra : 0;
  return kOk;
}

std::uint64_t VdiState::stored_limit() const { return expected_file_size(header); }

// The next place, right behind the last one the count takes in (over any
// bytes a stopped write left there): the whole block is written there (the
// engine writes its zeros too), so that the file ends at the end of the
// place.
ResultCode VdiState::place(std::uint32_t, std::uint64_t& data_offset, bool& zeroed) {
  if (header.allocated >= header.blocks) return kErrFormat;  // every place is taken
  std::uint64_t end = 0;
  if (!checked_add(expected_file_size(header), stride, end) ||
      end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return kErrWrite;
  }
  data_offset = expected_file_size(header) + header.block_extra;
  zeroed = false;
  return kOk;
}

// The count takes the new place in before the map entry points at it: a stop
// between the two leaves a place no entry names, never an entry past the
// count.
ResultCode VdiState::record(std::uint32_t block, std::uint64_t, std::uint32_t, std::uint32_t) {
  const std::uint32_t place = header.allocated;
  std::uint8_t raw[4];
  store_le32(raw, place + 1);
  if (!stream->write(kVdiAllocatedAt, 4, raw)) return kErrGrowFatal;
  header.allocated = place + 1;
  store_le32(raw, place);
  if (!stream->write(header.map_offset + std::uint64_t{block} * 4, 4, raw)) return kErrGrowFatal;
  map[block] = place;
  return kOk;
}

namespace {

ResultCode read_map(const ContextStream& stream, VdiState& state) {
  const std::uint32_t count = state.header.blocks;
  std::vector<std::uint8_t> raw;
  try {
    state.map.resize(count);
    raw.resize(std::min<std::uint64_t>(std::uint64_t{count} * 4, kMapChunkBytes));
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  for (std::uint32_t done = 0; done < count;) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count - done, raw.size() / 4));
    if (!stream.read(state.header.map_offset + std::uint64_t{done} * 4, n * 4, raw.data())) return kErrRead;
    for (std::uint32_t i = 0; i < n; ++i) state.map[done + i] = load_le32(&raw[std::size_t{i} * 4]);
    done += n;
  }
  return kOk;
}

// Two blocks in one place would change each other.
bool places_distinct(const VdiState& state) {
  std::vector<bool> taken(state.header.allocated, false);
  for (const std::uint32_t entry : state.map) {
    if (entry >= kVdiZeroBlock) continue;
    if (entry >= state.header.allocated || taken[entry]) return false;
    taken[entry] = true;
  }
  return true;
}

}  // namespace

ResultCode open_vdi(VdiState& state, const OpenContext& context, const char* path, bool read_only) {
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  if (size < kVdiHeaderBytes) return kErrFormat;
  std::uint8_t raw[kVdiHeaderBytes] = {};
  if (!stream.read(0, kVdiHeaderBytes, raw)) return kErrRead;
  if (!decode_vdi_header(raw, state.header)) return kErrFormat;
  if (const VdiRule rule = check_vdi_header(state.header, size); rule != VdiRule::Valid) {
    if (rule != VdiRule::Signature) note_refusal(context, vdi_rule_text(rule));
    return kErrFormat;
  }
  // The file holds the map (it lies before the data, which ends the file).
  if (!table_fits(state.header.map_offset, state.header.blocks, 4, size)) return kErrRead;
  // The map, and a bit for each allocated place while they are checked.
  if (!charge_table_bytes(context, std::uint64_t{state.header.blocks} * 4 + state.header.allocated / 8)) {
    return kErrFormat;
  }
  if (const ResultCode rc = read_map(stream, state); rc != kOk) return rc;
  if (!places_distinct(state)) return kErrFormat;

  const VdiHeader& h = state.header;
  state.stride = std::uint64_t{h.block_bytes} + h.block_extra;
  state.geometry =
      DiskGeometry{.total_sectors = h.disk_bytes / kSectorBytes + (h.disk_bytes % kSectorBytes != 0),
                   .heads = h.heads != 0 ? h.heads : kDefaultHeads,
                   .sectors_per_track = h.sectors_per_track != 0 ? h.sectors_per_track : kDefaultSectorsPerTrack,
                   .bytes_per_sector = kSectorBytes};
  state.stream = stream.take();
  const BlockMapLayout layout{
      .block_bytes = h.block_bytes, .unit_bytes = h.block_bytes, .disk_bytes = state.geometry.capacity()};
  if (const ResultCode rc = state.engine.attach(state, *state.stream, layout, DiskObject{}); rc != kOk) {
    state.stream.reset();
    return rc;
  }
  return kOk;
}

}  // namespace rvx
