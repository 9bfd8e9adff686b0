#include "fat/fat_check.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>

#include "fat/dir_entry.h"
#include "fat/fat_exception.h"
#include "fat/fat_layout.h"
#include "fat/fat_volume.h"
#include "text/byte_order.h"
#include "text/cp932.h"

namespace rvx {

namespace {

// The table copies are read and compared this many bytes at a time.
constexpr std::uint32_t kTableReadBytes = 1u << 20;

// Bytes no stored name may hold, besides the control bytes and 0x7F.
constexpr const char kForbiddenNameBytes[] = "*?<>|\"\\/:";

// The marks of one table width: values from `reserved` below `bad` are
// reserved, `bad` marks a bad cluster, above it the chain ends.
struct TableMarks {
  std::uint32_t reserved;
  std::uint32_t bad;
};

TableMarks marks_of(FatVariant v) {
  switch (v) {
    case FatVariant::Fat12:
      return {0xFF0, 0xFF7};
    case FatVariant::Fat16:
      return {0xFFF0, 0xFFF7};
    case FatVariant::Fat32:
      break;
  }
  return {0x0FFFFFF0, 0x0FFFFFF7};
}

int fat_bits_of(FatVariant v) {
  switch (v) {
    case FatVariant::Fat12:
      return 12;
    case FatVariant::Fat16:
      return 16;
    case FatVariant::Fat32:
      break;
  }
  return 32;
}

// The copy of the table in use, as stored, decoded entry by entry. A table
// of up to kWholeTableBytes is held whole, so it is read once; a larger one
// (FAT32 only) is held in at most that many bytes of chunks, the least
// recently used giving way, and a chunk that has gone is read again.
class StoredTable {
 public:
  static constexpr std::uint32_t kWholeTableBytes = 64u << 20;
  static constexpr std::uint32_t kChunkBytes = kTableReadBytes;  // a multiple of every entry width

  StoredTable(const FatContext& context) : context_(context), layout_(context.layout) {}

  void Prepare(std::uint32_t size) {
    size_ = size;
    try {
      if (size <= kWholeTableBytes) {
        whole_.resize(size);
      } else {
        slot_of_.assign((size + kChunkBytes - 1) / kChunkBytes, 0);
      }
    } catch (const std::bad_alloc&) {
      throw CMallocException();
    }
  }

  // The bytes of the table from `position` (a chunk's start) to the end of
  // its chunk, read from the image.
  const std::uint8_t* Read(std::uint32_t position) const { return At(position); }

  std::uint32_t Entry(std::uint32_t n) const {
    switch (layout_.variant) {
      case FatVariant::Fat12: {
        const std::uint8_t* p = At(n / 2 * 3);
        if (n % 2 == 0) return p[0] | ((p[1] & 0x0Fu) << 8);
        return (p[1] >> 4) | (std::uint32_t{p[2]} << 4);
      }
      case FatVariant::Fat16: {
        const std::uint8_t* p = At(2 * n);
        return context_.dialect.fat16_msb_first ? (std::uint32_t{p[0]} << 8 | p[1]) : load_le16(p);
      }
      case FatVariant::Fat32:
        break;
    }
    // The top four bits of a FAT32 entry are not part of it.
    return load_le32(At(4 * n)) & 0x0FFFFFFF;
  }

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint32_t index = 0;
    std::uint64_t used = 0;
  };

  std::uint32_t ChunkLength(std::uint32_t index) const { return std::min(kChunkBytes, size_ - index * kChunkBytes); }

