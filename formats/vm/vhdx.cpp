// VHDX images, read only (see vhdx.h). The reader is its own and not the
// block-map engine's: its blocks have states that read as zeros even over a
// parent, and it never writes. Every write is refused and changes nothing.
//
// A header that names a log holding a complete sequence of entries of its
// log identifier belongs to a file that was not closed cleanly: the writes
// of that sequence may not be in place. They are made in memory, over the
// bytes read from the file, and the file itself stays as it is.
#include "formats/vm/vhdx.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "formats/vm/vhd.h"
#include "image/checked_math.h"
#include "image/format_kit.h"
#include "image/host.h"
#include "image/open_refusal.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint64_t kMinFileBytes = kVhdxMiB;
constexpr std::uint8_t kStateMask = 7;
constexpr std::uint8_t kNotPresent = 0;
constexpr std::uint8_t kUnmapped = 3;
constexpr std::uint8_t kFullyPresent = 6;
constexpr std::uint8_t kPartiallyPresent = 7;
// Logs are 1 MiB as written; one far larger is not read whole.
constexpr std::uint32_t kMaxLogBytes = 64u << 20;
constexpr std::size_t kMaxParentPathBytes = 520;

ResultCode refuse(VhdxRule rule) { return rule == VhdxRule::Valid ? kOk : kErrFormat; }

// Whether two byte ranges share a byte; an empty range shares none, and a
// range running past 2^64 ends there.
bool overlaps(std::uint64_t a, std::uint64_t a_length, std::uint64_t b, std::uint64_t b_length) {
  if (a_length == 0 || b_length == 0) return false;
  const std::uint64_t a_end = a_length > ~a ? ~std::uint64_t{0} : a + a_length;
  const std::uint64_t b_end = b_length > ~b ? ~std::uint64_t{0} : b + b_length;
  return a < b_end && b < a_end;
}

// The file's bytes as the log's writes leave them: what the file holds
// (zeros past its end), with the writes made over them in order.
template <typename Stream>
bool planned_read(const Stream& stream, std::uint64_t stored_bytes, const VhdxLogPlan& plan, std::uint64_t offset,
                  std::uint32_t length, std::uint8_t* buffer) {
  const std::uint32_t stored =
      offset < stored_bytes ? static_cast<std::uint32_t>(std::min<std::uint64_t>(length, stored_bytes - offset)) : 0;
  if (stored > 0 && !stream.read(offset, stored, buffer)) return false;
  std::memset(buffer + stored, 0, length - stored);
  const std::uint64_t end = offset + length;
  for (const VhdxLogWrite& w : plan.writes) {
    const std::uint64_t w_end = w.offset + w.length;
    const std::uint64_t from = std::max(offset, w.offset);
    const std::uint64_t to = std::min(end, w_end);
    if (from >= to) continue;
    std::uint8_t* out = buffer + (from - offset);
    if (w.page == VhdxLogWrite::kZeros) {
      std::memset(out, 0, to - from);
    } else {
      std::memcpy(out, plan.pages[w.page].data() + (from - w.offset), to - from);
    }
  }
  return true;
}

}  // namespace

bool VhdxState::file_read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const {
  if (!range_fits(offset, length, file_bytes)) return false;
  if (log_plan.writes.empty()) return stream->read(offset, length, buffer);
  return planned_read(*stream, stored_bytes, log_plan, offset, length, buffer);
}

ResultCode VhdxState::block_offset(std::uint64_t entry, std::uint64_t length, std::uint64_t& out) const {
  out = entry & ~(kVhdxMiB - 1);
  // Blocks lie past the headers and region tables, clear of the BAT and the
  // metadata, within the file.
  if (out < kVhdxMiB || !range_fits(out, length, file_bytes)) return kErrFormat;
  if (overlaps(out, length, regions.bat.offset, regions.bat.length)) return kErrFormat;
  if (overlaps(out, length, regions.metadata.offset, regions.metadata.length)) return kErrFormat;
  if (overlaps(out, length, log.offset, log.length)) return kErrFormat;
  return kOk;
}

ResultCode VhdxState::load_bitmap(std::uint64_t block) {
  if (cached_bitmap_block == block) return kOk;
  cached_bitmap_block = kNoBlock;
  std::uint64_t entry = 0;
  if (const ResultCode rc = bat.get(vhdx_bitmap_entry(block, layout.chunk_ratio), entry); rc < 0) return rc;
  if ((entry & kStateMask) != kFullyPresent) return kErrFormat;
  std::uint64_t at = 0;
  if (const ResultCode rc = block_offset(entry, kVhdxMiB, at); rc < 0) return rc;
  at += block % layout.chunk_ratio * layout.bitmap_bytes;
  if (!file_read(at, layout.bitmap_bytes, bitmap.data())) return kErrRead;
  cached_bitmap_block = block;
  return kOk;
}

