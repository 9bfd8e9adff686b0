#include "fat/fat_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "fat/fat_exception.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kFat12EndMark = 0xFFF;
constexpr std::uint32_t kFat16EndMark = 0xFFFF;
constexpr std::uint32_t kFat32EndMark = 0x0FFFFFFF;
constexpr std::uint32_t kFsInfoFreeCount = 488;  // then the allocation hint at 492
constexpr std::uint32_t kFsInfoCountersSize = 8;
constexpr std::uint32_t kNoFsInfo = 0xFFFF;

// The part of a table copy that holds entries 0 .. cluster count + 1, in whole
// sectors; tables are often larger than the clusters need, and a record may
// claim a huge one.
std::uint32_t loaded_table_bytes(const VolumeLayout& l) {
  const std::uint64_t bps = l.bytes_per_sector;
  const std::uint64_t needed = (table_bytes_needed(l) + bps - 1) / bps * bps;
  return static_cast<std::uint32_t>(std::min(needed, l.table_bytes()));
}

void allocate(std::vector<std::uint8_t>& buffer, std::uint32_t size) {
  try {
    buffer.assign(size, 0);
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
}

}  // namespace

CFatTable::CFatTable(const FatContext& context, std::uint32_t end_mark) : context_(context), end_mark_(end_mark) {}

void CFatTable::Load() {
  const VolumeLayout& l = context_.layout;
  const std::uint32_t size = loaded_table_bytes(l);
  allocate(entries_, size);
  context_.Read(l.table_offset(0), size, entries_.data());
  mirror_ = true;
  if (l.table_copies > 1) {
    std::vector<std::uint8_t> scratch;
    allocate(scratch, size);
    for (std::uint32_t k = 1; k < l.table_copies; ++k) {
      context_.Read(l.table_offset(k), size, scratch.data());
      if (scratch != entries_) {
        if (!AcceptDifferingCopies()) throw CInvalidFATException();
        copies_differ_ = mirror_;
        break;
      }
    }
  }
  AfterLoad();
  hint_ = -1;
  free_count_ = 0;
  for (std::uint32_t c = kFirstDataCluster; c <= l.last_cluster(); ++c) {
    if (Decode(c) == 0) ++free_count_;
  }
}

void CFatTable::CheckIndex(std::uint32_t n) const {
  if (n > context_.layout.last_cluster()) throw CInvalidFATException();
}

std::uint32_t CFatTable::GetEntry(std::uint32_t n) const {
  CheckIndex(n);
  return Decode(n);
}

void CFatTable::SetEntry(std::uint32_t n, std::uint32_t value) {
  Stage(n, value);
  WriteStaged();
}

void CFatTable::Stage(std::uint32_t n, std::uint32_t value) {
  // Entries 0 and 1 are the table's reserved head, never a cluster's.
  if (n < kFirstDataCluster) throw CInvalidFATException();
  CheckIndex(n);
  if (staged_.empty()) {
    staged_hint_ = hint_;
    staged_free_ = free_count_;
  }
  const std::uint32_t old = Decode(n);
  try {
    staged_.push_back({n, old});
  } catch (const std::bad_alloc&) {
    throw CMallocFatalException();
  }
  if (old == 0 && value != 0) {
    hint_ = static_cast<std::int32_t>(n);
    --free_count_;
  } else if (old != 0 && value == 0) {
    ++free_count_;
  }
  Encode(n, value);
  if (value == 0) lowest_free_ = std::min(lowest_free_, n);
}

void CFatTable::DropStaged() noexcept {
  // Backwards, so an entry staged twice ends with the value it had first.
  for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
    Encode(it->n, it->old);
    if (it->old == 0) lowest_free_ = std::min(lowest_free_, it->n);
  }
  if (!staged_.empty()) {
    hint_ = staged_hint_;
    free_count_ = staged_free_;
  }
  staged_.clear();
}

// The runs of whole sectors that hold the staged entries; for the later
// copies of a table whose copies differ, the staged entries' own bytes.
std::vector<CFatTable::Span> CFatTable::StagedSpans(std::uint32_t copy) const {
  std::vector<Span> pieces;
  pieces.reserve(staged_.size());
  const std::uint32_t bps = context_.layout.bytes_per_sector;
  const bool exact = copy > 0 && copies_differ_;
  for (const StagedChange& change : staged_) {
    std::uint32_t position = 0;
    std::uint32_t length = 0;
    EntryBytes(change.n, position, length);
    if (exact) {
      pieces.push_back({position, length});
    } else {
      const std::uint32_t first = position / bps;
      const std::uint32_t last = (position + length - 1) / bps;
      pieces.push_back({first * bps, (last - first + 1) * bps});
    }
  }
  std::sort(pieces.begin(), pieces.end(), [](const Span& a, const Span& b) { return a.position < b.position; });
  std::vector<Span> spans;
  for (const Span& p : pieces) {
    // Sector pieces that meet or overlap become one run; exact pieces only
    // when they overlap (FAT12 pairs of a changed entry written twice).
    const bool joins = !spans.empty() && (exact ? p.position < spans.back().position + spans.back().length
                                                : p.position <= spans.back().position + spans.back().length);
    if (!joins) {
      spans.push_back(p);
      continue;
    }
    const std::uint32_t end = std::max(spans.back().position + spans.back().length, p.position + p.length);
    spans.back().length = end - spans.back().position;
  }
  return spans;
}

