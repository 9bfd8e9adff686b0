// Parallels sparse disk files (see parallels.h): the header and table
// checks, the cluster map behind the block-mapped engine, and the open of a
// disk file of its own.
#include "formats/vm/parallels.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "image/checked_math.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr char kClassicMagic[] = "WithoutFreeSpace";
constexpr char kExtendedMagic[] = "WithouFreSpacExt";
constexpr std::size_t kMagicBytes = 16;
constexpr std::uint32_t kTableReadChunk = 1u << 20;

std::uint64_t table_end(std::uint32_t entries) { return kParallelsHeaderBytes + std::uint64_t{entries} * 4; }

// Where the clusters begin: classic disk files put them at the first sector
// boundary behind the table, every other kind names the sector.
std::uint64_t data_start_of(const ParallelsHeader& h, ParallelsRole role) {
  if (h.magic == ParallelsMagic::Classic && role == ParallelsRole::DiskFile) {
    return parallels_classic_data_start(h.table_entries);
  }
  return std::uint64_t{h.data_sector} * kParallelsSectorBytes;
}

}  // namespace

ParallelsHeader decode_parallels_header(std::span<const std::uint8_t> bytes) {
  ParallelsHeader h;
  if (bytes.size() < kParallelsHeaderBytes) return h;
  if (std::memcmp(bytes.data(), kClassicMagic, kMagicBytes) == 0) {
    h.magic = ParallelsMagic::Classic;
  } else if (std::memcmp(bytes.data(), kExtendedMagic, kMagicBytes) == 0) {
    h.magic = ParallelsMagic::Extended;
  } else {
    return h;
  }
  h.heads = load_le32(&bytes[kParallelsHeads]);
  h.cylinders = load_le32(&bytes[kParallelsCylinders]);
  h.cluster_sectors = load_le32(&bytes[kParallelsClusterSectors]);
  h.table_entries = load_le32(&bytes[kParallelsTableEntries]);
  h.disk_sectors = h.magic == ParallelsMagic::Extended ? load_le64(&bytes[kParallelsDiskSectors])
                                                       : load_le32(&bytes[kParallelsDiskSectors]);
  h.in_use = load_le32(&bytes[kParallelsInUse]);
  h.data_sector = load_le32(&bytes[kParallelsDataSector]);
  return h;
}

ParallelsRule check_parallels_header(const ParallelsHeader& h, ParallelsRole role, bool read_only) {
  // The disk's byte offsets must fit 64 bits.
  constexpr std::uint64_t kMaxSectors = std::numeric_limits<std::uint64_t>::max() / kParallelsSectorBytes;
  const bool extended = h.magic == ParallelsMagic::Extended;
  if (h.magic == ParallelsMagic::None) return ParallelsRule::Magic;
  if (h.cluster_sectors == 0 || h.cluster_sectors > kParallelsMaxClusterBytes / kParallelsSectorBytes) {
    return ParallelsRule::ClusterSize;
  }
  if (role == ParallelsRole::Storage) {
    if (h.cylinders == 0 || h.heads == 0) return ParallelsRule::Geometry;
    if (h.disk_sectors == 0) return ParallelsRule::DiskSize;
  }
  if (extended && h.disk_sectors > kMaxSectors) return ParallelsRule::DiskSize;
  if (!extended && role == ParallelsRole::DiskFile &&
      std::uint64_t{h.cylinders} * h.heads > kMaxSectors / h.cluster_sectors) {
    return ParallelsRule::DiskSize;
  }
  if (data_start_of(h, role) < table_end(h.table_entries)) return ParallelsRule::DataStart;
  if (role == ParallelsRole::DiskFile) {
    const std::uint64_t clusters =
        extended ? (h.disk_sectors + h.cluster_sectors - 1) / h.cluster_sectors : std::uint64_t{h.cylinders} * h.heads;
    if (h.table_entries > clusters) return ParallelsRule::TableLength;
  }
  // qemu-img and the products mark the file while they have it open; one
  // left marked by a crash may hold clusters that its table does not name
  // yet, so it is only read.
  if (extended && h.in_use != 0 && !read_only) return ParallelsRule::InUse;
  return ParallelsRule::Valid;
}

