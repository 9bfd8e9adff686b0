// A small generator of X68000 disks for the tests, written from the disk
// layout: Human68k volumes (FAT12 or FAT16, the FAT16 table most significant
// byte first), SCSI and SASI hard disks around them, and a reader that checks
// a written volume without the engine: every chain of the root's files ends,
// no cluster is used twice, every used cluster belongs to a file, and the
// table copies agree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "text/byte_order.h"

namespace rvx::test {

struct X68kFile {
  std::string name;  // 8 bytes, space padded
  std::string ext;   // 3 bytes
  std::string data;
};

// The geometry fields steer both build and check, so a volume must be checked with the values it
// was built with. Sector numbers count from the start of the volume.
struct Human68kVolume {
  std::uint16_t bytes_per_sector = 1024;
  std::uint8_t sectors_per_cluster = 1;
  std::uint8_t copies = 2;
  std::uint16_t reserved = 1;
  std::uint16_t root_entries = 192;
  std::uint32_t total_sectors = 1232;
  std::uint8_t table_sectors = 2;
  bool fat16 = false;
  std::string maker = "Hudson soft 2.00";  // the text at offset 2
  std::vector<X68kFile> files;

  std::uint32_t root_sector() const { return reserved + copies * table_sectors; }
  std::uint32_t data_sector() const {
    // Rounds the root directory up to whole sectors. With the defaults, 192 entries take 6144
    // bytes or 6 sectors, so the data starts at sector 5 + 6 = 11.
    return root_sector() + (root_entries * 32u + bytes_per_sector - 1) / bytes_per_sector;
  }
  std::uint32_t cluster_bytes() const { return std::uint32_t{sectors_per_cluster} * bytes_per_sector; }
  // A last partial cluster is dropped. Cluster numbers run from 2 to clusters() + 1; the defaults
  // give 1232 - 11 = 1221 clusters.
  std::uint32_t clusters() const { return (total_sectors - data_sector()) / sectors_per_cluster; }

  // The files must fit in clusters() and their number in root_entries; nothing here checks that.
  // The boot sector's numbers are stored most significant byte first, those of the directory
  // entries least significant first.
  std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> v(std::size_t{total_sectors} * bytes_per_sector);
    v[0] = 0x60;
    v[1] = 0x1C;
    std::copy(maker.begin(), maker.end(), v.begin() + 2);
    store_be16(&v[18], bytes_per_sector);
    v[20] = sectors_per_cluster;
    v[21] = copies;
    store_be16(&v[22], reserved);
    store_be16(&v[24], root_entries);
    // A count above 65535 does not fit the 16-bit field, which then stays zero while the 32-bit
    // one holds the value.
    if (total_sectors <= 0xFFFF) {
      store_be16(&v[26], static_cast<std::uint16_t>(total_sectors));
    } else {
      store_be32(&v[30], total_sectors);
    }
    v[28] = 0xF8;
    v[29] = table_sectors;
    std::vector<std::uint32_t> table(clusters() + 2, 0);
    table[0] = fat16 ? 0xFFF8 : 0xFF8;
    table[1] = fat16 ? 0xFFFF : 0xFFF;
    // Files take consecutive clusters in list order, so `next` is the first free cluster.
    std::uint32_t next = 2;
    std::uint8_t* root = &v[std::size_t{root_sector()} * bytes_per_sector];
    for (std::size_t i = 0; i < files.size(); ++i) {
      const X68kFile& f = files[i];
      std::uint8_t* e = root + i * 32;
      std::memset(e, ' ', 11);
      std::memcpy(e, f.name.data(), std::min<std::size_t>(f.name.size(), 8));
      std::memcpy(e + 8, f.ext.data(), std::min<std::size_t>(f.ext.size(), 3));
      e[11] = 0x20;
      store_le16(e + 24, 0x5A21);  // a date in 2025
      // Rounds up: 1025 bytes need two clusters of 1024. An empty file gets no cluster and a start
      // of 0.
      const std::uint32_t count = (static_cast<std::uint32_t>(f.data.size()) + cluster_bytes() - 1) / cluster_bytes();
      store_le16(e + 26, static_cast<std::uint16_t>(count ? next : 0));
      store_le32(e + 28, static_cast<std::uint32_t>(f.data.size()));
      for (std::uint32_t c = 0; c < count; ++c) {
        // Each entry names the following cluster and the last one holds the end mark: three FAT12
        // clusters from 2 give 3, 4, 0xFFF.
        table[next + c] = c + 1 < count ? next + c + 1 : (fat16 ? 0xFFFF : 0xFFF);
        // Cluster 2 is the first in the data area, hence the - 2. With the defaults cluster 3 lies
        // at (11 + 1) * 1024 = 12288.
        const std::size_t at = (data_sector() + std::size_t{next + c - 2} * sectors_per_cluster) * bytes_per_sector;
        const std::size_t from = std::size_t{c} * cluster_bytes();
        std::memcpy(&v[at], f.data.data() + from, std::min<std::size_t>(cluster_bytes(), f.data.size() - from));
      }
      next += count;
    }
    for (std::uint32_t copy = 0; copy < copies; ++copy) {
      std::uint8_t* t = &v[(reserved + std::size_t{copy} * table_sectors) * bytes_per_sector];
      for (std::uint32_t n = 0; n < table.size(); ++n) store_entry(t, n, table[n]);
    }
    return v;
  }