// The parent's bytes, then the sectors the bitmap marks, read over them in
// runs.
ResultCode VhdxState::read_partial(std::uint64_t block, std::uint64_t disk_offset, std::uint32_t offset,
                                   std::uint32_t length, std::uint8_t* buffer) {
  if (const ResultCode rc = parent.ops->read(parent.state, disk_offset, length, buffer); rc < 0) return rc;
  if (const ResultCode rc = load_bitmap(block); rc < 0) return rc;
  std::uint64_t entry = 0;
  if (const ResultCode rc = bat.get(vhdx_payload_entry(block, layout.chunk_ratio), entry); rc < 0) return rc;
  std::uint64_t data = 0;
  if (const ResultCode rc = block_offset(entry, layout.block_bytes, data); rc < 0) return rc;
  const std::uint32_t unit = layout.logical_sector;
  const auto bit = [this, unit](std::uint32_t at) {
    const std::uint32_t s = at / unit;
    return ((bitmap[s / 8] >> (s % 8)) & 1) != 0;
  };
  const std::uint32_t end = offset + length;
  std::uint32_t at = offset;
  while (at < end) {
    const bool held = bit(at);
    std::uint32_t run_end = std::min(end, (at / unit + 1) * unit);
    while (run_end < end && bit(run_end) == held) run_end = std::min(end, run_end + unit);
    if (held && !file_read(data + at, run_end - at, buffer + (at - offset))) return kErrRead;
    at = run_end;
  }
  return kOk;
}

ResultCode VhdxState::read_piece(std::uint64_t disk_offset, std::uint32_t length, std::uint8_t* buffer) {
  const std::uint64_t block = disk_offset / layout.block_bytes;
  const auto offset = static_cast<std::uint32_t>(disk_offset % layout.block_bytes);
  std::uint64_t entry = 0;
  if (const ResultCode rc = bat.get(vhdx_payload_entry(block, layout.chunk_ratio), entry); rc < 0) return rc;
  const auto state = static_cast<std::uint8_t>(entry & kStateMask);
  const bool has_parent = parent.state != nullptr;
  if (state == kNotPresent && has_parent) return parent.ops->read(parent.state, disk_offset, length, buffer);
  if (state <= kUnmapped) {
    std::memset(buffer, 0, length);
    return kOk;
  }
  if (state == kFullyPresent) {
    std::uint64_t data = 0;
    if (const ResultCode rc = block_offset(entry, layout.block_bytes, data); rc < 0) return rc;
    return file_read(data + offset, length, buffer) ? kOk : kErrRead;
  }
  if (state == kPartiallyPresent && has_parent) return read_partial(block, disk_offset, offset, length, buffer);
  return kErrFormat;
}

ResultCode VhdxState::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  if (!range_fits(offset, length, geometry.capacity())) return kErrUnsupported;
  std::uint32_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    const auto n = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(length - done, layout.block_bytes - at % layout.block_bytes));
    if (const ResultCode rc = read_piece(at, n, buffer + done); rc < 0) return rc;
    done += n;
  }
  return kOk;
}

namespace {

struct Opened {
  const ContextStream* stream = nullptr;
  std::uint64_t stored_size = 0;  // the file's
  std::uint64_t size = 0;         // as the log's writes leave it
  const VhdxLogPlan* plan = nullptr;

