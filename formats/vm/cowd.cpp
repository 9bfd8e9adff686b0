// COWD sparse disks (see cowd.h). Each file serves its part of the disk
// through the block-mapped engine, a grain being a block; a table missing
// from the directory is allocated, as 2048 zero bytes at the next free
// sector, only when a grain inside it is about to be stored. New tables and
// grains go at the next free sector, which the header records: the bytes
// are written first, then the next free sector, then the entry pointing at
// them, so that no entry ever points at unwritten bytes or at room a later
// allocation would reuse.
#include "formats/vm/cowd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "formats/vm/vhd.h"
#include "image/checked_math.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kSectorBytes = 512;
constexpr std::uint32_t kTableBytes = kCowdTableEntries * 4;
// The directory is read in pieces of this size.
constexpr std::uint64_t kDirectoryPieceBytes = std::uint64_t{1} << 20;
constexpr std::uint32_t kVmGrainSectors = 128;
// Grains beyond this are not a disk any producer wrote.
constexpr std::uint32_t kMaxGrainSectors = 65536;
// Longest parent path text stored in a version 3 header.
constexpr std::size_t kSplitParentBytes = 260;
// Parent paths of version 1 headers run to their NUL within the header.
constexpr std::size_t kSingleParentBytes = kCowdHeaderBytes - kCowdCylinders;
constexpr std::uint32_t kFlagsBase = 19;
constexpr std::uint32_t kFlagsChild = 18;
constexpr std::uint32_t kFlagsSplitBase = 27;
constexpr std::uint32_t kFlagsSplitChild = 26;

std::uint32_t word(std::span<const std::uint8_t> header, std::size_t offset) { return load_le32(&header[offset]); }

constexpr bool is_split(CowdKind kind) { return kind == CowdKind::Split3Base || kind == CowdKind::Split3Child; }
constexpr bool is_child(CowdKind kind) { return kind == CowdKind::Split3Child || kind == CowdKind::Single1Child; }

CowdRule check_ide(std::span<const std::uint8_t> h, std::uint64_t d) {
  const std::uint64_t dc = word(h, kCowdDiskCylinders);
  const std::uint64_t disk_chs = dc * word(h, kCowdDiskHeads) * word(h, kCowdDiskSectorsPerTrack);
  if (d <= kCowdFileLimit) {
    const std::uint64_t sectors = word(h, kCowdSectors);
    const std::uint64_t chs =
        std::uint64_t{word(h, kCowdCylinders)} * word(h, kCowdHeads) * word(h, kCowdSectorsPerTrack);
    if (word(h, kCowdFileCount) != 1) return CowdRule::FileCount;
    if (sectors != chs || d != disk_chs) return CowdRule::IdeGeometry;
    if (word(h, kCowdCylinders) < dc || sectors < d) return CowdRule::IdeGeometry;
    return CowdRule::Valid;
  }
  if (d > 0x10000000) return CowdRule::DiskSize;
  if (word(h, kCowdFileCount) != (d + kCowdFileLimit - 1) / kCowdFileLimit) return CowdRule::FileCount;
  if (d > 16514064 && dc != 0x3FFF) return CowdRule::IdeGeometry;
  return CowdRule::Valid;
}

CowdRule check_scsi(std::span<const std::uint8_t> h, std::uint64_t d) {
  const std::uint32_t dh = word(h, kCowdDiskHeads);
  const std::uint32_t ds = word(h, kCowdDiskSectorsPerTrack);
  const std::uint32_t dc = word(h, kCowdDiskCylinders);
  if (d <= kCowdFileLimit) {
    if (word(h, kCowdHeads) != dh || word(h, kCowdSectorsPerTrack) != ds) return CowdRule::ScsiGeometry;
    if (word(h, kCowdSectors) != d || word(h, kCowdCylinders) != dc) return CowdRule::ScsiGeometry;
  }
  if (d != std::uint64_t{dc} * dh * ds) return CowdRule::ScsiGeometry;
  if (d <= 2095104) return dh == 64 && ds == 32 ? CowdRule::Valid : CowdRule::ScsiGeometry;
  if (d <= 4190208) return dh == 128 && ds == 32 ? CowdRule::Valid : CowdRule::ScsiGeometry;
  if (d > 268430085) return CowdRule::DiskSize;
  return dh == 255 && ds == 63 ? CowdRule::Valid : CowdRule::ScsiGeometry;
}

}  // namespace

