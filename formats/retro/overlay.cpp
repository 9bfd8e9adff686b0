// Overlay images behind the block-mapped engine: a block is 64 KiB, the
// base is the parent. A write into a block the overlay does not hold
// appends the missing level-2 and level-3 tables (zeros, so that the entries
// pointing at them change nothing the disk reads), then the block, whole
// and completed from the base, and only then the level-3 entry.
#include "formats/retro/overlay.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "formats/vm/vhd.h"
#include "image/checked_math.h"
#include "image/flat_image.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint8_t kMagic[4] = {'N', 'V', 'T', ' '};
constexpr std::uint32_t kBlocksPerLevel1 = kOverlayTableEntries * kOverlayTableEntries;

void decode_table(const std::uint8_t* bytes, std::array<std::uint32_t, kOverlayTableEntries>& out) {
  for (std::uint32_t i = 0; i < kOverlayTableEntries; ++i) out[i] = load_le32(bytes + i * 4);
}

}  // namespace

OverlayRule decode_overlay_header(std::span<const std::uint8_t, kOverlayLevel1Offset> bytes, OverlayHeader& out) {
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return OverlayRule::Magic;
  if (load_le32(&bytes[kOverlayZeroWord]) != 0) return OverlayRule::ZeroWord;
  out.flat_base = load_le32(&bytes[kOverlayBaseKind]) != 0;
  out.flat_offset = load_le32(&bytes[kOverlayFlatOffset]);
  out.flat_geometry = DiskGeometry{.total_sectors = load_le32(&bytes[kOverlayFlatSectors]),
                                   .heads = load_le32(&bytes[kOverlayFlatHeads]),
                                   .sectors_per_track = load_le32(&bytes[kOverlayFlatSectorsPerTrack]),
                                   .bytes_per_sector = load_le32(&bytes[kOverlayFlatSectorBytes])};
  const auto* name = reinterpret_cast<const char*>(&bytes[kOverlayNameOffset]);
  const std::size_t length = strnlen(name, kOverlayNameBytes);
  // The name must end within its field, and name something.
  if (length == kOverlayNameBytes || length == 0) return OverlayRule::BaseName;
  out.base_name.assign(name, length);
  return OverlayRule::Valid;
}

// A table lies after the header, the name and the level-1 table, and
// wholly in the file.
ResultCode OverlayState::load_table(std::uint32_t entry, std::array<std::uint32_t, kOverlayTableEntries>& out) {
  const std::uint64_t at = std::uint64_t{entry} * kOverlayUnitBytes;
  if (at < kOverlayMinFileBytes) return kErrFormat;
  if (!range_fits(at, kOverlayTableBytes, file_bytes)) return kErrRead;
  std::uint8_t raw[kOverlayTableBytes];
  if (!stream->read(at, kOverlayTableBytes, raw)) return kErrRead;
  decode_table(raw, out);
  return kOk;
}

ResultCode OverlayState::level2_of(std::uint32_t index1) {
  if (level2_index == index1) return kOk;
  level2_index = kNone;
  level3_index = kNone;
  if (const ResultCode rc = load_table(level1[index1], level2); rc < 0) return rc;
  level2_index = index1;
  return kOk;
}

ResultCode OverlayState::level3_of(std::uint32_t index2) {
  if (level3_index == index2) return kOk;
  level3_index = kNone;
  if (const ResultCode rc = load_table(level2[index2 % kOverlayTableEntries], level3); rc < 0) return rc;
  level3_index = index2;
  return kOk;
}

ResultCode OverlayState::locate(std::uint32_t block, BlockSlot& out) {
  out = BlockSlot{};
  const std::uint32_t index1 = block / kBlocksPerLevel1;
  const std::uint32_t index2 = block / kOverlayTableEntries;  // over the whole disk
  if (level1[index1] == 0) return kOk;
  if (const ResultCode rc = level2_of(index1); rc < 0) return rc;
  if (level2[index2 % kOverlayTableEntries] == 0) return kOk;
  if (const ResultCode rc = level3_of(index2); rc < 0) return rc;
  const std::uint32_t entry = level3[block % kOverlayTableEntries];
  if (entry == 0) return kOk;
  out.data_offset = std::uint64_t{entry} * kOverlayUnitBytes;
  if (out.data_offset < kOverlayMinFileBytes) return kErrFormat;
  out.stored = true;
  return kOk;
}

// Room of `length` bytes at the end of the file, from a 512-byte boundary.
ResultCode OverlayState::append(std::uint32_t length, std::uint32_t& entry) {
  const std::uint64_t at = (file_bytes + kOverlayUnitBytes - 1) / kOverlayUnitBytes * kOverlayUnitBytes;
  if (at / kOverlayUnitBytes + (length + kOverlayUnitBytes - 1) / kOverlayUnitBytes >
      std::numeric_limits<std::uint32_t>::max()) {
    return kErrWrite;  // the entries count 512-byte units in 32 bits
  }
  entry = static_cast<std::uint32_t>(at / kOverlayUnitBytes);
  return kOk;
}

ResultCode OverlayState::write_table(std::uint64_t at, const std::array<std::uint32_t, kOverlayTableEntries>& table) {
  std::uint8_t raw[kOverlayTableBytes];
  for (std::uint32_t i = 0; i < kOverlayTableEntries; ++i) store_le32(raw + i * 4, table[i]);
  return stream->write(at, kOverlayTableBytes, raw) ? kOk : kErrGrowFatal;
}