std::size_t CFatTable::WriteSpans(const std::vector<std::vector<Span>>& spans, std::size_t limit) const {
  std::vector<std::uint8_t> scratch;
  std::size_t done = 0;
  for (std::uint32_t k = 0; k < spans.size(); ++k) {
    for (const Span& span : spans[k]) {
      if (done == limit) return done;
      try {
        const std::uint8_t* bytes = StoredBytes(span.position, span.length, scratch);
        context_.Write(context_.layout.table_offset(k) + span.position, span.length, bytes);
      } catch (const CDiskWriteFatalException&) {
        return done;
      }
      ++done;
    }
  }
  return done;
}

void CFatTable::WriteStaged() {
  if (staged_.empty()) return;
  std::vector<std::vector<Span>> spans;
  std::size_t total = 0;
  try {
    spans.resize(copies());
    for (std::uint32_t k = 0; k < spans.size(); ++k) {
      spans[k] = (k == 0 || copies_differ_) ? StagedSpans(k) : spans[0];
      total += spans[k].size();
    }
  } catch (const std::bad_alloc&) {
    DropStaged();
    throw CMallocFatalException();
  }
  const std::size_t written = WriteSpans(spans, total);
  if (written == total) {
    staged_.clear();
    return;
  }
  // A copy refused the change: put the old values back into memory and into
  // the copies that took them, so the copies keep agreeing with each other.
  DropStaged();
  try {
    WriteSpans(spans, written);
  } catch (...) {
  }
  throw CDiskWriteFatalException();
}

std::uint32_t CFatTable::copies() const { return mirror_ ? context_.layout.table_copies : 1; }

void CFatTable::SetEndOfChain(std::uint32_t n) { SetEntry(n, end_mark_); }

const std::uint8_t* CFatTable::StoredBytes(std::uint32_t position, std::uint32_t /*length*/,
                                           std::vector<std::uint8_t>& /*scratch*/) const {
  return entries_.data() + position;
}

// The lowest cluster that may be free is kept as a bound: the clusters below
// it are in use. A scan whose start has only used clusters below it starts
// at the bound instead and moves it up to what it finds, so searches from
// the front of a full volume (folder growth) need not pass the clusters in
// use again and again. The bound only climbs over used clusters, and stops
// at a free one, so keeping it costs one step per cluster taken.
std::int32_t CFatTable::ScanFree(std::uint32_t from, std::uint32_t to) const {
  std::uint32_t c = std::max(from, kFirstDataCluster);
  while (lowest_free_ < c && lowest_free_ <= to && Decode(lowest_free_) != 0) ++lowest_free_;
  const bool from_bound = c <= lowest_free_;
  if (from_bound) c = lowest_free_;
  for (; c <= to; ++c) {
    if (Decode(c) == 0) break;
  }
  if (from_bound) lowest_free_ = c;
  return c <= to ? static_cast<std::int32_t>(c) : -1;
}

std::int32_t CFatTable::FindFree(std::int32_t start) const {
  const std::uint32_t last = context_.layout.last_cluster();
  if (context_.layout.cluster_count == 0) return -1;
  std::uint32_t s = 0;
  if (start < 0) {
    if (hint_ < 0) return ScanFree(kFirstDataCluster, last);
    s = static_cast<std::uint32_t>(hint_);
  } else {
    s = static_cast<std::uint32_t>(start);
  }
  s = std::min(s, last);
  if (const std::int32_t c = ScanFree(s + 1, last); c >= 0) return c;
  return ScanFree(kFirstDataCluster, s);
}

std::vector<std::uint32_t> CFatTable::Chain(std::uint32_t first) const {
  std::vector<std::uint32_t> chain;
  if (first == 0 || IsEndOfChain(first)) return chain;
  const VolumeLayout& l = context_.layout;
  std::uint32_t c = first;
  for (;;) {
    if (!l.is_data_cluster(c) || chain.size() >= l.cluster_count) throw CInvalidFATException();
    chain.push_back(c);
    const std::uint32_t next = Decode(c);
    if (IsEndOfChain(next)) return chain;
    c = next;
  }
}

std::uint32_t CFatTable::LastCluster(std::uint32_t first) const {
  const VolumeLayout& l = context_.layout;
  std::uint32_t c = first;
  for (std::uint32_t steps = 0;; ++steps) {
    if (!l.is_data_cluster(c) || steps >= l.cluster_count) throw CInvalidFATException();
    const std::uint32_t next = Decode(c);
    if (IsEndOfChain(next)) return c;
    c = next;
  }
}

void CFatTable::FreeChain(std::uint32_t first) {
  const std::vector<std::uint32_t> chain = Chain(first);
  if (chain.empty()) return;
  for (const std::uint32_t c : chain) Stage(c, 0);
  WriteStaged();
  Flush();
}

