/*
 * Builds a small FAT volume in memory and, separately, walks such a volume to collect structural
 * faults. Builder writes the boot record and the first two table entries, then hands out clusters
 * in ascending order through chain(); the cluster numbers it returns go into directory entries
 * that write() places. Checker follows copy 0 of the table from the root folder down, marking
 * claimed clusters in used_, and its closing sweep relies on that walk being finished. Both use
 * the byte and table helpers at the top: boot record and directory fields are little-endian, FAT16
 * table entries big-endian.
 */
#include "support/human68k_volume.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace rvx::test {
namespace {

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
std::uint32_t get16(const std::vector<std::uint8_t>& b, std::uint64_t at) {
  return b[at] | (std::uint32_t{b[at + 1]} << 8);
}
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::uint64_t at) {
  return get16(b, at) | (get16(b, at + 2) << 16);
}

std::uint32_t end_mark(const Human68kGeometry& g) { return g.fat16 ? 0xFFFF : 0xFFF; }
// The whole range from 0xFFF8 (or 0xFF8) up ends a chain, not just the mark that end_mark()
// supplies.
bool is_end(const Human68kGeometry& g, std::uint32_t v) { return v >= (g.fat16 ? 0xFFF8u : 0xFF8u); }

std::uint32_t table_get(const std::vector<std::uint8_t>& b, const Human68kGeometry& g, std::uint32_t copy,
                        std::uint32_t n) {
  const std::uint64_t t = g.table_offset(copy);
  if (g.fat16) return (std::uint32_t{b[t + 2 * n]} << 8) | b[t + 2 * n + 1];
  // Two FAT12 entries share three bytes, so n / 2 must truncate before the multiplication: entries
  // 2 and 3 both start from t + 3. Entry 3 takes its low four bits from the high nibble of t + 4
  // and the rest from t + 5.
  const std::uint64_t p = t + n / 2 * 3;
  return n % 2 == 0 ? b[p] | ((b[p + 1] & 0x0Fu) << 8) : (b[p + 1] >> 4) | (std::uint32_t{b[p + 2]} << 4);
}

void table_set(std::vector<std::uint8_t>& b, const Human68kGeometry& g, std::uint32_t n, std::uint32_t v) {
  for (std::uint32_t copy = 0; copy < g.table_copies; ++copy) {
    const std::uint64_t t = g.table_offset(copy);
    if (g.fat16) {
      b[t + 2 * n] = static_cast<std::uint8_t>(v >> 8);
      b[t + 2 * n + 1] = static_cast<std::uint8_t>(v);
      continue;
    }
    const std::uint64_t p = t + n / 2 * 3;
    if (n % 2 == 0) {
      b[p] = static_cast<std::uint8_t>(v);
      // The high nibble of this middle byte belongs to entry n + 1 and has to survive. Storing
      // 0x345 in entry 2 puts 0x45 in the first byte and 3 in the low nibble here.
      b[p + 1] = static_cast<std::uint8_t>((b[p + 1] & 0xF0) | ((v >> 8) & 0x0F));
    } else {
      b[p + 1] = static_cast<std::uint8_t>((b[p + 1] & 0x0F) | ((v & 0x0F) << 4));
      b[p + 2] = static_cast<std::uint8_t>(v >> 4);
    }
  }
}

std::vector<std::uint8_t> pattern(std::uint32_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::uint32_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + size) >> 3);
  return out;
}

