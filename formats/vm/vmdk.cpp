// VMDK disks: the open that follows the descriptor to its extents and its
// parent, and reads and writes walked over the extents in order.
//
// A sparse extent's grains are the blocks of the block-mapped engine: a
// grain table entry holds the sector where the grain lies, 0 (or 1) when it
// is not stored. New grains go at the end of the extent file, their data
// before the grain table entry (and its copy in the redundant tables) that
// points at them. Grain tables themselves are never created: producers
// write every table when they make the file, and a write into the span of a
// missing table is refused, the file unchanged.
#include "formats/vm/vmdk.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "formats/vm/vhd.h"
#include "image/checked_math.h"
#include "image/open_refusal.h"
#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx {

namespace {

// Grains of more than this are not what any producer writes.
constexpr std::uint64_t kMaxGrainSectors = 2048;
constexpr std::uint64_t kMaxDiskSectors = std::numeric_limits<std::uint64_t>::max() / kVmdkSectorBytes;

// A parent seen from one extent: offsets shifted by the extent's first
// sector. Does not own the parent.
struct ShiftedParent {
  DiskObject* parent;
  std::uint64_t shift;
  std::uint64_t sectors;
};

const DiskObjectOps kShiftedParentOps = {
    .close = [](void* s) { delete static_cast<ShiftedParent*>(s); },
    .geometry =
        [](void* s, DiskGeometry& out) {
          const auto& view = *static_cast<ShiftedParent*>(s);
          view.parent->ops->geometry(view.parent->state, out);
          out.total_sectors = view.sectors;
        },
    .read =
        [](void* s, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
          const auto& view = *static_cast<ShiftedParent*>(s);
          return view.parent->ops->read(view.parent->state, offset + view.shift, length, buffer);
        },
    .write = [](void*, std::uint64_t, std::uint32_t, const std::uint8_t*) { return kErrUnsupported; },
};

bool read_entries(const ByteStream& stream, std::uint64_t at, std::vector<std::uint32_t>& out) {
  std::uint8_t piece[4096];
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min<std::size_t>(out.size() - done, sizeof piece / 4);
    if (!stream.read(at + done * 4, static_cast<std::uint32_t>(n * 4), piece)) return false;
    for (std::size_t i = 0; i < n; ++i) out[done + i] = load_le32(&piece[i * 4]);
    done += n;
  }
  return true;
}

}  // namespace

// ---- One extent ----

ResultCode VmdkExtent::load_table(std::uint32_t index) {
  const std::uint32_t slot = index % kCacheSlots;
  if (slot_table[slot] == index) return kOk;
  slot_table[slot] = kNone;
  if (!read_entries(*stream, std::uint64_t{directory[index]} * kVmdkSectorBytes, loading)) return kErrRead;
  const bool has_redundant = !redundant.empty();
  if (has_redundant && !read_entries(*stream, std::uint64_t{redundant[index]} * kVmdkSectorBytes, redundant_table)) {
    return kErrRead;
  }
  const std::uint32_t mask = 0u - grain_sectors;
  const auto acceptable = [&](std::uint32_t e) {
    if (e == 0 || e == 1) return true;
    if (!compressed && (e & mask) != e) return false;
    return !read_only || e < file_sectors;
  };
  for (std::uint32_t i = 0; i < kVmdkTableEntries; ++i) {
    std::uint32_t e = loading[i];
    if (!has_redundant) {
      if (!acceptable(e)) return kErrFormat;
    } else {
      const std::uint32_t r = redundant_table[i];
      const bool ok_e = acceptable(e);
      const bool ok_r = acceptable(r);
      if (e == r) {
        if (!ok_e) return kErrFormat;
      } else if (ok_e && ok_r) {
        const std::uint32_t ne = e == 1 ? 0 : e;
        const std::uint32_t nr = r == 1 ? 0 : r;
        if (ne != 0 && nr != 0 && ne != nr) return kErrFormat;
        e = ne != 0 ? ne : nr;
      } else if (ok_r) {
        e = r;
      } else if (!ok_e) {
        return kErrFormat;
      }
    }
    if (e == 1) e = 0;
    loading[i] = e;
  }
  std::copy(loading.begin(), loading.end(), table.begin() + std::ptrdiff_t{slot} * kVmdkTableEntries);
  slot_table[slot] = index;
  return kOk;
}