ParallelsRule check_parallels_table(const ParallelsSparse& s, ParallelsRole role) {
  const ParallelsHeader& h = s.header;
  const std::uint64_t start = data_start_of(h, role);
  const auto stored = static_cast<std::size_t>(
      s.table.size() - static_cast<std::size_t>(std::count(s.table.begin(), s.table.end(), 0u)));
  // Every stored cluster takes a sector of the file at least.
  if (stored > s.file_bytes / kParallelsSectorBytes) return ParallelsRule::ClusterPlace;
  std::vector<std::uint64_t> offsets;
  try {
    offsets.reserve(stored);
  } catch (const std::bad_alloc&) {
    return ParallelsRule::FileSize;
  }
  for (const std::uint32_t entry : s.table) {
    if (entry != 0) offsets.push_back(s.cluster_offset(entry));
  }
  if (h.magic == ParallelsMagic::Classic) {
    // Classic files hold their clusters, and at most the bytes of a cluster
    // whose adding stopped before its entry was written: those lie past
    // every named cluster, are ignored, and the next cluster added is
    // written over them. A file short of its clusters is damaged.
    std::uint64_t data = 0;
    std::uint64_t size = 0;
    if (!checked_mul(offsets.size(), s.cluster_bytes, data) || !checked_add(start, data, size) || size > s.file_bytes) {
      return ParallelsRule::FileSize;
    }
  }
  std::sort(offsets.begin(), offsets.end());
  std::uint64_t free_from = table_end(h.table_entries);
  for (const std::uint64_t offset : offsets) {
    if (offset < free_from || !range_fits(offset, s.cluster_bytes, s.file_bytes)) return ParallelsRule::ClusterPlace;
    free_from = offset + s.cluster_bytes;
  }
  return ParallelsRule::Valid;
}

ResultCode ParallelsSparse::locate(std::uint32_t block, BlockSlot& out) {
  // The table may be shorter than the disk: clusters past it have no place.
  if (block >= table.size()) return kErrUnsupported;
  out.stored = table[block] != 0;
  out.data_offset = out.stored ? cluster_offset(table[block]) : 0;
  return kOk;
}

// The first place from the data end that a table entry can name (extended
// files count in clusters, so a new cluster starts on a cluster boundary of
// the entries). The room is written whole, zeros included: an extended file
// may hold old bytes there, and a cluster at the end must be whole.
ResultCode ParallelsSparse::place(std::uint32_t, std::uint64_t& data_offset, bool& zeroed) {
  const std::uint64_t need = (data_end + kParallelsSectorBytes - 1) / kParallelsSectorBytes;
  std::uint64_t entry = need > padding ? (need - padding + entry_sectors - 1) / entry_sectors : 1;
  entry = std::max<std::uint64_t>(entry, 1);
  if (entry > std::numeric_limits<std::uint32_t>::max()) return kErrWrite;
  const std::uint64_t offset = cluster_offset(static_cast<std::uint32_t>(entry));
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - cluster_bytes) {
    return kErrWrite;
  }
  data_offset = offset;
  zeroed = false;
  return kOk;
}

ResultCode ParallelsSparse::record(std::uint32_t block, std::uint64_t data_offset, std::uint32_t, std::uint32_t) {
  const auto entry = static_cast<std::uint32_t>((data_offset / kParallelsSectorBytes - padding) / entry_sectors);
  std::uint8_t stored[4];
  store_le32(stored, entry);
  if (!stream->write(kParallelsHeaderBytes + std::uint64_t{block} * 4, 4, stored)) return kErrGrowFatal;
  table[block] = entry;
  data_end = data_offset + cluster_bytes;
  file_bytes = std::max(file_bytes, data_end);
  return kOk;
}

