// Dynamic and differencing VHD: the disk cut into blocks, each stored as a
// sector bitmap followed by its data wherever the block allocation table
// says, or not at all. A set bit means the file holds that sector; a clear
// one that it reads from the parent (differencing) or as zeros (dynamic).
// New blocks go where the footer lies; the footer moves behind them.
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "formats/vm/vhd.h"
#include "image/checked_math.h"
#include "image/host.h"
#include "image/open_refusal.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint64_t kMinFileBytes = 2047;
constexpr std::size_t kComparedFooterBytes = 64;
// Beyond 65535 x 16 x 255 sectors the footer's geometry cannot describe the
// disk and the current size is the disk.
constexpr std::uint64_t kMaxChsBytes = 0x1FDFE02000ull;
constexpr std::uint32_t kSectorsPerBitmapSector = kVhdSectorBytes * 8;
// A locator's path data beyond this is not a path.
constexpr std::uint32_t kMaxLocatorBytes = 4 * kVhdMaxParentPath;

std::size_t footer_length_for(std::uint64_t file_size) {
  if (file_size % kVhdFooterBytes == 0) return kVhdFooterBytes;
  if (file_size % kVhdFooterBytes == kVhdShortFooterBytes) return kVhdShortFooterBytes;
  return 0;
}

bool sector_count_of(const VhdFooter& footer, std::uint32_t& out) {
  const bool capped = footer.cylinders == 65535 && footer.heads == 16 && footer.sectors_per_track == 255;
  std::uint64_t sectors = std::uint64_t{footer.cylinders} * footer.heads * footer.sectors_per_track;
  if (footer.current_size > kMaxChsBytes || capped) sectors = footer.current_size / kVhdSectorBytes;
  if (sectors > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(sectors);
  return true;
}

bool overlaps(std::uint64_t a, std::uint64_t a_length, std::uint64_t b, std::uint64_t b_length) {
  return a < b + b_length && b < a + a_length;
}

}  // namespace

// Every stored block must lie in the file's data and clear of the
// structures that describe the image; an entry is tested when it is used.
ResultCode VhdDynamicState::entry_of(std::uint32_t block, std::uint32_t& out) {
  std::uint64_t entry = 0;
  if (const ResultCode rc = table.get(block, entry); rc < 0) return rc;
  out = static_cast<std::uint32_t>(entry);
  if (out == kNoBlock) return kOk;
  const std::uint64_t start = entry * kVhdSectorBytes;
  const std::uint64_t disk_bytes = geometry.capacity();
  const std::uint64_t data = std::min<std::uint64_t>(block_bytes, disk_bytes - std::uint64_t{block} * block_bytes);
  const std::uint64_t length = bitmap_bytes + data;
  if (!range_fits(start, length, end_of_data)) return kErrFormat;
  if (!range_fits(start, length, opened_end) && appended.count(block) == 0) return kErrFormat;
  if (overlaps(start, length, 0, footer_bytes)) return kErrFormat;
  if (overlaps(start, length, header_offset, kVhdDynamicHeaderBytes)) return kErrFormat;
  if (overlaps(start, length, table_offset, table.size() * 4)) return kErrFormat;
  return kOk;
}

void VhdDynamicState::set_whole(std::uint32_t block, bool all) {
  std::uint32_t& slot = whole[block % kWholeSlots];
  if (all) {
    slot = block;
  } else if (slot == block) {
    slot = kNoBlock;
  }
}

ResultCode VhdDynamicState::locate(std::uint32_t block, BlockSlot& out) {
  std::uint32_t entry = 0;
  if (const ResultCode rc = entry_of(block, entry); rc < 0) return rc;
  out.stored = entry != kNoBlock;
  out.data_offset = out.stored ? std::uint64_t{entry} * kVhdSectorBytes + bitmap_bytes : 0;
  return kOk;
}

