#include "fat/fat_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "fat/fat_exception.h"
#include "fat/fat_layout.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kFat12EndMark = 0xFFF;
constexpr std::uint32_t kFat16EndMark = 0xFFFF;
constexpr std::uint32_t kFat32EndMark = 0x0FFFFFFF;
// The free count and the allocation hint after it.
constexpr std::uint32_t kFsInfoCountersSize = 8;

// The part of a table copy that holds entries 0 .. cluster count + 1, in whole
// sectors; tables are often larger than the clusters need, and a record may
// claim a huge one.
std::uint32_t loaded_table_bytes(const VolumeLayout& l) {
  const std::uint64_t bps = l.bytes_per_sector;
  const std::uint64_t needed = (table_bytes_needed(l) + bps - 1) / bps * bps;
  return static_cast<std::uint32_t>(std::min(needed, l.table_bytes()));
}

// The copies are compared this many bytes at a time.
constexpr std::uint32_t kCompareBytes = CFatTable::kChunkBytes;

}  // namespace

CFatTable::CFatTable(const FatContext& context, std::uint32_t end_mark) : context_(context), end_mark_(end_mark) {}

void CFatTable::Load() {
  const VolumeLayout& l = context_.layout;
  table_size_ = loaded_table_bytes(l);
  source_copy_ = l.active_copy;
  // Without mirroring only the active copy is in use: the others may hold
  // anything and are neither compared nor written.
  mirror_ = !l.single_copy;
  try {
    slot_of_.assign((table_size_ + kChunkBytes - 1) / kChunkBytes, 0);
    chunks_.reserve(kResidentChunks);
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
  hint_ = -1;
  free_known_ = false;
  At(0);
}

void CFatTable::OutOfMemory() const {
  if (context_.written) throw CMallocFatalException();
  throw CMallocException();
}

void CFatTable::ReadTable(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const {
  try {
    context_.Read(offset, length, buffer);
  } catch (const CDiskReadException&) {
    if (context_.written) throw CDiskReadFatalException();
    throw;
  }
}

// A slot for one more chunk: a new one while fewer than the resident limit
// exist, else the least recently used that holds no staged change (a new
// one when every slot does).
CFatTable::Chunk& CFatTable::FreeSlot() const {
  Chunk* victim = nullptr;
  if (chunks_.size() >= kResidentChunks) {
    for (Chunk& c : chunks_) {
      if (!c.pinned && (victim == nullptr || c.used < victim->used)) victim = &c;
    }
  }
  if (victim != nullptr) {
    if (victim->used != 0) slot_of_[victim->index] = 0;
    victim->used = 0;
    return *victim;
  }
  try {
    Chunk fresh;
    fresh.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes);
    chunks_.push_back(std::move(fresh));
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  }
  return chunks_.back();
}

CFatTable::Chunk& CFatTable::Resident(std::uint32_t index) const {
  if (const std::uint32_t slot = slot_of_[index]; slot != 0) return chunks_[slot - 1];
  Chunk& c = FreeSlot();
  const std::uint32_t position = index * kChunkBytes;
  const std::uint32_t length = std::min(kChunkBytes, table_size_ - position);
  if (MergesCopies()) {
    std::vector<std::uint8_t> scratch;
    try {
      scratch.resize(length);
    } catch (const std::bad_alloc&) {
      OutOfMemory();
    }
    ReadAgreed(position, length, c.bytes.get(), scratch, true);
  } else {
    ReadTable(context_.layout.table_offset(source_copy_) + position, length, c.bytes.get());
  }
  ChunkLoaded(c.bytes.get(), length);
  c.index = index;
  c.used = ++clock_;
  slot_of_[index] = static_cast<std::uint32_t>(&c - chunks_.data()) + 1;
  return c;
}

const std::uint8_t* CFatTable::At(std::uint32_t position) const {
  Chunk& c = Resident(position / kChunkBytes);
  c.used = ++clock_;
  return c.bytes.get() + position % kChunkBytes;
}

std::uint8_t* CFatTable::MutableAt(std::uint32_t position) {
  Chunk& c = Resident(position / kChunkBytes);
  c.used = ++clock_;
  return c.bytes.get() + position % kChunkBytes;
}

// Staged changes may have held more chunks than stay resident: the most
// recently used are kept.
void CFatTable::Unpin() noexcept {
  for (Chunk& c : chunks_) c.pinned = false;
  if (chunks_.size() <= kResidentChunks) return;
  std::sort(chunks_.begin(), chunks_.end(), [](const Chunk& a, const Chunk& b) { return a.used > b.used; });
  for (std::size_t i = kResidentChunks; i < chunks_.size(); ++i) {
    if (chunks_[i].used != 0) slot_of_[chunks_[i].index] = 0;
  }
  chunks_.resize(kResidentChunks);
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    if (chunks_[i].used != 0) slot_of_[chunks_[i].index] = static_cast<std::uint32_t>(i) + 1;
  }
}

