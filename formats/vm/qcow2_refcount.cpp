// qcow2 reference counts: the refcount table names refcount blocks of
// 16-bit counts, one per cluster of the file; table entry i covers the
// clusters from i x refcount span on. The table never grows: an image whose
// table covers no free cluster is full.
//
// Every change keeps the file such that a stop at any point leaves at worst
// a cluster counted but named by no table (a leak), never a table naming a
// cluster whose count or content was not yet written: a new refcount block
// is written before the table entry naming it, a new cluster's content
// before its count, and its count before the entry that points at it.
#include <algorithm>
#include <new>

#include "formats/vm/qcow2.h"
#include "image/checked_math.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint64_t kMinTableOffset = 512;

}  // namespace

ResultCode Qcow2State::load_block(std::uint32_t index) {
  if (cached_block == index) return kOk;
  cached_block = kNone;
  const std::uint64_t at = refcount_table[index] & kQcow2OffsetMask;
  if (at % cluster_bytes != 0 || !range_fits(at, cluster_bytes, end_of_file)) return kErrFormat;
  std::vector<std::uint8_t> raw(cluster_bytes);
  if (!stream->read(at, cluster_bytes, raw.data())) return kErrRead;
  for (std::size_t k = 0; k < block.size(); ++k) block[k] = load_be16(&raw[k * 2]);
  cached_block = index;
  return kOk;
}

ResultCode Qcow2State::scan_block(std::uint32_t index) {
  if (first_free[index] != kUnscanned) return kOk;
  if ((refcount_table[index] & kQcow2OffsetMask) < kMinTableOffset) {
    first_free[index] = 0;
    return kOk;
  }
  if (const ResultCode rc = load_block(index); rc < 0) return rc;
  const auto zero = std::find(block.begin(), block.end(), std::uint16_t{0});
  first_free[index] = zero == block.end() ? kNone : static_cast<std::uint32_t>(zero - block.begin());
  return kOk;
}

ResultCode Qcow2State::claim(std::uint64_t offset, std::uint64_t length, Use use) {
  if (length == 0) return kOk;
  if (!range_fits(offset, length, end_of_file)) return kErrFormat;
  const std::uint64_t last = (offset + length - 1) / cluster_bytes;
  for (std::uint64_t c = offset / cluster_bytes; c <= last; ++c) {
    Use& held = uses[c];
    if (held != Use::Free && !(held == Use::Compressed && use == Use::Compressed)) return kErrFormat;
    held = use;
  }
  return kOk;
}

void Qcow2State::set_use(std::uint64_t offset, Use use) {
  const std::uint64_t c = offset / cluster_bytes;
  if (c >= uses.size()) {
    if (use == Use::Free) return;
    uses.resize(c + 1, Use::Free);
  }
  uses[c] = use;
}

