// qcow images, version 1 (see qcow.h).
//
// Reads and writes walk the two tables here rather than through the
// block-mapped engine: a stored cluster may be compressed, or encrypted
// sector by sector, and both are read and rewritten whole. New tables and
// clusters go at the end of the file, each at a cluster multiple, and
// nothing is ever freed. A new table or cluster is written whole before the
// entry that points at it, so that a stop in between leaves only bytes that
// no entry names.
#include "formats/vm/qcow.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "formats/vm/vhd.h"
#include "image/checked_math.h"
#include "image/flat_image.h"
#include "image/format_kit.h"
#include "image/zero_bytes.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint64_t kCompressedFlag = 1ull << 63;

bool round_up(std::uint64_t value, std::uint64_t unit, std::uint64_t& out) {
  if (!checked_add(value, unit - 1, out)) return false;
  out &= ~(unit - 1);
  return true;
}

// Reads a table of 64-bit entries stored most significant byte first.
template <typename Stream>
ResultCode read_table(const Stream& stream, std::uint64_t offset, std::vector<std::uint64_t>& table) {
  std::uint8_t raw[4096];
  for (std::size_t done = 0; done < table.size();) {
    const std::size_t n = std::min<std::size_t>(table.size() - done, sizeof raw / 8);
    if (!stream.read(offset + done * 8, static_cast<std::uint32_t>(n * 8), raw)) return kErrRead;
    for (std::size_t i = 0; i < n; ++i) table[done + i] = load_be64(&raw[i * 8]);
    done += n;
  }
  return kOk;
}

bool write_entry(const ByteStream& stream, std::uint64_t at, std::uint64_t entry) {
  std::uint8_t raw[8];
  store_be64(raw, entry);
  return stream.write(at, 8, raw);
}

}  // namespace

QcowRule decode_qcow_header(std::span<const std::uint8_t> h, QcowHeader& out) {
  if (h.size() < kQcowHeaderBytes || load_be32(&h[0]) != kQcowMagic) return QcowRule::Magic;
  if (load_be32(&h[kQcowVersion]) != 1) return QcowRule::Version;
  QcowHeader r;
  r.backing_offset = load_be64(&h[kQcowBackingOffset]);
  r.backing_length = load_be32(&h[kQcowBackingLength]);
  r.disk_size = load_be64(&h[kQcowDiskSize]);
  r.cluster_bits = h[kQcowClusterBits];
  r.l2_bits = h[kQcowL2Bits];
  r.encryption = load_be32(&h[kQcowEncryption]);
  r.l1_offset = load_be64(&h[kQcowL1Offset]);
  // The disk's sectors are counted in 32 bits.
  if (r.disk_size < 2 || r.disk_size / kQcowSectorBytes > 0xFFFFFFFFull) return QcowRule::DiskSize;
  if (r.cluster_bits < kQcowMinClusterBits || r.cluster_bits > kQcowMaxClusterBits) return QcowRule::ClusterBits;
  if (r.l2_bits > kQcowMaxL2Bits) return QcowRule::L2Bits;
  if (r.encryption > 1) return QcowRule::Encryption;
  const std::uint32_t span_bits = r.cluster_bits + r.l2_bits;
  r.l1_entries = (r.disk_size >> span_bits) + ((r.disk_size & ((1ull << span_bits) - 1)) != 0 ? 1 : 0);
  out = r;
  return QcowRule::Valid;
}

QcowCluster decode_qcow_l2_entry(std::uint64_t entry, std::uint32_t cluster_bits) {
  QcowCluster c;
  if (entry == 0) return c;
  if ((entry & kCompressedFlag) == 0) {
    c.kind = QcowCluster::Kind::Stored;
    c.offset = entry;
    return c;
  }
  const std::uint32_t offset_bits = 63 - cluster_bits;
  c.kind = QcowCluster::Kind::Compressed;
  c.offset = entry & ((1ull << offset_bits) - 1);
  c.length = static_cast<std::uint32_t>((entry >> offset_bits) & ((1ull << cluster_bits) - 1));
  return c;
}