std::uint32_t CFatTable::CountZeroEntries(const std::uint8_t* bytes, std::uint32_t position, std::uint32_t length,
                                          std::uint32_t width) const {
  const std::uint32_t first = std::max(position / width, kFirstDataCluster);
  const std::uint32_t end = std::min((position + length) / width, context_.layout.last_cluster() + 1);
  std::uint32_t count = 0;
  if (width == 4) {
    for (std::uint32_t n = first; n < end; ++n) count += load_le32(bytes + (n * 4 - position)) == 0;
  } else {
    for (std::uint32_t n = first; n < end; ++n) count += load_le16(bytes + (n * 2 - position)) == 0;
  }
  return count;
}

bool CFatTable::MustCompare() const {
  return !synchronized_ && !compared_ && mirror_ && context_.layout.table_copies > 1;
}

bool CFatTable::MergesCopies() const {
  return !synchronized_ && mirror_ && !context_.dialect.lone_first_copy && context_.layout.table_copies > 1;
}

// A stop between the writes of two copies, or a repair tool that wrote one
// copy only, leaves copies that disagree about some clusters. A cluster that
// any copy records as used may hold data: it is read as used (the first
// copy's value where two used values differ), so chains are read whole from
// whichever copy kept them and nothing is handed out that one of them still
// holds. At worst a cluster freed in one copy only stays lost until a
// checker reclaims it.
std::vector<std::uint32_t> CFatTable::ReadAgreed(std::uint32_t position, std::uint32_t length, std::uint8_t* out,
                                                 std::vector<std::uint8_t>& scratch, bool compare) const {
  const VolumeLayout& l = context_.layout;
  ReadTable(l.table_offset(source_copy_) + position, length, out);
  std::vector<std::uint32_t> differing;
  if (!compare) return differing;
  const bool merge = MergesCopies();
  bool any = false;
  for (std::uint32_t k = 0; k < l.table_copies; ++k) {
    if (k == source_copy_) continue;
    ReadTable(l.table_offset(k) + position, length, scratch.data());
    if (std::equal(out, out + length, scratch.begin())) continue;
    any = true;
    if (merge) MergeUsed(out, scratch.data(), position, length);
  }
  if (!any) return differing;
  // Which copies do not hold the agreed bytes (the one read from too, when
  // another copy added a used entry to it).
  try {
    for (std::uint32_t k = 0; k < l.table_copies; ++k) {
      ReadTable(l.table_offset(k) + position, length, scratch.data());
      if (!std::equal(out, out + length, scratch.begin())) differing.push_back(k);
    }
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  }
  return differing;
}

