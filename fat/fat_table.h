// The allocation table: read from the image on demand, a bounded number of
// fixed-size chunks resident at a time. Changes are staged in memory and
// written by WriteStaged, whole sectors at a time, to every copy in use
// (copies found to differ are made equal again before the first change).
// One class per on-disk entry width.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fat/fat_context.h"

namespace rvx {

class CFatTable {
 public:
  virtual ~CFatTable() = default;
  CFatTable(const CFatTable&) = delete;
  CFatTable& operator=(const CFatTable&) = delete;

  // Entry n; CInvalidFATException for n beyond the highest cluster number.
  virtual std::uint32_t GetEntry(std::uint32_t n) const;
  // Stage changes entry n in memory only (entries 0 and 1 and entries past
  // the highest cluster number are CInvalidFATException). WriteStaged then
  // writes every table sector the staged changes touched, gathered over any
  // number of chains, one transfer per run of consecutive sectors in each
  // copy, the first copy whole before the next. When a write fails, every
  // staged entry gets its old value back in memory and (as far as the image
  // allows) in the copies, and CDiskWriteFatalException is raised.
  // DropStagedTo gives the entries staged after `mark` (a StagedCount taken
  // earlier) their old values without writing anything.
  void Stage(std::uint32_t n, std::uint32_t value);
  void StageEndOfChain(std::uint32_t n) { Stage(n, end_mark_); }
  void WriteStaged();
  void DropStaged() noexcept { DropStagedTo(0); }
  void DropStagedTo(std::size_t mark) noexcept;
  bool HasStaged() const { return !staged_.empty(); }
  std::size_t StagedCount() const { return staged_.size(); }
  // The free count or the allocation hint changed: FAT32 writes its FSInfo
  // counters at the next WriteCounters; FAT12 and FAT16 keep none.
  void NoteCounters() { counters_due_ = true; }
  bool CountersDue() const { return counters_due_; }
  void WriteCounters();
  virtual bool IsEndOfChain(std::uint32_t value) const = 0;
  // Number of free data clusters: counted over the whole table the first
  // time it is asked for, then kept up to date by Stage.
  virtual std::uint32_t CountFree() const;
  // A free cluster: searched from start + 1 upward, wrapping to 2, start
  // itself last. start -1 continues after the cluster most recently taken
  // into use (from 2 when none). -1 when nothing is free.
  virtual std::int32_t FindFree(std::int32_t start) const;
  // Last cluster of the chain beginning at first.
  virtual std::uint32_t LastCluster(std::uint32_t first) const;

  // The clusters of the chain beginning at first, in order, up to its end
  // mark. Empty for first 0. A chain that leaves the data clusters, meets a
  // free or reserved entry, or is longer than the volume (a cycle) raises
  // CInvalidFATException.
  std::vector<std::uint32_t> Chain(std::uint32_t first) const;
  // Stages every entry of the chain as free, and notes the counters. The
  // whole chain is checked before the first entry changes.
  void FreeChain(std::uint32_t first);

  // Makes the copies agree, each entry as it is read (see ReadAgreed), or,
  // in Human68k mode, leaves the first copy alone in use when they differ; runs before the mount's first change of the
  // image, whatever that change is, and before the first change staged.
  void PrepareForChange() {
    if (!synchronized_ && !syncing_) Synchronize();
  }

  std::int32_t allocation_hint() const { return hint_; }
  // Every copy receives the changes (false: only the copy read from).
  bool mirrors() const { return mirror_; }
  // Bytes of table held in memory now (chunks resident).
  std::size_t ResidentBytes() const { return chunks_.size() * kChunkBytes; }

  // The table is read and cached in chunks of this many bytes: a multiple
  // of every sector size, and of the FAT16 and FAT32 entry widths, so no
  // entry spans two chunks (a FAT12 table always fits in the first one).
  static constexpr std::uint32_t kChunkBytes = 1u << 16;
  // Chunks kept resident; more only while staged changes hold them.
  static constexpr std::size_t kResidentChunks = 64;

 protected:
  CFatTable(const FatContext& context, std::uint32_t end_mark);
  // Reads the first chunk, so that a table that cannot be read fails the
  // mount; called by the subclass constructors once their own state is set.
  void Load();