ResultCode VhdDynamicState::load_bitmap(std::uint32_t block) {
  if (cached_block == block) return kOk;
  cached_block = kNoBlock;
  std::uint32_t entry = 0;
  if (const ResultCode rc = entry_of(block, entry); rc < 0) return rc;
  if (entry == kNoBlock) return kErrFormat;
  const std::uint64_t at = std::uint64_t{entry} * kVhdSectorBytes;
  if (!stream->read(at, bitmap_bytes, bitmap.data())) return kErrRead;
  cached_block = block;
  bool all = true;
  for (std::uint32_t s = 0; all && s < block_bytes / kVhdSectorBytes; ++s) {
    all = ((bitmap[s / 8] >> (7 - s % 8)) & 1) != 0;
  }
  set_whole(block, all);
  return kOk;
}

ResultCode VhdDynamicState::held_run(std::uint32_t block, std::uint32_t offset, std::uint32_t limit, bool& held,
                                     std::uint32_t& length) {
  if (is_whole(block)) {
    held = true;
    length = limit;
    return kOk;
  }
  if (const ResultCode rc = load_bitmap(block); rc < 0) return rc;
  const auto bit = [this](std::uint32_t sector) { return (bitmap[sector / 8] >> (7 - sector % 8)) & 1; };
  std::uint32_t sector = offset / kVhdSectorBytes;
  held = bit(sector) != 0;
  // The first step runs to the end of its sector, the rest a sector at a time.
  std::uint32_t n = std::min(limit, kVhdSectorBytes - offset % kVhdSectorBytes);
  while (n < limit && (bit(++sector) != 0) == held) n += std::min(limit - n, kVhdSectorBytes);
  length = n;
  return kOk;
}

void VhdDynamicState::set_bits(std::uint32_t offset, std::uint32_t length) {
  const std::uint32_t last = (offset + length - 1) / kVhdSectorBytes;
  for (std::uint32_t s = offset / kVhdSectorBytes; s <= last; ++s) {
    bitmap[s / 8] = static_cast<std::uint8_t>(bitmap[s / 8] | (0x80 >> (s % 8)));
  }
}

ResultCode VhdDynamicState::mark_held(std::uint32_t block, std::uint32_t offset, std::uint32_t length) {
  if (length == 0) return kOk;
  if (const ResultCode rc = load_bitmap(block); rc < 0) return rc;
  set_bits(offset, length);
  std::uint32_t entry = 0;
  if (const ResultCode rc = entry_of(block, entry); rc < 0) return rc;
  const std::uint64_t at = std::uint64_t{entry} * kVhdSectorBytes;
  if (!stream->write(at, bitmap_bytes, bitmap.data())) {
    cached_block = kNoBlock;  // the file's bitmap may differ from ours
    return kErrWrite;
  }
  return kOk;
}

