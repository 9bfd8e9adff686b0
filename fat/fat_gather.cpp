#include "fat/fat_gather.h"

#include <algorithm>
#include <new>

#include "fat/fat_exception.h"
#include "fat/fat_table.h"

namespace rvx {

namespace {

// Pending changes kept before a flush at the next point that allows one:
// staged table entries (a few bytes each, and the table chunks they hold)
// and folder sectors.
constexpr std::size_t kMaxStagedEntries = std::size_t{1} << 20;
constexpr std::size_t kMaxFolderSectors = 8192;
// The largest transfer a run of consecutive folder sectors is written in.
constexpr std::size_t kFolderRunBytes = std::size_t{1} << 20;
// The largest run of file data gathered into one transfer.
constexpr std::uint32_t kDataRunBytes = std::uint32_t{1} << 20;

}  // namespace

bool CChangeGather::Pending() const {
  return data_size_ != 0 || table_.HasStaged() || table_.CountersDue() || !sectors_.empty();
}

std::uint8_t* CChangeGather::DataPlace(std::uint64_t offset, std::uint32_t length) {
  if (length > kDataRunBytes / 2) return nullptr;
  if (!data_) {
    data_.reset(new (std::nothrow) std::uint8_t[kDataRunBytes]);
    if (!data_) return nullptr;
  }
  if (data_size_ != 0 && (offset != data_offset_ + data_size_ || data_size_ + length > kDataRunBytes)) WriteData();
  if (data_size_ == 0) data_offset_ = offset;
  std::uint8_t* place = data_.get() + data_size_;
  data_size_ += length;
  return place;
}

void CChangeGather::ReturnDataPlace(std::uint32_t length) noexcept { data_size_ -= std::min(length, data_size_); }

void CChangeGather::WriteData() {
  if (data_size_ == 0) return;
  const std::uint32_t size = data_size_;
  data_size_ = 0;  // a failed write is fatal; the run is not tried again
  context_.Write(data_offset_, size, data_.get());
}

bool CChangeGather::OverLimit() const {
  return table_.StagedCount() >= kMaxStagedEntries || sectors_.size() >= kMaxFolderSectors;
}

void CChangeGather::Begin(ChangeKind kind) {
  if (kind_ != kind && kind_ != ChangeKind::None && Pending()) Flush();
  if (OverLimit()) Flush();
  // The table's copies are compared (and made to agree) before the first
  // change is gathered: a read that fails there leaves nothing half done.
  table_.PrepareForChange();
  kind_ = kind;
}

void CChangeGather::Checkpoint() {
  if (OverLimit()) Flush();
}

void CChangeGather::FolderSectors(std::uint64_t offset, std::uint32_t length, const std::uint8_t* bytes) {
  const std::uint32_t bps = context_.layout.bytes_per_sector;
  try {
    for (std::uint32_t done = 0; done < length; done += bps) {
      const std::uint32_t n = std::min(bps, length - done);
      sectors_[offset + done].assign(bytes + done, bytes + done + n);
    }
  } catch (const std::bad_alloc&) {
    // The change is in memory only: nothing gathered since the last flush
    // may be written without it.
    Abandon();
    throw CMallocFatalException();
  }
}

void CChangeGather::WriteTable() {
  try {
    WriteData();
    table_.WriteStaged();
  } catch (...) {
    Abandon();
    throw;
  }
}

void CChangeGather::WriteFolders() {
  std::vector<std::uint8_t> run;
  auto it = sectors_.begin();
  while (it != sectors_.end()) {
    const std::uint64_t start = it->first;
    const std::vector<std::uint8_t>* single = &it->second;
    auto next = std::next(it);
    // Sectors that follow each other on the disk go in one transfer.
    if (next != sectors_.end() && next->first == start + single->size()) {
      try {
        run.assign(single->begin(), single->end());
        while (next != sectors_.end() && next->first == start + run.size() &&
               run.size() + next->second.size() <= kFolderRunBytes) {
          run.insert(run.end(), next->second.begin(), next->second.end());
          ++next;
        }
      } catch (const std::bad_alloc&) {
        throw CMallocFatalException();  // Flush drops the rest
      }
      single = &run;
    }
    context_.Write(start, static_cast<std::uint32_t>(single->size()), single->data());
    it = sectors_.erase(it, next);
  }
}

void CChangeGather::Flush() {
  try {
    WriteData();
    if (kind_ == ChangeKind::Delete) {
      WriteFolders();
      table_.WriteStaged();
      table_.WriteCounters();
    } else {
      table_.WriteStaged();
      table_.WriteCounters();
      WriteFolders();
    }
  } catch (...) {
    Abandon();
    throw;
  }
  kind_ = ChangeKind::None;
}

void CChangeGather::Abandon() noexcept {
  data_size_ = 0;
  table_.DropStaged();
  sectors_.clear();
  kind_ = ChangeKind::None;
}

}  // namespace rvx