  // Writes the counters (FAT32's FSInfo sector).
  virtual void StoreCounters() {}
  virtual std::uint32_t Decode(std::uint32_t n) const = 0;
  virtual void Encode(std::uint32_t n, std::uint32_t value) = 0;
  // The bytes of the table copy that hold entry n.
  virtual void EntryBytes(std::uint32_t n, std::uint32_t& position, std::uint32_t& length) const = 0;
  // The bytes of the table as stored on the disk from `position` on, within
  // one chunk (FAT16 in Human68k mode stores each entry's bytes swapped, so
  // it fills `scratch`; the others answer their memory as it is). FAT16 spans
  // always start and end at an entry boundary.
  virtual const std::uint8_t* StoredBytes(std::uint32_t position, std::uint32_t length,
                                          std::vector<std::uint8_t>& scratch) const;
  // A chunk just read from the disk, into memory's order.
  virtual void ChunkLoaded(std::uint8_t* /*bytes*/, std::uint32_t /*length*/) const {}
  // Free data clusters among the entries held by the `length` bytes of the
  // table at `position` (one chunk, from memory or as stored: a free entry
  // is all zero bits in either byte order).
  virtual std::uint32_t CountFreeIn(const std::uint8_t* bytes, std::uint32_t position, std::uint32_t length) const = 0;
  // Where copies differ: every free data-cluster entry of `merged` (the
  // `length` bytes of the table at `position`, as stored) that is used in
  // `other` (the same bytes of another copy) takes the other's value.
  virtual void MergeUsed(std::uint8_t* merged, const std::uint8_t* other, std::uint32_t position,
                         std::uint32_t length) const = 0;
  void MergeZeroEntries(std::uint8_t* merged, const std::uint8_t* other, std::uint32_t position, std::uint32_t length,
                        std::uint32_t width) const;
  // The same for tables of whole-byte entries of `width` bytes.
  std::uint32_t CountZeroEntries(const std::uint8_t* bytes, std::uint32_t position, std::uint32_t length,
                                 std::uint32_t width) const;

  // The table's bytes from `position` on, up to the end of its chunk; the
  // chunk is read when it is not resident (read exceptions).
  const std::uint8_t* At(std::uint32_t position) const;
  std::uint8_t* MutableAt(std::uint32_t position);
  // Bytes of each copy that hold entries 0 .. cluster count + 1.
  std::uint32_t table_size() const { return table_size_; }

  const FatContext& context_;
  std::int32_t hint_ = -1;
  mutable std::uint32_t free_count_ = 0;
  mutable bool free_known_ = false;
  bool mirror_ = true;

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint32_t index = 0;
    std::uint64_t used = 0;  // 0: holds nothing
    bool pinned = false;     // holds staged changes: never evicted
  };

  struct StagedChange {
    std::uint32_t n;
    std::uint32_t old;
    std::int32_t hint;  // the allocation hint before the change
  };
  // A byte range of a table copy that WriteStaged transfers.
  struct Span {
    std::uint32_t position;
    std::uint32_t length;
  };