void CFatTable::MergeZeroEntries(std::uint8_t* merged, const std::uint8_t* other, std::uint32_t position,
                                 std::uint32_t length, std::uint32_t width) const {
  const std::uint32_t first = std::max(position / width, kFirstDataCluster);
  const std::uint32_t end = std::min((position + length) / width, context_.layout.last_cluster() + 1);
  for (std::uint32_t n = first; n < end; ++n) {
    std::uint8_t* into = merged + (n * width - position);
    const std::uint8_t* from = other + (n * width - position);
    if (std::all_of(into, into + width, [](std::uint8_t b) { return b == 0; })) std::copy_n(from, width, into);
  }
}

void CFatTable::Survey(bool compare) const {
  // The disk holds what memory does only while nothing is staged.
  const bool count = !free_known_ && staged_.empty();
  std::vector<std::uint8_t> source;
  std::vector<std::uint8_t> other;
  std::vector<std::uint32_t> found;
  // Copies that are merged on reading are counted as merged.
  const bool agree = compare || MergesCopies();
  try {
    source.resize(kCompareBytes);
    if (agree) other.resize(kCompareBytes);
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  }
  std::uint32_t free = 0;
  for (std::uint32_t position = 0; position < table_size_; position += kCompareBytes) {
    const std::uint32_t length = std::min(kCompareBytes, table_size_ - position);
    const bool differs = !ReadAgreed(position, length, source.data(), other, agree).empty();
    if (count) free += CountFreeIn(source.data(), position, length);
    if (!compare || !differs) continue;
    try {
      found.push_back(position);
    } catch (const std::bad_alloc&) {
      OutOfMemory();
    }
  }
  if (count) {
    free_count_ = free;
    free_known_ = true;
  }
  if (compare) {
    differences_ = std::move(found);
    compared_ = true;
  }
}

// Without staged changes memory holds what the copy in use holds, so the
// count is taken from the disk in the same pass that compares the copies
// (a put asks for the count just before its first change).
std::uint32_t CFatTable::CountFree() const {
  if (free_known_) return free_count_;
  if (staged_.empty()) {
    Survey(MustCompare());
    return free_count_;
  }
  std::uint32_t free = 0;
  for (std::uint32_t position = 0; position < table_size_; position += kChunkBytes) {
    free += CountFreeIn(At(position), position, std::min(kChunkBytes, table_size_ - position));
  }
  free_count_ = free;
  free_known_ = true;
  return free_count_;
}

// A chunk where the copies differ is written, as read (merged, see
// ReadAgreed), to every copy that does not hold it, so all copies agree
// again before the change that is mirrored to them.
void CFatTable::Synchronize() {
  const VolumeLayout& l = context_.layout;
  if (MustCompare()) Survey(true);
  std::vector<std::uint32_t> pending = std::move(differences_);
  differences_.clear();
  if (pending.empty()) {
    synchronized_ = true;
    return;
  }
  if (context_.dialect.lone_first_copy) {
    synchronized_ = true;
    mirror_ = false;  // Human68k goes on with the first copy alone
    return;
  }
  // The writes below may be the mount's first: they must not come back here.
  syncing_ = true;
  try {
    std::vector<std::uint8_t> agreed;
    std::vector<std::uint8_t> scratch;
    try {
      agreed.resize(kCompareBytes);
      scratch.resize(kCompareBytes);
    } catch (const std::bad_alloc&) {
      OutOfMemory();
    }
    for (const std::uint32_t position : pending) {
      const std::uint32_t length = std::min(kCompareBytes, table_size_ - position);
      const std::vector<std::uint32_t> stale = ReadAgreed(position, length, agreed.data(), scratch, true);
      for (const std::uint32_t k : stale) context_.Write(l.table_offset(k) + position, length, agreed.data());
    }
  } catch (...) {
    // Tried again before the next change.
    syncing_ = false;
    differences_ = std::move(pending);
    throw;
  }
  syncing_ = false;
  synchronized_ = true;
}

void CFatTable::CheckIndex(std::uint32_t n) const {
  if (n > context_.layout.last_cluster()) throw CInvalidFATException();
}