ResultCode Qcow2State::check_references() {
  if (references_checked) return kOk;
  try {
    uses.assign((end_of_file + cluster_bytes - 1) / cluster_bytes, Use::Free);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  const std::uint64_t l1_bytes = std::uint64_t{header.l1_entries} * 8;
  const std::uint64_t table_bytes = std::uint64_t{header.refcount_table_clusters} * cluster_bytes;
  if (claim(0, cluster_bytes, Use::Table) < 0) return kErrFormat;
  // The clusters the L1 table touches are claimed whole (an L1 table
  // inside the header's cluster claims nothing more).
  const std::uint64_t l1_start = header.l1_offset / cluster_bytes * cluster_bytes;
  if (l1_bytes > 0 && l1_start >= cluster_bytes &&
      claim(l1_start, header.l1_offset + l1_bytes - l1_start, Use::Table) < 0) {
    return kErrFormat;
  }
  if (claim(header.refcount_table_offset, table_bytes, Use::Table) < 0) return kErrFormat;
  for (const std::uint64_t entry : refcount_table) {
    const std::uint64_t at = entry & kQcow2OffsetMask;
    if (at >= kMinTableOffset && claim(at, cluster_bytes, Use::Table) < 0) return kErrFormat;
  }
  for (std::uint32_t i = 0; i < l1.size(); ++i) {
    std::uint64_t held = 0;
    if (const ResultCode rc = l1.get(i, held); rc < 0) return rc;
    const std::uint64_t table = held & kQcow2OffsetMask;
    if (table < kMinTableOffset) continue;
    if (claim(table, cluster_bytes, Use::Table) < 0) return kErrFormat;
    if (const ResultCode rc = load_l2(i); rc < 0) return rc;
    for (const std::uint64_t entry : l2) {
      ResultCode rc = kOk;
      if ((entry & kQcow2Compressed) != 0) {
        // The last sectors named may lie past the end of the file.
        const Qcow2CompressedPlace place = qcow2_compressed_place(entry, cluster_bits);
        if (place.read_offset >= end_of_file) return kErrFormat;
        const std::uint64_t length = std::min<std::uint64_t>(place.read_length, end_of_file - place.read_offset);
        rc = claim(place.read_offset, length, Use::Compressed);
      } else if ((entry & kQcow2OffsetMask) >= kMinTableOffset) {
        rc = claim(entry & kQcow2OffsetMask, cluster_bytes, Use::Data);
      }
      if (rc < 0) return kErrFormat;
    }
  }
  references_checked = true;
  return kOk;
}

ResultCode Qcow2State::allocate_cluster(std::uint64_t& out) {
  if (const ResultCode rc = check_references(); rc < 0) return rc;
  const std::uint64_t entries = refcount_table.size();
  for (std::uint32_t i = 0; i < entries; ++i) {
    if (const ResultCode rc = scan_block(i); rc < 0) return rc;
    if (first_free[i] == kNone) continue;
    std::uint64_t base = 0;
    if (!checked_mul(i, refcount_span, base)) return kErrFormat;
    if ((refcount_table[i] & kQcow2OffsetMask) < kMinTableOffset) {
      // A range without a block holds no used cluster only when it lies
      // past the end of the file; a block there in front of live data
      // would claim it free.
      if (base < end_of_file) return kErrFormat;
      // The block goes at the start of its range and counts itself.
      std::vector<std::uint8_t> raw(cluster_bytes, 0);
      store_be16(raw.data(), 1);
      if (!stream->write(base, cluster_bytes, raw.data())) return kErrWrite;
      end_of_file = std::max(end_of_file, base + cluster_bytes);
      std::uint8_t entry[8];
      store_be64(entry, base);
      if (!stream->write(header.refcount_table_offset + std::uint64_t{i} * 8, 8, entry)) return kErrWrite;
      refcount_table[i] = base;
      set_use(base, Use::Table);
      std::fill(block.begin(), block.end(), std::uint16_t{0});
      block[0] = 1;
      cached_block = i;
      first_free[i] = 1;
    }
    const std::uint64_t at = base + std::uint64_t{first_free[i]} * cluster_bytes;
    // A count of 0 on a cluster in use is a broken image; new data there
    // would destroy what it holds.
    const std::uint64_t c = at / cluster_bytes;
    if (c < uses.size() && uses[c] != Use::Free) return kErrFormat;
    out = at;
    return kOk;
  }
  return kErrFormat;
}

ResultCode Qcow2State::count_of(std::uint64_t offset, std::uint32_t& out) {
  const std::uint64_t index = offset / refcount_span;
  if (index >= refcount_table.size()) return kErrFormat;
  const auto i = static_cast<std::uint32_t>(index);
  if ((refcount_table[i] & kQcow2OffsetMask) < kMinTableOffset) return kErrFormat;
  if (const ResultCode rc = load_block(i); rc < 0) return rc;
  out = block[(offset % refcount_span) / cluster_bytes];
  return kOk;
}

ResultCode Qcow2State::add_count(std::uint64_t offset, int delta) {
  const std::uint64_t index = offset / refcount_span;
  if (index >= refcount_table.size()) return kErrFormat;
  const auto i = static_cast<std::uint32_t>(index);
  if ((refcount_table[i] & kQcow2OffsetMask) < kMinTableOffset) return kErrFormat;
  if (const ResultCode rc = load_block(i); rc < 0) return rc;
  const auto k = static_cast<std::uint32_t>((offset % refcount_span) / cluster_bytes);
  const std::uint32_t old_count = block[k];
  if ((delta < 0 && old_count == 0) || (delta > 0 && old_count == 0xFFFF)) return kErrFormat;
  const auto count = static_cast<std::uint16_t>(static_cast<int>(old_count) + delta);
  std::uint8_t stored[2];
  store_be16(stored, count);
  const std::uint64_t at = (refcount_table[i] & kQcow2OffsetMask) + std::uint64_t{k} * 2;
  if (!stream->write(at, 2, stored)) {
    cached_block = kNone;
    return kErrWrite;
  }
  block[k] = count;
  if (count == 0) set_use(offset, Use::Free);
  if (first_free[i] == kUnscanned) return kOk;
  if (count == 0 && (first_free[i] == kNone || k < first_free[i])) {
    first_free[i] = k;
  } else if (old_count == 0 && k == first_free[i]) {
    const auto zero = std::find(block.begin() + k, block.end(), std::uint16_t{0});
    first_free[i] = zero == block.end() ? kNone : static_cast<std::uint32_t>(zero - block.begin());
  }
  return kOk;
}

// Each compressed cluster holds one count on every cluster of the file its
// data touches (several compressed clusters may share one).
ResultCode Qcow2State::release_compressed(std::uint64_t entry) {
  const Qcow2CompressedPlace place = qcow2_compressed_place(entry, cluster_bits);
  const std::uint64_t first = place.read_offset / cluster_bytes;
  const std::uint64_t last = (place.read_offset + place.read_length - 1) / cluster_bytes;
  for (std::uint64_t c = first; c <= last; ++c) {
    if (const ResultCode rc = add_count(c * cluster_bytes, -1); rc < 0) return rc;
  }
  return kOk;
}

}  // namespace rvx