// --- reading ---

// One cluster's part of a transfer.
struct QcowState::Place {
  std::uint64_t disk_offset = 0;   // of the part
  std::uint64_t cluster_disk = 0;  // of the cluster's first byte
  std::uint64_t l1_index = 0;
  std::uint32_t l2_index = 0;
  std::uint32_t offset = 0;  // within the cluster
  std::uint32_t length = 0;
};

namespace {

struct Span {
  std::uint64_t offset;
  std::uint64_t length;
};

bool overlaps(std::uint64_t offset, std::uint64_t length, Span s) {
  return offset < s.offset + s.length && s.offset < offset + length;
}

}  // namespace

// Tables and data are never the header or the L1 table: a write there
// would damage the image's own structure.
ResultCode QcowState::check_stored(std::uint64_t offset, std::uint64_t length) const {
  if (!range_fits(offset, length, end_of_file)) return kErrFormat;
  if (overlaps(offset, length, Span{0, kQcowHeaderBytes})) return kErrFormat;
  if (overlaps(offset, length, Span{header.l1_offset, l1.size() * 8})) return kErrFormat;
  return kOk;
}

ResultCode QcowState::load_l2(std::uint64_t index) {
  if (cached_l2 == index) return kOk;
  cached_l2 = kNone;
  const std::uint64_t at = l1[index];
  if (!range_fits(at, std::uint64_t{l2_entries} * 8, end_of_file)) return kErrRead;
  if (const ResultCode rc = check_stored(at, std::uint64_t{l2_entries} * 8); rc < 0) return rc;
  if (const ResultCode rc = read_table(*stream, at, l2); rc < 0) return rc;
  cached_l2 = index;
  return kOk;
}

ResultCode QcowState::read_hole(std::uint64_t disk_offset, std::uint32_t length, std::uint8_t* buffer) {
  if (backing.state == nullptr) {
    std::memset(buffer, 0, length);
    return kOk;
  }
  const ResultCode rc = backing.ops->read(backing.state, disk_offset, length, buffer);
  return rc < 0 ? rc : kOk;
}

ResultCode QcowState::equals_hole(std::uint64_t disk_offset, std::uint32_t length, const std::uint8_t* data,
                                  bool& equal) {
  equal = false;
  if (backing.state == nullptr) {
    equal = all_zero(data, length);
    return kOk;
  }
  std::uint8_t chunk[4096];
  for (std::uint32_t done = 0; done < length;) {
    const std::uint32_t n = std::min<std::uint32_t>(length - done, sizeof chunk);
    if (const ResultCode rc = read_hole(disk_offset + done, n, chunk); rc < 0) return rc;
    if (std::memcmp(chunk, data + done, n) != 0) return kOk;
    done += n;
  }
  equal = true;
  return kOk;
}

// The plaintext of a compressed or encrypted cluster into `plain`, kept
// for the next access to the same entry.
ResultCode QcowState::load_plain(std::uint64_t entry, std::uint64_t cluster_disk) {
  if (plain_entry == entry) return kOk;
  plain_entry = kNone;
  const QcowCluster c = decode_qcow_l2_entry(entry, header.cluster_bits);
  if (c.kind == QcowCluster::Kind::Compressed) {
    if (!range_fits(c.offset, c.length, end_of_file)) return kErrRead;
    if (!stream->read(c.offset, c.length, work.data())) return kErrRead;
    if (qcow_inflate_cluster(std::span(work.data(), c.length), plain) < 0) return kErrRead;
  } else {
    if (!stream->read(c.offset, cluster_bytes, plain.data())) return kErrRead;
    if (const ResultCode rc = qcow_aes_crypt_sectors(key, cluster_disk / kQcowSectorBytes, plain, false); rc < 0) {
      return rc;
    }
  }
  plain_entry = entry;
  return kOk;
}

