// Writers of Bochs growing images, chained sparse images and overlay
// images for the tests, each from a flat disk: only what is not zeros (or,
// in a chain, what differs from the parent) is stored.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace rvx::test {

using SparseBytes = std::vector<std::uint8_t>;

inline void sparse_put32(SparseBytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void sparse_put64(SparseBytes& b, std::size_t at, std::uint64_t v) {
  sparse_put32(b, at, static_cast<std::uint32_t>(v));
  sparse_put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
inline bool all_zero_bytes(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

struct BochsPlan {
  std::uint32_t extent_bytes = 128 * 1024;
  std::uint32_t bitmap_bytes = 512;
  std::uint32_t version = 0x00020000;
  bool undoable = false;
  std::uint32_t extra_entries = 0;  // catalog entries beyond the disk
};

// The header as a version 2 growing image writes it, the catalog, then the
// stored extents in reverse order of the disk (so that slots and extents
// differ). A stored extent's bits are set for its sectors that are not zeros.
inline SparseBytes build_bochs(const SparseBytes& disk, const BochsPlan& plan = {}) {
  const std::uint32_t extents = static_cast<std::uint32_t>((disk.size() + plan.extent_bytes - 1) / plan.extent_bytes);
  const std::uint32_t entries = extents + plan.extra_entries;
  SparseBytes out(512, 0);
  std::memcpy(&out[0], "Bochs Virtual HD Image", 23);
  std::memcpy(&out[32], "Redolog", 8);
  if (plan.undoable) {
    std::memcpy(&out[48], "Undoable", 9);
  } else {
    std::memcpy(&out[48], "Growing", 8);
  }
  sparse_put32(out, 64, plan.version);
  sparse_put32(out, 68, 512);
  sparse_put32(out, 72, entries);
  sparse_put32(out, 76, plan.bitmap_bytes);
  sparse_put32(out, 80, plan.extent_bytes);
  sparse_put64(out, 88, disk.size());
  out.resize(512 + std::size_t{entries} * 4, 0xFF);
  const std::size_t bitmap = (plan.bitmap_bytes + 511) / 512 * 512;
  std::uint32_t slot = 0;
  for (std::uint32_t v = extents; v-- > 0;) {
    const std::size_t start = std::size_t{v} * plan.extent_bytes;
    const std::size_t length = std::min<std::size_t>(plan.extent_bytes, disk.size() - start);
    if (all_zero_bytes(&disk[start], length)) continue;
    sparse_put32(out, 512 + std::size_t{v} * 4, slot++);
    const std::size_t at = out.size();
    out.resize(at + bitmap + plan.extent_bytes, 0);
    for (std::size_t s = 0; s * 512 < length; ++s) {
      if (all_zero_bytes(&disk[start + s * 512], 512)) continue;
      out[at + s / 8] = static_cast<std::uint8_t>(out[at + s / 8] | (1u << (s % 8)));
      std::memcpy(&out[at + bitmap + s * 512], &disk[start + s * 512], 512);
    }
  }
  return out;
}

// A chained sparse image of `disk`; with a parent, only blocks that differ
// from it are stored, otherwise those that are not zeros. Blocks are stored
// in reverse order of the disk.
inline SparseBytes build_chained(const SparseBytes& disk, std::uint32_t block_bytes,
                                 const SparseBytes* parent = nullptr) {
  const std::uint32_t count = static_cast<std::uint32_t>(disk.size() / block_bytes);
  SparseBytes out(256, 0);
  sparse_put32(out, 0, 0x02468ACE);
  sparse_put32(out, 4, 1);
  sparse_put32(out, 8, block_bytes);
  sparse_put32(out, 12, count);
  out.resize(256 + std::size_t{count} * 4, 0xFF);
  const std::size_t start =
      std::max<std::size_t>((out.size() + block_bytes - 1) / block_bytes * block_bytes, block_bytes);
  out.resize(start, 0);
  std::uint32_t slot = 0;
  for (std::uint32_t b = count; b-- > 0;) {
    const std::size_t at = std::size_t{b} * block_bytes;
    const bool same = parent != nullptr ? std::memcmp(&disk[at], &(*parent)[at], block_bytes) == 0
                                        : all_zero_bytes(&disk[at], block_bytes);
    if (same) continue;
    sparse_put32(out, 256 + std::size_t{b} * 4, slot++);
    out.insert(out.end(), disk.begin() + static_cast<std::ptrdiff_t>(at),
               disk.begin() + static_cast<std::ptrdiff_t>(at + block_bytes));
  }
  return out;
}

// An overlay over the base file `base_name` holding the given 64 KiB
// blocks (by block number); `flat` describes a flat base instead of one the
// detector finds.
struct OverlayFlatBase {
  std::uint32_t data_offset = 0;
  std::uint32_t total_sectors = 0, heads = 0, sectors_per_track = 0, bytes_per_sector = 0;
};
inline SparseBytes build_overlay(const std::string& base_name, const std::map<std::uint32_t, SparseBytes>& blocks,
                                 const OverlayFlatBase* flat = nullptr) {
  SparseBytes out(2048, 0);
  std::memcpy(&out[0], "NVT ", 4);
  if (flat != nullptr) {
    sparse_put32(out, 8, 1);
    sparse_put32(out, 16, flat->data_offset);
    sparse_put32(out, 24, flat->total_sectors);
    sparse_put32(out, 32, flat->heads);
    sparse_put32(out, 36, flat->sectors_per_track);
    sparse_put32(out, 40, flat->bytes_per_sector);
  }
  std::memcpy(&out[512], base_name.data(), base_name.size());
  const auto table_at = [&](std::size_t entry_at) {
    std::uint32_t e = static_cast<std::uint32_t>(out[entry_at]) | out[entry_at + 1] << 8 | out[entry_at + 2] << 16 |
                      static_cast<std::uint32_t>(out[entry_at + 3]) << 24;
    if (e == 0) {
      e = static_cast<std::uint32_t>(out.size() / 512);
      out.resize(out.size() + 1024, 0);
      sparse_put32(out, entry_at, e);
    }
    return std::size_t{e} * 512;
  };
  for (const auto& [block, data] : blocks) {
    const std::size_t level2 = table_at(1024 + (block >> 16) * 4);
    const std::size_t level3 = table_at(level2 + ((block >> 8) & 0xFF) * 4);
    const std::size_t at = out.size();
    out.insert(out.end(), data.begin(), data.end());
    out.resize(at + 65536, 0);
    sparse_put32(out, level3 + (block & 0xFF) * 4, static_cast<std::uint32_t>(at / 512));
  }
  return out;
}

}  // namespace rvx::test