std::uint32_t CFatTable::GetEntry(std::uint32_t n) const {
  CheckIndex(n);
  return Decode(n);
}

void CFatTable::Stage(std::uint32_t n, std::uint32_t value) {
  // Entries 0 and 1 are the table's reserved head, never a cluster's.
  if (n < kFirstDataCluster) throw CInvalidFATException();
  CheckIndex(n);
  PrepareForChange();
  const std::uint32_t old = Decode(n);
  try {
    staged_.push_back({n, old, hint_});
  } catch (const std::bad_alloc&) {
    throw CMallocFatalException();
  }
  std::uint32_t position = 0;
  std::uint32_t length = 0;
  EntryBytes(n, position, length);
  chunks_[slot_of_[position / kChunkBytes] - 1].pinned = true;  // resident since Decode
  if (old == 0 && value != 0) {
    hint_ = static_cast<std::int32_t>(n);
    if (free_known_) --free_count_;
  } else if (old != 0 && value == 0) {
    if (free_known_) ++free_count_;
  }
  Encode(n, value);
  if (value == 0) lowest_free_ = std::min(lowest_free_, n);
}

void CFatTable::DropStagedTo(std::size_t mark) noexcept {
  if (mark >= staged_.size()) return;
  RestoreFrom(mark);
  staged_.resize(mark);
  if (staged_.empty()) Unpin();
}

void CFatTable::RestoreFrom(std::size_t mark) noexcept {
  // Backwards, so an entry staged twice ends with the value it had first.
  // The chunks that hold them are pinned, so nothing is read here.
  for (std::size_t k = staged_.size(); k-- > mark;) {
    const StagedChange& change = staged_[k];
    const std::uint32_t now = Decode(change.n);
    if (free_known_ && (now == 0) != (change.old == 0)) {
      if (change.old == 0) {
        ++free_count_;
      } else {
        --free_count_;
      }
    }
    Encode(change.n, change.old);
    if (change.old == 0) lowest_free_ = std::min(lowest_free_, change.n);
  }
  hint_ = staged_[mark].hint;
}

// The runs of whole sectors that hold the staged entries, each within one
// chunk.
std::vector<CFatTable::Span> CFatTable::StagedSpans() const {
  std::vector<Span> pieces;
  pieces.reserve(staged_.size());
  const std::uint32_t bps = context_.layout.bytes_per_sector;
  for (const StagedChange& change : staged_) {
    std::uint32_t position = 0;
    std::uint32_t length = 0;
    EntryBytes(change.n, position, length);
    const std::uint32_t first = position / bps;
    const std::uint32_t last = (position + length - 1) / bps;
    pieces.push_back({first * bps, (last - first + 1) * bps});
  }
  std::sort(pieces.begin(), pieces.end(), [](const Span& a, const Span& b) { return a.position < b.position; });
  std::vector<Span> spans;
  for (const Span& p : pieces) {
    // Sectors that meet or overlap become one run, up to a chunk's end.
    const bool joins = !spans.empty() && p.position <= spans.back().position + spans.back().length &&
                       p.position / kChunkBytes == spans.back().position / kChunkBytes;
    if (!joins) {
      spans.push_back(p);
      continue;
    }
    const std::uint32_t end = std::max(spans.back().position + spans.back().length, p.position + p.length);
    spans.back().length = end - spans.back().position;
  }
  return spans;
}

std::vector<std::uint32_t> CFatTable::WrittenCopies() const {
  std::vector<std::uint32_t> copies;
  if (!mirror_) {
    copies.push_back(source_copy_);
    return copies;
  }
  for (std::uint32_t k = 0; k < context_.layout.table_copies; ++k) copies.push_back(k);
  return copies;
}

