#include "fat/fat_folder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "fat/fat_exception.h"
#include "fat/fat_file.h"
#include "fat/fat_gather.h"
#include "image/host.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint8_t kDotName[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr std::uint8_t kDotDotName[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

bool is_dot_entry(const DirEntry& e) {
  return std::memcmp(e.data(), kDotName, 11) == 0 || std::memcmp(e.data(), kDotDotName, 11) == 0;
}

std::uint64_t clusters_held(CDirectory& directory, std::uint32_t i);

// The clusters a new folder tree takes: each folder at least one cluster and
// as many as its entries fill, each file as many as its bytes fill. kNoRoom
// for a tree that no volume could take (a folder over the entry limit, a file
// over the size field's limit).
std::uint64_t incoming_clusters(const FolderTreeSize& incoming, const VolumeLayout& l) {
  const std::uint64_t per_cluster = l.entries_per_cluster;
  const std::uint64_t cluster_size = l.cluster_size();
  std::uint64_t total = incoming.folder_entries.empty() ? 1 : 0;
  for (const std::uint64_t entries : incoming.folder_entries) {
    if (entries > kMaxDirectoryEntries) return CDirectory::kNoRoom;
    total += std::max<std::uint64_t>(1, (entries + per_cluster - 1) / per_cluster);
  }
  for (const std::uint64_t size : incoming.file_sizes) {
    if (size > kFatMaxFileSize) return CDirectory::kNoRoom;
    total += (size + cluster_size - 1) / cluster_size;
  }
  return total;
}

// Before entry `existing` goes to make room for a new folder: the new tree,
// with the growth of this folder for its entry, must fit in the free
// clusters and those the deletion frees. The new entry fits in the place the
// old one frees when it needs no more entries; otherwise the growth is
// reckoned as if that place stayed taken, and a name is counted with all the
// long-name entries it may need, which may refuse a tree that would just
// have fitted but never lets one start that cannot finish.
void check_replacement_fits(CDirectory& directory, std::uint32_t existing, TextSlice name, NameRegime regime,
                            const FolderTreeSize& incoming) {
  const std::uint64_t freed = clusters_held(directory, existing);
  const std::uint64_t needed = incoming_clusters(incoming, directory.Context().layout);
  const std::uint32_t entries =
      entries_after_replacing(directory.Entries(), directory.NameIndex(), name, regime, existing);
  const EntryClass kind = classify_entry(directory.Entries()[existing]);
  const bool frees_entries = kind == EntryClass::File || kind == EntryClass::Folder;
  const std::uint64_t growth =
      frees_entries && entries <= directory.EntriesHeldBy(existing) ? 0 : directory.ClustersToReserve(entries);
  if (needed == CDirectory::kNoRoom || growth == CDirectory::kNoRoom ||
      needed + growth > directory.Table().CountFree() + freed) {
    throw COutOfClusterException();
  }
}

// Before a new folder takes a name no entry has: the new tree, with the
// growth of this folder for its entries, must fit in the free clusters.
void check_new_tree_fits(CDirectory& directory, const PreparedName& prepared, const FolderTreeSize& incoming) {
  const std::uint64_t needed = incoming_clusters(incoming, directory.Context().layout);
  const std::uint64_t growth = directory.ClustersToReserve(prepared.entries_needed);
  if (needed == CDirectory::kNoRoom || growth == CDirectory::kNoRoom ||
      needed + growth > directory.Table().CountFree()) {
    throw COutOfClusterException();
  }
}

PreparedName prepare_or_replace(CDirectory& directory, TextSlice name, NameRegime regime, ReplaceQuery query,
                                void* user_data) {
  try {
    PreparedName prepared = prepare_name(directory.Entries(), directory.NameIndex(), name, regime);
    FolderTreeSize incoming;
    if (query != nullptr && query(user_data, kNewEntryIndex, name, incoming)) {
      check_new_tree_fits(directory, prepared, incoming);
    }
    return prepared;
  } catch (const CAlreadyExistException& e) {
    FolderTreeSize incoming;
    if (query == nullptr || !query(user_data, e.index(), name, incoming)) throw;
    check_replacement_fits(directory, e.index(), name, regime, incoming);
    Delete(directory, e.index());
  }
  return prepare_name(directory.Entries(), directory.NameIndex(), name, regime);
}

