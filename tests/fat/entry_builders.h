// Directory entries built in memory for the entry and name tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fat/dir_entry.h"

namespace rvx::test {

// A short entry with the 11 name bytes (space-padded) and the attributes.
inline DirEntry make_entry(std::string_view name11, std::uint8_t attributes = kAttrArchive) {
  DirEntry e{};
  std::memset(e.data(), ' ', 11);
  std::memcpy(e.data(), name11.data(), std::min<std::size_t>(name11.size(), 11));
  e[kEntryAttributes] = attributes;
  return e;
}

// Appends a short entry with the long-name entries of `long_name` in front
// (farthest first, as on disk); answers the short entry's index.
inline std::uint32_t append_named(std::vector<DirEntry>& dir, std::string_view name11,
                                  std::u16string_view long_name = {}, std::uint8_t attributes = kAttrArchive) {
  const DirEntry e = make_entry(name11, attributes);
  if (!long_name.empty()) {
    std::vector<DirEntry> chain = build_long_name_entries(long_name, short_name_checksum(e.data()));
    dir.insert(dir.end(), chain.rbegin(), chain.rend());
  }
  dir.push_back(e);
  return static_cast<std::uint32_t>(dir.size() - 1);
}

}  // namespace rvx::test
