// Directory objects: a directory is read whole when first reached and kept,
// with the directories loaded beneath it, until the volume goes. Every change
// updates memory at once and leaves its sectors with the volume's gathered
// changes, which write them after the table (see CChangeGather).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "fat/dir_entry.h"
#include "fat/fat_context.h"
#include "fat/fat_table.h"

namespace rvx {

class CClusterDirectory;

// The most entries a folder may hold (2 MiB of entries); a larger one is
// treated as damage when read and refused when growing.
constexpr std::uint32_t kMaxDirectoryEntries = 65536;

class CDirectory {
 public:
  virtual ~CDirectory();
  CDirectory(const CDirectory&) = delete;
  CDirectory& operator=(const CDirectory&) = delete;

  // Byte offset of entry i from the start of the partition.
  virtual std::uint64_t EntryOffset(std::uint32_t i) const = 0;
  virtual CDirectory* Parent() const = 0;
  // Index of the last entry of a run of n free entries, growing a cluster
  // folder when the free entries do not suffice.
  virtual std::uint32_t ReserveEntries(std::uint32_t n) = 0;
  // The clusters ReserveEntries(n) would take to grow the folder now: 0 when
  // a run of n free entries exists, kNoRoom when the folder cannot hold them.
  static constexpr std::uint64_t kNoRoom = ~std::uint64_t{0};
  virtual std::uint64_t ClustersToReserve(std::uint32_t n) const = 0;

  // The folder named by path[from..] relative to this one. Every index must
  // be a folder entry other than "." and ".." (CNotFoundException).
  CDirectory* Descend(const EntryPath& path, std::size_t from = 0);
  // One record per entry up to the end marker, deleted and long-name entries
  // left out.
  void List(std::vector<ListingRecord>& out) const;
  void WriteEntry(std::uint32_t i, const DirEntry& entry);
  // Stores entries as entries first, first + 1, ... in memory, and their
  // sectors with the gathered changes.
  void WriteEntries(std::uint32_t first, std::span<const DirEntry> entries);
  // Marks entry i and the long-name entries that belong to it as deleted,
  // (their sectors gathered like WriteEntries).
  void MarkDeleted(std::uint32_t i);
  // The entries that MarkDeleted(i) would free: entry i and its long-name
  // entries.
  std::uint32_t EntriesHeldBy(std::uint32_t i) const { return LongNameCount(i) + 1; }
  // Writes the long-name entries in front of the short entry at short_index.
  void WriteLongName(std::uint32_t short_index, const DirEntry& short_entry, std::u16string_view name);
  // Writes a new short entry at short_index together with its long-name
  // entries in front of it (none for an empty name).
  void WriteNamedEntry(std::uint32_t short_index, const DirEntry& short_entry, std::u16string_view name);

  // The loaded folder object of folder entry i (made and loaded on first use).
  CClusterDirectory& Child(std::uint32_t i);
  void ReleaseChild(std::uint32_t i);

  // The lookup structures of the existence test, built on first use.
  const DirectoryNameIndex& NameIndex();
  // Tells the name index that a new entry (and its long-name entries) is in place.
  void NameAdded(std::uint32_t short_index);
  // Tells the name index that entry short_index is about to be written over
  // with another name (call NameAdded once it is in place).
  void NameRemoved(std::uint32_t short_index);

  std::span<const DirEntry> Entries() const { return entries_; }
  std::uint32_t EntryCount() const { return static_cast<std::uint32_t>(entries_.size()); }
  // Index of the end marker, or the entry count when there is none.
  std::uint32_t EndIndex() const { return end_; }
  std::uint32_t FirstCluster() const { return first_cluster_; }
  // The first cluster an entry names (both halves on FAT32, the low half else).
  std::uint32_t EntryCluster(const DirEntry& e) const;
  const FatContext& Context() const { return context_; }
  CFatTable& Table() const { return table_; }

 protected:
  CDirectory(const FatContext& context, CFatTable& table, std::uint32_t first_cluster);
  // Sets up the bookkeeping once the entries are read.
  void Loaded();
  // The free-entry search over the loaded entries: the answer, or the number
  // of entries missing at the end (answer kNoRun).
  static constexpr std::uint32_t kNoRun = 0xFFFFFFFFu;
  std::uint32_t FindFreeRun(std::uint32_t n, std::uint32_t& missing) const;
  void AppendEmptyEntries(std::uint32_t count);

  const FatContext& context_;
  CFatTable& table_;
  std::uint32_t first_cluster_;
  std::vector<DirEntry> entries_;
  std::vector<std::unique_ptr<CClusterDirectory>> children_;

 private:
  void TrackWrite(std::uint32_t i);
  // Gathers the sectors of entries first .. first + count - 1 from memory.
  void WriteStored(std::uint32_t first, std::uint32_t count);
  std::uint32_t LongNameCount(std::uint32_t i) const;

  std::uint32_t end_ = 0;
  std::set<std::uint32_t> deleted_;  // deleted entries in front of the end marker
  DirectoryNameIndex names_;
  bool names_built_ = false;
};

// The fixed root area of FAT12 and FAT16.
class CRootDirectory final : public CDirectory {
 public:
  CRootDirectory(const FatContext& context, CFatTable& table);
  std::uint64_t EntryOffset(std::uint32_t i) const override;
  CDirectory* Parent() const override { return nullptr; }
  std::uint32_t ReserveEntries(std::uint32_t n) override;
  std::uint64_t ClustersToReserve(std::uint32_t n) const override;
};

// Every sub-folder, and the root of FAT32 (which has no parent).
class CClusterDirectory final : public CDirectory {
 public:
  CClusterDirectory(const FatContext& context, CFatTable& table, CDirectory* parent, std::uint32_t first_cluster);
  std::uint64_t EntryOffset(std::uint32_t i) const override;
  CDirectory* Parent() const override { return parent_; }
  std::uint32_t ReserveEntries(std::uint32_t n) override;
  std::uint64_t ClustersToReserve(std::uint32_t n) const override;

 private:
  void ReadClusters();
  void CheckHead() const;
  void Grow(std::uint32_t clusters);

  CDirectory* parent_;
  std::vector<std::uint32_t> clusters_;  // the folder's chain, kept so entry offsets need no walk
};

}  // namespace rvx