ResultCode VmdkExtent::locate(std::uint32_t block, BlockSlot& out) {
  const std::uint32_t index = block / kVmdkTableEntries;
  out = {};
  if (directory[index] == 0) return kOk;
  if (const ResultCode rc = load_table(index); rc < 0) return rc;
  const std::uint32_t entry = entries_of(index)[block % kVmdkTableEntries];
  out.stored = entry != 0;
  out.data_offset = std::uint64_t{entry} * kVmdkSectorBytes;
  return kOk;
}

ResultCode VmdkExtent::grain_entry(std::uint32_t grain, std::uint32_t& entry) {
  const std::uint32_t index = grain / kVmdkTableEntries;
  entry = 0;
  if (index >= directory.size() || directory[index] == 0) return kOk;
  if (const ResultCode rc = load_table(index); rc < 0) return rc;
  entry = entries_of(index)[grain % kVmdkTableEntries];
  return kOk;
}

ResultCode VmdkExtent::place(std::uint32_t block, std::uint64_t& at, bool& zeroed) {
  // No table to record the grain in: refused before anything is written.
  if (directory[block / kVmdkTableEntries] == 0) return kErrUnsupported;
  if (next_free + grain_sectors > std::numeric_limits<std::uint32_t>::max()) return kErrWrite;
  at = next_free * kVmdkSectorBytes;
  zeroed = false;
  return kOk;
}

ResultCode VmdkExtent::record(std::uint32_t block, std::uint64_t at, std::uint32_t, std::uint32_t) {
  const std::uint32_t index = block / kVmdkTableEntries;
  if (const ResultCode rc = load_table(index); rc < 0) return rc;
  const auto entry = static_cast<std::uint32_t>(at / kVmdkSectorBytes);
  const std::uint64_t slot = std::uint64_t{block % kVmdkTableEntries} * 4;
  std::uint8_t stored[4];
  store_le32(stored, entry);
  next_free += grain_sectors;
  if (!stream->write(std::uint64_t{directory[index]} * kVmdkSectorBytes + slot, 4, stored)) {
    slot_table[index % kCacheSlots] = kNone;  // the file may differ from ours
    return kErrGrowFatal;
  }
  entries_of(index)[block % kVmdkTableEntries] = entry;
  if (!redundant.empty()) {
    if (!stream->write(std::uint64_t{redundant[index]} * kVmdkSectorBytes + slot, 4, stored)) {
      slot_table[index % kCacheSlots] = kNone;  // the file may differ from ours
      return kErrGrowFatal;
    }
  }
  return kOk;
}

std::uint64_t VmdkExtent::stored_limit() const {
  return read_only ? file_sectors * kVmdkSectorBytes : next_free * kVmdkSectorBytes;
}

ResultCode VmdkExtent::read_parent(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  if (parent == nullptr || parent->state == nullptr) {
    std::memset(buffer, 0, length);
    return kOk;
  }
  const ResultCode rc = parent->ops->read(parent->state, first_sector * kVmdkSectorBytes + offset, length, buffer);
  return rc < 0 ? rc : kOk;
}

ResultCode VmdkExtent::read_compressed(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  const std::uint64_t grain_bytes = std::uint64_t{grain_sectors} * kVmdkSectorBytes;
  while (length > 0) {
    const auto g = static_cast<std::uint32_t>(offset / grain_bytes);
    const auto within = static_cast<std::uint32_t>(offset % grain_bytes);
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, grain_bytes - within));
    const std::uint32_t index = g / kVmdkTableEntries;
    std::uint32_t entry = 0;
    if (directory[index] != 0) {
      if (const ResultCode rc = load_table(index); rc < 0) return rc;
      entry = entries_of(index)[g % kVmdkTableEntries];
    }
    if (entry == 0) {
      if (const ResultCode rc = read_parent(offset, n, buffer); rc < 0) return rc;
    } else {
      if (const ResultCode rc = grains.copy(g, entry, within, n, buffer, *this); rc < 0) return rc;
    }
    offset += n;
    buffer += n;
    length -= n;
  }
  return kOk;
}