  // Two FAT12 entries share three bytes, so the neighbour's half of the middle byte must be kept.
  // Storing 0xABC at n = 2 writes 0xBC to byte 3 and A to the low half of byte 4; at n = 3 it
  // writes C to the high half of byte 4 and 0xAB to byte 5.
  void store_entry(std::uint8_t* t, std::uint32_t n, std::uint32_t value) const {
    if (fat16) {
      store_be16(t + 2 * n, static_cast<std::uint16_t>(value));
      return;
    }
    std::uint8_t* p = t + n * 3 / 2;
    if (n & 1) {
      p[0] = static_cast<std::uint8_t>((p[0] & 0x0F) | ((value & 0x0F) << 4));
      p[1] = static_cast<std::uint8_t>(value >> 4);
    } else {
      p[0] = static_cast<std::uint8_t>(value);
      p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
    }
  }

  // The reverse of store_entry: an odd FAT12 entry is the upper 12 bits of the byte pair, an even
  // one the lower 12.
  std::uint32_t load_entry(const std::uint8_t* t, std::uint32_t n) const {
    if (fat16) return load_be16(t + 2 * n);
    const std::uint16_t pair = load_le16(t + n * 3 / 2);
    return (n & 1) ? pair >> 4 : pair & 0x0FFF;
  }

  // Checks the volume at the start of `v` as laid out above; an empty
  // result means it is consistent. The root's files are read back into
  // `found` (name "NAME.EXT" -> data).
  std::string check(const std::vector<std::uint8_t>& v, std::vector<X68kFile>* found = nullptr) const {
    const std::size_t table_bytes = std::size_t{table_sectors} * bytes_per_sector;
    const std::uint8_t* t0 = &v[std::size_t{reserved} * bytes_per_sector];
    for (std::uint32_t copy = 1; copy < copies; ++copy)
      if (!std::equal(t0, t0 + table_bytes, t0 + copy * table_bytes)) return "table copies differ";
    const std::uint32_t eoc = fat16 ? 0xFFF8 : 0xFF8;
    std::set<std::uint32_t> used;
    const std::uint8_t* root = &v[std::size_t{root_sector()} * bytes_per_sector];
    for (std::uint32_t i = 0; i < root_entries; ++i) {
      const std::uint8_t* e = root + i * 32;
      if (e[0] == 0) break;
      // Skips deleted entries (0xE5) and volume labels (attribute 0x08).
      if (e[0] == 0xE5 || (e[11] & 0x08)) continue;
      const std::uint32_t size = load_le32(e + 28);
      std::string data;
      std::uint32_t c = load_le16(e + 26);
      std::uint32_t steps = 0;
      while (c >= 2 && c < eoc) {
        if (c >= clusters() + 2) return "chain leaves the volume";
        // The set spans all files, so it finds two files sharing a cluster as well as a chain that
        // loops, and thereby bounds this walk.
        if (!used.insert(c).second) return "cluster used twice";
        const std::size_t at = (data_sector() + std::size_t{c - 2} * sectors_per_cluster) * bytes_per_sector;
        data.append(reinterpret_cast<const char*>(&v[at]), cluster_bytes());
        c = load_entry(t0, c);
        ++steps;
      }
      // Here the chain ran into entry 0 or 1. A file that starts there has no steps and passes
      // only if its size is 0.
      if (c < eoc && steps != 0) return "chain does not end";
      if (steps != (std::uint64_t{size} + cluster_bytes() - 1) / cluster_bytes())
        return "chain length does not match the size";
      data.resize(size);
      if (found != nullptr) {
        std::string name(reinterpret_cast<const char*>(e), 8);
        std::string ext(reinterpret_cast<const char*>(e + 8), 3);
        // For a blank field find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
        // field is erased.
        name.erase(name.find_last_not_of(' ') + 1);
        ext.erase(ext.find_last_not_of(' ') + 1);
        found->push_back({name, ext, data});
      }
    }
    for (std::uint32_t n = 2; n < clusters() + 2; ++n)
      if (load_entry(t0, n) != 0 && !used.contains(n)) return "cluster allocated to no file";
    return "";
  }
};

// An X68000 hard disk holding `volumes` at the given start sectors (in the
// disk's own sectors): SCSI (1024-byte sectors, "X68SCSI1") or SASI (256).
struct X68kPartitionSpec {
  std::string system = "Human68k";
  std::uint32_t start_field = 0;
  std::uint32_t sector_count = 0;
};

// Writes only the boot bytes and the partition table; the volumes' own bytes stay zero for the
// caller to fill. total_bytes must reach past the last table entry.
inline std::vector<std::uint8_t> build_x68k_hard_disk(bool scsi, std::uint32_t total_bytes,
                                                      const std::vector<X68kPartitionSpec>& entries) {
  std::vector<std::uint8_t> v(total_bytes);
  // On SCSI the mark takes the first 1024 bytes and moves both the boot code and the table up by
  // that much.
  std::size_t boot = 0;
  std::size_t table = 1024;
  if (scsi) {
    std::memcpy(v.data(), "X68SCSI1", 8);
    boot = 1024;
    table = 2048;
  }
  v[boot] = 0x60;
  v[boot + 1] = 0x00;
  std::memcpy(&v[table], "X68K", 4);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint8_t* e = &v[table + 16 + i * 16];
    std::memcpy(e, entries[i].system.data(), std::min<std::size_t>(entries[i].system.size(), 8));
    store_be32(e + 8, entries[i].start_field);
    store_be32(e + 12, entries[i].sector_count);
  }
  return v;
}

}  // namespace rvx::test
