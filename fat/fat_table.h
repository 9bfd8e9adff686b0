// The allocation table: held whole in memory from the mount, every change
// written through at once to the image (to every copy while the copies
// agree). One class per on-disk entry width.
#pragma once

#include <cstdint>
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
  // Changes entry n in memory and then in every written copy. When a write
  // fails the entry keeps its old value, in memory and (as far as the image
  // allows) in the copies, and CDiskWriteFatalException is raised.
  // (SetEntry is Stage followed by WriteStaged.)
  virtual void SetEntry(std::uint32_t n, std::uint32_t value);
  virtual void SetEndOfChain(std::uint32_t n);

  // Batched changes, for a whole chain at a time. Stage changes entry n in
  // memory only (with the same checks and bookkeeping as SetEntry);
  // WriteStaged then writes every table sector the staged changes touched,
  // one transfer per run of consecutive sectors in each copy. When a write
  // fails, every staged entry gets its old value back in memory and (as far
  // as the image allows) in the copies, and CDiskWriteFatalException is
  // raised. DropStaged gives the staged entries their old values without
  // writing anything.
  void Stage(std::uint32_t n, std::uint32_t value);
  void StageEndOfChain(std::uint32_t n) { Stage(n, end_mark_); }
  void WriteStaged();
  void DropStaged() noexcept;
  bool HasStaged() const { return !staged_.empty(); }
  // FAT32 writes the FSInfo counters; nothing to do for FAT12 and FAT16.
  virtual void Flush() {}
  virtual bool IsEndOfChain(std::uint32_t value) const = 0;
  // Number of free data clusters (kept up to date by SetEntry).
  virtual std::uint32_t CountFree() const { return free_count_; }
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
  // Sets every entry of the chain to free, then Flush. The whole chain is
  // checked before the first entry changes.
  void FreeChain(std::uint32_t first);

  std::int32_t allocation_hint() const { return hint_; }
  bool mirrors() const { return mirror_; }

 protected:
  CFatTable(const FatContext& context, std::uint32_t end_mark);
  // Loads and compares the copies; called by the subclass constructors once
  // their own state is set.
  void Load();

  virtual std::uint32_t Decode(std::uint32_t n) const = 0;
  virtual void Encode(std::uint32_t n, std::uint32_t value) = 0;
  // The bytes of the table copy that hold entry n.
  virtual void EntryBytes(std::uint32_t n, std::uint32_t& position, std::uint32_t& length) const = 0;
  // Copies that differ: true to go on with the first copy alone.
  virtual bool AcceptDifferingCopies() = 0;
  // The bytes of the table as stored on the disk from `position` on (FAT16 in
  // Human68k mode stores each entry's bytes swapped, so it fills `scratch`;
  // the others answer their memory as it is). FAT16 spans always start and
  // end at an entry boundary.
  virtual const std::uint8_t* StoredBytes(std::uint32_t position, std::uint32_t length,
                                          std::vector<std::uint8_t>& scratch) const;
  virtual void AfterLoad() {}

  const FatContext& context_;
  std::vector<std::uint8_t> entries_;
  std::int32_t hint_ = -1;
  std::uint32_t free_count_ = 0;
  bool mirror_ = true;

 private:
  struct StagedChange {
    std::uint32_t n;
    std::uint32_t old;
  };
  // A byte range of a table copy that WriteStaged transfers.
  struct Span {
    std::uint32_t position;
    std::uint32_t length;
  };

  void CheckIndex(std::uint32_t n) const;
  std::vector<Span> StagedSpans(std::uint32_t copy) const;
  // Writes the spans to the copies; answers how many transfers succeeded
  // (copy by copy, span by span), all of them when none failed.
  std::size_t WriteSpans(const std::vector<std::vector<Span>>& spans, std::size_t limit) const;
  std::uint32_t copies() const;
  std::int32_t ScanFree(std::uint32_t from, std::uint32_t to) const;
  std::uint32_t end_mark_;
  // Copies that differed at the mount but are still all written (FAT12):
  // the copies other than the first get only the changed entries' bytes, so
  // what they hold of their own is left alone.
  bool copies_differ_ = false;
  // No cluster below this one is free (entries only become free through
  // Stage and DropStaged, which lower it).
  mutable std::uint32_t lowest_free_ = kFirstDataCluster;
  std::vector<StagedChange> staged_;
  std::int32_t staged_hint_ = -1;
  std::uint32_t staged_free_ = 0;
};

class CFat12Table final : public CFatTable {
 public:
  explicit CFat12Table(const FatContext& context);
  bool IsEndOfChain(std::uint32_t value) const override { return value > 0xFF7; }

 private:
  std::uint32_t Decode(std::uint32_t n) const override;
  void Encode(std::uint32_t n, std::uint32_t value) override;
  void EntryBytes(std::uint32_t n, std::uint32_t& position, std::uint32_t& length) const override;
  bool AcceptDifferingCopies() override;
};

class CFat16Table final : public CFatTable {
 public:
  explicit CFat16Table(const FatContext& context);
  bool IsEndOfChain(std::uint32_t value) const override { return value > 0xFFF7; }

 private:
  std::uint32_t Decode(std::uint32_t n) const override;
  void Encode(std::uint32_t n, std::uint32_t value) override;
  void EntryBytes(std::uint32_t n, std::uint32_t& position, std::uint32_t& length) const override;
  bool AcceptDifferingCopies() override;
  const std::uint8_t* StoredBytes(std::uint32_t position, std::uint32_t length,
                                  std::vector<std::uint8_t>& scratch) const override;
  void AfterLoad() override;
};

class CFat32Table final : public CFatTable {
 public:
  explicit CFat32Table(const FatContext& context);
  bool IsEndOfChain(std::uint32_t value) const override { return value > 0x0FFFFFF7; }
  void Flush() override;

  // The FSInfo sector that receives the counters, or false when the volume
  // has none (sector 0 or 0xFFFF, or one outside the reserved area).
  bool HasFsInfo() const;

 private:
  std::uint32_t Decode(std::uint32_t n) const override;
  void Encode(std::uint32_t n, std::uint32_t value) override;
  void EntryBytes(std::uint32_t n, std::uint32_t& position, std::uint32_t& length) const override;
  bool AcceptDifferingCopies() override;
};

}  // namespace rvx