ResultCode VmdkExtent::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  if (!sparse) {
    return stream->read(data_offset + offset, length, buffer) ? kOk : kErrRead;
  }
  if (compressed) return read_compressed(offset, length, buffer);
  return engine.read(offset, length, buffer);
}

ResultCode VmdkExtent::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  if (!sparse) {
    return stream->write(data_offset + offset, length, buffer) ? kOk : kErrWrite;
  }
  if (compressed) return kErrReadOnlyFormat;  // grains are deflated once, when the file is made
  return engine.write(offset, length, buffer);
}

// ---- The disk ----

std::size_t VmdkState::extent_at(std::uint64_t sector) const {
  const auto it =
      std::upper_bound(extents.begin(), extents.end(), sector,
                       [](std::uint64_t s, const std::unique_ptr<VmdkExtent>& e) { return s < e->first_sector; });
  return static_cast<std::size_t>(it - extents.begin()) - 1;
}

// Calls `step` (extent, offset within it, length, bytes done so far) for each
// extent a transfer of the disk's range passes through, in order.
template <typename Step>
ResultCode VmdkState::walk_extents(std::uint64_t offset, std::uint32_t length, Step step) {
  if (!range_fits(offset, length, geometry.capacity())) return kErrUnsupported;
  std::uint32_t done = 0;
  for (std::size_t i = length > 0 ? extent_at(offset / kVmdkSectorBytes) : 0; done < length; ++i) {
    VmdkExtent& e = *extents[i];
    const std::uint64_t within = offset + done - e.first_sector * kVmdkSectorBytes;
    const auto n =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, e.sectors * kVmdkSectorBytes - within));
    if (const ResultCode rc = step(e, within, n, done); rc < 0) return rc;
    done += n;
  }
  return kOk;
}

ResultCode VmdkState::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  return walk_extents(offset, length, [&](VmdkExtent& e, std::uint64_t at, std::uint32_t n, std::uint32_t done) {
    return e.read(at, n, buffer + done);
  });
}

ResultCode VmdkState::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  return walk_extents(offset, length, [&](VmdkExtent& e, std::uint64_t at, std::uint32_t n, std::uint32_t done) {
    return e.write(at, n, buffer + done);
  });
}

bool VmdkState::never_written() const {
  for (const auto& extent : extents)
    if (extent->compressed) return true;
  return false;
}

bool VmdkState::may_hold_data(std::uint64_t offset, std::uint64_t length) const {
  if (length == 0 || extents.empty() || !range_fits(offset, length, geometry.capacity())) return true;
  const std::uint64_t end = offset + length;
  for (std::size_t i = extent_at(offset / kVmdkSectorBytes); i < extents.size(); ++i) {
    VmdkExtent& e = *extents[i];
    const std::uint64_t start = e.first_sector * kVmdkSectorBytes;
    if (start >= end) break;
    const std::uint64_t from = std::max(offset, start);
    const std::uint64_t to = std::min(end, start + e.sectors * kVmdkSectorBytes);
    // Flat and compressed extents are not asked; the engine of a sparse one
    // answers for its grain tables (and says yes over a parent).
    if (!e.sparse || e.compressed || e.engine.may_hold_data(from - start, to - from)) return true;
  }
  return false;
}

ResultCode VmdkState::flush() const {
  for (const auto& e : extents) {
    if (!e->stream->sync()) return kErrWrite;
  }
  return kOk;
}

// ---- The open ----

