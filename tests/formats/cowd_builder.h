// A small generator of COWD sparse disk files for the tests: the 2048-byte
// header, the grain directory behind it, and for every grain of the given
// bytes that is not all zeros (or every grain marked in `stored`) its table
// and data appended in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "formats/vm/cowd.h"
#include "text/byte_order.h"

namespace rvx::test {

struct CowdPlan {
  std::uint32_t version = 3;
  std::uint32_t flags = 19;
  std::uint32_t grain_sectors = 128;
  std::uint32_t sectors = 0;  // word 12
  std::uint32_t cylinders = 0, heads = 0, sectors_per_track = 0;
  std::string adapter = "ide";
  std::uint32_t file_index = 0, file_count = 1;
  std::uint32_t disk_cylinders = 0, disk_heads = 0, disk_sectors_per_track = 0;
  std::uint32_t disk_sectors = 0;  // word 1668
  std::string parent;              // a child's parent path, at word 32
};

// A one-file version 3 base disk of `sectors` with 16 heads of 32 sectors
// per track (sectors a multiple of 512), as an IDE disk.
inline CowdPlan cowd3_plan(std::uint32_t sectors) {
  CowdPlan plan;
  plan.sectors = plan.disk_sectors = sectors;
  plan.cylinders = plan.disk_cylinders = sectors / (16 * 32);
  plan.heads = plan.disk_heads = 16;
  plan.sectors_per_track = plan.disk_sectors_per_track = 32;
  return plan;
}

// A one-file version 1 base disk of `sectors`.
inline CowdPlan cowd1_plan(std::uint32_t sectors, std::uint32_t grain_sectors = 128) {
  CowdPlan plan = cowd3_plan(sectors);
  plan.version = 1;
  plan.grain_sectors = grain_sectors;
  return plan;
}

// `data` holds the file's sectors from grain `first_grain` on (missing ones
// are zeros); a grain is stored when it holds a byte not 0.
inline std::vector<std::uint8_t> build_cowd(const CowdPlan& plan, const std::vector<std::uint8_t>& data,
                                            std::uint32_t file_sectors, std::uint32_t first_grain = 0) {
  const std::uint32_t grain_bytes = plan.grain_sectors * 512;
  const std::uint64_t span = std::uint64_t{plan.grain_sectors} * 512;
  const auto tables = static_cast<std::uint32_t>((file_sectors + span - 1) / span);
  std::vector<std::uint8_t> out(2048, 0);
  std::uint8_t* h = out.data();
  store_le32(h, kCowdMagic);
  store_le32(h + kCowdVersion, plan.version);
  store_le32(h + kCowdFlags, plan.flags);
  store_le32(h + kCowdSectors, plan.sectors);
  store_le32(h + kCowdGrainSectors, plan.grain_sectors);
  store_le32(h + kCowdDirectoryOffset, 4);
  store_le32(h + kCowdTableCount, tables);
  if (plan.parent.empty()) {
    store_le32(h + kCowdCylinders, plan.cylinders);
    store_le32(h + kCowdHeads, plan.heads);
    store_le32(h + kCowdSectorsPerTrack, plan.sectors_per_track);
  } else {
    std::memcpy(h + kCowdCylinders, plan.parent.data(), std::min<std::size_t>(plan.parent.size(), 1000));
  }
  std::memcpy(h + kCowdAdapter, plan.adapter.data(), std::min<std::size_t>(plan.adapter.size(), 8));
  store_le32(h + kCowdFileIndex, plan.file_index);
  store_le32(h + kCowdFileCount, plan.file_count);
  store_le32(h + kCowdDiskCylinders, plan.disk_cylinders);
  store_le32(h + kCowdDiskHeads, plan.disk_heads);
  store_le32(h + kCowdDiskSectorsPerTrack, plan.disk_sectors_per_track);
  store_le32(h + kCowdDiskSectors, plan.disk_sectors);
  store_le32(h + kCowdFileLimitWord, kCowdFileLimit);
  // qemu-img opens these files only when it finds a CID line in the
  // header's unused bytes at 512; the disk's own readers ignore them.
  const char cid[] = "CID=12345678\nparentCID=ffffffff\n";
  std::memcpy(h + 512, cid, sizeof cid - 1);
  out.resize(2048 + (tables * 4 + 511) / 512 * 512, 0);
  std::vector<std::uint32_t> directory(tables, 0);
  for (std::uint32_t t = 0; t < tables; ++t) {
    std::vector<std::uint32_t> entries(512, 0);
    for (std::uint32_t e = 0; e < 512; ++e) {
      const std::uint64_t grain = std::uint64_t{t} * 512 + e;
      if (grain < first_grain) continue;
      const std::uint64_t at = (grain - first_grain) * grain_bytes;
      if (at >= data.size()) break;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(grain_bytes, data.size() - at));
      if (std::all_of(data.begin() + at, data.begin() + at + n, [](std::uint8_t b) { return b == 0; })) continue;
      if (directory[t] == 0) {
        directory[t] = static_cast<std::uint32_t>(out.size() / 512);
        out.resize(out.size() + 2048, 0);
      }
      entries[e] = static_cast<std::uint32_t>(out.size() / 512);
      out.insert(out.end(), data.begin() + at, data.begin() + at + n);
      out.resize(out.size() + grain_bytes - n, 0);
    }
    if (directory[t] != 0) {
      for (std::uint32_t e = 0; e < 512; ++e) store_le32(&out[directory[t] * 512ull + e * 4], entries[e]);
      store_le32(&out[2048 + t * 4], directory[t]);
    }
  }
  store_le32(&out[kCowdNextFree], static_cast<std::uint32_t>(out.size() / 512));
  return out;
}

}  // namespace rvx::test