// Builds a volume by appending clusters in order.
class Builder {
 public:
  // The image starts zeroed, so a data cluster counts as free until chain() claims it. The
  // geometry is held by reference and must outlive the builder.
  explicit Builder(const Human68kGeometry& g) : g_(g), bytes_(std::uint64_t{g.total_sectors} * g.bytes_per_sector) {
    put16(bytes_, 0, 0x3CEB);
    bytes_[2] = 0x90;
    std::copy_n("X68 TEST", 8, bytes_.begin() + 3);
    put16(bytes_, 11, g.bytes_per_sector);
    bytes_[13] = static_cast<std::uint8_t>(g.sectors_per_cluster);
    put16(bytes_, 14, g.reserved_sectors);
    bytes_[16] = static_cast<std::uint8_t>(g.table_copies);
    put16(bytes_, 17, g.root_entries);
    // By FAT convention a count too large for the 16-bit field leaves it zero and goes into the
    // 32-bit field at 32. 1232 and 8192 both fit the short one.
    if (g.total_sectors < 0x10000) {
      put16(bytes_, 19, g.total_sectors);
    } else {
      put32(bytes_, 32, g.total_sectors);
    }
    bytes_[21] = g.media;
    put16(bytes_, 22, g.table_sectors);
    put16(bytes_, 24, 8);
    put16(bytes_, 26, 2);
    bytes_[510] = 0x55;
    bytes_[511] = 0xAA;
    // Entries 0 and 1 stand for no cluster. Media byte 0xFE makes entry 0 read 0xFFE in FAT12.
    table_set(bytes_, g, 0, (g.fat16 ? 0xFF00u : 0xF00u) | g.media);
    table_set(bytes_, g, 1, end_mark(g));
  }