  void CheckIndex(std::uint32_t n) const;
  Chunk& Resident(std::uint32_t index) const;
  Chunk& FreeSlot() const;
  void Unpin() noexcept;
  // Gives the entries staged from `mark` on their old values in memory, with
  // the free count and the hint as they were; staged_ is left as it is.
  void RestoreFrom(std::size_t mark) noexcept;
  // Reads of the table; once the mount has written anything, a failure is
  // fatal, as the operation may have changed the image already.
  void ReadTable(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const;
  [[noreturn]] void OutOfMemory() const;
  // Before the first change: copies that differ are all given the table as
  // read (in Human68k mode the copy read from alone is written on).
  void Synchronize();
  bool MustCompare() const;
  // Copies that differ are read entry by entry as their used value, until
  // the first change has made them agree.
  bool MergesCopies() const;
  // Reads `length` bytes of the table at `position` into `out` from the copy
  // in use; with `compare`, reads the other copies into `scratch` (as large)
  // and, where copies are merged, gives `out` every used entry of theirs.
  // Answers the copies whose bytes differ from `out` (none when all agree).
  std::vector<std::uint32_t> ReadAgreed(std::uint32_t position, std::uint32_t length, std::uint8_t* out,
                                        std::vector<std::uint8_t>& scratch, bool compare) const;
  // One pass over the table as read, chunk by chunk: counts its free
  // clusters when the count is not known yet, and compares the copies when
  // `compare` is set, noting the chunks where they differ.
  void Survey(bool compare) const;
  std::vector<Span> StagedSpans() const;
  // Writes the spans to the copies in use; answers how many transfers
  // succeeded (copy by copy, span by span), all of them when none failed.
  std::size_t WriteSpans(const std::vector<Span>& spans, std::size_t limit) const;
  std::vector<std::uint32_t> WrittenCopies() const;
  std::int32_t ScanFree(std::uint32_t from, std::uint32_t to) const;
  std::uint32_t end_mark_;
  std::uint32_t table_size_ = 0;
  // The copy read from: the first one, or the FAT32 active copy when the
  // copies are not mirrored.
  std::uint32_t source_copy_ = 0;
  bool synchronized_ = false;
  bool syncing_ = false;
  // What Survey found: the positions of the chunks where copies differ.
  mutable bool compared_ = false;
  mutable std::vector<std::uint32_t> differences_;
  mutable std::vector<Chunk> chunks_;
  mutable std::vector<std::uint32_t> slot_of_;  // chunk index -> slot + 1; 0: not resident
  mutable std::uint64_t clock_ = 0;
  // No cluster below this one is free (entries only become free through
  // Stage and DropStaged, which lower it).
  mutable std::uint32_t lowest_free_ = kFirstDataCluster;
  std::vector<StagedChange> staged_;
  bool counters_due_ = false;
};

class CFat12Table final : public CFatTable {
 public:
  explicit CFat12Table(const FatContext& context);
  bool IsEndOfChain(std::uint32_t value) const override { return value > 0xFF7; }

 private:
  std::uint32_t Decode(std::uint32_t n) const override;
  void Encode(std::uint32_t n, std::uint32_t value) override;
  void EntryBytes(std::uint32_t n, std::uint32_t& position, std::uint32_t& length) const override;
  std::uint32_t CountFreeIn(const std::uint8_t* bytes, std::uint32_t position, std::uint32_t length) const override;
  void MergeUsed(std::uint8_t* merged, const std::uint8_t* other, std::uint32_t position,
                 std::uint32_t length) const override;
};

class CFat16Table final : public CFatTable {
 public:
  explicit CFat16Table(const FatContext& context);
  bool IsEndOfChain(std::uint32_t value) const override { return value > 0xFFF7; }

 private:
  std::uint32_t Decode(std::uint32_t n) const override;
  void Encode(std::uint32_t n, std::uint32_t value) override;
  void EntryBytes(std::uint32_t n, std::uint32_t& position, std::uint32_t& length) const override;
  const std::uint8_t* StoredBytes(std::uint32_t position, std::uint32_t length,
                                  std::vector<std::uint8_t>& scratch) const override;
  void ChunkLoaded(std::uint8_t* bytes, std::uint32_t length) const override;
  std::uint32_t CountFreeIn(const std::uint8_t* bytes, std::uint32_t position, std::uint32_t length) const override;
  void MergeUsed(std::uint8_t* merged, const std::uint8_t* other, std::uint32_t position,
                 std::uint32_t length) const override;
};

class CFat32Table final : public CFatTable {
 public:
  explicit CFat32Table(const FatContext& context);
  bool IsEndOfChain(std::uint32_t value) const override { return value > 0x0FFFFFF7; }

  // The FSInfo sector that receives the counters, or false when the volume
  // has none (sector 0 or 0xFFFF, or one outside the reserved area).
  bool HasFsInfo() const;

 private:
  void StoreCounters() override;
  std::uint32_t Decode(std::uint32_t n) const override;
  void Encode(std::uint32_t n, std::uint32_t value) override;
  void EntryBytes(std::uint32_t n, std::uint32_t& position, std::uint32_t& length) const override;
  std::uint32_t CountFreeIn(const std::uint8_t* bytes, std::uint32_t position, std::uint32_t length) const override;
  void MergeUsed(std::uint8_t* merged, const std::uint8_t* other, std::uint32_t position,
                 std::uint32_t length) const override;
};

}  // namespace rvx