namespace {

ResultCode read_table(const ContextStream& stream, ParallelsSparse& s) {
  const std::uint32_t entries = s.header.table_entries;
  std::vector<std::uint8_t> raw;
  try {
    raw.resize(std::min<std::uint64_t>(std::uint64_t{entries} * 4, kTableReadChunk));
    s.table.resize(entries);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  for (std::uint32_t done = 0; done < entries;) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(entries - done, raw.size() / 4));
    if (!stream.read(kParallelsHeaderBytes + std::uint64_t{done} * 4, n * 4, raw.data())) return kErrRead;
    for (std::uint32_t i = 0; i < n; ++i) s.table[done + i] = load_le32(&raw[std::size_t{i} * 4]);
    done += n;
  }
  return kOk;
}

}  // namespace

ResultCode open_parallels_sparse(ParallelsSparse& s, const OpenContext& context, const char* path, bool read_only,
                                 ParallelsRole role, std::uint64_t padding, std::uint64_t disk_bytes,
                                 ParallelsRule* why) {
  ParallelsRule ignored = ParallelsRule::Valid;
  ParallelsRule& rule = why != nullptr ? *why : ignored;
  rule = ParallelsRule::Valid;
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  std::uint8_t raw[kParallelsHeaderBytes];
  if (!stream.read(0, sizeof raw, raw)) return kErrRead;
  s.header = decode_parallels_header(raw);
  rule = check_parallels_header(s.header, role, read_only);
  if (rule != ParallelsRule::Valid) return kErrFormat;
  if (!stream.size(s.file_bytes)) return kErrSize;
  // The file holds its header and table, and a classic file reaches the
  // first sector boundary behind them, before the table is read.
  const ParallelsHeader& h = s.header;
  const bool classic = h.magic == ParallelsMagic::Classic;
  if (s.file_bytes < table_end(h.table_entries) ||
      (classic && s.file_bytes < parallels_classic_data_start(h.table_entries))) {
    rule = ParallelsRule::FileSize;
    return kErrFormat;
  }
  s.cluster_bytes = h.cluster_sectors * kParallelsSectorBytes;
  s.entry_sectors = classic ? 1 : h.cluster_sectors;
  s.padding = padding;
  // The table, and the offsets of its stored clusters while they are checked.
  if (!charge_table_bytes(context, std::uint64_t{h.table_entries} * 12)) {
    rule = ParallelsRule::TableLength;
    return kErrFormat;
  }
  if (const ResultCode rc = read_table(stream, s); rc != kOk) return rc;
  rule = check_parallels_table(s, role);
  if (rule != ParallelsRule::Valid) return kErrFormat;
  // New clusters go behind the last named one, over any bytes a stopped
  // add left after it.
  s.data_end = data_start_of(h, role);
  for (const std::uint32_t entry : s.table) {
    if (entry != 0) s.data_end = std::max(s.data_end, s.cluster_offset(entry) + s.cluster_bytes);
  }
  if (disk_bytes == 0) {
    const std::uint64_t sectors = classic ? std::uint64_t{h.cylinders} * h.heads * h.cluster_sectors : h.disk_sectors;
    disk_bytes = sectors * kParallelsSectorBytes;
  }
  s.stream = stream.take();
  const BlockMapLayout layout{.block_bytes = s.cluster_bytes, .unit_bytes = s.cluster_bytes, .disk_bytes = disk_bytes};
  if (const ResultCode rc = s.engine.attach(s, *s.stream, layout, DiskObject{}); rc != kOk) {
    s.stream.reset();
    return rc;
  }
  return kOk;
}

ResultCode open_parallels(ParallelsState& state, const OpenContext& context, const char* path, bool read_only) {
  ParallelsSparse& s = state.sparse;
  if (const ResultCode rc = open_parallels_sparse(s, context, path, read_only, ParallelsRole::DiskFile, 0, 0);
      rc != kOk) {
    return rc;
  }
  const ParallelsHeader& h = s.header;
  const std::uint64_t sectors =
      h.magic == ParallelsMagic::Classic ? std::uint64_t{h.cylinders} * h.heads * h.cluster_sectors : h.disk_sectors;
  state.geometry = DiskGeometry{.total_sectors = sectors,
                                .heads = h.heads,
                                .sectors_per_track = h.cluster_sectors,
                                .bytes_per_sector = kParallelsSectorBytes};
  return kOk;
}

}  // namespace rvx