  bool read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const {
    if (!range_fits(offset, length, size)) return false;
    return planned_read(*stream, stored_size, *plan, offset, length, buffer);
  }
};

ResultCode read_exact(const Opened& f, std::uint64_t offset, std::vector<std::uint8_t>& out, std::uint32_t length) {
  try {
    out.resize(length);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  return f.read(offset, length, out.data()) ? kOk : kErrRead;
}

ResultCode read_current_header(const Opened& f, VhdxHeader& out) {
  VhdxHeader headers[2];
  std::vector<std::uint8_t> raw;
  for (int i = 0; i < 2; ++i) {
    if (const ResultCode rc = read_exact(f, kVhdxHeaderAt[i], raw, kVhdxHeaderBytes); rc < 0) return rc;
    if (const ResultCode rc = refuse(decode_vhdx_header(raw, headers[i])); rc < 0) return rc;
  }
  out = headers[0].sequence > headers[1].sequence ? headers[0] : headers[1];
  return out.version == 1 ? kOk : kErrFormat;
}

// A log identifier of zero says the log holds nothing to apply; otherwise
// the writes of its active sequence are planned, and the file must be as
// long as the sequence says it was when the entries were written.
ResultCode plan_log(Opened& f, const VhdxHeader& header, VhdxLogPlan& plan) {
  if (header.log_guid == VhdxGuid{} || header.log_length == 0) return kOk;
  if (header.log_length > kMaxLogBytes || header.log_offset < kVhdxMiB) return kErrFormat;
  std::vector<std::uint8_t> log;
  if (const ResultCode rc = read_exact(f, header.log_offset, log, header.log_length); rc < 0) return rc;
  if (const ResultCode rc = refuse(plan_vhdx_log(log, header.log_guid, plan)); rc < 0) return rc;
  if (plan.writes.empty()) return kOk;
  if (f.stored_size < plan.flushed_end) return kErrFormat;
  f.size = std::max(f.stored_size, plan.last_end);
  return kOk;
}

ResultCode read_regions(const Opened& f, VhdxRegions& out) {
  std::vector<std::uint8_t> raw;
  ResultCode rc = read_exact(f, kVhdxRegionTableAt[0], raw, kVhdxRegionTableBytes);
  if (rc == kOk && decode_vhdx_region_table(raw, out) == VhdxRule::Valid) return kOk;
  if (rc == kErrMemory) return rc;
  rc = read_exact(f, kVhdxRegionTableAt[1], raw, kVhdxRegionTableBytes);
  if (rc < 0) return rc;
  if (const ResultCode r = refuse(decode_vhdx_region_table(raw, out)); r < 0) return r;
  return kOk;
}

// Both regions lie in the file past the first MiB, apart from each other
// and from the log.
bool regions_placed(const VhdxRegions& r, const VhdxRegion& log, std::uint64_t size) {
  for (const VhdxRegion& region : {r.bat, r.metadata}) {
    if (region.offset < kVhdxMiB || !range_fits(region.offset, region.length, size)) return false;
    if (overlaps(region.offset, region.length, log.offset, log.length)) return false;
  }
  return !overlaps(r.bat.offset, r.bat.length, r.metadata.offset, r.metadata.length);
}

struct Metadata {
  VhdxLayout layout;
  VhdxParentPaths paths;
};

ResultCode item_bytes(const Opened& f, const VhdxRegion& region, const VhdxItemPlace& place,
                      std::vector<std::uint8_t>& out) {
  return read_exact(f, region.offset + place.offset, out, place.length);
}

ResultCode read_metadata(const Opened& f, const VhdxRegion& region, Metadata& out) {
  if (region.length < kVhdxMetadataTableBytes) return kErrFormat;
  std::vector<std::uint8_t> raw;
  if (const ResultCode rc = read_exact(f, region.offset, raw, kVhdxMetadataTableBytes); rc < 0) return rc;
  VhdxItemPlaces places;
  if (const ResultCode rc = refuse(decode_vhdx_metadata_table(raw, region.length, places)); rc < 0) return rc;
  std::uint64_t values[kVhdxItemCount] = {};
  for (const VhdxItem item : {kVhdxFileParameters, kVhdxDiskSize, kVhdxLogicalSector}) {
    if (const ResultCode rc = item_bytes(f, region, places[item], raw); rc < 0) return rc;
    values[item] = raw.size() == 8 ? load_le64(raw.data()) : load_le32(raw.data());
  }
  const auto parameters = values[kVhdxFileParameters];
  if (const ResultCode rc = refuse(
          make_vhdx_layout(static_cast<std::uint32_t>(parameters), static_cast<std::uint32_t>(parameters >> 32),
                           values[kVhdxDiskSize], static_cast<std::uint32_t>(values[kVhdxLogicalSector]), out.layout));
      rc < 0) {
    return rc;
  }
  if (out.layout.has_parent) {
    if (places[kVhdxParentLocator].length == 0) return kErrFormat;
    if (const ResultCode rc = item_bytes(f, region, places[kVhdxParentLocator], raw); rc < 0) return rc;
    if (const ResultCode rc = refuse(decode_vhdx_parent_locator(raw, out.paths)); rc < 0) return rc;
    if (out.paths.relative.empty() && out.paths.absolute_win32.empty()) return kErrFormat;
  }
  return kOk;
}

bool same_path_ignoring_case(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The relative path when it names a file, else the absolute one when it
// does; either naming the image itself refuses it.
ResultCode find_parent(const VhdxParentPaths& paths, const char* path, const OpenContext& context, std::string& out) {
  for (const auto* stored : {&paths.relative, &paths.absolute_win32}) {
    if (stored->empty()) continue;
    if (stored->size() > 2 * kMaxParentPathBytes) return kErrFormat;
    std::string candidate;
    if (!vhd_parent_host_path(*stored, true, false, -1, path, candidate)) {
      if (stored == &paths.relative) return kErrFormat;
      continue;
    }
    if (same_path_ignoring_case(candidate, path)) return kErrFormat;
    if (host_lookup(candidate.c_str()).kind != HostKind::File) {
      note_missing_companion(context, candidate);
      continue;
    }
    out = std::move(candidate);
    return kOk;
  }
  note_refusal(context, "no parent file at the paths its locator gives");
  return kErrFormat;
}

ResultCode probe_vhdx(ImageHandle& handle, const char* path, bool read_only, const OpenContext& context) {
  return probe_format<kImageVhdx, VhdxState, open_vhdx>(handle, path, read_only, context);
}

ResultCode open_parent(const VhdxParentPaths& paths, const char* path, const OpenContext& context,
                       std::uint64_t disk_bytes, DiskObject& out) {
  std::string parent_path;
  if (const ResultCode rc = find_parent(paths, path, context, parent_path); rc < 0) return rc;
  ImageHandle parent;
  if (const ResultCode rc = open_image_as(parent, probe_vhdx, parent_path.c_str(), true, context); rc != kOk) {
    return rc < 0 ? rc : kErrFormat;
  }
  DiskGeometry g;
  image_geometry(parent, g);
  DiskObject disk;
  if (const ResultCode rc = disk_from_image(parent, disk); rc < 0) {
    image_close(parent);
    return rc;
  }
  if (g.bytes_per_sector == 0) return kErrFormat;
  // A child expanded after it was made reads as zeros past its parent's
  // end.
  if (g.capacity() < disk_bytes) {
    const std::uint64_t sectors = (disk_bytes + g.bytes_per_sector - 1) / g.bytes_per_sector;
    if (sectors > std::numeric_limits<std::uint32_t>::max()) return kErrFormat;
    DiskObject window;
    if (const ResultCode rc = wrap_disk_window(disk, true, static_cast<std::uint32_t>(sectors), window); rc < 0) {
      return rc;
    }
    disk = std::move(window);
  }
  out = std::move(disk);
  return kOk;
}

}  // namespace

ResultCode open_vhdx(VhdxState& state, const OpenContext& context, const char* path, bool read_only) {
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  Opened f{.stream = &stream, .plan = &state.log_plan};
  if (!stream.size(f.stored_size)) return kErrSize;
  f.size = f.stored_size;
  if (f.size < kMinFileBytes) return kErrFormat;
  std::uint8_t identifier[8];
  if (!stream.read(0, sizeof identifier, identifier)) return kErrRead;
  if (std::memcmp(identifier, "vhdxfile", 8) != 0) return kErrFormat;
  VhdxHeader header;
  if (const ResultCode rc = read_current_header(f, header); rc < 0) return rc;
  if (const ResultCode rc = plan_log(f, header, state.log_plan); rc < 0) return rc;
  if (const ResultCode rc = read_regions(f, state.regions); rc < 0) return rc;
  state.log = VhdxRegion{.offset = header.log_offset, .length = header.log_length};
  // The regions were made with the file; only blocks may lie where the log
  // says the file grew.
  if (!regions_placed(state.regions, state.log, f.stored_size)) return kErrFormat;
  Metadata metadata;
  if (const ResultCode rc = read_metadata(f, state.regions.metadata, metadata); rc < 0) return rc;
  state.layout = metadata.layout;
  // The table is read a page at a time as blocks are used.
  if (state.layout.bat_entries > state.regions.bat.length / 8) return kErrFormat;
  try {
    state.bitmap.assign(state.layout.bitmap_bytes, 0);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  if (state.layout.has_parent) {
    if (const ResultCode rc = open_parent(metadata.paths, path, context, state.layout.disk_bytes, state.parent);
        rc < 0) {
      return rc;
    }
  }
  state.stored_bytes = f.stored_size;
  state.file_bytes = f.size;
  state.cached_bitmap_block = VhdxState::kNoBlock;
  state.geometry = vhdx_geometry(state.layout.disk_bytes);
  state.stream = stream.take();
  const VhdxState* self = &state;
  const auto reader = [self](std::uint64_t at, std::uint32_t length, std::uint8_t* buffer) {
    return self->file_read(at, length, buffer);
  };
  if (const ResultCode rc = state.bat.reset(reader, state.regions.bat.offset, state.layout.bat_entries, 8, false);
      rc != kOk) {
    state.stream.reset();
    return rc;
  }
  return kOk;
}

}  // namespace rvx