// The new block's bitmap goes where the footer lies, its data behind that,
// and the footer behind the data. The footer is written first, so that the
// file ends in a footer at every stop: a reader then sees the old disk with
// some unused bytes in front of the footer. Writing it also extends the
// file over the block's data, which then reads as zeros: the data starts
// one bitmap (at least a sector) after the old footer, past the old end.
ResultCode VhdDynamicState::place(std::uint32_t, std::uint64_t& data_offset, bool& zeroed) {
  // The table entry counts sectors in 32 bits, all ones meaning "not stored".
  std::uint64_t end = 0;
  if (end_of_data / kVhdSectorBytes >= kNoBlock) return kErrWrite;
  if (!checked_add(end_of_data, std::uint64_t{bitmap_bytes} + block_bytes + kVhdFooterBytes, end)) return kErrWrite;
  if (end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return kErrWrite;
  const std::uint64_t new_end = end_of_data + bitmap_bytes + block_bytes;
  if (!stream->write(new_end, static_cast<std::uint32_t>(footer_bytes), stored_footer.data())) return kErrGrowFatal;
  data_offset = end_of_data + bitmap_bytes;
  zeroed = data_offset >= end_of_data + footer_bytes;
  return kOk;
}

// The block's data is in the file: its bitmap goes over the old footer,
// then the table entry makes the block part of the disk.
ResultCode VhdDynamicState::record(std::uint32_t block, std::uint64_t data_offset, std::uint32_t held_offset,
                                   std::uint32_t held_length) {
  const std::uint64_t bitmap_at = data_offset - bitmap_bytes;
  const std::uint64_t new_end = data_offset + block_bytes;
  cached_block = kNoBlock;
  try {
    appended.insert(block);
  } catch (const std::bad_alloc&) {
    return kErrGrowFatal;
  }
  // Without a parent the block's other sectors are the zeros it holds, so
  // every sector is held (as other writers do); a differencing image holds
  // only what was written and reads the rest from its parent.
  const bool all = !engine.has_parent();
  std::fill(bitmap.begin(), bitmap.end(), std::uint8_t{0});
  if (all) {
    set_bits(0, block_bytes);
  } else if (held_length > 0) {
    set_bits(held_offset, held_length);
  }
  if (!stream->write(bitmap_at, bitmap_bytes, bitmap.data())) return kErrGrowFatal;
  const auto entry = static_cast<std::uint32_t>(bitmap_at / kVhdSectorBytes);
  std::uint8_t stored[4];
  store_be32(stored, entry);
  if (!stream->write(table_offset + std::uint64_t{block} * 4, 4, stored)) return kErrGrowFatal;
  table.stored(block, entry);
  cached_block = block;
  set_whole(block, all);
  end_of_data = new_end;
  return kOk;
}

namespace {

struct OpenedVhd {
  std::uint64_t size = 0;
  VhdDynamicHeader header;
};

ResultCode read_footers(const ContextStream& stream, VhdDynamicState& state, std::uint64_t size) {
  state.footer_bytes = footer_length_for(size);
  if (size < kMinFileBytes || state.footer_bytes == 0) return kErrFormat;
  const auto length = static_cast<std::uint32_t>(state.footer_bytes);
  std::array<std::uint8_t, kVhdFooterBytes> copy{};
  if (!stream.read(size - length, length, state.stored_footer.data())) return kErrRead;
  if (!stream.read(0, length, copy.data())) return kErrRead;
  // Producers rewrite the copy at the start lazily; its fields up to the
  // geometry must agree with the footer, the rest may lag behind.
  if (std::memcmp(copy.data(), state.stored_footer.data(), kComparedFooterBytes) != 0) return kErrFormat;
  if (!decode_vhd_footer(state.stored_footer, state.footer)) return kErrFormat;
  return check_vhd_dynamic_footer(state.footer) == VhdRule::Valid ? kOk : kErrFormat;
}

// The table is read a page at a time as blocks are used; it must lie in
// the file.
ResultCode check_table(const VhdDynamicState& state, std::uint64_t size, std::uint64_t disk_bytes,
                       std::uint64_t& count) {
  count = (disk_bytes + state.block_bytes - 1) / state.block_bytes;
  return table_fits(state.table_offset, count, 4, size) ? kOk : kErrRead;
}

// The first locator path that names an existing file, else the parent name
// field resolved without that test.
bool find_parent_path(const ContextStream& stream, const VhdDynamicHeader& header, std::uint64_t size,
                      const char* child_path, std::string& out) {
  for (const VhdParentLocator& locator : header.locators) {
    const std::uint32_t code = locator.platform_code;
    const bool utf16 = code == kVhdLocatorW2ku || code == kVhdLocatorW2ru;
    const bool narrow = code == kVhdLocatorWi2k || code == kVhdLocatorWi2r;
    if (!utf16 && !narrow) continue;
    if (locator.data_length == 0 || locator.data_length > kMaxLocatorBytes) continue;
    if (!range_fits(locator.data_offset, locator.data_length, size)) continue;
    std::vector<std::uint8_t> data(locator.data_length);
    if (!stream.read(locator.data_offset, locator.data_length, data.data())) continue;
    const int absolute = code == kVhdLocatorW2ku ? 1 : code == kVhdLocatorW2ru ? 0 : -1;
    std::string path;
    if (!vhd_parent_host_path(data, utf16, false, absolute, child_path, path)) continue;
    if (host_lookup(path.c_str()).kind != HostKind::File) continue;
    out = std::move(path);
    return true;
  }
  return vhd_parent_host_path(header.parent_name, true, true, -1, child_path, out);
}

ResultCode open_parent(const ContextStream& stream, const VhdDynamicHeader& header, std::uint64_t size,
                       const OpenContext& context, const char* child_path, DiskObject& out) {
  std::string parent_path;
  if (!find_parent_path(stream, header, size, child_path, parent_path)) {
    note_refusal(context, "no usable parent locator or name");
    return kErrFormat;
  }
  ImageHandle parent;
  if (const ResultCode rc = detect_and_open(parent, parent_path.c_str(), true, context); rc != kOk) return rc;
  // A VHD parent must be the image the child was made from.
  if (parent.type == kImageVhdDynamic) {
    const auto& parent_state = *static_cast<const VhdDynamicState*>(parent.state);
    if (parent_state.footer.unique_id != header.parent_unique_id) {
      note_refusal(context, "the parent is not the image it was made from");
      return kErrFormat;
    }
  }
  return disk_from_image(parent, out);
}

}  // namespace

ResultCode open_vhd_dynamic(VhdDynamicState& state, const OpenContext& context, const char* path, bool read_only) {
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  if (const ResultCode rc = read_footers(stream, state, size); rc != kOk) return rc;

  std::array<std::uint8_t, kVhdDynamicHeaderBytes> raw{};
  if (!range_fits(state.footer.data_offset, raw.size(), size)) return kErrRead;
  if (!stream.read(state.footer.data_offset, raw.size(), raw.data())) return kErrRead;
  VhdDynamicHeader header;
  if (!decode_vhd_dynamic_header(raw, header)) return kErrFormat;
  if (check_vhd_dynamic_header(state.footer, header) != VhdRule::Valid) {
    note_refusal(context, "its dynamic header breaks a rule of the format");
    return kErrFormat;
  }

  std::uint32_t sectors = 0;
  if (!sector_count_of(state.footer, sectors)) return kErrFormat;
  state.geometry = DiskGeometry{.total_sectors = sectors,
                                .heads = state.footer.heads,
                                .sectors_per_track = state.footer.sectors_per_track,
                                .bytes_per_sector = kVhdSectorBytes};
  const std::uint64_t disk_bytes = state.geometry.capacity();
  state.block_bytes = header.block_size;
  const std::uint32_t sectors_per_block = header.block_size / kVhdSectorBytes;
  state.bitmap_bytes = (sectors_per_block + kSectorsPerBitmapSector - 1) / kSectorsPerBitmapSector * kVhdSectorBytes;
  state.table_offset = header.table_offset;
  state.header_offset = state.footer.data_offset;
  state.end_of_data = size - state.footer_bytes;
  state.opened_end = state.end_of_data;
  std::uint64_t count = 0;
  if (const ResultCode rc = check_table(state, size, disk_bytes, count); rc != kOk) return rc;

  DiskObject parent;
  if (state.footer.disk_type == kVhdDiskDifferencing) {
    if (const ResultCode rc = open_parent(stream, header, size, context, path, parent); rc != kOk) return rc;
  }
  try {
    state.bitmap.assign(state.bitmap_bytes, 0);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  state.whole.fill(VhdDynamicState::kNoBlock);
  state.cached_block = VhdDynamicState::kNoBlock;
  state.stream = stream.take();
  const ByteStream* file = state.stream.get();
  const auto reader = [file](std::uint64_t at, std::uint32_t length, std::uint8_t* buffer) {
    return file->read(at, length, buffer);
  };
  if (const ResultCode rc = state.table.reset(reader, state.table_offset, count, 4, true); rc != kOk) {
    state.stream.reset();
    return rc;
  }
  const BlockMapLayout layout{
      .block_bytes = state.block_bytes, .unit_bytes = kVhdSectorBytes, .disk_bytes = disk_bytes};
  if (const ResultCode rc = state.engine.attach(state, *state.stream, layout, std::move(parent)); rc != kOk) {
    state.stream.reset();
    return rc;
  }
  return kOk;
}

}  // namespace rvx