CowdRule check_cowd_header(std::span<const std::uint8_t> h, CowdKind kind) {
  if (h.size() < kCowdHeaderBytes) return CowdRule::Magic;
  const std::uint32_t grain = word(h, kCowdGrainSectors);
  if (word(h, 0) != kCowdMagic) return CowdRule::Magic;
  if (word(h, kCowdVersion) != (is_split(kind) ? 3u : 1u)) return CowdRule::Version;
  // A single base disk may use any grain size; the engine needs a power of
  // two no larger than the limit.
  if (kind == CowdKind::Single1Base) {
    if (grain == 0 || (grain & (grain - 1)) != 0 || grain > kMaxGrainSectors) return CowdRule::GrainSize;
  } else if (grain != kVmGrainSectors) {
    return CowdRule::GrainSize;
  }
  if (word(h, kCowdDirectoryOffset) != kCowdDirectorySector) return CowdRule::DirectoryOffset;
  if (kind != CowdKind::Single1Base && word(h, kCowdFileLimitWord) != kCowdFileLimit) return CowdRule::FileLimit;
  if (kind == CowdKind::Split3Base || kind == CowdKind::Single1Base) {
    if (word(h, 1056) != 0 || word(h, 1060) != word(h, 1636)) return CowdRule::ReservedWords;
  }
  if (kind != CowdKind::Split3Base) return CowdRule::Valid;
  const std::uint64_t d = word(h, kCowdDiskSectors);
  if (std::memcmp(&h[kCowdAdapter], "ide", 4) == 0) return check_ide(h, d);
  if (std::memcmp(&h[kCowdAdapter], "scsi", 4) == 0) return check_scsi(h, d);
  return CowdRule::Adapter;
}

bool cowd_file_name(const char* first, std::uint32_t k, std::string& out) {
  const std::string_view path(first);
  const std::size_t slash = path.rfind('/');
  const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  const bool has_dot = dot != std::string_view::npos && dot >= name_at;
  const std::string_view stem = has_dot ? path.substr(0, dot) : path;
  const std::string_view extension = has_dot ? path.substr(dot + 1) : std::string_view{};
  if (k >= 1000000 || stem.size() <= name_at) return false;
  char number[16];
  std::snprintf(number, sizeof number, "-%02u.", static_cast<unsigned>(k + 1));
  out.assign(stem);
  out += number;
  out += extension;
  return out.size() <= kVhdMaxParentPath;
}

// --- one file ---

ResultCode CowdFile::load_table(std::uint32_t index) {
  if (cached_table == index) return kOk;
  cached_table = kNoTable;
  std::uint8_t raw[kTableBytes];
  if (!stream->read(std::uint64_t{directory[index]} * kSectorBytes, kTableBytes, raw)) return kErrRead;
  for (std::uint32_t i = 0; i < kCowdTableEntries; ++i) table[i] = load_le32(&raw[i * 4]);
  cached_table = index;
  return kOk;
}

ResultCode CowdFile::locate(std::uint32_t block, BlockSlot& out) {
  const std::uint32_t t = block / kCowdTableEntries;
  out = BlockSlot{};
  if (directory[t] == 0) return kOk;
  if (const ResultCode rc = load_table(t); rc < 0) return rc;
  const std::uint32_t entry = table[block % kCowdTableEntries];
  out.stored = entry != 0;
  out.data_offset = std::uint64_t{entry} * kSectorBytes;
  return kOk;
}

ResultCode CowdFile::store_next_free() {
  std::uint8_t raw[4];
  store_le32(raw, next_free);
  if (!stream->write(kCowdNextFree, 4, raw)) return kErrGrowFatal;
  store_le32(&header[kCowdNextFree], next_free);
  return kOk;
}