  const std::uint8_t* At(std::uint32_t position) const {
    if (slot_of_.empty()) {
      if (!whole_loaded_) {
        context_.Read(layout_.table_offset(layout_.active_copy), size_, whole_.data());
        whole_loaded_ = true;
      }
      return whole_.data() + position;
    }
    const std::uint32_t index = position / kChunkBytes;
    if (const std::uint32_t slot = slot_of_[index]; slot != 0) {
      chunks_[slot - 1].used = ++clock_;
      return chunks_[slot - 1].bytes.get() + position % kChunkBytes;
    }
    Chunk& c = FreeChunk();
    context_.Read(layout_.table_offset(layout_.active_copy) + std::uint64_t{index} * kChunkBytes, ChunkLength(index),
                  c.bytes.get());
    c.index = index;
    c.used = ++clock_;
    slot_of_[index] = static_cast<std::uint32_t>(&c - chunks_.data()) + 1;
    return c.bytes.get() + position % kChunkBytes;
  }

  Chunk& FreeChunk() const {
    if (chunks_.size() < kWholeTableBytes / kChunkBytes) {
      try {
        chunks_.reserve(kWholeTableBytes / kChunkBytes);
        Chunk fresh;
        fresh.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes);
        chunks_.push_back(std::move(fresh));
      } catch (const std::bad_alloc&) {
        throw CMallocException();
      }
      return chunks_.back();
    }
    Chunk* victim = &chunks_.front();
    for (Chunk& c : chunks_) {
      if (c.used < victim->used) victim = &c;
    }
    slot_of_[victim->index] = 0;
    return *victim;
  }

  const FatContext& context_;
  const VolumeLayout& layout_;
  std::uint32_t size_ = 0;
  mutable std::vector<std::uint8_t> whole_;
  mutable bool whole_loaded_ = false;
  mutable std::vector<Chunk> chunks_;
  mutable std::vector<std::uint32_t> slot_of_;  // chunk -> slot + 1; 0: not held
  mutable std::uint64_t clock_ = 0;
};

// One bit per cluster number.
class ClusterBits {
 public:
  explicit ClusterBits(std::uint32_t clusters) {
    try {
      words_.assign(clusters / 64 + 1, 0);
    } catch (const std::bad_alloc&) {
      throw CMallocException();
    }
  }
  bool Test(std::uint32_t c) const { return (words_[c / 64] >> (c % 64)) & 1u; }
  // Bits set here and clear in `other` (of the same size).
  std::uint64_t CountNotIn(const ClusterBits& other) const {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < words_.size(); ++i) count += std::popcount(words_[i] & ~other.words_[i]);
    return count;
  }
  void Set(std::uint32_t c) { words_[c / 64] |= std::uint64_t{1} << (c % 64); }
  void Clear() { std::fill(words_.begin(), words_.end(), 0); }

 private:
  std::vector<std::uint64_t> words_;
};

bool forbidden_name_byte(std::uint8_t b) {
  return b < 0x20 || b == 0x7F || std::strchr(kForbiddenNameBytes, b) != nullptr;
}

// Whether the bytes hold a byte no name may hold. The second byte of a
// Shift_JIS character may be any trail byte, 0x5C and 0x7C among them.
// Scanning stops at a 0x00 (the padding of a Human68k continuation).
bool bytes_hold_forbidden(const std::uint8_t* p, std::size_t n, bool zero_ends) {
  for (std::size_t i = 0; i < n; ++i) {
    if (zero_ends && p[i] == 0) return false;
    if (is_sjis_lead_byte(p[i]) && i + 1 < n && is_sjis_trail_byte(p[i + 1])) {
      ++i;
      continue;
    }
    if (forbidden_name_byte(p[i])) return true;
  }
  return false;
}

bool bad_stored_name(const DirEntry& e, bool human68k) {
  if (e[kEntryName] == ' ') return true;
  // A leading 0x05 stands for 0xE5.
  std::uint8_t name[11];
  std::memcpy(name, e.data() + kEntryName, 11);
  if (name[0] == kEntryEscapedE5) name[0] = kEntryDeleted;
  if (bytes_hold_forbidden(name, 8, false) || bytes_hold_forbidden(name + 8, 3, false)) return true;
  if (!human68k) return false;
  // Bytes 12-21 continue the base name, padded with zeros.
  const std::uint8_t* more = e.data() + kHuman68kContinuation;
  if (bytes_hold_forbidden(more, kHuman68kContinuationLength, true)) return true;
  const std::uint8_t* end = more + kHuman68kContinuationLength;
  const std::uint8_t* zero = std::find(more, end, 0);
  return std::any_of(zero, end, [](std::uint8_t b) { return b != 0; });
}