// FAT12: two entries share three bytes.
CFat12Table::CFat12Table(const FatContext& context) : CFatTable(context, kFat12EndMark) { Load(); }

std::uint32_t CFat12Table::Decode(std::uint32_t n) const {
  const std::uint8_t* p = entries_.data() + n / 2 * 3;
  if (n % 2 == 0) return p[0] | ((p[1] & 0x0Fu) << 8);
  return (p[1] >> 4) | (std::uint32_t{p[2]} << 4);
}

void CFat12Table::Encode(std::uint32_t n, std::uint32_t value) {
  std::uint8_t* p = entries_.data() + n / 2 * 3;
  if (n % 2 == 0) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>((p[1] & 0xF0u) | ((value >> 8) & 0x0Fu));
  } else {
    p[1] = static_cast<std::uint8_t>((p[1] & 0x0Fu) | ((value & 0x0Fu) << 4));
    p[2] = static_cast<std::uint8_t>(value >> 4);
  }
}

void CFat12Table::EntryBytes(std::uint32_t n, std::uint32_t& position, std::uint32_t& length) const {
  position = n / 2 * 3;
  // The pair of the last entry may end exactly at the loaded bytes' end.
  length = std::min<std::uint32_t>(3, static_cast<std::uint32_t>(entries_.size()) - position);
}

// FAT12 tables whose copies differ are common on old floppies; the first copy
// is used. Human68k keeps writing only that one.
bool CFat12Table::AcceptDifferingCopies() {
  if (context_.human68k) mirror_ = false;
  return true;
}

// FAT16: Human68k stores its entries most significant byte first; memory
// holds them least significant byte first like every other table.
CFat16Table::CFat16Table(const FatContext& context) : CFatTable(context, kFat16EndMark) { Load(); }

std::uint32_t CFat16Table::Decode(std::uint32_t n) const { return load_le16(entries_.data() + 2 * n); }

void CFat16Table::Encode(std::uint32_t n, std::uint32_t value) {
  store_le16(entries_.data() + 2 * n, static_cast<std::uint16_t>(value));
}

void CFat16Table::EntryBytes(std::uint32_t n, std::uint32_t& position, std::uint32_t& length) const {
  position = 2 * n;
  length = 2;
}

bool CFat16Table::AcceptDifferingCopies() {
  if (!context_.human68k) return false;
  mirror_ = false;
  return true;
}

const std::uint8_t* CFat16Table::StoredBytes(std::uint32_t position, std::uint32_t length,
                                             std::vector<std::uint8_t>& scratch) const {
  const std::uint8_t* bytes = CFatTable::StoredBytes(position, length, scratch);
  if (!context_.human68k) return bytes;
  try {
    scratch.assign(bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    throw CDiskWriteFatalException();  // as a write that did not happen
  }
  for (std::size_t i = 0; i + 1 < scratch.size(); i += 2) std::swap(scratch[i], scratch[i + 1]);
  return scratch.data();
}

void CFat16Table::AfterLoad() {
  if (!context_.human68k) return;
  for (std::size_t i = 0; i + 1 < entries_.size(); i += 2) std::swap(entries_[i], entries_[i + 1]);
}

// FAT32: whole 32-bit entries, and the FSInfo counters.
CFat32Table::CFat32Table(const FatContext& context) : CFatTable(context, kFat32EndMark) {
  Load();
  if (HasFsInfo()) {
    std::uint8_t counters[kFsInfoCountersSize];
    context_.Read(std::uint64_t{context_.layout.fsinfo_sector} * context_.layout.bytes_per_sector + kFsInfoFreeCount,
                  kFsInfoCountersSize, counters);
  }
}

std::uint32_t CFat32Table::Decode(std::uint32_t n) const { return load_le32(entries_.data() + 4 * n); }

void CFat32Table::Encode(std::uint32_t n, std::uint32_t value) { store_le32(entries_.data() + 4 * n, value); }

void CFat32Table::EntryBytes(std::uint32_t n, std::uint32_t& position, std::uint32_t& length) const {
  position = 4 * n;
  length = 4;
}

bool CFat32Table::AcceptDifferingCopies() {
  if (!context_.human68k) return false;
  mirror_ = false;
  return true;
}

// Sector 0 is the boot record itself and 0xFFFF means "none"; a sector past
// the reserved area would be table or data.
bool CFat32Table::HasFsInfo() const {
  const std::uint32_t s = context_.layout.fsinfo_sector;
  return s != 0 && s != kNoFsInfo && s < context_.layout.reserved_sectors;
}

void CFat32Table::Flush() {
  if (!HasFsInfo()) return;
  std::uint8_t counters[kFsInfoCountersSize];
  store_le32(counters, free_count_);
  store_le32(counters + 4, static_cast<std::uint32_t>(hint_));
  context_.Write(std::uint64_t{context_.layout.fsinfo_sector} * context_.layout.bytes_per_sector + kFsInfoFreeCount,
                 kFsInfoCountersSize, counters);
}

}  // namespace rvx