std::size_t CFatTable::WriteSpans(const std::vector<Span>& spans, std::size_t limit) const {
  std::vector<std::uint8_t> scratch;
  std::size_t done = 0;
  for (const std::uint32_t k : WrittenCopies()) {
    for (const Span& span : spans) {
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
  std::vector<Span> spans;
  std::size_t total = 0;
  try {
    spans = StagedSpans();
    total = spans.size() * WrittenCopies().size();
  } catch (const std::bad_alloc&) {
    DropStaged();
    throw CMallocFatalException();
  }
  const std::size_t written = WriteSpans(spans, total);
  if (written == total) {
    staged_.clear();
    Unpin();
    return;
  }
  // A copy refused the change: put the old values back into memory and into
  // the copies that took them, so the copies keep agreeing with each other.
  // The chunks stay pinned until the old values are written.
  RestoreFrom(0);
  try {
    WriteSpans(spans, written);
  } catch (...) {
  }
  staged_.clear();
  Unpin();
  throw CDiskWriteFatalException();
}

const std::uint8_t* CFatTable::StoredBytes(std::uint32_t position, std::uint32_t /*length*/,
                                           std::vector<std::uint8_t>& /*scratch*/) const {
  return At(position);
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
  NoteCounters();
}

void CFatTable::WriteCounters() {
  if (!counters_due_) return;
  StoreCounters();
  counters_due_ = false;
}

// FAT12: two entries share three bytes. The whole table lies in the first
// chunk.
CFat12Table::CFat12Table(const FatContext& context) : CFatTable(context, kFat12EndMark) { Load(); }

std::uint32_t CFat12Table::Decode(std::uint32_t n) const {
  const std::uint8_t* p = At(n / 2 * 3);
  if (n % 2 == 0) return p[0] | ((p[1] & 0x0Fu) << 8);
  return (p[1] >> 4) | (std::uint32_t{p[2]} << 4);
}

void CFat12Table::Encode(std::uint32_t n, std::uint32_t value) {
  std::uint8_t* p = MutableAt(n / 2 * 3);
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
  length = std::min<std::uint32_t>(3, table_size() - position);
}

// The whole table is in the one chunk at position 0.
std::uint32_t CFat12Table::CountFreeIn(const std::uint8_t* bytes, std::uint32_t /*position*/,
                                       std::uint32_t /*length*/) const {
  std::uint32_t count = 0;
  for (std::uint32_t n = kFirstDataCluster; n <= context_.layout.last_cluster(); ++n) {
    const std::uint8_t* p = bytes + n / 2 * 3;
    const std::uint32_t value = n % 2 == 0 ? p[0] | ((p[1] & 0x0Fu) << 8) : (p[1] >> 4) | (std::uint32_t{p[2]} << 4);
    count += value == 0;
  }
  return count;
}

void CFat12Table::MergeUsed(std::uint8_t* merged, const std::uint8_t* other, std::uint32_t /*position*/,
                            std::uint32_t length) const {
  for (std::uint32_t n = kFirstDataCluster; n <= context_.layout.last_cluster(); ++n) {
    const std::uint32_t p = n / 2 * 3;
    if (p + 1 + n % 2 >= length) break;
    std::uint8_t* m = merged + p;
    const std::uint8_t* o = other + p;
    if (n % 2 == 0) {
      if (m[0] != 0 || (m[1] & 0x0Fu) != 0) continue;
      m[0] = o[0];
      m[1] = static_cast<std::uint8_t>((m[1] & 0xF0u) | (o[1] & 0x0Fu));
    } else {
      if ((m[1] & 0xF0u) != 0 || m[2] != 0) continue;
      m[1] = static_cast<std::uint8_t>((m[1] & 0x0Fu) | (o[1] & 0xF0u));
      m[2] = o[2];
    }
  }
}

// FAT16: the Human68k dialect stores its entries most significant byte first; memory
// holds them least significant byte first like every other table.
CFat16Table::CFat16Table(const FatContext& context) : CFatTable(context, kFat16EndMark) { Load(); }

std::uint32_t CFat16Table::Decode(std::uint32_t n) const { return load_le16(At(2 * n)); }

void CFat16Table::Encode(std::uint32_t n, std::uint32_t value) {
  store_le16(MutableAt(2 * n), static_cast<std::uint16_t>(value));
}

void CFat16Table::EntryBytes(std::uint32_t n, std::uint32_t& position, std::uint32_t& length) const {
  position = 2 * n;
  length = 2;
}

std::uint32_t CFat16Table::CountFreeIn(const std::uint8_t* bytes, std::uint32_t position, std::uint32_t length) const {
  return CountZeroEntries(bytes, position, length, 2);
}

void CFat16Table::MergeUsed(std::uint8_t* merged, const std::uint8_t* other, std::uint32_t position,
                            std::uint32_t length) const {
  MergeZeroEntries(merged, other, position, length, 2);
}

const std::uint8_t* CFat16Table::StoredBytes(std::uint32_t position, std::uint32_t length,
                                             std::vector<std::uint8_t>& scratch) const {
  const std::uint8_t* bytes = CFatTable::StoredBytes(position, length, scratch);
  if (!context_.dialect.fat16_msb_first) return bytes;
  try {
    scratch.assign(bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    throw CDiskWriteFatalException();  // as a write that did not happen
  }
  for (std::size_t i = 0; i + 1 < scratch.size(); i += 2) std::swap(scratch[i], scratch[i + 1]);
  return scratch.data();
}

void CFat16Table::ChunkLoaded(std::uint8_t* bytes, std::uint32_t length) const {
  if (!context_.dialect.fat16_msb_first) return;
  for (std::uint32_t i = 0; i + 1 < length; i += 2) std::swap(bytes[i], bytes[i + 1]);
}

// FAT32: whole 32-bit entries, and the FSInfo counters.
CFat32Table::CFat32Table(const FatContext& context) : CFatTable(context, kFat32EndMark) {
  Load();
  if (HasFsInfo()) {
    std::uint8_t counters[kFsInfoCountersSize];
    context_.Read(
        std::uint64_t{context_.layout.fsinfo_sector} * context_.layout.bytes_per_sector + fsinfo::kFreeCountAt,
        kFsInfoCountersSize, counters);
  }
}

std::uint32_t CFat32Table::Decode(std::uint32_t n) const { return load_le32(At(4 * n)); }

void CFat32Table::Encode(std::uint32_t n, std::uint32_t value) { store_le32(MutableAt(4 * n), value); }

void CFat32Table::EntryBytes(std::uint32_t n, std::uint32_t& position, std::uint32_t& length) const {
  position = 4 * n;
  length = 4;
}

std::uint32_t CFat32Table::CountFreeIn(const std::uint8_t* bytes, std::uint32_t position, std::uint32_t length) const {
  return CountZeroEntries(bytes, position, length, 4);
}

void CFat32Table::MergeUsed(std::uint8_t* merged, const std::uint8_t* other, std::uint32_t position,
                            std::uint32_t length) const {
  MergeZeroEntries(merged, other, position, length, 4);
}

// Sector 0 is the boot record itself and 0xFFFF means "none"; a sector past
// the reserved area would be table or data.
bool CFat32Table::HasFsInfo() const {
  const std::uint32_t s = context_.layout.fsinfo_sector;
  return s != 0 && s != fsinfo::kNoSector && s < context_.layout.reserved_sectors;
}

void CFat32Table::StoreCounters() {
  if (!HasFsInfo()) return;
  std::uint8_t counters[kFsInfoCountersSize];
  store_le32(counters, CountFree());
  store_le32(counters + 4, static_cast<std::uint32_t>(hint_));
  context_.Write(std::uint64_t{context_.layout.fsinfo_sector} * context_.layout.bytes_per_sector + fsinfo::kFreeCountAt,
                 kFsInfoCountersSize, counters);
}

}  // namespace rvx