bool is_dot_name(const DirEntry& e, bool two) {
  static constexpr char kDot[] = ".          ";
  static constexpr char kDotDot[] = "..         ";
  return std::memcmp(e.data(), two ? kDotDot : kDot, 11) == 0;
}

// A folder that has been reached, for the rule that a folder entry must not
// name its own folder or one above it.
struct FolderNode {
  std::uint32_t first = 0;  // 0: the fixed root area
  std::size_t parent = kNoParent;
  static constexpr std::size_t kNoParent = ~std::size_t{0};
};

// A folder waiting to be read: its chain has been walked (`clusters` of it
// are sound) and claimed.
struct PendingFolder {
  std::string path;
  std::size_t node = 0;
  std::uint32_t clusters = 0;
};

class VolumeChecker {
 public:
  VolumeChecker(CFatVolume& volume, CheckReport& out)
      : context_(volume.Context()),
        layout_(volume.Layout()),
        marks_(marks_of(layout_.variant)),
        human68k_(context_.dialect.human68k_names),
        table_(context_),
        claimed_(layout_.last_cluster() + 1),
        used_(layout_.last_cluster() + 1),
        out_(out) {}

  void Run() {
    out_.cluster_count = layout_.cluster_count;
    out_.fat_bits = fat_bits_of(layout_.variant);
    out_.human68k = human68k_;
    ReadTable();
    WalkTree();
    if (!shared_.empty()) NameSharers();
    CountLost();
    CheckFsInfo();
  }

 private:
  void Report(CheckFinding kind, const std::string& path, std::uint64_t value = 0, std::uint64_t expected = 0) {
    if (resolving_) return;
    try {
      out_.problems.push_back({.kind = kind, .path = path, .other_path = {}, .value = value, .expected = expected});
    } catch (const std::bad_alloc&) {
      throw CMallocException();
    }
  }

  // The copy in use into memory, each other copy compared with it as it
  // is read. Copies are not compared where only one is in use (FAT32
  // without mirroring) or where they may differ (Human68k).
  // The table's one pass: the copy in use read chunk by chunk, each other
  // copy compared with it as it is read, and every entry classed. Copies
  // are not compared where only one is in use (FAT32 without mirroring) or
  // where they may differ (Human68k).
  void ReadTable() {
    const std::uint64_t bps = layout_.bytes_per_sector;
    const std::uint64_t needed = (table_bytes_needed(layout_) + bps - 1) / bps * bps;
    const auto size = static_cast<std::uint32_t>(std::min(needed, layout_.table_bytes()));
    table_.Prepare(size);
    std::vector<std::uint8_t> other;
    const bool compare = !layout_.single_copy && !context_.dialect.lone_first_copy && layout_.table_copies > 1;
    try {
      if (compare) other.resize(std::min(size, kTableReadBytes));
    } catch (const std::bad_alloc&) {
      throw CMallocException();
    }
    std::vector<bool> differs(layout_.table_copies, false);
    const std::uint32_t in_use = layout_.active_copy;
    const std::uint32_t chunk = StoredTable::kChunkBytes;
    for (std::uint32_t position = 0; position < size; position += chunk) {
      const std::uint32_t length = std::min(chunk, size - position);
      const std::uint8_t* mine = table_.Read(position);
      for (std::uint32_t k = 0; compare && k < layout_.table_copies; ++k) {
        if (k == in_use || differs[k]) continue;
        context_.Read(layout_.table_offset(k) + position, length, other.data());
        if (std::memcmp(mine, other.data(), length) != 0) differs[k] = true;
      }
      ClassEntries(position, length);
    }
    for (std::uint32_t k = 0; k < layout_.table_copies; ++k) {
      if (differs[k]) Report(CheckFinding::CopiesDiffer, {}, k + 1, in_use + 1);
    }
  }