// Room for a grain at the next free sector, behind a new table when the
// grain's table is missing. The table's zeros, then the next free sector,
// then the directory entry: a stop between them leaves unused bytes only.
ResultCode CowdFile::place(std::uint32_t block, std::uint64_t& data_offset, bool& zeroed) {
  const std::uint32_t t = block / kCowdTableEntries;
  const std::uint32_t table_sectors = directory[t] == 0 ? kTableBytes / kSectorBytes : 0;
  // Sector numbers are 32-bit: the file cannot grow past them.
  if (std::uint64_t{next_free} + table_sectors + grain_sectors > 0xFFFFFFFFull) return kErrWrite;
  // New bytes never go over the header or the directory.
  const std::uint64_t directory_end = std::uint64_t{kCowdDirectorySector} * kSectorBytes + directory.size() * 4;
  if (std::uint64_t{next_free} * kSectorBytes < directory_end) return kErrFormat;
  if (table_sectors > 0) {
    const std::uint32_t at = next_free;
    static const std::uint8_t kZeroTable[kTableBytes] = {};
    if (!stream->write(std::uint64_t{at} * kSectorBytes, kTableBytes, kZeroTable)) return kErrGrowFatal;
    file_bytes = std::max(file_bytes, std::uint64_t{at} * kSectorBytes + kTableBytes);
    next_free += table_sectors;
    if (const ResultCode rc = store_next_free(); rc < 0) return rc;
    std::uint8_t raw[4];
    store_le32(raw, at);
    const std::uint64_t entry_at = std::uint64_t{kCowdDirectorySector} * kSectorBytes + std::uint64_t{t} * 4;
    if (!stream->write(entry_at, 4, raw)) return kErrGrowFatal;
    directory[t] = at;
    table.fill(0);
    cached_table = t;
  }
  data_offset = std::uint64_t{next_free} * kSectorBytes;
  zeroed = data_offset >= file_bytes;
  return kOk;
}

// The grain's bytes are in the file: the next free sector moves past them,
// then the table entry makes the grain part of the disk.
ResultCode CowdFile::record(std::uint32_t block, std::uint64_t data_offset, std::uint32_t, std::uint32_t) {
  const std::uint32_t t = block / kCowdTableEntries;
  if (const ResultCode rc = load_table(t); rc < 0) return rc == kErrRead ? kErrGrowFatal : rc;
  const auto sector = static_cast<std::uint32_t>(data_offset / kSectorBytes);
  next_free = sector + grain_sectors;
  file_bytes = std::max(file_bytes, std::uint64_t{next_free} * kSectorBytes);
  if (const ResultCode rc = store_next_free(); rc < 0) return rc;
  std::uint8_t raw[4];
  store_le32(raw, sector);
  const std::uint32_t e = block % kCowdTableEntries;
  if (!stream->write(std::uint64_t{directory[t]} * kSectorBytes + e * 4, 4, raw)) return kErrGrowFatal;
  table[e] = sector;
  return kOk;
}

// --- the disk ---

namespace {

// A file's part of the parent disk, for its engine: the parent is shared by
// every file of the disk and owned by the state.
struct ParentPart {
  DiskObject* parent = nullptr;
  std::uint64_t first_byte = 0;
  DiskGeometry geometry;
};

void part_close(void* state) { delete static_cast<ParentPart*>(state); }
void part_geometry(void* state, DiskGeometry& out) { out = static_cast<ParentPart*>(state)->geometry; }
ResultCode part_read(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  const auto& part = *static_cast<ParentPart*>(state);
  return part.parent->ops->read(part.parent->state, part.first_byte + offset, length, buffer);
}
ResultCode part_write(void*, std::uint64_t, std::uint32_t, const std::uint8_t*) { return kErrUnsupported; }
constexpr DiskObjectOps kParentPartOps = {
    .close = part_close, .geometry = part_geometry, .read = part_read, .write = part_write};

ResultCode parent_part(DiskObject& parent, const CowdFile& file, DiskObject& out) {
  if (parent.state == nullptr) return kOk;
  auto* part = new (std::nothrow) ParentPart{};
  if (part == nullptr) return kErrMemory;
  part->parent = &parent;
  part->first_byte = file.first_sector * kSectorBytes;
  parent.ops->geometry(parent.state, part->geometry);
  part->geometry.total_sectors = file.sectors;
  part->geometry.bytes_per_sector = kSectorBytes;
  out = DiskObject(part, &kParentPartOps);
  return kOk;
}

// The sectors file `index` of a version 3 disk holds.
ResultCode split_file_sectors(std::span<const std::uint8_t> h, std::uint32_t index, std::uint32_t& out) {
  const std::uint32_t disk = word(h, kCowdDiskSectors);
  const std::uint64_t total = disk > kCowdFileLimit ? disk : word(h, kCowdSectors);
  const std::uint32_t count = word(h, kCowdFileCount);
  if (count == 0 || index >= count) return kErrFormat;
  const std::uint64_t before = std::uint64_t{index} * kCowdFileLimit;
  if (index + 1 < count) {
    if (total < before + kCowdFileLimit) return kErrFormat;
    out = kCowdFileLimit;
    return kOk;
  }
  if (total <= before || total - before > kCowdFileLimit) return kErrFormat;
  out = static_cast<std::uint32_t>(total - before);
  return kOk;
}

ResultCode read_directory(const OpenContext& context, const ContextStream& stream, CowdFile& file, std::uint64_t size) {
  const std::uint64_t span = std::uint64_t{file.grain_sectors} * kCowdTableEntries;
  const std::uint64_t count = (file.sectors + span - 1) / span;
  const std::uint64_t at = std::uint64_t{kCowdDirectorySector} * kSectorBytes;
  // The directory is held whole; one larger than the file cannot be read.
  if (!table_fits(at, count, 4, size)) return kErrRead;
  if (!charge_table_bytes(context, count * 4)) return kErrFormat;
  std::vector<std::uint8_t> piece;
  try {
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count * 4, kDirectoryPieceBytes)));
    file.directory.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  for (std::uint64_t done = 0; done < count;) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count - done, piece.size() / 4));
    if (!stream.read(at + done * 4, n * 4, piece.data())) return kErrRead;
    for (std::uint32_t i = 0; i < n; ++i) file.directory[done + i] = load_le32(&piece[std::size_t{i} * 4]);
    done += n;
  }
  return kOk;
}