namespace {

// A file name or parent hint of the descriptor as a host path beside the
// descriptor file.
bool host_path_of(const VmdkDescriptor& d, std::string_view stored, const char* descriptor_path, std::string& out) {
  std::string sjis(stored);
  if (d.encoding == TextEncoding::Utf8 && !utf8_to_cp932(stored, sjis)) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sjis.data());
  return vhd_parent_host_path(std::span<const std::uint8_t>(bytes, sjis.size()), false, false, -1, descriptor_path,
                              out);
}

bool same_path_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

ResultCode read_directory(const ByteStream& stream, std::uint64_t sector, std::uint64_t file_size,
                          std::vector<std::uint32_t>& out, std::uint32_t count) {
  if (!table_fits(sector * kVmdkSectorBytes, count, 4, file_size) || sector > file_size) return kErrRead;
  try {
    out.resize(count);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  return read_entries(stream, sector * kVmdkSectorBytes, out) ? kOk : kErrRead;
}

// The directory sector of a stream-optimized file, from the markers at its
// end.
ResultCode find_stream_directory(const ByteStream& stream, std::uint64_t size, std::uint32_t tables,
                                 std::uint64_t& sector) {
  if (size % kVmdkSectorBytes != 0 || size < 3 * kVmdkSectorBytes) return kErrFormat;
  std::uint8_t marker[16];
  if (!stream.read(size - kVmdkSectorBytes, 16, marker)) return kErrRead;
  if (std::any_of(marker, marker + 16, [](std::uint8_t b) { return b != 0; })) return kErrFormat;
  const std::uint64_t footer = size - 3 * kVmdkSectorBytes;
  if (!stream.read(footer, 16, marker)) return kErrRead;
  if (load_le64(marker) != 1 || load_le32(marker + 8) != 0 || load_le32(marker + 12) != 3) return kErrFormat;
  const std::uint64_t g = (std::uint64_t{tables} * 4 + kVmdkSectorBytes - 1) / kVmdkSectorBytes;
  if ((g + 1) * kVmdkSectorBytes > footer) return kErrFormat;
  const std::uint64_t directory = footer - g * kVmdkSectorBytes;
  if (!stream.read(directory - kVmdkSectorBytes, 16, marker)) return kErrRead;
  const bool zero = std::all_of(marker, marker + 16, [](std::uint8_t b) { return b == 0; });
  const bool marked = load_le64(marker) == g && load_le32(marker + 8) == 0 && load_le32(marker + 12) == 2;
  if (!zero && !marked) return kErrFormat;
  sector = directory / kVmdkSectorBytes;
  return kOk;
}

ResultCode open_sparse(VmdkExtent& e, const OpenContext& context, bool split, DiskObject& parent) {
  std::uint8_t raw[kVmdkHeaderBytes];
  if (!e.stream->read(0, kVmdkHeaderBytes, raw)) return kErrRead;
  VmdkSparseHeader h;
  if (!decode_vmdk_sparse_header(raw, h)) return kErrFormat;
  // qemu-img writes descriptor offset 1 (an empty descriptor area) into
  // every extent of a split sparse disk; the separate descriptor counts.
  const auto descriptor_low = static_cast<std::uint32_t>(h.descriptor_offset);
  if (!split && descriptor_low != 1) return kErrFormat;
  if (h.directory == 0) return kErrFormat;
  const auto grain = static_cast<std::uint32_t>(h.grain_sectors);
  if (grain == 0 || grain > kMaxGrainSectors || (grain & (grain - 1)) != 0) return kErrFormat;
  e.grain_sectors = grain;
  e.compressed = (h.flags & kVmdkFlagCompressed) != 0;
  const std::uint64_t span = std::uint64_t{kVmdkTableEntries} * grain;
  // Directories and grain tables count in 32 bits.
  const std::uint64_t tables = e.sectors / span + (e.sectors % span != 0);
  if (tables > std::numeric_limits<std::uint32_t>::max()) return kErrFormat;
  e.table_count = static_cast<std::uint32_t>(tables);
  std::uint64_t size = 0;
  if (!e.stream->size(size)) return kErrSize;
  e.file_sectors = size / kVmdkSectorBytes;
  std::uint64_t directory = h.directory;
  if (directory == kVmdkDirectoryAtEnd) {
    if (const ResultCode rc = find_stream_directory(*e.stream, size, e.table_count, directory); rc < 0) return rc;
  }
  // Each directory is held whole.
  const bool redundant = h.redundant_directory != 0 && directory == h.directory;
  if (!charge_table_bytes(context, std::uint64_t{e.table_count} * (redundant ? 8 : 4))) return kErrFormat;
  if (const ResultCode rc = read_directory(*e.stream, directory, size, e.directory, e.table_count); rc < 0) return rc;
  if (redundant) {
    const ResultCode rc = read_directory(*e.stream, h.redundant_directory, size, e.redundant, e.table_count);
    if (rc < 0) return rc;
  }
  for (const auto& dir : {&e.directory, &e.redundant}) {
    for (const std::uint32_t t : *dir) {
      if (t != 0 && !table_fits(std::uint64_t{t} * kVmdkSectorBytes, kVmdkTableEntries, 4, size)) return kErrFormat;
    }
  }
  try {
    e.table.assign(std::size_t{VmdkExtent::kCacheSlots} * kVmdkTableEntries, 0);
    e.slot_table.assign(VmdkExtent::kCacheSlots, VmdkExtent::kNone);
    e.loading.assign(kVmdkTableEntries, 0);
    if (!e.redundant.empty()) e.redundant_table.assign(kVmdkTableEntries, 0);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  if (e.compressed) {
    const std::uint64_t grains = e.sectors / grain + (e.sectors % grain != 0);
    if (grains > std::numeric_limits<std::uint32_t>::max()) return kErrFormat;
    const auto grain_count = static_cast<std::uint32_t>(grains);
    if (const ResultCode rc = e.grains.init(e.stream.get(), size, grain, grain_count); rc < 0) return rc;
  }
  if (!e.read_only && !e.compressed) {
    std::uint32_t largest = 0;
    for (std::uint32_t t = e.table_count; t-- > 0;) {
      const bool present = e.directory[t] != 0;
      if (!e.redundant.empty() && present != (e.redundant[t] != 0)) return kErrRead;
      if (!present) continue;
      if (const ResultCode rc = e.load_table(t); rc < 0) return rc;
      const std::uint32_t* entries = e.entries_of(t);
      largest = std::max(largest, *std::max_element(entries, entries + kVmdkTableEntries));
    }
    e.next_free = largest != 0 ? std::uint64_t{largest} + grain : h.overhead;
    // Bytes past the last grain a table names are what a stop between
    // appending a grain and recording it leaves: ignored, and taken again by
    // the next append. A file shorter than its grains is damaged.
    if (size < e.next_free * kVmdkSectorBytes) return kErrFormat;
  }
  if (e.compressed) return kOk;
  DiskObject view;
  if (parent.state != nullptr) {
    auto* shifted = new (std::nothrow) ShiftedParent{&parent, e.first_sector * kVmdkSectorBytes, e.sectors};
    if (shifted == nullptr) return kErrMemory;
    view = DiskObject(shifted, &kShiftedParentOps);
  }
  const BlockMapLayout layout{.block_bytes = grain * kVmdkSectorBytes,
                              .unit_bytes = grain * kVmdkSectorBytes,
                              .disk_bytes = e.sectors * kVmdkSectorBytes};
  return e.engine.attach(e, *e.stream, layout, std::move(view));
}

ResultCode open_parent(const VmdkDescriptor& d, const OpenContext& context, const char* path, std::uint64_t sectors,
                       DiskObject& out) {
  std::string parent_path;
  if (!host_path_of(d, d.parent_hint, path, parent_path)) {
    note_refusal(context, "a parent hint that names no usable path");
    return kErrFormat;
  }
  if (same_path_folded(parent_path, path)) {
    note_refusal(context, "a parent hint that names the image itself");
    return kErrFormat;
  }
  DiskObject parent;
  if (const ResultCode rc = open_image_disk(parent_path.c_str(), true, context, parent); rc < 0) {
    return rc == kErrOpen ? kErrOpen : kErrUnsupported;
  }
  DiskGeometry g;
  parent.ops->geometry(parent.state, g);
  if (g.bytes_per_sector != kVmdkSectorBytes) return kErrFormat;
  if (g.total_sectors != sectors) {
    // A parent of another size: reads past its end give zeros.
    DiskObject window;
    if (const ResultCode rc = wrap_disk_window(parent, true, sectors, window); rc < 0) {
      return rc;
    }
    parent = std::move(window);
  }
  out = std::move(parent);
  return kOk;
}

ResultCode open_into(VmdkState& state, const OpenContext& context, const char* path, bool read_only) {
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  VmdkDescriptor d;
  bool embedded = false;
  if (const ResultCode rc = read_vmdk_descriptor(stream, d, embedded); rc != kOk) return rc;
  // The disk's byte offsets must fit 64 bits.
  std::uint64_t sectors = 0;
  for (const VmdkExtentLine& line : d.extents) {
    if (!checked_add(sectors, line.sectors, sectors) || sectors > kMaxDiskSectors) return kErrFormat;
  }
  // A monolithic sparse disk's one extent is the descriptor file itself.
  const bool self_extent = !d.split && !d.flat;
  if (self_extent && !embedded) return kErrFormat;

  // The extents see the parent at its place in the state.
  DiskObject& parent = state.parent;
  if (d.child) {
    if (const ResultCode rc = open_parent(d, context, path, sectors, parent); rc < 0) return rc;
  }
  std::vector<std::unique_ptr<VmdkExtent>> extents;
  std::uint64_t first = 0;
  try {
    extents.reserve(d.extents.size());
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  for (const VmdkExtentLine& line : d.extents) {
    auto e = std::unique_ptr<VmdkExtent>(new (std::nothrow) VmdkExtent{});
    if (!e) return kErrMemory;
    e->sparse = line.sparse;
    e->read_only = read_only;
    e->sectors = line.sectors;
    e->first_sector = first;
    first += line.sectors;
    if (self_extent) {
      e->stream = stream.take();
    } else {
      std::string extent_path;
      if (!host_path_of(d, line.file, path, extent_path)) return kErrFormat;
      ContextStream own;
      if (const ResultCode rc = open_context_stream(context, extent_path.c_str(), read_only, own); rc != kOk) {
        return rc == kDeclined ? rc : kErrOpen;
      }
      e->stream = own.take();
    }
    if (!e->sparse) {
      std::uint64_t size = 0;
      if (!e->stream->size(size)) return kErrSize;
      if (line.offset > std::numeric_limits<std::uint64_t>::max() / kVmdkSectorBytes) return kErrFormat;
      e->data_offset = line.offset * kVmdkSectorBytes;
      if (!range_fits(e->data_offset, e->sectors * kVmdkSectorBytes, size)) return kErrFormat;
    } else {
      e->parent = &parent;
      if (const ResultCode rc = open_sparse(*e, context, d.split, parent); rc < 0) return rc;
    }
    extents.push_back(std::move(e));
  }
  state.extents = std::move(extents);
  if (d.child) {
    DiskGeometry g;
    state.parent.ops->geometry(state.parent.state, g);
    state.geometry = g;
    state.geometry.total_sectors = sectors;
  } else {
    state.geometry = DiskGeometry{.total_sectors = sectors,
                                  .heads = d.heads,
                                  .sectors_per_track = d.sectors_per_track,
                                  .bytes_per_sector = kVmdkSectorBytes};
  }
  return kOk;
}

}  // namespace

ResultCode open_vmdk(VmdkState& state, const OpenContext& context, const char* path, bool read_only) {
  const ResultCode rc = open_into(state, context, path, read_only);
  if (rc != kOk) {
    state.extents.clear();
    disk_close(state.parent);
  }
  return rc;
}

}  // namespace rvx