  // The entries whose bytes lie in the chunk at `position` (FAT12 and
  // FAT16 tables are one chunk): free ones counted, used ones marked, those
  // pointing nowhere noted.
  void ClassEntries(std::uint32_t position, std::uint32_t length) {
    std::uint32_t first = kFirstDataCluster;
    std::uint32_t end = layout_.last_cluster() + 1;
    if (layout_.variant == FatVariant::Fat32) {
      first = std::max(position / 4, kFirstDataCluster);
      end = std::min((position + length) / 4, end);
    }
    for (std::uint32_t c = first; c < end; ++c) {
      const std::uint32_t v = table_.Entry(c);
      if (v == 0) {
        ++free_;
        continue;
      }
      if (v == marks_.bad) continue;
      used_.Set(c);
      ++out_.used_clusters;
      if (OutOfRange(v)) NoteOutOfRange(c);
    }
  }

  void NoteOutOfRange(std::uint32_t c) {
    try {
      out_of_range_.push_back(c);
    } catch (const std::bad_alloc&) {
      throw CMallocException();
    }
  }

  // The count FSInfo should hold is the one the volume has once its
  // problems are mended: the free clusters, the lost ones, and the clusters
  // of chains beyond their file's size.
  void CheckFsInfo() {
    if (layout_.variant != FatVariant::Fat32) return;
    std::uint32_t stored = 0;
    if (!read_fsinfo_free(context_, stored)) return;
    const std::uint64_t mended = std::uint64_t{free_} + lost_ + beyond_size_;
    if (stored != mended) Report(CheckFinding::FsInfoFreeWrong, {}, stored, mended);
  }

  bool OutOfRange(std::uint32_t v) const { return v == 1 || (v > layout_.last_cluster() && v < marks_.bad); }

  // Whether cluster `c` is among the first `count` clusters of the chain
  // from `first` (those have been walked already and are sound).
  bool InChain(std::uint32_t first, std::uint32_t count, std::uint32_t c) const {
    std::uint32_t at = first;
    for (std::uint32_t k = 0; k < count; ++k) {
      if (at == c) return true;
      at = table_.Entry(at);
    }
    return false;
  }

  void Claim(std::uint32_t c, const std::string& path) {
    claimed_.Set(c);
    if (!resolving_) return;
    if (auto it = owners_.find(c); it != owners_.end() && it->second.empty()) it->second = path;
  }

  // Walks the chain of an entry as far as it is sound and claims its
  // clusters. `size` is the file size, or -1 for a folder. Returns the
  // number of sound clusters.
  std::uint32_t WalkChain(std::uint32_t first, std::int64_t size, const std::string& path) {
    const std::uint64_t cluster_size = layout_.cluster_size();
    std::uint32_t count = 0;
    bool longer_than_size = false;
    if (first != 0 && !layout_.is_data_cluster(first)) {
      Report(CheckFinding::StartOutOfRange, path, first);
    } else {
      for (std::uint32_t c = first; c != 0;) {
        // Beyond the size the chain is cut: what follows is claimed quietly.
        if (size >= 0 && !longer_than_size && static_cast<std::uint64_t>(size) <= count * cluster_size) {
          Report(CheckFinding::ChainBeyondSize, path, static_cast<std::uint64_t>(size), count * cluster_size);
          longer_than_size = true;
        }
        const bool quiet = longer_than_size;
        if (claimed_.Test(c)) {
          if (quiet) break;
          if (InChain(first, count, c)) {
            Report(CheckFinding::ChainLoop, path, c);
          } else {
            Report(CheckFinding::SharedClusters, path, c);
            NoteShared(c);
          }
          break;
        }
        const std::uint32_t v = table_.Entry(c);
        if (v == 0 || v == marks_.bad) {
          if (!quiet) Report(v == 0 ? CheckFinding::ChainFreeCluster : CheckFinding::ChainBadCluster, path, c);
          break;
        }
        Claim(c, path);
        if (!quiet) ++count;
        if (quiet && !resolving_) ++beyond_size_;
        if (v > marks_.bad) break;
        if (OutOfRange(v)) {
          if (!quiet) {
            const bool reserved = v == 1 || v >= marks_.reserved;
            Report(reserved ? CheckFinding::ChainReserved : CheckFinding::ChainPastEnd, path, c, v);
          }
          break;
        }
        c = v;
      }
    }
    if (size >= 0 && !longer_than_size && static_cast<std::uint64_t>(size) > count * cluster_size) {
      Report(CheckFinding::SizeBeyondChain, path, static_cast<std::uint64_t>(size), count * cluster_size);
    }
    return count;
  }

