// A table read a page at a time (see paged_table.h).
#include "image/paged_table.h"

#include <algorithm>
#include <new>
#include <utility>

#include "text/byte_order.h"

namespace rvx {

ResultCode PagedTable::reset(Reader reader, std::uint64_t offset, std::uint64_t count, std::uint32_t width,
                             bool big_endian) {
  reader_ = std::move(reader);
  offset_ = offset;
  count_ = count;
  // Any width but 8 is taken as 4, so a page holds 512 or 1024 entries and no entry straddles two
  // pages.
  width_ = width == 8 ? 8 : 4;
  big_endian_ = big_endian;
  per_page_ = kPageBytes / width_;
  const std::uint64_t pages = (count + per_page_ - 1) / per_page_;
  // 2500 entries of 4 bytes make 3 pages and 3 slots; 300,000 make 293 pages but only 256 slots,
  // so page 260 shares slot 4 with page 4.
  const auto slots = static_cast<std::size_t>(std::min<std::uint64_t>(pages, kCacheBytes / kPageBytes));
  try {
    held_.assign(slots, kNoPage);
    cache_.assign(slots * std::size_t{kPageBytes}, 0);
  } catch (const std::bad_alloc&) {
    // With no slots left, get answers kErrRead and stored does nothing.
    held_.clear();
    cache_.clear();
    return kErrMemory;
  }
  return kOk;
}

ResultCode PagedTable::get(std::uint64_t index, std::uint64_t& out) {
  if (index >= count_ || held_.empty()) return kErrRead;
  const std::uint64_t page = index / per_page_;
  const std::size_t slot = static_cast<std::size_t>(page % held_.size());
  std::uint8_t* bytes = page_bytes(slot);
  if (held_[slot] != page) {
    // A failed read may already have overwritten part of the slot, so its old page is given up
    // first.
    held_[slot] = kNoPage;
    const std::uint64_t first = page * per_page_;
    // The last page ends with the table: of 2500 four-byte entries, page 2 starts at entry 2048
    // and reads 452 entries, 1808 bytes.
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_page_, count_ - first) * width_);
    if (!reader_(offset_ + first * width_, length, bytes)) return kErrRead;
    held_[slot] = page;
  }
  const std::uint8_t* p = bytes + (index % per_page_) * width_;
  if (width_ == 8) {
    out = big_endian_ ? load_be64(p) : load_le64(p);
  } else {
    out = big_endian_ ? load_be32(p) : load_le32(p);
  }
  return kOk;
}

void PagedTable::stored(std::uint64_t index, std::uint64_t value) {
  if (index >= count_ || held_.empty()) return;
  const std::uint64_t page = index / per_page_;
  const std::size_t slot = static_cast<std::size_t>(page % held_.size());
  // Only the cache is changed here; a page not held is read from the file when next asked for.
  if (held_[slot] != page) return;
  std::uint8_t* p = page_bytes(slot) + (index % per_page_) * width_;
  if (width_ == 8) {
    if (big_endian_) {
      store_be64(p, value);
    } else {
      store_le64(p, value);
    }
  } else if (big_endian_) {
    store_be32(p, static_cast<std::uint32_t>(value));
  } else {
    store_le32(p, static_cast<std::uint32_t>(value));
  }
}

}  // namespace rvx