ResultCode open_file(const OpenContext& context, const char* path, bool read_only, CowdKind kind, std::uint32_t index,
                     CowdFile& file) {
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) {
    return index == 0 ? rc : kErrOpen;
  }
  if (!stream.read(0, kCowdHeaderBytes, file.header.data())) return kErrRead;
  if (check_cowd_header(file.header, kind) != CowdRule::Valid) return kErrFormat;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  if (is_split(kind)) {
    if (word(file.header, kCowdFileIndex) != index) return kErrFormat;
    if (const ResultCode rc = split_file_sectors(file.header, index, file.sectors); rc < 0) return rc;
  } else {
    file.sectors = word(file.header, kCowdSectors);
  }
  if (file.sectors == 0) return kErrFormat;
  file.grain_sectors = word(file.header, kCowdGrainSectors);
  file.next_free = word(file.header, kCowdNextFree);
  file.file_bytes = size;
  if (const ResultCode rc = read_directory(context, stream, file, size); rc < 0) return rc;
  file.stream = stream.take();
  if (file.directory[0] != 0) {
    BlockSlot slot;
    if (const ResultCode rc = file.locate(0, slot); rc < 0) return rc;
  }
  return kOk;
}

std::uint32_t flags_of(const CowdFile& file) { return word(file.header, kCowdFlags); }

ResultCode open_parent(const CowdFile& first, CowdKind kind, const OpenContext& context, const char* path,
                       DiskObject& out) {
  const std::size_t limit = kind == CowdKind::Split3Child ? kSplitParentBytes : kSingleParentBytes;
  const std::span<const std::uint8_t> field(&first.header[kCowdCylinders], limit);
  std::string parent_path;
  if (!vhd_parent_host_path(field, false, false, -1, path, parent_path)) return kErrFormat;
  ImageHandle parent;
  if (const ResultCode rc = detect_and_open(parent, parent_path.c_str(), true, context); rc != kOk) return rc;
  return disk_from_image(parent, out);
}

ResultCode check_first_flags(const CowdFile& first, CowdKind kind) {
  const std::uint32_t flags = flags_of(first);
  if (kind == CowdKind::Single1Child) return flags == kFlagsChild ? kOk : kErrFormat;
  // A version 1 base disk may carry any flags but a child's: with those it
  // names a parent where a base disk keeps its geometry.
  if (kind == CowdKind::Single1Base) return flags == kFlagsChild ? kErrFormat : kOk;
  if (!is_split(kind)) return kOk;
  const bool child = is_child(kind);
  const std::uint32_t count = word(first.header, kCowdFileCount);
  if (word(first.header, kCowdFileIndex) != 0) return kErrFormat;
  if (count == 1) return flags == (child ? kFlagsChild : kFlagsBase) ? kOk : kErrFormat;
  if (count >= 2) return flags == (child ? kFlagsSplitChild : kFlagsSplitBase) ? kOk : kErrFormat;
  return kErrFormat;
}

}  // namespace