  void NoteShared(std::uint32_t c) {
    if (resolving_) return;
    try {
      shared_.push_back(out_.problems.size() - 1);
      owners_.emplace(c, std::string{});
    } catch (const std::bad_alloc&) {
      throw CMallocException();
    }
  }

  // The entries of a folder: the fixed root area, or `clusters` clusters of
  // the chain from `first`, read in runs of consecutive clusters. At most
  // the entries a folder may hold are read.
  std::vector<DirEntry> ReadFolder(std::uint32_t first, std::uint32_t clusters) const {
    std::vector<DirEntry> entries;
    if (first == 0) {
      entries.resize(layout_.root_entries);
      if (!entries.empty())
        context_.Read(layout_.root_offset(), layout_.root_entries * kDirEntrySize, entries[0].data());
      return entries;
    }
    const std::uint32_t per_cluster = layout_.entries_per_cluster;
    clusters = std::min(clusters, (kMaxDirectoryEntries + per_cluster - 1) / per_cluster);
    try {
      entries.resize(std::uint64_t{clusters} * per_cluster);
    } catch (const std::bad_alloc&) {
      throw CMallocException();
    }
    std::uint32_t c = first;
    for (std::uint32_t k = 0; k < clusters;) {
      std::uint32_t run = 1;
      std::uint32_t next = table_.Entry(c);
      while (k + run < clusters && next == c + run) {
        ++run;
        next = table_.Entry(c + run - 1);
      }
      context_.Read(layout_.cluster_offset(c), run * layout_.cluster_size(),
                    entries[std::uint64_t{k} * per_cluster].data());
      k += run;
      c = next;
    }
    return entries;
  }

  std::string EntryName(std::span<const DirEntry> entries, std::uint32_t i) const {
    if (human68k_) {
      char name[kHuman68kDisplaySize];
      human68k_display(entries[i], name);
      return name;
    }
    char name[kLongDisplaySize];
    long_display(entries, i, name);
    return name;
  }

  std::uint32_t ClusterOf(const DirEntry& e) const {
    std::uint32_t c = load_le16(e.data() + kEntryClusterLow);
    if (layout_.variant == FatVariant::Fat32) c |= std::uint32_t{load_le16(e.data() + kEntryClusterHigh)} << 16;
    return c;
  }

  bool NamesFolderAbove(std::size_t node, std::uint32_t c) const {
    for (std::size_t n = node; n != FolderNode::kNoParent; n = nodes_[n].parent) {
      if (nodes_[n].first == c) return true;
    }
    return false;
  }

  // "." names the folder itself, ".." its parent (0 for the root; a FAT32
  // ".." may also name the root's cluster).
  void CheckDots(std::span<const DirEntry> entries, const PendingFolder& folder) {
    const FolderNode& node = nodes_[folder.node];
    const std::uint32_t parent = node.parent == 0 ? 0 : nodes_[node.parent].first;
    const bool has_dot =
        !entries.empty() && classify_entry(entries[0]) == EntryClass::Folder && is_dot_name(entries[0], false);
    if (!has_dot) {
      Report(CheckFinding::DotMissing, folder.path);
    } else if (ClusterOf(entries[0]) != node.first) {
      Report(CheckFinding::DotWrong, folder.path, ClusterOf(entries[0]), node.first);
    }
    const bool has_dotdot =
        entries.size() > 1 && classify_entry(entries[1]) == EntryClass::Folder && is_dot_name(entries[1], true);
    if (!has_dotdot) {
      Report(CheckFinding::DotDotMissing, folder.path);
      return;
    }
    const std::uint32_t named = ClusterOf(entries[1]);
    const bool root_cluster = node.parent == 0 && layout_.variant == FatVariant::Fat32 && named == layout_.root_cluster;
    if (named != parent && !root_cluster) Report(CheckFinding::DotDotWrong, folder.path, named, parent);
  }

