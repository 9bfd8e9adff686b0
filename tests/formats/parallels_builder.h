// Small generators for the Parallels tests: sparse files with either
// header, their clusters filled with a pattern, and bundle descriptors.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "formats/vm/parallels.h"
#include "text/byte_order.h"

namespace rvx::test {

struct ParallelsPlan {
  bool extended = false;
  std::uint32_t heads = 16;
  std::uint32_t cylinders = 4;
  std::uint32_t cluster_sectors = 8;
  std::uint32_t entries = 64;
  std::uint64_t disk_sectors = 0;  // offset 36: extended files and storages
  std::uint32_t data_sector = 0;   // offset 48; 0: the first place after the table (a cluster boundary if extended)
  std::uint32_t in_use = 0;
  std::vector<std::uint32_t> stored;  // clusters stored, in file order
  std::uint32_t padding = 0;          // bundle storages: sectors the entries leave out
};

// The byte of cluster `c`'s data at `i`: the cluster's number and the offset.
inline std::uint8_t parallels_pattern(std::uint32_t c, std::uint32_t i) {
  return static_cast<std::uint8_t>((c + 1) * 37 + i / 512);
}

inline std::uint32_t parallels_data_sector(const ParallelsPlan& p) {
  if (p.data_sector != 0) return p.data_sector;
  const std::uint64_t start = parallels_classic_data_start(p.entries);
  if (!p.extended) return static_cast<std::uint32_t>(start / 512);
  const std::uint64_t cluster = std::uint64_t{p.cluster_sectors} * 512;
  return static_cast<std::uint32_t>((start + cluster - 1) / cluster * cluster / 512);
}

// The file: header, table, then the stored clusters one after another from
// the data start, each filled with its pattern.
inline std::vector<std::uint8_t> parallels_file(const ParallelsPlan& p) {
  const std::uint32_t data = parallels_data_sector(p);
  const std::uint64_t cluster = std::uint64_t{p.cluster_sectors} * 512;
  std::vector<std::uint8_t> f(std::uint64_t{data} * 512 + p.stored.size() * cluster);
  std::memcpy(f.data(), p.extended ? "WithouFreSpacExt" : "WithoutFreeSpace", 16);
  store_le32(&f[16], 2);
  store_le32(&f[20], p.heads);
  store_le32(&f[24], p.cylinders);
  store_le32(&f[28], p.cluster_sectors);
  store_le32(&f[32], p.entries);
  store_le64(&f[36], p.disk_sectors);
  store_le32(&f[44], p.in_use);
  store_le32(&f[48], data);
  for (std::size_t k = 0; k < p.stored.size(); ++k) {
    const std::uint64_t at = std::uint64_t{data} * 512 + k * cluster;
    const std::uint64_t sector = at / 512 - p.padding;
    store_le32(&f[64 + 4 * std::size_t{p.stored[k]}],
               static_cast<std::uint32_t>(p.extended ? sector / p.cluster_sectors : sector));
    for (std::uint32_t i = 0; i < cluster; ++i) f[at + i] = parallels_pattern(p.stored[k], i);
  }
  return f;
}

inline std::uint32_t parallels_entry(const std::vector<std::uint8_t>& file, std::uint32_t cluster) {
  return load_le32(&file[64 + 4 * std::size_t{cluster}]);
}

struct BundleStorage {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string type;  // "Compressed" or "Plain"
  std::string file;
};

constexpr const char* kBundleGuid = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";
constexpr const char* kZeroGuid = "{00000000-0000-0000-0000-000000000000}";

// A DiskDescriptor.xml as the products lay it out, for one snapshot.
inline std::string bundle_descriptor(std::uint32_t disk_sectors, const std::vector<BundleStorage>& storages,
                                     std::uint32_t padding = 0) {
  std::string x = "<?xml version='1.0' encoding='UTF-8'?>\n<Parallels_disk_image Version=\"1.0\" >\n";
  x += "    <Disk_Parameters>\n        <Disk_size>" + std::to_string(disk_sectors) + "</Disk_size>\n";
  x += "        <Cylinders>" + std::to_string(disk_sectors / (16 * 63)) + "</Cylinders>\n";
  x += "        <PhysicalSectorSize>512</PhysicalSectorSize>\n";
  x += "        <Heads>16</Heads>\n        <Sectors>63</Sectors>\n";
  x += "        <Padding>" + std::to_string(padding) + "</Padding>\n";
  x += "        <Miscellaneous>\n            <CompatLevel>level2</CompatLevel>\n        </Miscellaneous>\n";
  x += "    </Disk_Parameters>\n    <StorageData>\n";
  for (const BundleStorage& s : storages) {
    x += "        <Storage>\n            <Start>" + std::to_string(s.start) + "</Start>\n";
    x += "            <End>" + std::to_string(s.end) + "</End>\n            <Blocksize>2048</Blocksize>\n";
    x += "            <Image>\n                <GUID>" + std::string(kBundleGuid) + "</GUID>\n";
    x += "                <Type>" + s.type + "</Type>\n                <File>" + s.file + "</File>\n";
    x += "            </Image>\n        </Storage>\n";
  }
  x += "    </StorageData>\n    <Snapshots>\n        <Shot>\n            <GUID>" + std::string(kBundleGuid) +
       "</GUID>\n";
  x += "            <ParentGUID>" + std::string(kZeroGuid) + "</ParentGUID>\n        </Shot>\n";
  x += "    </Snapshots>\n</Parallels_disk_image>\n";
  return x;
}

}  // namespace rvx::test
