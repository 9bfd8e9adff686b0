// The qcow2 open: the header and its extensions, the L1 and refcount tables,
// the key of an encrypted image and the backing image.
#include "formats/vm/qcow2.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "formats/vm/qcow2_backing.h"
#include "formats/vm/vhd.h"
#include "image/checked_math.h"
#include "image/open_refusal.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kCryptAes = 1;
// Tables are read in pieces of this size.
constexpr std::size_t kTablePieceBytes = std::size_t{1} << 20;

template <typename T>
bool resize_or_fail(std::vector<T>& v, std::size_t n) {
  try {
    v.assign(n, T{});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// A table of 8-byte entries held whole, in host order, read in pieces.
ResultCode read_table(const ContextStream& stream, std::uint64_t offset, std::size_t entries,
                      std::vector<std::uint64_t>& out) {
  std::vector<std::uint8_t> piece;
  if (!resize_or_fail(piece, std::min<std::size_t>(entries * 8, kTablePieceBytes)) || !resize_or_fail(out, entries)) {
    return kErrMemory;
  }
  for (std::size_t done = 0; done < entries;) {
    const std::size_t n = std::min<std::size_t>(entries - done, piece.size() / 8);
    if (!stream.read(offset + done * 8, static_cast<std::uint32_t>(n * 8), piece.data())) return kErrRead;
    for (std::size_t i = 0; i < n; ++i) out[done + i] = load_be64(&piece[i * 8]);
    done += n;
  }
  return kOk;
}

bool same_path_folded(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The format the backing-format extension names, empty without one. The
// extensions lie between the header and the end of the first cluster.
ResultCode read_backing_format(const ContextStream& stream, const Qcow2State& state, std::uint64_t size,
                               std::string& out) {
  const std::uint64_t start = state.header.header_length;
  const std::uint64_t end = std::min<std::uint64_t>(state.cluster_bytes, size);
  if (end <= start) return kOk;
  std::vector<std::uint8_t> area(end - start);
  if (!stream.read(start, static_cast<std::uint32_t>(area.size()), area.data())) return kErrRead;
  return find_qcow2_backing_format(area, out) ? kOk : kErrFormat;
}

ResultCode open_backing(const ContextStream& stream, Qcow2State& state, std::uint64_t size, const OpenContext& context,
                        const char* path) {
  const Qcow2Header& h = state.header;
  std::vector<std::uint8_t> name(h.backing_length);
  if (!name.empty() && !stream.read(h.backing_offset, h.backing_length, name.data())) return kErrRead;
  const auto nul = std::find(name.begin(), name.end(), std::uint8_t{0});
  name.erase(nul, name.end());
  std::string backing_path;
  if (!vhd_parent_host_path(name, false, false, -1, path, backing_path)) return kErrFormat;
  if (same_path_folded(backing_path, path)) return kErrFormat;
  std::string format;
  if (const ResultCode rc = read_backing_format(stream, state, size, format); rc != kOk) return rc;
  // The backing image is a host file beside the image, opened read-only
  // with the same key, one level further down the chain.
  OpenContext host = context;
  host.opener = open_host_stream;
  host.user_data = nullptr;
  host.file = nullptr;
  return open_named_backing(backing_path.c_str(), format.empty() ? "qcow2" : format, state.geometry.total_sectors, host,
                            state.backing);
}

}  // namespace

ResultCode open_qcow2(Qcow2State& state, const OpenContext& context, const char* path, bool read_only) {
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  if (size < kQcow2HeaderBytes) return kErrFormat;
  std::array<std::uint8_t, kQcow2HeaderBytes> raw{};
  if (!stream.read(0, kQcow2HeaderBytes, raw.data())) return kErrRead;
  Qcow2Header& h = state.header;
  if (!decode_qcow2_header(raw, h)) return kErrFormat;
  if (const Qcow2Rule rule = check_qcow2_header(h, size, read_only); rule != Qcow2Rule::Valid) {
    if (rule != Qcow2Rule::Magic) note_refusal(context, qcow2_rule_text(rule));
    return kErrFormat;
  }
  // Snapshots keep L1 tables of their own, and the header's L1 table is the
  // current disk: that is what reads see and writes change. Tables and
  // clusters shared with a snapshot count above 1, so a write copies them
  // first and the snapshot keeps its data.
  state.encrypted = h.crypt_method == kCryptAes;
  if (state.encrypted) {
    // -210 without a key, -211 for one that is not 16 bytes long.
    if (const ResultCode rc = qcow_aes_key_from_secret(context.key, state.key); rc != kOk) return rc;
  }

  state.read_only = read_only;
  state.cluster_bits = h.cluster_bits;
  state.cluster_bytes = std::uint32_t{1} << h.cluster_bits;
  state.l2_span = std::uint64_t{state.cluster_bytes / 8} * state.cluster_bytes;
  state.refcount_span = std::uint64_t{state.cluster_bytes / 2} * state.cluster_bytes;
  state.geometry = DiskGeometry{.total_sectors = h.disk_size / kQcow2SectorBytes,
                                .heads = 16,
                                .sectors_per_track = 63,
                                .bytes_per_sector = kQcow2SectorBytes};
  state.disk_bytes = state.geometry.capacity();
  // Only the entries that map the disk are read; the rest map nothing.
  const std::uint64_t l1_used = (h.disk_size + state.l2_span - 1) / state.l2_span;
  const std::uint64_t refcount_entries = std::uint64_t{h.refcount_table_clusters} * state.cluster_bytes / 8;
  // The refcount table is held whole, with a free-search mark for each of
  // its blocks; the L1 table is read a page at a time as it is used.
  if (!charge_table_bytes(context, refcount_entries * 12)) return kErrFormat;
  if (const ResultCode rc = read_table(stream, h.refcount_table_offset, refcount_entries, state.refcount_table);
      rc != kOk) {
    return rc;
  }
  if (!resize_or_fail(state.l2, state.cluster_bytes / 8) || !resize_or_fail(state.block, state.cluster_bytes / 2) ||
      !resize_or_fail(state.cluster, state.cluster_bytes) ||
      !resize_or_fail(state.compressed, state.cluster_bytes + kQcow2SectorBytes) ||
      !resize_or_fail(state.scratch, state.cluster_bytes) || !resize_or_fail(state.first_free, refcount_entries)) {
    return kErrMemory;
  }
  std::fill(state.first_free.begin(), state.first_free.end(), Qcow2State::kUnscanned);
  state.features_cleared = h.autoclear_features == 0;
  state.end_of_file = size;
  if (h.backing_offset != 0) {
    if (const ResultCode rc = open_backing(stream, state, size, context, path); rc != kOk) return rc;
  }
  state.stream = stream.take();
  const ByteStream* file = state.stream.get();
  const auto reader = [file](std::uint64_t at, std::uint32_t length, std::uint8_t* buffer) {
    return file->read(at, length, buffer);
  };
  if (const ResultCode rc = state.l1.reset(reader, h.l1_offset, l1_used, 8, true); rc != kOk) {
    state.stream.reset();
    return rc;
  }
  return kOk;
}

}  // namespace rvx