  // Checks the entries of one folder and walks their chains; the folders
  // among them are added to `pending` in the order they stand.
  void CheckFolder(const PendingFolder& folder, std::vector<PendingFolder>& found) {
    const bool is_root = folder.node == 0;
    const std::vector<DirEntry> entries = ReadFolder(nodes_[folder.node].first, folder.clusters);
    if (!is_root) CheckDots(entries, folder);
    const std::string prefix = is_root ? std::string{} : folder.path;
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
      const DirEntry& e = entries[i];
      const EntryClass kind = classify_entry(e);
      if (kind == EntryClass::EndMarker) break;
      if (kind != EntryClass::File && kind != EntryClass::Folder) continue;
      if (kind == EntryClass::Folder && (is_dot_name(e, false) || is_dot_name(e, true))) continue;
      const std::string path = prefix + "/" + EntryName(entries, i);
      if (bad_stored_name(e, human68k_)) Report(CheckFinding::BadName, path);
      const std::uint32_t c = ClusterOf(e);
      if (kind == EntryClass::File) {
        ++(resolving_ ? scratch_count_ : out_.files);
        WalkChain(c, load_le32(e.data() + kEntrySize), path);
        continue;
      }
      ++(resolving_ ? scratch_count_ : out_.folders);
      if (c != 0 && NamesFolderAbove(folder.node, c)) {
        Report(CheckFinding::FolderAbove, path, c);
        continue;
      }
      const std::uint32_t clusters = WalkChain(c, -1, path);
      if (clusters == 0) continue;
      try {
        nodes_.push_back({.first = c, .parent = folder.node});
        found.push_back({.path = path, .node = nodes_.size() - 1, .clusters = clusters});
      } catch (const std::bad_alloc&) {
        throw CMallocException();
      }
    }
  }

  // Depth first, each folder's entries all checked before its first
  // subfolder is entered.
  void WalkTree() {
    nodes_.clear();
    claimed_.Clear();
    // The FAT32 root is a chain like any folder's; FAT12 and FAT16 have the
    // fixed area (first cluster 0).
    std::uint32_t root_first = 0;
    std::uint32_t root_clusters = 0;
    if (layout_.variant == FatVariant::Fat32) {
      root_first = layout_.root_cluster;
      root_clusters = WalkChain(root_first, -1, "/");
      if (root_clusters == 0) return;
    }
    nodes_.push_back({.first = root_first, .parent = FolderNode::kNoParent});
    std::vector<PendingFolder> stack;
    stack.push_back({.path = "/", .node = 0, .clusters = root_clusters});
    std::vector<PendingFolder> found;
    while (!stack.empty()) {
      const PendingFolder folder = std::move(stack.back());
      stack.pop_back();
      found.clear();
      CheckFolder(folder, found);
      for (auto it = found.rbegin(); it != found.rend(); ++it) stack.push_back(std::move(*it));
    }
  }

  // A cluster found in a second chain was claimed by an earlier one: the
  // walk is made again, quietly, to name the chain that claimed it first.
  void NameSharers() {
    resolving_ = true;
    WalkTree();
    resolving_ = false;
    for (const std::size_t k : shared_) {
      CheckProblem& p = out_.problems[k];
      p.other_path = owners_[static_cast<std::uint32_t>(p.value)];
    }
  }

  // Used clusters no chain claimed, counted over the two bitmaps: the
  // table is not read again.
  void CountLost() {
    lost_ = static_cast<std::uint32_t>(used_.CountNotIn(claimed_));
    for (const std::uint32_t c : out_of_range_) {
      if (!claimed_.Test(c)) Report(CheckFinding::LostOutOfRange, {}, c, table_.Entry(c));
    }
    if (lost_ != 0) Report(CheckFinding::LostClusters, {}, lost_, std::uint64_t{lost_} * layout_.cluster_size());
  }

  const FatContext& context_;
  const VolumeLayout& layout_;
  TableMarks marks_;
  bool human68k_;
  StoredTable table_;
  ClusterBits claimed_;
  ClusterBits used_;                         // entries neither free nor bad
  std::vector<std::uint32_t> out_of_range_;  // clusters whose entries point nowhere
  CheckReport& out_;
  std::uint32_t free_ = 0;
  std::uint32_t lost_ = 0;
  std::uint32_t beyond_size_ = 0;  // clusters of chains past their file's size
  std::vector<FolderNode> nodes_;
  bool resolving_ = false;
  std::uint32_t scratch_count_ = 0;
  std::vector<std::size_t> shared_;              // problems of kind SharedClusters
  std::map<std::uint32_t, std::string> owners_;  // shared cluster -> first chain's path
};

}  // namespace