// The block's level-2 and level-3 tables are made first where missing, each
// written (as zeros) before the entry that names it; then the room for the
// block itself.
ResultCode OverlayState::place(std::uint32_t block, std::uint64_t& data_offset, bool& zeroed) {
  const std::uint32_t index1 = block / kBlocksPerLevel1;
  const std::uint32_t index2 = block / kOverlayTableEntries;
  const std::array<std::uint32_t, kOverlayTableEntries> empty{};
  if (level1[index1] == 0) {
    std::uint32_t entry = 0;
    if (const ResultCode rc = append(kOverlayTableBytes, entry); rc < 0) return rc;
    if (const ResultCode rc = write_table(std::uint64_t{entry} * kOverlayUnitBytes, empty); rc < 0) return rc;
    file_bytes = std::uint64_t{entry} * kOverlayUnitBytes + kOverlayTableBytes;
    level1[index1] = entry;
    if (const ResultCode rc = write_table(kOverlayLevel1Offset, level1); rc < 0) {
      level1[index1] = 0;
      return rc;
    }
    level2 = empty;
    level2_index = index1;
    level3_index = kNone;
  }
  if (const ResultCode rc = level2_of(index1); rc < 0) return rc;
  std::uint32_t& slot2 = level2[index2 % kOverlayTableEntries];
  if (slot2 == 0) {
    std::uint32_t entry = 0;
    if (const ResultCode rc = append(kOverlayTableBytes, entry); rc < 0) return rc;
    if (const ResultCode rc = write_table(std::uint64_t{entry} * kOverlayUnitBytes, empty); rc < 0) return rc;
    file_bytes = std::uint64_t{entry} * kOverlayUnitBytes + kOverlayTableBytes;
    slot2 = entry;
    if (const ResultCode rc = write_table(std::uint64_t{level1[index1]} * kOverlayUnitBytes, level2); rc < 0) {
      slot2 = 0;
      return rc;
    }
    level3 = empty;
    level3_index = index2;
  }
  std::uint32_t entry = 0;
  if (const ResultCode rc = append(kOverlayBlockBytes, entry); rc < 0) return rc;
  data_offset = std::uint64_t{entry} * kOverlayUnitBytes;
  zeroed = false;  // the whole 64 KiB is written, also for a short last block
  return kOk;
}

ResultCode OverlayState::record(std::uint32_t block, std::uint64_t data_offset, std::uint32_t, std::uint32_t) {
  const std::uint32_t index1 = block / kBlocksPerLevel1;
  const std::uint32_t index2 = block / kOverlayTableEntries;
  file_bytes = std::max(file_bytes, data_offset + kOverlayBlockBytes);
  if (const ResultCode rc = level2_of(index1); rc < 0) return rc == kErrRead ? kErrGrowFatal : rc;
  if (const ResultCode rc = level3_of(index2); rc < 0) return rc == kErrRead ? kErrGrowFatal : rc;
  level3[block % kOverlayTableEntries] = static_cast<std::uint32_t>(data_offset / kOverlayUnitBytes);
  if (const ResultCode rc =
          write_table(std::uint64_t{level2[index2 % kOverlayTableEntries]} * kOverlayUnitBytes, level3);
      rc < 0) {
    level3_index = kNone;  // the file's table may differ from ours
    return rc;
  }
  return kOk;
}

namespace {

ResultCode open_base(const OverlayHeader& header, const OpenContext& context, const char* path, ImageHandle& base) {
  std::string base_path;
  const auto* name = reinterpret_cast<const std::uint8_t*>(header.base_name.data());
  if (!vhd_parent_host_path(std::span<const std::uint8_t>(name, header.base_name.size()), false, false, 0, path,
                            base_path)) {
    return kErrFormat;
  }
  if (!header.flat_base) return detect_and_open(base, base_path.c_str(), true, context);
  OpenChain chain;
  OpenContext inner;
  if (const ResultCode rc = enter_nested_open(context, chain, base_path.c_str(), inner); rc != kOk) return rc;
  return open_flat_with_geometry(base, base_path.c_str(), true, header.flat_offset, header.flat_geometry, inner);
}

}  // namespace

ResultCode open_overlay(OverlayState& state, const OpenContext& context, const char* path, bool read_only) {
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  if (size < kOverlayMinFileBytes) return kErrFormat;
  std::array<std::uint8_t, kOverlayMinFileBytes> raw{};
  if (!stream.read(0, kOverlayMinFileBytes, raw.data())) return kErrRead;
  OverlayHeader header;
  if (decode_overlay_header(std::span<const std::uint8_t, kOverlayLevel1Offset>(raw.data(), kOverlayLevel1Offset),
                            header) != OverlayRule::Valid) {
    return kErrFormat;
  }
  decode_table(raw.data() + kOverlayLevel1Offset, state.level1);
  ImageHandle base;
  if (const ResultCode rc = open_base(header, context, path, base); rc != kOk) return rc;
  image_geometry(base, state.geometry);
  // An overlay over another overlay is used as the image at the bottom.
  state.base_type = base.type == kImageOverlay ? image_inner_type(base) : base.type;
  state.base_media = image_media_type(base);
  DiskObject parent;
  if (const ResultCode rc = disk_from_image(base, parent); rc != kOk) return rc;
  state.file_bytes = size;
  state.stream = stream.take();
  const BlockMapLayout layout{.block_bytes = kOverlayBlockBytes,
                              .unit_bytes = kOverlayBlockBytes,
                              .disk_bytes = std::min(state.geometry.capacity(), kOverlayMaxDiskBytes)};
  if (const ResultCode rc = state.engine.attach(state, *state.stream, layout, std::move(parent)); rc != kOk) {
    state.stream.reset();
    return rc;
  }
  return kOk;
}

}  // namespace rvx