  // Stores `data` in a new chain; answers its first cluster (0 for none).
  std::uint32_t chain(const std::vector<std::uint8_t>& data) {
    // Rounds up to whole clusters: 3000 bytes at 1024 each take 3, the last holding 952 bytes and
    // a zero tail. The data must fit in the clusters not yet handed out.
    const std::uint32_t n = static_cast<std::uint32_t>((data.size() + g_.cluster_size() - 1) / g_.cluster_size());
    const std::uint32_t first = n == 0 ? 0 : next_;
    for (std::uint32_t k = 0; k < n; ++k, ++next_) {
      table_set(bytes_, g_, next_, k + 1 == n ? end_mark(g_) : next_ + 1);
      const std::size_t from = std::size_t{k} * g_.cluster_size();
      const std::size_t len = std::min<std::size_t>(g_.cluster_size(), data.size() - from);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), len,
                  bytes_.begin() + static_cast<std::ptrdiff_t>(cluster_offset(next_)));
    }
    return first;
  }

  std::uint64_t cluster_offset(std::uint32_t c) const {
    return g_.data_offset() + std::uint64_t{c - 2} * g_.cluster_size();
  }

  // A Human68k entry: base up to 18 bytes (9-18 in bytes 12-21), extension.
  static std::vector<std::uint8_t> entry(const std::string& base, const std::string& ext, std::uint8_t attributes,
                                         std::uint32_t cluster, std::uint32_t size) {
    std::vector<std::uint8_t> e(32, 0);
    // Name and extension are padded with spaces, but the continuation bytes from 12 keep their
    // zero fill, which Checker::entry() insists on.
    std::fill_n(e.begin(), 11, ' ');
    std::copy_n(base.begin(), std::min<std::size_t>(8, base.size()), e.begin());
    if (base.size() > 8) std::copy(base.begin() + 8, base.end(), e.begin() + 12);
    std::copy(ext.begin(), ext.end(), e.begin() + 8);
    e[11] = attributes;
    put16(e, 22, 0x6000);  // 12:00:00
    put16(e, 24, ((2001 - 1980) << 9) | (2 << 5) | 3);
    put16(e, 26, cluster);
    put32(e, 28, size);
    return e;
  }

  void write(std::uint64_t at, const std::vector<std::uint8_t>& e) {
    std::copy(e.begin(), e.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  const Human68kGeometry& g_;
  std::vector<std::uint8_t> bytes_;
  std::uint32_t next_ = 2;
};

std::string shown_name(const std::uint8_t* e) {
  std::string name;
  for (int i = 0; i < 8 && e[i] != ' '; ++i) name += static_cast<char>(e[i]);
  // Continuation bytes count only when the first eight are full. "document.text" is stored as
  // "document" plus ".text" at byte 12, so its dot belongs to the base and the extension stays
  // blank.
  if (name.size() == 8) {
    for (int i = 12; i < 22 && e[i] != ' ' && e[i] != 0; ++i) name += static_cast<char>(e[i]);
  }
  if (e[8] != ' ') {
    name += '.';
    for (int i = 8; i < 11 && e[i] != ' '; ++i) name += static_cast<char>(e[i]);
  }
  return name;
}

class Checker {
 public:
  // Cluster numbers run from 2 to cluster_count() + 1, so used_ has two extra slots and is indexed
  // by number directly.
  Checker(const std::vector<std::uint8_t>& bytes, const Human68kGeometry& g, Human68kCheck& out)
      : b_(bytes), g_(g), out_(out), used_(g.cluster_count() + 2, false) {}

  void run(bool copies_agree) {
    // Later reads index the bytes without checking the size again, so a short image must stop
    // here.
    if (b_.size() < std::uint64_t{g_.total_sectors} * g_.bytes_per_sector) return fault("image shorter than volume");
    const std::uint32_t last = g_.cluster_count() + 1;
    if (copies_agree) {
      for (std::uint32_t copy = 1; copy < g_.table_copies; ++copy) {
        for (std::uint32_t n = 0; n <= last; ++n) {
          if (table_get(b_, g_, copy, n) != table_get(b_, g_, 0, n)) {
            fault("table copy " + std::to_string(copy) + " differs at entry " + std::to_string(n));
            break;
          }
        }
      }
    }
    std::vector<std::uint64_t> root;
    for (std::uint32_t i = 0; i < g_.root_entries; ++i) root.push_back(g_.root_offset() + 32u * i);
    folder(root, "", 0);
    // Has to follow the folder walk, which fills used_. A nonzero entry that no chain claimed is a
    // lost cluster.
    for (std::uint32_t n = 2; n <= last; ++n) {
      const std::uint32_t v = table_get(b_, g_, 0, n);
      if (v == 0) {
        ++out_.free_clusters;
      } else if (!used_[n]) {
        fault("cluster " + std::to_string(n) + " marked used outside every chain");
      }
    }
  }

 private:
  void fault(const std::string& what) { out_.faults.push_back(what); }

  // The clusters of the chain from `first`, each claimed once.
  std::vector<std::uint32_t> chain(std::uint32_t first, const std::string& path) {
    std::vector<std::uint32_t> clusters;
    const std::uint32_t last = g_.cluster_count() + 1;
    for (std::uint32_t c = first;;) {
      // Must come before c indexes used_ or the table. A chain that runs into a free entry also
      // ends here, with c at 0.
      if (c < 2 || c > last) {
        fault(path + ": chain leaves the volume at " + std::to_string(c));
        break;
      }
      // Besides clusters shared by two files, this stops loops: if 5 links to 6 and 6 back to 5,
      // the second visit to 5 ends the walk.
      if (used_[c]) {
        fault(path + ": cluster " + std::to_string(c) + " used twice");
        break;
      }
      used_[c] = true;
      clusters.push_back(c);
      const std::uint32_t v = table_get(b_, g_, 0, c);
      if (is_end(g_, v)) break;
      c = v;
    }
    return clusters;
  }

  std::uint64_t offset(std::uint32_t c) const { return g_.data_offset() + std::uint64_t{c - 2} * g_.cluster_size(); }

  void folder(const std::vector<std::uint64_t>& slots, const std::string& prefix, int depth) {
    if (depth > 16) return fault(prefix + ": folders nested too deep");
    for (const std::uint64_t at : slots) {
      const std::uint8_t* e = &b_[at];
      if (e[0] == 0) break;
      if (e[0] == 0xE5) continue;
      const std::string name = shown_name(e);
      // Following these would lead back into the folder itself or its parent and report their
      // clusters as used twice.
      if (name == "." || name == "..") continue;
      const std::string path = prefix + name;
      entry(e, path);
      const std::uint8_t attributes = e[11];
      if ((attributes & 0x08) != 0) continue;  // volume label
      const std::uint32_t first = get16(b_, at + 26);
      const std::uint32_t size = get32(b_, at + 28);
      CheckedItem item{.path = path, .folder = (attributes & 0x10) != 0, .size = size, .data = {}};
      if (item.folder) {
        out_.items.push_back(item);
        const std::vector<std::uint32_t> clusters = chain(first, path);
        std::vector<std::uint64_t> inner;
        for (const std::uint32_t c : clusters) {
          for (std::uint32_t k = 0; k < g_.cluster_size() / 32; ++k) inner.push_back(offset(c) + 32u * k);
        }
        // chain() has already recorded the fault, and inner has no first slot to examine.
        if (clusters.empty()) continue;
        if (shown_name(&b_[inner[0]]) != "." || get16(b_, inner[0] + 26) != first) fault(path + ": bad \".\"");
        folder(inner, path + "/", depth + 1);
        continue;
      }
      const std::uint64_t need = (std::uint64_t{size} + g_.cluster_size() - 1) / g_.cluster_size();
      std::vector<std::uint32_t> clusters;
      // An empty file's cluster field is not followed; clusters allotted to it anyway show up in
      // run() as used outside every chain.
      if (size != 0) clusters = chain(first, path);
      if (clusters.size() != need) fault(path + ": chain of " + std::to_string(clusters.size()) + " clusters");
      for (const std::uint32_t c : clusters) {
        // Capped by the bytes still missing, so data never outgrows size and surplus clusters add
        // nothing.
        const std::size_t len = std::min<std::size_t>(g_.cluster_size(), size - item.data.size());
        item.data.insert(item.data.end(), b_.begin() + static_cast<std::ptrdiff_t>(offset(c)),
                         b_.begin() + static_cast<std::ptrdiff_t>(offset(c) + len));
      }
      out_.items.push_back(std::move(item));
    }
  }

  // Name bytes printable (Shift_JIS lead bytes allowed), continuation
  // padded with zeros, no times where ordinary FAT keeps them.
  void entry(const std::uint8_t* e, const std::string& path) {
    for (int i = 0; i < 11; ++i) {
      // FAT stores 0x05 in place of a first byte of 0xE5, which would otherwise mark the entry as
      // deleted.
      if (e[i] < 0x20 && !(i == 0 && e[i] == 0x05)) fault(path + ": control byte in the name");
    }
    // After the first zero, a nonzero byte is a fault: 41 42 00 passes, 41 00 41 fails at its
    // third byte.
    bool ended = false;
    for (int i = 12; i < 22; ++i) {
      if (e[i] == 0) {
        ended = true;
      } else if (ended || e[i] < 0x20) {
        fault(path + ": continuation bytes not padded with zeros");
        break;
      }
    }
    if (shown_name(e).empty()) fault(path + ": empty name");
  }

  const std::vector<std::uint8_t>& b_;
  const Human68kGeometry& g_;
  Human68kCheck& out_;
  std::vector<bool> used_;
};

}  // namespace

