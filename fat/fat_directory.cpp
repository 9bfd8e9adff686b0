#include "fat/fat_directory.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "fat/fat_exception.h"
#include "fat/fat_gather.h"
#include "text/byte_order.h"

namespace rvx {

static_assert(sizeof(DirEntry) == kDirEntrySize, "directory entries are read and written as raw bytes");

namespace {

constexpr std::uint8_t kDotName[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr std::uint8_t kDotDotName[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

bool has_name(const DirEntry& e, const std::uint8_t (&name)[11]) { return std::memcmp(e.data(), name, 11) == 0; }

bool is_dot_entry(const DirEntry& e) { return has_name(e, kDotName) || has_name(e, kDotDotName); }

std::uint8_t* entry_bytes(std::vector<DirEntry>& entries, std::size_t i) {
  return reinterpret_cast<std::uint8_t*>(entries.data() + i);
}

}  // namespace

CDirectory::CDirectory(const FatContext& context, CFatTable& table, std::uint32_t first_cluster)
    : context_(context), table_(table), first_cluster_(first_cluster) {}

// Releases the loaded tree beneath with a work list rather than by nested
// destructors, so a deeply nested folder tree cannot exhaust the stack.
CDirectory::~CDirectory() {
  std::vector<std::unique_ptr<CClusterDirectory>> pending;
  const auto take_children = [&pending](CDirectory& dir) {
    for (auto& child : dir.children_) {
      if (child) pending.push_back(std::move(child));
    }
  };
  try {
    take_children(*this);
    while (!pending.empty()) {
      std::unique_ptr<CClusterDirectory> dir = std::move(pending.back());
      pending.pop_back();
      take_children(*dir);
    }
  } catch (...) {
    // Out of memory for the list: what is left goes the nested way.
  }
}

void CDirectory::Loaded() {
  try {
    children_.resize(entries_.size());
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
  end_ = 0;
  while (end_ < entries_.size() && entries_[end_][0] != kEntryEndMarker) {
    if (entries_[end_][0] == kEntryDeleted) deleted_.insert(end_);
    ++end_;
  }
}

std::uint32_t CDirectory::EntryCluster(const DirEntry& e) const {
  std::uint32_t c = load_le16(e.data() + kEntryClusterLow);
  if (context_.layout.variant == FatVariant::Fat32) c |= std::uint32_t{load_le16(e.data() + kEntryClusterHigh)} << 16;
  return c;
}

CDirectory* CDirectory::Descend(const EntryPath& path, std::size_t from) {
  CDirectory* dir = this;
  for (std::size_t k = from; k < path.size(); ++k) {
    const std::uint32_t i = path[k];
    if (i >= dir->EntryCount()) throw CNotFoundException();
    const DirEntry& e = dir->entries_[i];
    if (classify_entry(e) != EntryClass::Folder || is_dot_entry(e)) throw CNotFoundException();
    dir = &dir->Child(i);
  }
  return dir;
}

void CDirectory::List(std::vector<ListingRecord>& out) const {
  const auto listed = [](const DirEntry& e) {
    const EntryClass kind = classify_entry(e);
    return kind != EntryClass::Deleted && kind != EntryClass::LongName;
  };
  try {
    // Records are some hundred bytes each: grown by doubling, a large folder
    // would touch twice its size in fresh pages and copy it along the way.
    out.reserve(out.size() +
                static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.begin() + end_, listed)));
    for (std::uint32_t i = 0; i < end_; ++i) {
      if (!listed(entries_[i])) continue;
      ListingRecord& record = out.emplace_back();
      fill_listing_record(entries_, i, record);
      record.first_cluster = EntryCluster(entries_[i]);
    }
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
}

CClusterDirectory& CDirectory::Child(std::uint32_t i) {
  if (i >= EntryCount() || classify_entry(entries_[i]) != EntryClass::Folder) throw CNotFoundException();
  if (children_[i]) return *children_[i];
  const std::uint32_t c = EntryCluster(entries_[i]);
  if (!context_.layout.is_data_cluster(c)) throw CInvalidFATException();
  // A folder that names one of its own ancestors would be walked for ever.
  for (const CDirectory* a = this; a != nullptr; a = a->Parent()) {
    if (a->FirstCluster() == c) throw CInvalidFATException();
  }
  children_[i] = make_owned<CClusterDirectory>(context_, table_, this, c);
  return *children_[i];
}

void CDirectory::ReleaseChild(std::uint32_t i) {
  if (i < children_.size()) children_[i].reset();
}

const DirectoryNameIndex& CDirectory::NameIndex() {
  if (!names_built_) {
    names_.rebuild(entries_);
    names_built_ = true;
  }
  return names_;
}

void CDirectory::NameAdded(std::uint32_t short_index) {
  if (names_built_) names_.add(entries_, short_index);
}

void CDirectory::NameRemoved(std::uint32_t short_index) {
  if (names_built_) names_.remove(entries_, short_index);
}

// Keeps the end marker and the set of deleted entries in step with a change
// of entry i.
void CDirectory::TrackWrite(std::uint32_t i) {
  const std::uint8_t b = entries_[i][0];
  if (i < end_) {
    if (b == kEntryEndMarker) {
      end_ = i;
      deleted_.erase(deleted_.lower_bound(i), deleted_.end());
    } else if (b == kEntryDeleted) {
      deleted_.insert(i);
    } else {
      deleted_.erase(i);
    }
    return;
  }
  if (i != end_ || b == kEntryEndMarker) return;
  while (end_ < entries_.size() && entries_[end_][0] != kEntryEndMarker) {
    if (entries_[end_][0] == kEntryDeleted) deleted_.insert(end_);
    ++end_;
  }
}

void CDirectory::WriteEntry(std::uint32_t i, const DirEntry& entry) { WriteEntries(i, std::span(&entry, 1)); }

void CDirectory::WriteEntries(std::uint32_t first, std::span<const DirEntry> entries) {
  if (first >= EntryCount() || entries.size() > EntryCount() - first) throw CInvalidFATException();
  const std::uint32_t count = static_cast<std::uint32_t>(entries.size());
  for (std::uint32_t k = 0; k < count; ++k) {
    entries_[first + k] = entries[k];
    TrackWrite(first + k);
  }
  WriteStored(first, count);
}

// The whole sectors that hold the entries go to the gathered changes; a
// sector never spans two clusters, and the entries of one lie side by side in
// memory.
void CDirectory::WriteStored(std::uint32_t first, std::uint32_t count) {
  const std::uint32_t per_sector = context_.layout.bytes_per_sector / kDirEntrySize;
  const std::uint32_t end = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(EntryCount(), (std::uint64_t{first} + count + per_sector - 1) / per_sector * per_sector));
  for (std::uint32_t i = first - first % per_sector; i < end; i += per_sector) {
    const std::uint32_t n = std::min(per_sector, end - i);
    context_.gather->FolderSectors(EntryOffset(i), n * kDirEntrySize, entries_[i].data());
  }
}

std::uint32_t CDirectory::LongNameCount(std::uint32_t i) const {
  const std::uint8_t sum = short_name_checksum(entries_[i].data());
  for (std::uint32_t k = 1; k <= kLongNameMaxEntries && k <= i; ++k) {
    const DirEntry& e = entries_[i - k];
    if (classify_entry(e) != EntryClass::LongName || e[kLongNameChecksum] != sum) return 0;
    if (e[0] == (k | kLongNameLastFlag)) return k;
    if (e[0] != k) return 0;
  }
  return 0;
}

void CDirectory::MarkDeleted(std::uint32_t i) {
  if (i >= EntryCount()) throw CInvalidFATException();
  if (names_built_) names_.remove(entries_, i);
  const std::uint32_t count = LongNameCount(i);
  for (std::uint32_t k = 0; k <= count; ++k) {
    entries_[i - k][0] = kEntryDeleted;
    TrackWrite(i - k);
  }
  // The other bytes of the entries are what the disk holds already.
  WriteStored(i - count, count + 1);
}

void CDirectory::WriteLongName(std::uint32_t short_index, const DirEntry& short_entry, std::u16string_view name) {
  const std::vector<DirEntry> parts = build_long_name_entries(name, short_name_checksum(short_entry.data()));
  if (parts.size() > short_index) throw CInvalidFATException();
  // The last part goes nearest the front: reversed, they are in disk order.
  const std::vector<DirEntry> in_order(parts.rbegin(), parts.rend());
  WriteEntries(short_index - static_cast<std::uint32_t>(parts.size()), in_order);
}

void CDirectory::WriteNamedEntry(std::uint32_t short_index, const DirEntry& short_entry, std::u16string_view name) {
  std::vector<DirEntry> run;
  if (!name.empty()) {
    const std::vector<DirEntry> parts = build_long_name_entries(name, short_name_checksum(short_entry.data()));
    if (parts.size() > short_index) throw CInvalidFATException();
    run.assign(parts.rbegin(), parts.rend());
  }
  run.push_back(short_entry);
  WriteEntries(short_index + 1 - static_cast<std::uint32_t>(run.size()), run);
}

// First fit over the loaded entries: a run of deleted entries, or the run in
// front of the end marker together with everything from the marker on.
std::uint32_t CDirectory::FindFreeRun(std::uint32_t n, std::uint32_t& missing) const {
  std::uint32_t run = 0;
  std::uint32_t previous = kNoRun;
  for (const std::uint32_t d : deleted_) {
    run = (previous != kNoRun && d == previous + 1) ? run + 1 : 1;
    previous = d;
    if (run >= n) return d;
  }
  const std::uint32_t trailing = (previous != kNoRun && previous + 1 == end_) ? run : 0;
  const std::uint32_t tail = EntryCount() - end_;
  if (trailing + tail >= n) return end_ + (n - trailing) - 1;
  missing = n - trailing - tail;
  return kNoRun;
}

void CDirectory::AppendEmptyEntries(std::uint32_t count) {
  entries_.resize(entries_.size() + count, DirEntry{});
  children_.resize(entries_.size());
}

// The fixed root area.
CRootDirectory::CRootDirectory(const FatContext& context, CFatTable& table) : CDirectory(context, table, 0) {
  const std::uint32_t count = context.layout.root_entries;
  try {
    entries_.assign(count, DirEntry{});
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
  if (count > 0) context.Read(context.layout.root_offset(), count * kDirEntrySize, entry_bytes(entries_, 0));
  Loaded();
}

std::uint64_t CRootDirectory::EntryOffset(std::uint32_t i) const {
  return context_.layout.root_offset() + std::uint64_t{kDirEntrySize} * i;
}

std::uint32_t CRootDirectory::ReserveEntries(std::uint32_t n) {
  std::uint32_t missing = 0;
  const std::uint32_t s = FindFreeRun(n, missing);
  if (s == kNoRun) throw COutOfClusterException();
  return s;
}

std::uint64_t CRootDirectory::ClustersToReserve(std::uint32_t n) const {
  std::uint32_t missing = 0;
  return FindFreeRun(n, missing) == kNoRun ? kNoRoom : 0;
}

// Cluster folders.
CClusterDirectory::CClusterDirectory(const FatContext& context, CFatTable& table, CDirectory* parent,
                                     std::uint32_t first_cluster)
    : CDirectory(context, table, first_cluster), parent_(parent) {
  ReadClusters();
  Loaded();
  if (parent_ != nullptr) CheckHead();
}

void CClusterDirectory::ReadClusters() {
  const VolumeLayout& l = context_.layout;
  if (!l.is_data_cluster(first_cluster_)) throw CInvalidFATException();
  clusters_ = table_.Chain(first_cluster_);
  if (std::uint64_t{clusters_.size()} * l.entries_per_cluster > kMaxDirectoryEntries) throw CInvalidFATException();
  try {
    entries_.assign(clusters_.size() * l.entries_per_cluster, DirEntry{});
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
  // Runs of consecutive clusters are read in one transfer.
  for (std::size_t k = 0; k < clusters_.size();) {
    std::size_t run = 1;
    while (k + run < clusters_.size() && clusters_[k + run] == clusters_[k] + run) ++run;
    context_.Read(l.cluster_offset(clusters_[k]), static_cast<std::uint32_t>(run * l.cluster_size()),
                  entry_bytes(entries_, k * l.entries_per_cluster));
    k += run;
  }
}

// A sub-folder begins with "." naming itself and ".." naming its parent (0
// for a parent that is the root).
void CClusterDirectory::CheckHead() const {
  const DirEntry& dot = entries_[0];
  const DirEntry& dotdot = entries_[1];
  const std::uint32_t parent_cluster = parent_->Parent() != nullptr ? parent_->FirstCluster() : 0;
  if (!has_name(dot, kDotName) || !(dot[kEntryAttributes] & kAttrFolder) || EntryCluster(dot) != first_cluster_ ||
      !has_name(dotdot, kDotDotName) || !(dotdot[kEntryAttributes] & kAttrFolder) ||
      EntryCluster(dotdot) != parent_cluster) {
    throw CInvalidFATException();
  }
}

std::uint64_t CClusterDirectory::EntryOffset(std::uint32_t i) const {
  const std::uint32_t per_cluster = context_.layout.entries_per_cluster;
  if (i / per_cluster >= clusters_.size()) throw CInvalidFATException();
  return context_.layout.cluster_offset(clusters_[i / per_cluster]) + std::uint64_t{kDirEntrySize} * (i % per_cluster);
}

std::uint32_t CClusterDirectory::ReserveEntries(std::uint32_t n) {
  std::uint32_t missing = 0;
  const std::uint32_t s = FindFreeRun(n, missing);
  if (s != kNoRun) return s;
  const std::uint32_t per_cluster = context_.layout.entries_per_cluster;
  const std::uint32_t count = EntryCount();
  Grow((missing + per_cluster - 1) / per_cluster);
  return count + missing - 1;
}

std::uint64_t CClusterDirectory::ClustersToReserve(std::uint32_t n) const {
  std::uint32_t missing = 0;
  if (FindFreeRun(n, missing) != kNoRun) return 0;
  const std::uint32_t per_cluster = context_.layout.entries_per_cluster;
  const std::uint64_t clusters = (missing + per_cluster - 1) / per_cluster;
  if (entries_.size() + clusters * per_cluster > kMaxDirectoryEntries) return kNoRoom;
  return clusters;
}

// Each new cluster is zeroed on the disk before the table refers to it, so a
// failed write never leaves stale bytes readable as entries of the folder.
void CClusterDirectory::Grow(std::uint32_t clusters) {
  const VolumeLayout& l = context_.layout;
  if (clusters > table_.CountFree()) throw COutOfClusterException();
  const std::uint64_t grown = entries_.size() + std::uint64_t{clusters} * l.entries_per_cluster;
  if (grown > kMaxDirectoryEntries) throw COutOfClusterException();
  std::vector<std::uint8_t> zeros;
  try {
    zeros.assign(l.cluster_size(), 0);
    entries_.reserve(grown);
    children_.reserve(grown);
    clusters_.reserve(clusters_.size() + clusters);
  } catch (const std::bad_alloc&) {
    throw CMallocFatalException();
  }
  for (std::uint32_t k = 0; k < clusters; ++k) {
    const std::int32_t e = table_.FindFree(2);
    if (e < 0) throw COutOfClusterException();
    const std::uint32_t c = static_cast<std::uint32_t>(e);
    context_.Write(l.cluster_offset(c), l.cluster_size(), zeros.data());
    table_.StageEndOfChain(c);
    table_.Stage(clusters_.back(), c);
    clusters_.push_back(c);
    AppendEmptyEntries(l.entries_per_cluster);
  }
  table_.NoteCounters();
}

}  // namespace rvx