bool read_fsinfo_free(const FatContext& context, std::uint32_t& free) {
  const VolumeLayout& l = context.layout;
  const std::uint32_t s = l.fsinfo_sector;
  if (s == 0 || s == fsinfo::kNoSector || s >= l.reserved_sectors || l.bytes_per_sector < 512) return false;
  std::uint8_t sector[512];
  context.Read(std::uint64_t{s} * l.bytes_per_sector, sizeof sector, sector);
  if (load_le32(sector) != fsinfo::kLeadSignature ||
      load_le32(sector + fsinfo::kStructAt) != fsinfo::kStructSignature) {
    return false;
  }
  free = load_le32(sector + fsinfo::kFreeCountAt);
  return free != fsinfo::kUnknownCount;
}

void CheckVolume(CFatVolume& volume, CheckReport& out) { VolumeChecker(volume, out).Run(); }

void ReadVolumeUsage(CFatVolume& volume, VolumeUsage& out) {
  const VolumeLayout& l = volume.Layout();
  out.fat_bits = fat_bits_of(l.variant);
  out.human68k = volume.Context().dialect.human68k_names;
  out.cluster_size = l.cluster_size();
  out.cluster_count = l.cluster_count;
  out.free_clusters = volume.Table().CountFree();
  out.fsinfo_known = l.variant == FatVariant::Fat32 && read_fsinfo_free(volume.Context(), out.fsinfo_free);
  out.label.clear();
  // A root folder that cannot be read leaves the label unknown; the
  // figures stand without it.
  try {
    volume.PrepareRoot();
  } catch (const CException&) {
    return;
  }
  const std::span<const DirEntry> entries = volume.Root()->Entries();
  for (std::uint32_t i = 0; i < volume.Root()->EndIndex(); ++i) {
    if (classify_entry(entries[i]) != EntryClass::VolumeLabel) continue;
    std::string text(reinterpret_cast<const char*>(entries[i].data()), 11);
    text.erase(text.find_last_not_of(' ') + 1);
    out.label = text;
    break;
  }
}

const char* fat_type_name(int fat_bits, bool human68k) {
  if (human68k) return "Human68k";
  return fat_bits == 12 ? "FAT12" : fat_bits == 16 ? "FAT16" : "FAT32";
}