ResultCode QcowState::read_cluster(const Place& p, std::uint8_t* buffer, StreamReadRun& run) {
  if (l1[p.l1_index] == 0) return read_hole(p.disk_offset, p.length, buffer);
  if (const ResultCode rc = load_l2(p.l1_index); rc < 0) return rc;
  const std::uint64_t entry = l2[p.l2_index];
  const QcowCluster c = decode_qcow_l2_entry(entry, header.cluster_bits);
  if (c.kind == QcowCluster::Kind::Absent) return read_hole(p.disk_offset, p.length, buffer);
  if (c.kind == QcowCluster::Kind::Stored && !encrypted) {
    std::uint64_t at = 0;
    if (!checked_add(c.offset, p.offset, at)) return kErrRead;
    return run.add(at, buffer, p.length);
  }
  if (const ResultCode rc = load_plain(entry, p.cluster_disk); rc < 0) return rc;
  std::memcpy(buffer, plain.data() + p.offset, p.length);
  return kOk;
}

namespace {

template <typename Place>
Place place_at(std::uint64_t at, std::uint32_t left, std::uint32_t cluster_bits, std::uint64_t l1_span) {
  Place p;
  p.disk_offset = at;
  p.cluster_disk = at & ~((1ull << cluster_bits) - 1);
  p.l1_index = at / l1_span;
  p.l2_index = static_cast<std::uint32_t>((at % l1_span) >> cluster_bits);
  p.offset = static_cast<std::uint32_t>(at - p.cluster_disk);
  p.length = std::min<std::uint32_t>(left, (1u << cluster_bits) - p.offset);
  return p;
}

}  // namespace

ResultCode QcowState::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  if (!range_fits(offset, length, geometry.capacity())) return kErrUnsupported;
  StreamReadRun run(*stream);
  for (std::uint32_t done = 0; done < length;) {
    const Place p = place_at<Place>(offset + done, length - done, header.cluster_bits, l1_span);
    if (const ResultCode rc = read_cluster(p, buffer + done, run); rc < 0) return rc;
    done += p.length;
  }
  return run.flush();
}

// --- writing ---

// An empty L2 table for L1 entry `index`, written whole at the end of the
// file before the entry names it.
ResultCode QcowState::add_l2_table(std::uint64_t index) {
  std::uint64_t at = 0;
  if (!round_up(end_of_file, cluster_bytes, at)) return kErrWrite;
  const std::uint64_t table_bytes = std::uint64_t{l2_entries} * 8;
  if (at > end_of_file) {
    if (!write_zeros(*stream, end_of_file, at - end_of_file)) return kErrGrowFatal;
    end_of_file = at;
  }
  if (!write_zeros(*stream, at, table_bytes)) return kErrGrowFatal;
  end_of_file = at + table_bytes;
  if (!write_entry(*stream, header.l1_offset + index * 8, at)) return kErrGrowFatal;
  l1[index] = at;
  std::fill(l2.begin(), l2.end(), 0);
  cached_l2 = index;
  return kOk;
}

// `work` holds the cluster's new plaintext: it goes whole to a new cluster
// at the end of the file, and then the L2 entry names it.
ResultCode QcowState::store_new_cluster(const Place& p) {
  std::uint64_t at = 0;
  std::uint64_t end = 0;
  if (!round_up(end_of_file, cluster_bytes, at) || !checked_add(at, cluster_bytes, end) ||
      (end & kCompressedFlag) != 0) {
    return kErrWrite;
  }
  if (encrypted) {
    std::copy(work.begin(), work.begin() + cluster_bytes, plain.begin());
    plain_entry = kNone;
    if (const ResultCode rc =
            qcow_aes_crypt_sectors(key, p.cluster_disk / kQcowSectorBytes, std::span(work.data(), cluster_bytes), true);
        rc < 0) {
      return rc;
    }
  }
  if (at > end_of_file) {
    if (!write_zeros(*stream, end_of_file, at - end_of_file)) return kErrWrite;
    end_of_file = at;
  }
  if (!stream->write(at, cluster_bytes, work.data())) return kErrGrowFatal;
  end_of_file = end;
  if (!write_entry(*stream, l1[p.l1_index] + std::uint64_t{p.l2_index} * 8, at)) return kErrGrowFatal;
  l2[p.l2_index] = at;
  if (encrypted) plain_entry = at;
  return kOk;
}