DirEntry folder_entry(const PreparedName& name, std::uint32_t cluster, const FatDialect& dialect) {
  SystemTime now;
  host_local_now(now);
  std::uint16_t date = 0, time = 0;
  std::uint8_t fine = 0;
  encode_fat_date_time(now, date, time, fine);
  DirEntry e{};
  std::copy(name.name.begin(), name.name.end(), e.begin());
  e[kEntryAttributes] = kAttrFolder;
  store_le16(e.data() + kEntryWrittenTime, time);
  store_le16(e.data() + kEntryWrittenDate, date);
  set_cluster(e, cluster, dialect);
  if (dialect.human68k_names) {
    std::copy(name.continuation.begin(), name.continuation.end(), e.begin() + kHuman68kContinuation);
  }
  if (dialect.bare_entries) return e;
  e[kEntryCreatedFine] = fine;
  store_le16(e.data() + kEntryCreatedTime, time);
  store_le16(e.data() + kEntryCreatedDate, date);
  store_le16(e.data() + kEntryAccessedDate, date);
  return e;
}

// The new folder's first cluster: "." and ".." with the folder's own times,
// then zeros. Written before anything refers to the cluster.
void write_folder_head(const CDirectory& directory, std::uint32_t cluster, const DirEntry& own) {
  const FatDialect& dialect = directory.Context().dialect;
  const VolumeLayout& l = directory.Context().layout;
  std::vector<std::uint8_t> bytes;
  try {
    bytes.assign(l.cluster_size(), 0);
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
  DirEntry dot = own;
  if (dialect.human68k_names) std::fill(dot.begin() + kHuman68kContinuation, dot.begin() + kEntryWrittenTime, 0);
  std::copy(std::begin(kDotName), std::end(kDotName), dot.begin());
  DirEntry dotdot = dot;
  std::copy(std::begin(kDotDotName), std::end(kDotDotName), dotdot.begin());
  set_cluster(dot, cluster, dialect);
  set_cluster(dotdot, directory.Parent() != nullptr ? directory.FirstCluster() : 0, dialect);
  std::copy(dot.begin(), dot.end(), bytes.begin());
  std::copy(dotdot.begin(), dotdot.end(), bytes.begin() + kDirEntrySize);
  directory.Context().WriteUnreferenced(l.cluster_offset(cluster), l.cluster_size(), bytes.data());
}

// Marks every entry of a loaded folder tree deleted and frees its clusters.
// Each entry is marked before the clusters it names are freed (the gathered
// changes write the folder sectors before the table), so a failure part-way
// leaves lost clusters at worst, never an entry naming free ones. Works with
// its own stack: a deep tree must not exhaust the call stack.
void empty_tree(CClusterDirectory& top) {
  struct Frame {
    CDirectory* parent;
    std::uint32_t slot;
    CClusterDirectory* dir;
    std::uint32_t next;
  };
  std::vector<Frame> stack{{nullptr, 0, &top, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    CClusterDirectory& dir = *f.dir;
    bool descended = false;
    while (!descended && f.next < dir.EndIndex()) {  // f dangles once a child is pushed
      const std::uint32_t i = f.next++;
      const DirEntry e = dir.Entries()[i];
      const EntryClass kind = classify_entry(e);
      if (kind == EntryClass::File) {
        dir.MarkDeleted(i);
        dir.Table().FreeChain(dir.EntryCluster(e));
        dir.Context().gather->Checkpoint();
      } else if (kind == EntryClass::Folder && !is_dot_entry(e)) {
        CClusterDirectory& child = dir.Child(i);
        dir.MarkDeleted(i);
        stack.push_back({&dir, i, &child, 0});
        descended = true;
      }
    }
    if (descended) continue;
    const Frame done = stack.back();
    stack.pop_back();
    done.dir->Table().FreeChain(done.dir->FirstCluster());
    done.dir->Context().gather->Checkpoint();
    if (done.parent != nullptr) done.parent->ReleaseChild(done.slot);
  }
}

// The clusters of every chain a delete frees, each cluster counted once: a
// cluster met twice (two entries sharing a chain) is damage that would make
// the second free fail half-way.
class FreedClusters {
 public:
  explicit FreedClusters(const CFatTable& table) : table_(table) {}
  void AddChain(std::uint32_t first) {
    const std::vector<std::uint32_t> chain = table_.Chain(first);
    try {
      clusters_.insert(clusters_.end(), chain.begin(), chain.end());
    } catch (const std::bad_alloc&) {
      throw CMallocException();
    }
  }
  // After the last chain: a cluster in two chains is damage.
  void CheckDisjoint() {
    std::sort(clusters_.begin(), clusters_.end());
    if (std::adjacent_find(clusters_.begin(), clusters_.end()) != clusters_.end()) throw CInvalidFATException();
  }
  // A folder on the path to what is deleted (the root among them) must keep
  // every cluster: a chain to be freed that runs into one of theirs is
  // damage, and freeing it would cut the path itself.
  void CheckKeeps(const CDirectory& directory) const {
    for (const CDirectory* d = &directory; d != nullptr; d = d->Parent()) {
      for (const std::uint32_t c : table_.Chain(d->FirstCluster())) {
        if (std::binary_search(clusters_.begin(), clusters_.end(), c)) throw CInvalidFATException();
      }
    }
  }
  std::uint64_t count() const { return clusters_.size(); }

 private:
  const CFatTable& table_;
  std::vector<std::uint32_t> clusters_;
};

// Loads every folder of the tree and walks every chain in it before anything
// is changed, so a damaged folder or chain deep inside fails the delete while
// the image is still untouched.
void check_tree(CClusterDirectory& top, FreedClusters& freed) {
  std::vector<CClusterDirectory*> pending{&top};
  while (!pending.empty()) {
    CClusterDirectory& dir = *pending.back();
    pending.pop_back();
    freed.AddChain(dir.FirstCluster());
    for (std::uint32_t i = 0; i < dir.EndIndex(); ++i) {
      const DirEntry& e = dir.Entries()[i];
      const EntryClass kind = classify_entry(e);
      if (kind == EntryClass::File) freed.AddChain(dir.EntryCluster(e));
      if (kind == EntryClass::Folder && !is_dot_entry(e)) pending.push_back(&dir.Child(i));
    }
  }
}

// What Delete(directory, i) frees, with every chain checked, also against
// the folders from `directory` up to the root: the clusters of a file, or of
// a folder and its whole tree; 0 for entries Delete leaves.
std::uint64_t clusters_held(CDirectory& directory, std::uint32_t i) {
  if (i >= directory.EntryCount()) throw CNotFoundException();
  const DirEntry& e = directory.Entries()[i];
  const EntryClass kind = classify_entry(e);
  const bool frees = kind == EntryClass::File || (kind == EntryClass::Folder && !is_dot_entry(e));
  if (!frees) return 0;
  FreedClusters freed(directory.Table());
  if (kind == EntryClass::File) {
    freed.AddChain(directory.EntryCluster(e));
  } else {
    check_tree(directory.Child(i), freed);
  }
  freed.CheckDisjoint();
  freed.CheckKeeps(directory);
  return freed.count();
}

}  // namespace

void set_cluster(DirEntry& e, std::uint32_t cluster, const FatDialect& dialect) {
  store_le16(e.data() + kEntryClusterLow, static_cast<std::uint16_t>(cluster));
  if (!dialect.bare_entries) store_le16(e.data() + kEntryClusterHigh, static_cast<std::uint16_t>(cluster >> 16));
}

void MakeFolder(CDirectory& directory, TextSlice name, bool short_names_only, ListingRecord& out, ReplaceQuery query,
                void* user_data) {
  const FatDialect& dialect = directory.Context().dialect;
  const PreparedName prepared =
      prepare_or_replace(directory, name, name_regime(dialect, short_names_only), query, user_data);
  directory.Context().gather->Begin(ChangeKind::Put);
  const std::uint32_t s = directory.ReserveEntries(prepared.entries_needed);
  const std::int32_t found = directory.Table().FindFree(-1);
  if (found < 0) throw COutOfClusterException();
  const std::uint32_t cluster = static_cast<std::uint32_t>(found);
  const DirEntry entry = folder_entry(prepared, cluster, dialect);
  write_folder_head(directory, cluster, entry);
  directory.Table().StageEndOfChain(cluster);
  directory.Table().NoteCounters();
  write_new_entry(directory, s, entry, prepared, out);
}

void Delete(CDirectory& directory, std::uint32_t i) {
  // Every chain is walked first: damage fails the delete before the first write.
  static_cast<void>(clusters_held(directory, i));
  directory.Context().gather->Begin(ChangeKind::Delete);
  const DirEntry e = directory.Entries()[i];
  switch (classify_entry(e)) {
    case EntryClass::File:
      directory.MarkDeleted(i);
      directory.Table().FreeChain(directory.EntryCluster(e));
      return;
    case EntryClass::Folder: {
      if (is_dot_entry(e)) return;
      CClusterDirectory& child = directory.Child(i);
      directory.MarkDeleted(i);
      empty_tree(child);
      directory.ReleaseChild(i);
      return;
    }
    default:
      return;
  }
}

}  // namespace rvx
