// Changes gathered in memory and written in runs: the table's staged entries
// and the changed folder sectors wait here until a flush, which writes each
// changed sector once, in the order that keeps a stop at any write harmless:
//   a put (new chains and entries): the data is on the disk already; then the
//     table sectors (every copy in turn), the FSInfo counters, and last the
//     folder sectors, so no entry is written before its chain;
//   a delete (entries marked, chains freed): the folder sectors first, then
//     the table and the counters, so no entry names a freed cluster.
// Changes of the other kind are flushed before a change of a new kind
// begins, so freed clusters are never taken again before the entries that
// named them are gone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "fat/fat_context.h"

namespace rvx {

class CFatTable;

enum class ChangeKind { None, Put, Delete };

class CChangeGather {
 public:
  CChangeGather(const FatContext& context, CFatTable& table) : context_(context), table_(table) {}
  CChangeGather(const CChangeGather&) = delete;
  CChangeGather& operator=(const CChangeGather&) = delete;

  // Called before an operation's first change: pending changes of the other
  // kind are written first, and so are pending changes that have grown past
  // what is kept in memory; then the table is made ready for a change.
  void Begin(ChangeKind kind);
  // A point inside an operation where everything changed so far may be
  // written: flushes when the pending changes have grown too large.
  void Checkpoint();
  // The changed bytes of a folder, whole sectors from `offset` (the root
  // area's last sector may be short).
  void FolderSectors(std::uint64_t offset, std::uint32_t length, const std::uint8_t* bytes);
  // Writes every pending change in its kind's order. A failed write is
  // CDiskWriteFatalException; what was not written yet is dropped.
  void Flush();
  // Writes the staged table entries now (a put's chain batch by batch, after
  // its data). A failed write gives every staged entry its old value back,
  // so the folder sectors that may name them are dropped as well.
  void WriteTable();
  // When what is pending can no longer be written safely: pending changes
  // are dropped unwritten, the table's staged entries get their old values
  // back.
  void Abandon() noexcept;
  bool Pending() const;

  // File data of a put, gathered into one transfer with the data that
  // follows it on the disk (consecutive small files lie in consecutive
  // clusters): the place for `length` bytes at partition offset `offset`,
  // or null when the run cannot take them (the caller writes them itself).
  // The caller fills the place before anything else is asked of the
  // volume. Pending data is written before any table sector and before a
  // read of the bytes it covers; what is written of it at any moment is
  // data no table entry names yet.
  std::uint8_t* DataPlace(std::uint64_t offset, std::uint32_t length);
  // Gives back the last place taken (its bytes could not be filled).
  void ReturnDataPlace(std::uint32_t length) noexcept;
  void WriteData();
  bool DataOverlaps(std::uint64_t offset, std::uint32_t length) const {
    return data_size_ != 0 && offset < data_offset_ + data_size_ && data_offset_ < offset + length;
  }

  // While held, the engine's entry functions leave their changes pending
  // for the caller's flush; otherwise each one ends with a flush.
  void Hold(bool held) { held_ = held; }
  bool held() const { return held_; }

 private:
  void WriteFolders();
  bool OverLimit() const;

  const FatContext& context_;
  CFatTable& table_;
  ChangeKind kind_ = ChangeKind::None;
  std::map<std::uint64_t, std::vector<std::uint8_t>> sectors_;  // by offset in the partition
  bool held_ = false;
  std::unique_ptr<std::uint8_t[]> data_;
  std::uint64_t data_offset_ = 0;
  std::uint32_t data_size_ = 0;
};

}  // namespace rvx
