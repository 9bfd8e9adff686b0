#include "fat/fat_folder.h"

#include <cstring>
#include <new>
#include <vector>

#include "fat/fat_exception.h"
#include "fat/fat_file.h"
#include "image/host.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint8_t kDotName[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr std::uint8_t kDotDotName[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

bool is_dot_entry(const DirEntry& e) {
  return std::memcmp(e.data(), kDotName, 11) == 0 || std::memcmp(e.data(), kDotDotName, 11) == 0;
}

PreparedName prepare_or_replace(CDirectory& directory, TextSlice name, NameRegime regime, ReplaceQuery query,
                                void* user_data) {
  try {
    return prepare_name(directory.Entries(), directory.NameIndex(), name, regime);
  } catch (const CAlreadyExistException& e) {
    if (query == nullptr || !query(user_data, e.index(), name)) throw;
    Delete(directory, e.index());
  }
  return prepare_name(directory.Entries(), directory.NameIndex(), name, regime);
}

void set_cluster(DirEntry& e, std::uint32_t cluster, bool human68k) {
  store_le16(e.data() + kEntryClusterLow, static_cast<std::uint16_t>(cluster));
  if (!human68k) store_le16(e.data() + kEntryClusterHigh, static_cast<std::uint16_t>(cluster >> 16));
}

DirEntry folder_entry(const PreparedName& name, std::uint32_t cluster, bool human68k) {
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
  set_cluster(e, cluster, human68k);
  if (human68k) {
    std::copy(name.continuation.begin(), name.continuation.end(), e.begin() + kHuman68kContinuation);
    return e;
  }
  e[kEntryCreatedFine] = fine;
  store_le16(e.data() + kEntryCreatedTime, time);
  store_le16(e.data() + kEntryCreatedDate, date);
  store_le16(e.data() + kEntryAccessedDate, date);
  return e;
}

// The new folder's first cluster: "." and ".." with the folder's own times,
// then zeros. Written before anything refers to the cluster.
void write_folder_head(const CDirectory& directory, std::uint32_t cluster, const DirEntry& own, bool human68k) {
  const VolumeLayout& l = directory.Context().layout;
  std::vector<std::uint8_t> bytes;
  try {
    bytes.assign(l.cluster_size(), 0);
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
  DirEntry dot = own;
  if (human68k) std::fill(dot.begin() + kHuman68kContinuation, dot.begin() + kEntryWrittenTime, 0);
  std::copy(std::begin(kDotName), std::end(kDotName), dot.begin());
  DirEntry dotdot = dot;
  std::copy(std::begin(kDotDotName), std::end(kDotDotName), dotdot.begin());
  set_cluster(dot, cluster, human68k);
  set_cluster(dotdot, directory.Parent() != nullptr ? directory.FirstCluster() : 0, human68k);
  std::copy(dot.begin(), dot.end(), bytes.begin());
  std::copy(dotdot.begin(), dotdot.end(), bytes.begin() + kDirEntrySize);
  directory.Context().WriteUnreferenced(l.cluster_offset(cluster), l.cluster_size(), bytes.data());
}

// Marks every entry of a loaded folder tree deleted and frees its clusters.
// Each entry is marked before the clusters it names are freed, so a failure
// part-way leaves lost clusters at worst, never an entry naming free ones.
// Works with its own stack: a deep tree must not exhaust the call stack.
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
    if (done.parent != nullptr) done.parent->ReleaseChild(done.slot);
  }
}

// Loads every folder of the tree before anything is changed, so a damaged
// folder deep inside fails the delete while the image is still untouched.
void load_tree(CClusterDirectory& top) {
  std::vector<CClusterDirectory*> pending{&top};
  while (!pending.empty()) {
    CClusterDirectory& dir = *pending.back();
    pending.pop_back();
    for (std::uint32_t i = 0; i < dir.EndIndex(); ++i) {
      const DirEntry& e = dir.Entries()[i];
      if (classify_entry(e) == EntryClass::Folder && !is_dot_entry(e)) pending.push_back(&dir.Child(i));
    }
  }
}

}  // namespace

void MakeFolder(CDirectory& directory, TextSlice name, bool human68k, bool short_names_only, ListingRecord& out,
                ReplaceQuery query, void* user_data) {
  const PreparedName prepared =
      prepare_or_replace(directory, name, name_regime(human68k, short_names_only), query, user_data);
  const std::uint32_t s = directory.ReserveEntries(prepared.entries_needed);
  const std::int32_t found = directory.Table().FindFree(-1);
  if (found < 0) throw COutOfClusterException();
  const std::uint32_t cluster = static_cast<std::uint32_t>(found);
  const DirEntry entry = folder_entry(prepared, cluster, human68k);
  write_folder_head(directory, cluster, entry, human68k);
  directory.Table().SetEndOfChain(cluster);
  directory.Table().Flush();
  write_new_entry(directory, s, entry, prepared, out);
}

void Delete(CDirectory& directory, std::uint32_t i) {
  if (i >= directory.EntryCount()) throw CNotFoundException();
  const DirEntry e = directory.Entries()[i];
  switch (classify_entry(e)) {
    case EntryClass::File:
      directory.MarkDeleted(i);
      directory.Table().FreeChain(directory.EntryCluster(e));
      return;
    case EntryClass::Folder: {
      if (is_dot_entry(e)) return;
      CClusterDirectory& child = directory.Child(i);
      load_tree(child);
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