template <CowdKind Kind>
ResultCode open_cowd(CowdState& state, const OpenContext& context, const char* path, bool read_only) {
  auto first = std::make_unique<CowdFile>();
  if (const ResultCode rc = open_file(context, path, read_only, Kind, 0, *first); rc != kOk) return rc;
  if (const ResultCode rc = check_first_flags(*first, Kind); rc != kOk) return rc;
  const std::uint32_t count = is_split(Kind) ? word(first->header, kCowdFileCount) : 1;
  std::vector<std::unique_ptr<CowdFile>> files;
  std::uint64_t total = first->sectors;
  files.push_back(std::move(first));
  for (std::uint32_t k = 1; k < count; ++k) {
    std::string name;
    if (!cowd_file_name(path, k, name)) return kErrUnsupported;
    auto file = std::make_unique<CowdFile>();
    if (const ResultCode rc = open_file(context, name.c_str(), read_only, Kind, k, *file); rc != kOk) return rc;
    const std::uint32_t flags = is_child(Kind) ? kFlagsSplitChild : kFlagsSplitBase;
    if (flags_of(*file) != flags || word(file->header, kCowdFileCount) != count) return kErrFormat;
    file->first_sector = total;
    total += file->sectors;
    files.push_back(std::move(file));
  }
  if (total > 0xFFFFFFFFull) return kErrFormat;
  const CowdFile& head = *files[0];
  state.geometry = DiskGeometry{.total_sectors = static_cast<std::uint32_t>(total),
                                .heads = word(head.header, kCowdHeads),
                                .sectors_per_track = word(head.header, kCowdSectorsPerTrack),
                                .bytes_per_sector = kSectorBytes};
  if constexpr (is_child(Kind)) {
    if (const ResultCode rc = open_parent(head, Kind, context, path, state.parent); rc != kOk) return rc;
    DiskGeometry g;
    state.parent.ops->geometry(state.parent.state, g);
    if (g.capacity() != total * kSectorBytes) return kErrFormat;
    state.geometry = g;
  }
  for (auto& file : files) {
    DiskObject part;
    if (const ResultCode rc = parent_part(state.parent, *file, part); rc < 0) return rc;
    const BlockMapLayout layout{.block_bytes = file->grain_sectors * kSectorBytes,
                                .unit_bytes = file->grain_sectors * kSectorBytes,
                                .disk_bytes = std::uint64_t{file->sectors} * kSectorBytes};
    if (const ResultCode rc = file->engine.attach(*file, *file->stream, layout, std::move(part)); rc != kOk) {
      return rc;
    }
  }
  state.files = std::move(files);
  return kOk;
}

template ResultCode open_cowd<CowdKind::Split3Base>(CowdState&, const OpenContext&, const char*, bool);
template ResultCode open_cowd<CowdKind::Split3Child>(CowdState&, const OpenContext&, const char*, bool);
template ResultCode open_cowd<CowdKind::Single1Base>(CowdState&, const OpenContext&, const char*, bool);
template ResultCode open_cowd<CowdKind::Single1Child>(CowdState&, const OpenContext&, const char*, bool);

namespace {

// Calls `serve(file, offset in file, length, done)` for each file's part of
// [offset, offset + length), in order.
template <typename Serve>
ResultCode walk_files(const CowdState& state, std::uint64_t offset, std::uint32_t length, Serve serve) {
  if (!range_fits(offset, length, state.geometry.capacity())) return kErrUnsupported;
  std::uint32_t done = 0;
  for (const auto& file : state.files) {
    if (done == length) break;
    const std::uint64_t start = file->first_sector * kSectorBytes;
    const std::uint64_t bytes = std::uint64_t{file->sectors} * kSectorBytes;
    const std::uint64_t at = offset + done;
    if (at >= start + bytes) continue;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, start + bytes - at));
    if (const ResultCode rc = serve(*file, at - start, n, done); rc < 0) return rc;
    done += n;
  }
  return done == length ? kOk : kErrUnsupported;
}

}  // namespace

ResultCode CowdState::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  return walk_files(*this, offset, length, [&](CowdFile& file, std::uint64_t at, std::uint32_t n, std::uint32_t done) {
    return file.engine.read(at, n, buffer + done);
  });
}

ResultCode CowdState::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  return walk_files(*this, offset, length, [&](CowdFile& file, std::uint64_t at, std::uint32_t n, std::uint32_t done) {
    return file.engine.write(at, n, buffer + done);
  });
}

ResultCode CowdState::flush() const {
  for (const auto& file : files) {
    if (!file->stream->sync()) return kErrWrite;
  }
  return kOk;
}

}  // namespace rvx