ResultCode QcowState::write_encrypted_in_place(const Place& p, std::uint64_t entry, const std::uint8_t* data) {
  if (const ResultCode rc = load_plain(entry, p.cluster_disk); rc < 0) return rc;
  if (std::memcmp(plain.data() + p.offset, data, p.length) == 0) return kOk;
  const std::uint32_t first = p.offset / kQcowSectorBytes * kQcowSectorBytes;
  const std::uint32_t last = (p.offset + p.length + kQcowSectorBytes - 1) / kQcowSectorBytes * kQcowSectorBytes;
  if (const ResultCode rc = check_stored(entry + first, last - first); rc < 0) return rc;
  std::memcpy(plain.data() + p.offset, data, p.length);
  std::copy(plain.begin() + first, plain.begin() + last, work.begin());
  const std::span sectors(work.data(), last - first);
  if (const ResultCode rc = qcow_aes_crypt_sectors(key, (p.cluster_disk + first) / kQcowSectorBytes, sectors, true);
      rc < 0) {
    plain_entry = kNone;
    return rc;
  }
  if (!stream->write(entry + first, last - first, work.data())) {
    plain_entry = kNone;
    return kErrWrite;
  }
  return kOk;
}

ResultCode QcowState::write_cluster(const Place& p, const std::uint8_t* data) {
  if (const ResultCode rc = load_l2(p.l1_index); rc < 0) return rc;
  const std::uint64_t entry = l2[p.l2_index];
  const QcowCluster c = decode_qcow_l2_entry(entry, header.cluster_bits);
  // The disk's last cluster may reach past its end: those bytes are zeros.
  const auto in_disk =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(cluster_bytes, geometry.capacity() - p.cluster_disk));
  switch (c.kind) {
    case QcowCluster::Kind::Absent: {
      bool equal = false;
      if (const ResultCode rc = equals_hole(p.disk_offset, p.length, data, equal); rc < 0 || equal) return rc;
      std::fill(work.begin() + in_disk, work.end(), 0);
      if (const ResultCode rc = read_hole(p.cluster_disk, in_disk, work.data()); rc < 0) return rc;
      break;
    }
    case QcowCluster::Kind::Compressed:
      if (const ResultCode rc = load_plain(entry, p.cluster_disk); rc < 0) return rc;
      if (std::memcmp(plain.data() + p.offset, data, p.length) == 0) return kOk;
      std::copy(plain.begin(), plain.begin() + cluster_bytes, work.begin());
      break;
    case QcowCluster::Kind::Stored:
      if (encrypted) return write_encrypted_in_place(p, entry, data);
      if (const ResultCode rc = check_stored(c.offset + p.offset, p.length); rc < 0) return rc;
      return stream->write(c.offset + p.offset, p.length, data) ? kOk : kErrWrite;
  }
  std::memcpy(work.data() + p.offset, data, p.length);
  return store_new_cluster(p);
}

ResultCode QcowState::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  if (!range_fits(offset, length, geometry.capacity())) return kErrUnsupported;
  for (std::uint32_t done = 0; done < length;) {
    const std::uint64_t at = offset + done;
    const std::uint64_t index = at / l1_span;
    if (l1[index] == 0) {
      // No table yet: nothing is stored when the part of the write in this
      // table's span reads so already.
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, l1_span - at % l1_span));
      bool equal = false;
      if (const ResultCode rc = equals_hole(at, n, buffer + done, equal); rc < 0) return rc;
      if (equal) {
        done += n;
        continue;
      }
      if (const ResultCode rc = add_l2_table(index); rc < 0) return rc;
    }
    const Place p = place_at<Place>(at, length - done, header.cluster_bits, l1_span);
    if (const ResultCode rc = write_cluster(p, buffer + done); rc < 0) return rc;
    done += p.length;
  }
  return kOk;
}