const Human68kGeometry& human68k_floppy() {
  // 77 cylinders x 2 heads x 8 sectors of 1024 bytes.
  static const Human68kGeometry g{"floppy", 1024, 1, 1, 2, 2, 192, 1232, 0xFE, false};
  return g;
}

const Human68kGeometry& human68k_hard_disk() {
  static const Human68kGeometry g{"hard_disk", 1024, 1, 1, 2, 16, 512, 8192, 0xF8, true};
  return g;
}

std::vector<std::uint8_t> make_human68k_volume(const Human68kGeometry& g) {
  Builder v(g);
  const std::uint64_t root = g.root_offset();
  v.write(root, Builder::entry("PROGRAMNAME1234567", "X", 0x20, v.chain(pattern(3000)), 3000));
  v.write(root + 32, Builder::entry("document.text", "", 0x20, v.chain(pattern(10)), 10));
  std::vector<std::uint8_t> folder(g.cluster_size(), 0);
  // The zeroed contents reserve the folder's cluster first, because its "." entry needs the
  // number. With 1024-byte clusters, call order gives the two files 2 to 4 and 5, this folder 6,
  // and INNER 7 and 8.
  const std::uint32_t sub = v.chain(folder);
  const std::uint32_t inner = v.chain(pattern(1500));
  v.write(root + 64, Builder::entry("SUBDIR", "", 0x10, sub, 0));
  const std::uint64_t at = v.cluster_offset(sub);
  v.write(at, Builder::entry(".", "", 0x10, sub, 0));
  // FAT records a parent that is the root as cluster 0.
  v.write(at + 32, Builder::entry("..", "", 0x10, 0, 0));
  v.write(at + 64, Builder::entry("INNER", "TXT", 0x20, inner, 1500));
  // bytes() returns a reference, so without the move the whole image would be copied.
  return std::move(v.bytes());
}

Human68kCheck check_human68k_volume(const std::vector<std::uint8_t>& bytes, const Human68kGeometry& g,
                                    bool copies_agree) {
  Human68kCheck out;
  Checker(bytes, g, out).run(copies_agree);
  return out;
}

}  // namespace rvx::test
