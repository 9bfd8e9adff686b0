// Human68k volumes for the tests, built byte by byte (no tool on the host
// writes them), and a reader of our own that checks a volume's structure
// without the engine: it shares no code with the engine's write path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rvx::test {

struct Human68kGeometry {
  const char* name;
  std::uint32_t bytes_per_sector;
  std::uint32_t sectors_per_cluster;
  std::uint32_t reserved_sectors;
  std::uint32_t table_copies;
  std::uint32_t table_sectors;
  std::uint32_t root_entries;
  std::uint32_t total_sectors;
  std::uint8_t media;
  bool fat16;  // FAT16 entries stored most significant byte first; else FAT12

  std::uint64_t table_offset(std::uint32_t copy) const {
    return std::uint64_t{bytes_per_sector} * (reserved_sectors + copy * table_sectors);
  }
  std::uint64_t root_offset() const { return table_offset(table_copies); }
  std::uint64_t data_offset() const { return root_offset() + std::uint64_t{root_entries} * 32; }
  std::uint32_t cluster_size() const { return bytes_per_sector * sectors_per_cluster; }
  std::uint32_t cluster_count() const {
    return static_cast<std::uint32_t>((std::uint64_t{total_sectors} * bytes_per_sector - data_offset()) /
                                      cluster_size());
  }
};

// A 1.23 MB 2HD floppy (FAT12, 1024-byte sectors) and a FAT16 hard-disk
// partition with 1024-byte sectors.
const Human68kGeometry& human68k_floppy();
const Human68kGeometry& human68k_hard_disk();

// A formatted volume whose first sector carries the geometry as an ordinary
// boot record (so that it mounts by itself and mtools can read a floppy), and
// which holds:
//   PROGRAMNAME1234567.X  3000 bytes   (18-byte base)
//   document.text         10 bytes     (base "document.text", no extension)
//   SUBDIR/               folder
//   SUBDIR/INNER.TXT      1500 bytes
// File contents are pattern bytes seeded by the file's size.
std::vector<std::uint8_t> make_human68k_volume(const Human68kGeometry& g);

struct CheckedItem {
  std::string path;  // "SUBDIR/INNER.TXT", names shown the Human68k way
  bool folder = false;
  std::uint32_t size = 0;
  std::vector<std::uint8_t> data;  // files only
};

struct Human68kCheck {
  std::vector<std::string> faults;  // empty: the volume is consistent
  std::vector<CheckedItem> items;   // in directory order, depth first
  std::uint32_t free_clusters = 0;
};

// Reads the whole tree: every chain ends inside the volume and has the
// length its size needs, no cluster is used twice, no cluster outside a
// chain is marked used (so the free count is what the tree leaves), names
// decode (printable bytes, the 10 continuation bytes padded with zeros), the
// entry bytes that hold times elsewhere are free of them, and, when
// `copies_agree`, every table copy equals the first.
Human68kCheck check_human68k_volume(const std::vector<std::uint8_t>& bytes, const Human68kGeometry& g,
                                    bool copies_agree);

}  // namespace rvx::test