const char* check_finding_name(CheckFinding kind) {
  switch (kind) {
    case CheckFinding::ChainLoop:
      return "chain-loop";
    case CheckFinding::ChainFreeCluster:
      return "chain-free-cluster";
    case CheckFinding::ChainBadCluster:
      return "chain-bad-cluster";
    case CheckFinding::ChainReserved:
      return "chain-reserved";
    case CheckFinding::ChainPastEnd:
      return "chain-past-end";
    case CheckFinding::StartOutOfRange:
      return "start-out-of-range";
    case CheckFinding::SharedClusters:
      return "shared-clusters";
    case CheckFinding::FolderAbove:
      return "folder-above";
    case CheckFinding::LostClusters:
      return "lost-clusters";
    case CheckFinding::LostOutOfRange:
      return "lost-out-of-range";
    case CheckFinding::SizeBeyondChain:
      return "size-beyond-chain";
    case CheckFinding::ChainBeyondSize:
      return "chain-beyond-size";
    case CheckFinding::CopiesDiffer:
      return "copies-differ";
    case CheckFinding::FsInfoFreeWrong:
      return "fsinfo-free-wrong";
    case CheckFinding::DotMissing:
      return "dot-missing";
    case CheckFinding::DotWrong:
      return "dot-wrong";
    case CheckFinding::DotDotMissing:
      return "dotdot-missing";
    case CheckFinding::DotDotWrong:
      return "dotdot-wrong";
    case CheckFinding::BadName:
      return "bad-name";
  }
  return "unknown";
}

namespace {

std::string format(const char* fmt, unsigned long long a, unsigned long long b) {
  char text[160];
  std::snprintf(text, sizeof text, fmt, a, b);
  return text;
}

}  // namespace

std::string describe_check_problem(const CheckProblem& p) {
  const unsigned long long a = p.value;
  const unsigned long long b = p.expected;
  std::string text;
  switch (p.kind) {
    case CheckFinding::ChainLoop:
      text = format("cluster chain loops back to cluster %llu", a, b);
      break;
    case CheckFinding::ChainFreeCluster:
      text = format("cluster chain reaches free cluster %llu", a, b);
      break;
    case CheckFinding::ChainBadCluster:
      text = format("cluster chain reaches bad cluster %llu", a, b);
      break;
    case CheckFinding::ChainReserved:
      text = format("cluster %llu of the chain holds reserved value 0x%llX", a, b);
      break;
    case CheckFinding::ChainPastEnd:
      text = format("cluster %llu of the chain points past the last cluster (to %llu)", a, b);
      break;
    case CheckFinding::StartOutOfRange:
      text = format("first cluster %llu is not a data cluster", a, b);
      break;
    case CheckFinding::SharedClusters:
      text = format("cluster %llu is shared with ", a, b) + p.other_path;
      break;
    case CheckFinding::FolderAbove:
      text = format("folder entry names its own folder or one above it (cluster %llu)", a, b);
      break;
    case CheckFinding::LostClusters:
      text = format("%llu lost clusters (%llu bytes) are marked used but lie in no chain", a, b);
      break;
    case CheckFinding::LostOutOfRange:
      text = format("lost cluster %llu points past the last cluster (to %llu)", a, b);
      break;
    case CheckFinding::SizeBeyondChain:
      text = format("file size %llu is more than its cluster chain holds (%llu bytes)", a, b);
      break;
    case CheckFinding::ChainBeyondSize:
      text = format("file size %llu leaves whole clusters of its chain unused (chain longer than %llu bytes)", a, b);
      break;
    case CheckFinding::CopiesDiffer:
      text = format("allocation table copy %llu differs from copy %llu", a, b);
      break;
    case CheckFinding::FsInfoFreeWrong:
      text = format("FSInfo free cluster count %llu is wrong (should be %llu)", a, b);
      break;
    case CheckFinding::DotMissing:
      text = "\".\" entry is missing";
      break;
    case CheckFinding::DotWrong:
      text = format("\".\" entry names cluster %llu, not the folder's %llu", a, b);
      break;
    case CheckFinding::DotDotMissing:
      text = "\"..\" entry is missing";
      break;
    case CheckFinding::DotDotWrong:
      text = format("\"..\" entry names cluster %llu, not the parent's %llu", a, b);
      break;
    case CheckFinding::BadName:
      text = "name holds a byte no name may hold";
      break;
  }
  return p.path.empty() ? text : p.path + ": " + text;
}

}  // namespace rvx