// --- opening ---

namespace {

ResultCode open_backing(QcowState& state, const ContextStream& stream, const OpenContext& context, const char* path) {
  const QcowHeader& h = state.header;
  const std::uint32_t length = std::min(h.backing_length, kQcowMaxBackingRead);
  std::string stored(length, '\0');
  if (length > 0 && !stream.read(h.backing_offset, length, reinterpret_cast<std::uint8_t*>(stored.data()))) {
    return kErrRead;
  }
  std::string name;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
  if (!vhd_parent_host_path(bytes, false, false, -1, path, name)) return kErrFormat;
  // The backing image is read only and never decrypted.
  OpenContext keyless = context;
  keyless.key = {};
  keyless.file = nullptr;
  ImageHandle base;
  ResultCode rc = open_image_as(base, probe_format<kImageQcow, QcowState, open_qcow>, name.c_str(), true, keyless);
  if (rc != kOk) {
    if (open_chain_stopped(context)) return kErrFormat;
    // Not a qcow image: a raw disk of the image's geometry, and exactly its
    // size.
    rc = open_flat_with_geometry(base, name.c_str(), true, 0, state.geometry, keyless);
    if (rc != kOk) return rc;
    std::uint64_t size = 0;
    if (!static_cast<FlatImageState*>(base.state)->stream->size(size)) return kErrSize;
    if (size != state.geometry.capacity()) return kErrFormat;
  }
  DiskGeometry g;
  image_geometry(base, g);
  if (g.bytes_per_sector != kQcowSectorBytes || g.total_sectors != state.geometry.total_sectors) return kErrFormat;
  return disk_from_image(base, state.backing);
}

ResultCode allocate(QcowState& state) {
  try {
    state.l1.resize(state.header.l1_entries);
    state.l2.resize(state.l2_entries);
    state.plain.resize(state.cluster_bytes);
    state.work.resize(state.cluster_bytes);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  return kOk;
}

}  // namespace

ResultCode open_qcow(QcowState& state, const OpenContext& context, const char* path, bool read_only) {
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  std::uint8_t raw[kQcowHeaderBytes];
  if (!stream.read(0, kQcowHeaderBytes, raw)) return kErrRead;
  if (decode_qcow_header(raw, state.header) != QcowRule::Valid) return kErrFormat;
  const QcowHeader& h = state.header;
  if (h.encryption == 1) {
    if (const ResultCode rc = qcow_aes_key_from_secret(context.key, state.key); rc < 0) return rc;
    state.encrypted = true;
  }
  state.cluster_bytes = 1u << h.cluster_bits;
  state.l2_entries = 1u << h.l2_bits;
  state.l1_span = 1ull << (h.cluster_bits + h.l2_bits);
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  // The L1 table is read whole: one that the file cannot hold is refused
  // before anything is allocated for it.
  if (!table_fits(h.l1_offset, h.l1_entries, 8, size)) return kErrRead;
  if (!charge_table_bytes(context, h.l1_entries * 8)) return kErrFormat;
  if (const ResultCode rc = allocate(state); rc < 0) return rc;
  if (const ResultCode rc = read_table(stream, h.l1_offset, state.l1); rc < 0) return rc;
  state.end_of_file = size;
  state.geometry = DiskGeometry{.total_sectors = h.disk_size / kQcowSectorBytes,
                                .heads = 16,
                                .sectors_per_track = 63,
                                .bytes_per_sector = kQcowSectorBytes};
  if (h.backing_offset != 0) {
    if (const ResultCode rc = open_backing(state, stream, context, path); rc != kOk) return rc;
  }
  state.stream = stream.take();
  return kOk;
}

}  // namespace rvx
