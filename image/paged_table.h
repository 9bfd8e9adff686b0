// A table of fixed-width entries stored in an image file (a block map, a
// grain or cluster directory), read a page at a time as its entries are
// asked for. Pages are kept as stored, in their on-disk width and byte
// order, in a cache of bounded size, so that memory and the time of an open
// do not grow with what the table claims but with what is read from the
// disk it maps.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "image/result_code.h"

namespace rvx {

class PagedTable {
 public:
  // Reads `length` bytes of the file at `offset`; false on failure.
  using Reader = std::function<bool(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer)>;

  // Bytes of the table read at a time, and the most held at once.
  static constexpr std::uint32_t kPageBytes = 4096;
  static constexpr std::uint32_t kCacheBytes = 1u << 20;

  // `count` entries of `width` bytes (4 or 8) at `offset`, most significant
  // byte first when `big_endian`. -205 when the cache cannot be had.
  [[nodiscard]] ResultCode reset(Reader reader, std::uint64_t offset, std::uint64_t count, std::uint32_t width,
                                 bool big_endian);
  std::uint64_t size() const { return count_; }
  // Entry `index` (below size()); -202 when its page cannot be read.
  [[nodiscard]] ResultCode get(std::uint64_t index, std::uint64_t& out);
  // The file now holds `value` as entry `index`: a cached page follows it.
  void stored(std::uint64_t index, std::uint64_t value);

 private:
  static constexpr std::uint64_t kNoPage = ~std::uint64_t{0};

  std::uint8_t* page_bytes(std::size_t slot) { return cache_.data() + slot * std::size_t{kPageBytes}; }

  Reader reader_;
  std::uint64_t offset_ = 0;
  std::uint64_t count_ = 0;
  std::uint32_t width_ = 4;
  bool big_endian_ = false;
  std::uint32_t per_page_ = kPageBytes / 4;
  // Page p is held, when at all, in slot p % slots: the pages of a run of
  // the table never push one another out.
  std::vector<std::uint64_t> held_;
  std::vector<std::uint8_t> cache_;
};

}  // namespace rvx
