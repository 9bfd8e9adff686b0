/*
 * Finds, creates, reads, maps, writes and resizes files through their directory entries, with
 * positions turned into clusters by way of cached chains. A caller gets an entry index from
 * FindEntry and passes it, with one CFileChains, to the transfer functions; each of these checks
 * again that the index still stands for a file. ReadAt and MapAt share span_of, which cuts the
 * request at the file's end and proves the chain long enough, so their loops can index the chain
 * freely. WriteAt and SetSize change three things that must agree: the table, the directory entry
 * and the cached chain.
 */
#include "fat/fat_open_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "fat/fat_exception.h"
#include "fat/fat_file.h"
#include "fat/fat_gather.h"
#include "image/host.h"
#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx {

namespace {

// Transfers move at most this many bytes of clusters at a time.
constexpr std::uint64_t kWindowBytes = 1u << 20;

// The bytes are left uninitialised, so a caller must fill whatever part it goes on to use. A
// failed allocation leaves as the library's own exception type.
std::unique_ptr<std::uint8_t[]> buffer_of(std::size_t size) {
  try {
    return std::make_unique_for_overwrite<std::uint8_t[]>(size);
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
}

const DirEntry& file_entry_at(const CDirectory& directory, std::uint32_t index) {
  // The bound is tested first, as the entry may only be looked at when the index is inside it. A
  // folder, or any other entry that is not a file, is answered like a missing one.
  if (index >= directory.EndIndex() || classify_entry(directory.Entries()[index]) != EntryClass::File) {
    throw CNotFoundException();
  }
  return directory.Entries()[index];
}

std::uint64_t clusters_for(std::uint64_t size, std::uint32_t cluster_size) {
  // Rounds up: with 4096-byte clusters, 5000 bytes give (5000 + 4095) / 4096 = 2, 4096 bytes give
  // 1 and 0 bytes give 0. The sum is made in 64 bits, so sizes close to 4 GiB do not wrap.
  return (size + cluster_size - 1) / cluster_size;
}

void set_first_cluster(DirEntry& e, std::uint32_t cluster, const FatDialect& dialect) {
  store_le16(e.data() + kEntryClusterLow, static_cast<std::uint16_t>(cluster));
  // Cluster 0x00012345 is split into 0x2345 in the low field and 0x0001 here. A bare entry has no
  // high field, so those bytes are left as they are.
  if (!dialect.bare_entries) store_le16(e.data() + kEntryClusterHigh, static_cast<std::uint16_t>(cluster >> 16));
}

// The entry after its file changed: the new size, the present time as the
// last write (and today as the last access), the archive bit set.
DirEntry changed_entry(DirEntry e, std::uint64_t size, const FatDialect& dialect) {
  SystemTime now;
  host_local_now(now);
  std::uint16_t date = 0, time = 0;
  std::uint8_t fine = 0;
  // The call also yields the fine part of the time, which is not stored: only the date and time go
  // into the entry.
  encode_fat_date_time(now, date, time, fine);
  store_le16(e.data() + kEntryWrittenTime, time);
  store_le16(e.data() + kEntryWrittenDate, date);
  if (!dialect.bare_entries) store_le16(e.data() + kEntryAccessedDate, date);
  // The cast loses nothing: WriteAt and SetSize refuse sizes above kFatMaxFileSize before they
  // come here, and a new file passes 0.
  store_le32(e.data() + kEntrySize, static_cast<std::uint32_t>(size));
  e[kEntryAttributes] |= kAttrArchive;
  return e;
}

DirEntry new_file_entry(const PreparedName& name, const FatDialect& dialect) {
  // Zeroed throughout, so the first cluster is 0, which stands for a file without clusters;
  // WriteAt fills it in when the file first grows.
  DirEntry e{};
  std::copy(name.name.begin(), name.name.end(), e.begin());
  if (dialect.human68k_names) {
    std::copy(name.continuation.begin(), name.continuation.end(), e.begin() + kHuman68kContinuation);
  }
  e = changed_entry(e, 0, dialect);
  if (dialect.bare_entries) return e;
  e[kEntryCreatedFine] = 0;
  // Creation takes the bytes just stored for the last write instead of asking the clock again, so
  // the two times of a new file cannot differ.
  std::copy_n(e.begin() + kEntryWrittenTime, 2, e.begin() + kEntryCreatedTime);
  std::copy_n(e.begin() + kEntryWrittenDate, 2, e.begin() + kEntryCreatedDate);
  return e;
}

// Whether the entries made of `prepared` would be found again by `name`:
// a name the rules stored in another form (shortened, numbered, trimmed)
// would not be.
bool finds_itself(const PreparedName& prepared, TextSlice name, NameRegime regime, const FatDialect& dialect) {
  // Builds the entries in memory as a folder of their own and looks the name up there, so the real
  // directory is neither searched nor changed.
  std::vector<DirEntry> trial;
  DirEntry own = new_file_entry(prepared, dialect);
  if (!prepared.long_name.empty()) {
    const std::vector<DirEntry> longs = build_long_name_entries(prepared.long_name, short_name_checksum(own.data()));
    // Reversed and put ahead of the short entry, the order VFAT uses on the disk. The checksum of
    // the short name ties them to it.
    trial.assign(longs.rbegin(), longs.rend());
  }
  trial.push_back(own);
  DirectoryNameIndex index;
  index.rebuild(trial);
  const std::string_view text = name.view();
  if (std::u16string unicode; unicode_image_name_to_utf16(text, unicode)) {
    return index.find_unicode(unicode) != DirectoryNameIndex::kNoEntry;
  }
  // Short-name volumes are searched under the long-name rules too, which matches the choice
  // FindEntry makes. The answer therefore tells whether FindEntry would find the file later.
  const NameRegime shown = regime == NameRegime::Human68k ? NameRegime::Human68k : NameRegime::LongNames;
  return index.find_display(text, shown) != DirectoryNameIndex::kNoEntry;
}

}  // namespace

// Searches by folder, index and first cluster together. The first cluster is part of the key
// because an entry slot can be taken over by another file, whose chain must not be mistaken for
// the old one.
CFileChains::Known& CFileChains::Of(const CDirectory& directory, std::uint32_t index, std::uint32_t first) {
  const std::uint32_t folder = directory.FirstCluster();
  for (auto it = chains_.begin(); it != chains_.end(); ++it) {
    if (it->folder == folder && it->index == index && it->first == first) {
      // Moves the hit to the recently used end. Splicing relinks the list node without copying the
      // chain.
      chains_.splice(chains_.end(), chains_, it);
      return chains_.back();
    }
  }
  try {
    Known known{.folder = folder, .index = index, .first = first, .clusters = {}};
    // The chain is read before anything is evicted, so a damaged chain that throws here leaves the
    // cache as it was. An empty file gets an empty chain for WriteAt to extend.
    if (first != 0) known.clusters = directory.Table().Chain(first);
    if (chains_.size() >= kKept) chains_.pop_front();
    chains_.push_back(std::move(known));
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
  return chains_.back();
}

void CFileChains::Drop(const Known& known) {
  // Matched by address, so the argument has to be the reference that Of returned; an equal copy
  // would remove nothing.
  chains_.remove_if([&](const Known& k) { return &k == &known; });
}

// The name index has two lookups: one for names that convert to UTF-16 from their marked form, one
// for all others by their displayed text. The result may be a folder, which the transfer functions
// then refuse.
std::uint32_t FindEntry(CDirectory& directory, TextSlice name) {
  const std::string_view text = name.view();
  const DirectoryNameIndex& names = directory.NameIndex();
  std::uint32_t i = DirectoryNameIndex::kNoEntry;
  if (std::u16string unicode; unicode_image_name_to_utf16(text, unicode)) {
    i = names.find_unicode(unicode);
  } else {
    const bool human68k = directory.Context().dialect.human68k_names;
    i = names.find_display(text, human68k ? NameRegime::Human68k : NameRegime::LongNames);
  }
  if (i == DirectoryNameIndex::kNoEntry) throw CNotFoundException();
  const EntryClass kind = classify_entry(directory.Entries()[i]);
  if (kind != EntryClass::File && kind != EntryClass::Folder) throw CNotFoundException();
  return i;
}

void CheckExactName(CDirectory& directory, TextSlice name, bool short_names_only) {
  const FatDialect& dialect = directory.Context().dialect;
  const NameRegime regime = name_regime(dialect, short_names_only);
  const PreparedName prepared = prepare_name(directory.Entries(), directory.NameIndex(), name, regime);
  // prepare_name has by now applied the naming rules, and the trial lookup shows whether they
  // altered the name beyond what a search ignores.
  if (!finds_itself(prepared, name, regime, dialect)) throw CInvalidNameException();
}

void CreateFile(CDirectory& directory, TextSlice name, bool short_names_only, ListingRecord& out) {
  const FatDialect& dialect = directory.Context().dialect;
  // The name is prepared before the change begins, so a refused name throws with nothing started.
  // A name that the rules alter is stored altered; a caller that wants it exact calls
  // CheckExactName first with the same short_names_only.
  const PreparedName prepared =
      prepare_name(directory.Entries(), directory.NameIndex(), name, name_regime(dialect, short_names_only));
  directory.Context().gather->Begin(ChangeKind::Put);
  const std::uint32_t s = directory.ReserveEntries(prepared.entries_needed);
  write_new_entry(directory, s, new_file_entry(prepared, dialect), prepared, out);
}

namespace {

// The bytes of file entry `index` from `offset` that a transfer of `length`
// covers (0 at or past the end), and the file's chain, found long enough for
// its size.
std::uint32_t span_of(CDirectory& directory, CFileChains& chains, std::uint32_t index, std::uint64_t offset,
                      std::uint32_t length, const std::vector<std::uint32_t>*& clusters) {
  const DirEntry& e = file_entry_at(directory, index);
  const std::uint64_t size = load_le32(e.data() + kEntrySize);
  // Returns before the chain is looked up, leaving `clusters` unset, so callers must test for 0
  // before they use it.
  if (offset >= size || length == 0) return 0;
  clusters = &chains.Of(directory, index, directory.EntryCluster(e)).clusters;
  // A chain longer than the size needs is accepted; a shorter one means the table and the entry
  // disagree, and indexing it would run past its end.
  if (clusters->size() < clusters_for(size, directory.Context().layout.cluster_size())) throw CInvalidFATException();
  // With a size of 5000, offset 4000 and length 4096, this gives 1000.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(length, size - offset));
}

}  // namespace

std::uint32_t ReadAt(CDirectory& directory, CFileChains& chains, std::uint32_t index, std::uint64_t offset,
                     std::uint32_t length, std::uint8_t* out) {
  const std::vector<std::uint32_t>* chain = nullptr;
  const std::uint32_t count = span_of(directory, chains, index, offset, length, chain);
  if (count == 0) return 0;
  const std::vector<std::uint32_t>& clusters = *chain;
  const FatContext& context = directory.Context();
  const VolumeLayout& l = context.layout;
  const std::uint32_t cs = l.cluster_size();
  std::unique_ptr<std::uint8_t[]> partial;
  std::uint64_t at = offset;
  std::uint32_t done = 0;
  while (done < count) {
    const std::size_t k = at / cs;
    const std::uint32_t within = static_cast<std::uint32_t>(at % cs);
    const std::uint32_t left = count - done;   // file bytes still wanted
    const std::uint32_t room = length - done;  // bytes the caller's buffer still holds
    // Tests the room in the buffer, not the bytes wanted, so a file's last, partly filled cluster
    // can still be read directly. For a 5000-byte file, 4096-byte clusters and a length of 8192,
    // both clusters may go straight to `out`, while 5000 is counted. With a length of 6000 the
    // second cluster does not fit and takes the path through `partial`, which copies 904 bytes.
    if (within == 0 && room >= cs) {
      // Whole clusters straight into the caller's buffer, one transfer per
      // run of consecutive ones; the last may hold bytes past the file's
      // end, which are not counted.
      const std::uint64_t wanted = clusters_for(left, cs);
      std::uint32_t run = 1;
      while (run < wanted && (run + 1) * std::uint64_t{cs} <= room && k + run < clusters.size() &&
             clusters[k + run] == clusters[k] + run && (run + 1) * std::uint64_t{cs} <= kWindowBytes * 4) {
        ++run;
      }
      // The numbers in a run are consecutive, so testing its two ends covers all of it.
      if (!l.is_data_cluster(clusters[k]) || !l.is_data_cluster(clusters[k] + run - 1)) throw CInvalidFATException();
      context.Read(l.cluster_offset(clusters[k]), run * cs, out + done);
      const std::uint32_t n = std::min(run * cs, left);
      done += n;
      at += n;
      continue;
    }
    // Allocated at the first cluster that needs it and then reused, so an aligned read that fits
    // needs no extra memory.
    if (!partial) partial = buffer_of(cs);
    if (!l.is_data_cluster(clusters[k])) throw CInvalidFATException();
    context.Read(l.cluster_offset(clusters[k]), cs, partial.get());
    const std::uint32_t n = std::min(cs - within, left);
    std::memcpy(out + done, partial.get() + within, n);
    done += n;
    at += n;
  }
  return count;
}

std::uint32_t MapAt(CDirectory& directory, CFileChains& chains, std::uint32_t index, std::uint64_t offset,
                    std::uint32_t length, std::vector<FileRun>& runs) {
  runs.clear();
  const std::vector<std::uint32_t>* chain = nullptr;
  const std::uint32_t count = span_of(directory, chains, index, offset, length, chain);
  if (count == 0) return 0;
  const std::vector<std::uint32_t>& clusters = *chain;
  CChangeGather* gather = directory.Context().gather;
  const VolumeLayout& l = directory.Context().layout;
  const std::uint32_t cs = l.cluster_size();
  std::uint64_t at = offset;
  std::uint32_t done = 0;
  try {
    while (done < count) {
      const std::size_t k = at / cs;
      const std::uint32_t within = static_cast<std::uint32_t>(at % cs);
      // The clusters that follow this one on the disk, as far as needed.
      std::uint64_t span = cs - within;
      std::size_t run = 1;
      while (span < count - done && k + run < clusters.size() && clusters[k + run] == clusters[k] + run) {
        span += cs;
        ++run;
      }
      if (!l.is_data_cluster(clusters[k]) || !l.is_data_cluster(clusters[k] + run - 1)) throw CInvalidFATException();
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(span, count - done));
      const std::uint64_t place = l.cluster_offset(clusters[k]) + within;
      // The caller receives places on the disk, not bytes, and would miss data that is still held
      // in memory for them.
      if (gather != nullptr && gather->DataOverlaps(place, n)) gather->WriteData();
      runs.push_back(FileRun{.offset = place, .length = n});
      done += n;
      at += n;
    }
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
  return count;
}

void WriteAt(CDirectory& directory, CFileChains& chains, std::uint32_t index, std::uint64_t offset,
             const std::uint8_t* bytes, std::uint32_t length) {
  const DirEntry entry = file_entry_at(directory, index);
  const std::uint64_t old_size = load_le32(entry.data() + kEntrySize);
  const std::uint64_t end = offset + length;
  if (end > kFatMaxFileSize) throw CFileTooLargeException();
  // A write of no bytes inside the file changes nothing, not even the times. Past the end it goes
  // on, which is how SetSize grows a file.
  if (end <= old_size && length == 0) return;
  const std::uint64_t new_size = std::max(old_size, end);
  const FatContext& context = directory.Context();
  const VolumeLayout& l = context.layout;
  const std::uint32_t cs = l.cluster_size();
  CFatTable& table = directory.Table();

  context.gather->Begin(ChangeKind::Put);
  CFileChains::Known& known = chains.Of(directory, index, directory.EntryCluster(entry));
  std::vector<std::uint32_t>& clusters = known.clusters;
  const std::size_t have = clusters.size();
  if (have < clusters_for(old_size, cs)) throw CInvalidFATException();
  const std::uint64_t need = clusters_for(new_size, cs);
  // Remembers how many table changes were staged before this write, so that a failure undoes its
  // own and keeps the earlier ones.
  const std::size_t mark = table.StagedCount();
  try {
    if (need > have) {
      // Checked before anything is staged, so a full volume is refused without having to undo a
      // partly built chain.
      if (need - have > table.CountFree()) throw COutOfClusterException();
      // Each new cluster searched upward from the one before, so a file
      // grown on free space lies in consecutive clusters.
      std::int32_t start = have != 0 ? static_cast<std::int32_t>(clusters.back()) : -1;
      while (clusters.size() < need) {
        const std::int32_t found = table.FindFree(start);
        if (found < 0) throw COutOfClusterException();
        const auto c = static_cast<std::uint32_t>(found);
        // Marked as used at once, since FindFree takes any entry that reads 0 as free and could
        // return the same cluster again. The next line then replaces the previous cluster's end
        // mark with a link.
        table.StageEndOfChain(c);
        if (!clusters.empty()) table.Stage(clusters.back(), c);
        clusters.push_back(c);
        start = found;
      }
      table.NoteCounters();
    }

    // The clusters the write touches, with the gap from the old end: bytes
    // kept are read back, bytes past the old end that the write does not
    // cover become zeros.
    const std::uint64_t low = end > old_size ? std::min(offset, old_size) : offset;
    const std::uint64_t high = end > old_size ? new_size : end;
    // In clusters: 256 for 4096-byte ones. At least 1, because a window of 0 would never advance
    // the loop.
    const std::uint64_t window = std::max<std::uint64_t>(1, kWindowBytes / cs);
    const std::unique_ptr<std::uint8_t[]> buffer = buffer_of(window * cs);
    for (std::uint64_t a = low / cs; a < clusters_for(high, cs); a += window) {
      const std::uint64_t b = std::min(a + window, clusters_for(high, cs));
      for (std::uint64_t k = a; k < b; ++k) {
        std::uint8_t* slot = buffer.get() + (k - a) * cs;
        const std::uint64_t c_start = k * cs, c_end = c_start + cs;
        // A cluster that is overwritten entirely needs neither reading nor zeroing.
        const bool covered = offset <= c_start && end >= c_end;
        if (!covered) {
          // The chain may hold clusters past the old end; their content was never part of the
          // file, so they are zeroed rather than read.
          if (k < have && c_start < old_size) {
            if (!l.is_data_cluster(clusters[k])) throw CInvalidFATException();
            context.Read(l.cluster_offset(clusters[k]), cs, slot);
            const std::uint64_t zero_from = std::max(old_size, c_start);
            if (zero_from < c_end) std::memset(slot + (zero_from - c_start), 0, c_end - zero_from);
          } else {
            std::memset(slot, 0, cs);
          }
        }
        // Empty for clusters in the gap, and for every cluster when length is 0, so a null `bytes`
        // is not touched then.
        const std::uint64_t from = std::max(offset, c_start), to = std::min(end, c_end);
        if (from < to) std::memcpy(slot + (from - c_start), bytes + (from - offset), to - from);
      }
      // Runs of consecutive clusters of one kind: those the table names
      // already are written in place, the new ones as unreferenced data.
      for (std::uint64_t k = a; k < b;) {
        // With `have` at 2 and clusters 10, 11 and 12, the run stops after 11 although 12 follows
        // it, because 12 is new and is written by the other call.
        std::uint64_t run = 1;
        while (k + run < b && clusters[k + run] == clusters[k] + run && (k + run < have) == (k < have)) ++run;
        if (!l.is_data_cluster(clusters[k]) || !l.is_data_cluster(clusters[k] + run - 1)) {
          throw CInvalidFATException();
        }
        const std::uint8_t* from = buffer.get() + (k - a) * cs;
        const auto bytes_in_run = static_cast<std::uint32_t>(run * cs);
        if (k < have) {
          context.Write(l.cluster_offset(clusters[k]), bytes_in_run, from);
        } else {
          context.WriteUnreferenced(l.cluster_offset(clusters[k]), bytes_in_run, from);
        }
        k += run;
      }
    }
  } catch (...) {
    // Nothing names the clusters taken here yet: they go back unwritten.
    if (table.StagedCount() >= mark) table.DropStagedTo(mark);
    // The cached chain goes back together with the table; otherwise the next call would treat the
    // returned clusters as the file's own.
    clusters.resize(have);
    throw;
  }
  DirEntry changed = changed_entry(entry, new_size, context.dialect);
  if (have == 0 && !clusters.empty()) {
    set_first_cluster(changed, clusters.front(), context.dialect);
    // The cache key has to follow the entry, or the next lookup would miss this chain and walk the
    // table again.
    known.first = clusters.front();
  }
  directory.WriteEntry(index, changed);
  context.gather->Checkpoint();
}

void SetSize(CDirectory& directory, CFileChains& chains, std::uint32_t index, std::uint64_t size) {
  if (size > kFatMaxFileSize) throw CFileTooLargeException();
  const DirEntry entry = file_entry_at(directory, index);
  const std::uint64_t old_size = load_le32(entry.data() + kEntrySize);
  if (size > old_size) {
    // No bytes at the new end: WriteAt takes the clusters and fills everything from the old end
    // with zeros.
    WriteAt(directory, chains, index, size, nullptr, 0);
    return;
  }
  const FatContext& context = directory.Context();
  const std::uint32_t cs = context.layout.cluster_size();
  CFatTable& table = directory.Table();
  context.gather->Begin(ChangeKind::Delete);
  CFileChains::Known& known = chains.Of(directory, index, directory.EntryCluster(entry));
  std::vector<std::uint32_t>& clusters = known.clusters;
  if (clusters.size() < clusters_for(old_size, cs)) throw CInvalidFATException();
  // An unchanged size comes this way too; it renews the times and frees any clusters beyond what
  // the size needs.
  const std::uint64_t keep = clusters_for(size, cs);
  DirEntry changed = changed_entry(entry, size, context.dialect);
  if (keep == 0) set_first_cluster(changed, 0, context.dialect);
  // The entry first, then the table: no entry is left naming a freed cluster.
  directory.WriteEntry(index, changed);
  if (keep < clusters.size()) {
    // Going from 10000 to 5000 bytes with 4096-byte clusters keeps 2 of 3: the second becomes the
    // chain's end and the third is set to 0, which means free.
    if (keep != 0) table.StageEndOfChain(clusters[keep - 1]);
    for (std::size_t k = keep; k < clusters.size(); ++k) table.Stage(clusters[k], 0);
    table.NoteCounters();
    clusters.resize(keep);
  }
  // The entry now names cluster 0, so the chain kept under the old first cluster must not be found
  // again. This comes last because it destroys `known` and `clusters`.
  if (keep == 0) chains.Drop(known);
  context.gather->Checkpoint();
}

}  // namespace rvx
