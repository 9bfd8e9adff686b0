// The read-only check: volumes made by mkfs.fat and mtools, damaged with
// small byte edits, checked by the engine and by fsck.fat -n on the same
// file; both must name the same kinds of problem. Human68k volumes by their
// own rules.
#include "fat/fat_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fat/fat_fixture.h"
#include "support/human68k_volume.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using namespace test;

// The layout of a volume as its boot sector gives it, read by the test
// itself, and small edits of its table and entries.
struct RawVolume {
  std::vector<std::uint8_t> bytes;
  std::uint32_t bps = 0, spc = 0, reserved = 0, copies = 0, root_entries = 0, table_sectors = 0;
  std::uint32_t clusters = 0, root_cluster = 0;
  int bits = 12;

  explicit RawVolume(const std::string& path) : bytes(load_image(path)) {
    const std::uint8_t* b = bytes.data();
    bps = load_le16(b + 11);
    spc = b[13];
    reserved = load_le16(b + 14);
    copies = b[16];
    root_entries = load_le16(b + 17);
    const std::uint32_t total = load_le16(b + 19) != 0 ? load_le16(b + 19) : load_le32(b + 32);
    table_sectors = load_le16(b + 22) != 0 ? load_le16(b + 22) : load_le32(b + 36);
    const std::uint32_t root_sectors = (root_entries * 32 + bps - 1) / bps;
    clusters = (total - reserved - copies * table_sectors - root_sectors) / spc;
    bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    if (bits == 32) root_cluster = load_le32(b + 44);
  }
  std::uint32_t last() const { return clusters + 1; }
  std::size_t table(std::uint32_t copy) const { return std::size_t{bps} * (reserved + copy * table_sectors); }
  std::size_t data() const { return table(copies) + std::size_t{root_entries} * 32; }
  std::size_t cluster(std::uint32_t c) const { return data() + std::size_t{c - 2} * spc * bps; }
  std::uint32_t end_mark() const { return bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF; }

  std::uint32_t get(std::uint32_t n) const {
    const std::uint8_t* t = bytes.data() + table(0);
    if (bits == 16) return load_le16(t + 2 * n);
    if (bits == 32) return load_le32(t + 4 * n) & 0x0FFFFFFF;
    const std::uint32_t v = load_le16(t + n * 3 / 2);
    return n % 2 ? v >> 4 : v & 0xFFF;
  }
  void set(std::uint32_t n, std::uint32_t value, std::vector<std::uint32_t> in_copies = {}) {
    if (in_copies.empty())
      for (std::uint32_t k = 0; k < copies; ++k) in_copies.push_back(k);
    for (const std::uint32_t k : in_copies) {
      std::uint8_t* t = bytes.data() + table(k);
      if (bits == 16) {
        store_le16(t + 2 * n, static_cast<std::uint16_t>(value));
      } else if (bits == 32) {
        store_le32(t + 4 * n, value);
      } else {
        std::uint16_t v = load_le16(t + n * 3 / 2);
        v = n % 2 ? static_cast<std::uint16_t>((v & 0xF) | (value << 4))
                  : static_cast<std::uint16_t>((v & 0xF000) | value);
        store_le16(t + n * 3 / 2, v);
      }
    }
  }
  // The byte offsets of a folder's entries (0: the root).
  std::vector<std::size_t> entries(std::uint32_t first) const {
    std::vector<std::size_t> out;
    if (first == 0 && bits != 32) {
      for (std::uint32_t i = 0; i < root_entries; ++i) out.push_back(table(copies) + 32 * i);
      return out;
    }
    for (std::uint32_t c = first == 0 ? root_cluster : first; c >= 2 && c <= last(); c = get(c))
      for (std::uint32_t i = 0; i < spc * bps / 32; ++i) out.push_back(cluster(c) + 32 * i);
    return out;
  }
  std::size_t find(const char* name11, std::uint32_t folder = 0) const {
    for (const std::size_t o : entries(folder))
      if (std::equal(name11, name11 + 11, bytes.begin() + static_cast<std::ptrdiff_t>(o))) return o;
    ADD_FAILURE() << "no entry " << name11;
    return 0;
  }
  std::uint32_t first_of(std::size_t entry) const {
    std::uint32_t c = load_le16(bytes.data() + entry + 26);
    if (bits == 32) c |= std::uint32_t{load_le16(bytes.data() + entry + 20)} << 16;
    return c;
  }
  void set_first(std::size_t entry, std::uint32_t c) {
    store_le16(bytes.data() + entry + 26, static_cast<std::uint16_t>(c));
    if (bits == 32) store_le16(bytes.data() + entry + 20, static_cast<std::uint16_t>(c >> 16));
  }
  std::size_t a() const { return find("A       BIN"); }
  std::uint32_t a_first() const { return first_of(a()); }
  std::uint32_t sub_first() const { return first_of(find("SUB        ")); }
  std::size_t sub_slot(int i) const { return entries(sub_first())[static_cast<std::size_t>(i)]; }
};

// The kinds of problem fsck.fat names, by the text it prints.
const std::vector<std::pair<std::regex, std::string>>& fsck_kinds() {
  static const std::vector<std::pair<std::regex, std::string>> kinds = {
      {std::regex("Circular cluster chain"), "chain-loop"},
      {std::regex("Contains a free cluster"), "chain-free-cluster"},
      {std::regex("Contains a bad cluster"), "chain-bad-cluster"},
      {std::regex("out of range"), "out-of-range"},
      {std::regex("Start cluster beyond limit"), "start-out-of-range"},
      {std::regex("share clusters"), "shared-clusters"},
      {std::regex("does point to"), "folder-above"},
      {std::regex("Reclaimed [0-9]+ unused"), "lost-clusters"},
      {std::regex("cluster chain length is [0-9]"), "size-beyond-chain"},
      {std::regex("cluster chain length is >"), "chain-beyond-size"},
      {std::regex("FATs differ"), "copies-differ"},
      {std::regex("Free cluster summary wrong"), "fsinfo-free-wrong"},
      {std::regex("Expected a valid '\\.' entry"), "dot-missing"},
      {std::regex("Invalid '\\.' entry"), "dot-wrong"},
      {std::regex("Expected a valid '\\.\\.' entry"), "dotdot-missing"},
      {std::regex("Invalid '\\.\\.' entry"), "dotdot-wrong"},
      {std::regex("Bad short file name"), "bad-name"},
  };
  return kinds;
}

std::set<std::string> fsck_found(const std::string& output) {
  std::set<std::string> found;
  for (const auto& [pattern, kind] : fsck_kinds())
    if (std::regex_search(output, pattern)) found.insert(kind);
  return found;
}

// Ours, with the two kinds of entry value fsck.fat calls out of range as one.
std::set<std::string> kinds_of(const CheckReport& report) {
  std::set<std::string> found;
  for (const CheckProblem& p : report.problems) {
    const std::string kind = check_finding_name(p.kind);
    const bool range = kind == "chain-reserved" || kind == "chain-past-end" || kind == "lost-out-of-range";
    found.insert(range ? "out-of-range" : kind);
  }
  return found;
}

CheckReport check_file(const std::string& path, std::uint32_t bps, ResultCode& rc) {
  MountedFile mounted(path, bps);
  CheckReport report;
  rc = mounted.mount_result();
  if (rc == kOk) rc = fat_check_volume(mounted.volume(), report);
  return report;
}

// A volume of the kind holding /A.BIN (5000 bytes), /SUB/B.TXT (100 bytes)
// and /SUB/C.BIN (5000 bytes).
void make_tree_volume(const VolumeKind& kind, const TempDir& dir, const std::string& image) {
  make_volume_image(kind, image);
  write_file(dir.file("a"), pattern_bytes(5000, 1));
  write_file(dir.file("b"), pattern_bytes(100, 2));
  shell(mtools("mmd", image, "::SUB"));
  shell(mtools("mcopy", image, dir.file("a") + " ::A.BIN"));
  shell(mtools("mcopy", image, dir.file("b") + " ::SUB/B.TXT"));
  shell(mtools("mcopy", image, dir.file("a") + " ::SUB/C.BIN"));
}

struct DamageCase {
  const char* name;
  std::function<void(RawVolume&)> damage;
  std::set<std::string> kinds;  // what both checks find
  bool fat32_only = false;
  // Mending it frees clusters: FAT32's FSInfo count (right before the
  // damage) is then wrong as well.
  bool frees_clusters = false;
};

const std::vector<DamageCase>& damage_cases() {
  static const std::vector<DamageCase> cases = {
      {"clean", [](RawVolume&) {}, {}},
      {"file chain loops",
       [](RawVolume& v) { v.set(v.a_first() + 1, v.a_first()); },
       {"chain-loop", "size-beyond-chain", "lost-clusters"},
       false,
       true},
      {"folder chain loops", [](RawVolume& v) { v.set(v.sub_first(), v.sub_first()); }, {"chain-loop"}},
      {"chain reaches a free cluster",
       [](RawVolume& v) { v.set(v.a_first(), v.last()); },
       {"chain-free-cluster", "size-beyond-chain", "lost-clusters"},
       false,
       true},
      {"chain reaches a reserved value",
       [](RawVolume& v) { v.set(v.a_first(), 1); },
       {"out-of-range", "size-beyond-chain", "lost-clusters"},
       false,
       true},
      {"chain runs past the last cluster",
       [](RawVolume& v) { v.set(v.a_first(), v.last() + 1); },
       {"out-of-range", "size-beyond-chain", "lost-clusters"},
       false,
       true},
      {"first cluster past the last",
       [](RawVolume& v) { v.set_first(v.a(), v.last() + 4); },
       {"start-out-of-range", "size-beyond-chain", "lost-clusters"},
       false,
       true},
      {"clusters of two files",
       [](RawVolume& v) { v.set_first(v.find("B       TXT", v.sub_first()), v.a_first() + 1); },
       {"shared-clusters", "size-beyond-chain", "lost-clusters"},
       false,
       true},
      {"lost clusters",
       [](RawVolume& v) {
         v.set(v.last() - 9, v.last() - 8);
         v.set(v.last() - 8, v.end_mark());
       },
       {"lost-clusters"}},
      {"lost cluster pointing past the end",
       [](RawVolume& v) { v.set(v.last() - 9, v.last() + 2); },
       {"out-of-range", "lost-clusters"}},
      {"size more than the chain holds",
       [](RawVolume& v) { store_le32(v.bytes.data() + v.a() + 28, 5000 + 2 * v.spc * v.bps); },
       {"size-beyond-chain"}},
      {"size leaves whole clusters unused",
       [](RawVolume& v) { store_le32(v.bytes.data() + v.a() + 28, 1); },
       {"chain-beyond-size"},
       false,
       true},
      {"table copies differ", [](RawVolume& v) { v.set(v.last() - 9, v.end_mark(), {1}); }, {"copies-differ"}},
      {"'.' missing", [](RawVolume& v) { v.bytes[v.sub_slot(0)] = 0xE5; }, {"dot-missing"}},
      {"'.' elsewhere", [](RawVolume& v) { v.set_first(v.sub_slot(0), v.sub_first() + 7); }, {"dot-wrong"}},
      {"'..' missing", [](RawVolume& v) { v.bytes[v.sub_slot(1)] = 0xE5; }, {"dotdot-missing"}},
      {"'..' elsewhere", [](RawVolume& v) { v.set_first(v.sub_slot(1), v.sub_first()); }, {"dotdot-wrong"}},
      {"name with '?'", [](RawVolume& v) { v.bytes[v.a() + 1] = '?'; }, {"bad-name"}},
      {"name with a control byte", [](RawVolume& v) { v.bytes[v.a() + 2] = 0x01; }, {"bad-name"}},
      {"FSInfo free count wrong",
       [](RawVolume& v) {
         const std::size_t fsinfo = std::size_t{load_le16(v.bytes.data() + 48)} * v.bps;
         store_le32(v.bytes.data() + fsinfo + 488, load_le32(v.bytes.data() + fsinfo + 488) - 3);
       },
       {"fsinfo-free-wrong"},
       true},
  };
  return cases;
}

TEST(FatCheck, FindsWhatFsckFindsOnDamagedVolumes) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  RVX_REQUIRE_TOOL("fsck.fat");
  for (const char* kind_name : {"fat12", "fat16", "fat32"}) {
    const VolumeKind& kind = volume_kind(kind_name);
    TempDir dir;
    const std::string pristine = dir.file("pristine.img");
    make_tree_volume(kind, dir, pristine);
    for (const DamageCase& c : damage_cases()) {
      if (c.fat32_only && std::string(kind_name) != "fat32") continue;
      SCOPED_TRACE(std::string(kind_name) + ": " + c.name);
      RawVolume v(pristine);
      c.damage(v);
      const std::string image = dir.file("damaged.img");
      write_file(image, v.bytes);
      const std::string fsck_output = fsck(image).output;
      const std::set<std::string> theirs = fsck_found(fsck_output);
      ResultCode rc = kOk;
      const CheckReport report = check_file(image, kind.bytes_per_sector, rc);
      ASSERT_EQ(rc, kOk);
      std::set<std::string> expected = c.kinds;
      if (c.frees_clusters && kind.name == std::string("fat32")) expected.insert("fsinfo-free-wrong");
      EXPECT_EQ(theirs, expected) << fsck_output;
      EXPECT_EQ(kinds_of(report), expected);
      // Every problem names what it belongs to: a path, or the table.
      for (const CheckProblem& p : report.problems) {
        const std::string kind_word = check_finding_name(p.kind);
        if (kind_word == "copies-differ" || kind_word == "fsinfo-free-wrong" || kind_word.starts_with("lost-")) {
          EXPECT_TRUE(p.path.empty());
        } else {
          EXPECT_TRUE(p.path.starts_with("/")) << describe_check_problem(p);
        }
      }
    }
  }
}

TEST(FatCheck, NamesBothFilesOfASharedClusterAndEveryPath) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  TempDir dir;
  const std::string image = dir.file("v.img");
  make_tree_volume(volume_kind("fat16"), dir, image);
  RawVolume v(image);
  v.set_first(v.find("B       TXT", v.sub_first()), v.a_first() + 1);
  v.set(v.a_first() + 2, 0);  // and A.BIN then reaches a free cluster
  write_file(image, v.bytes);
  ResultCode rc = kOk;
  const CheckReport report = check_file(image, 512, rc);
  ASSERT_EQ(rc, kOk);
  std::vector<std::string> lines;
  for (const CheckProblem& p : report.problems) lines.push_back(describe_check_problem(p));
  const auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("/A.BIN: cluster chain reaches free cluster")) << testing::PrintToString(lines);
  EXPECT_TRUE(has("/SUB/B.TXT: cluster " + std::to_string(v.a_first() + 1) + " is shared with /A.BIN"))
      << testing::PrintToString(lines);
  EXPECT_EQ(report.files, 3u);
  EXPECT_EQ(report.folders, 1u);
}

TEST(FatCheck, Human68kVolumesByTheirOwnRules) {
  for (const Human68kGeometry* g : {&human68k_floppy(), &human68k_hard_disk()}) {
    SCOPED_TRACE(g->name);
    const std::vector<std::uint8_t> clean = make_human68k_volume(*g);
    const auto check = [&](const std::vector<std::uint8_t>& bytes) {
      MountedMemory mounted(bytes, g->bytes_per_sector, true);
      CheckReport report;
      EXPECT_EQ(mounted.mount_result(), kOk);
      EXPECT_EQ(fat_check_volume(mounted.volume(), report), kOk);
      return report;
    };
    // 18-byte bases, a dot inside the continuation and differing table
    // copies are all Human68k's own.
    std::vector<std::uint8_t> copies = clean;
    const std::uint32_t last = g->cluster_count() + 1;
    const std::size_t second = g->table_offset(1) + (g->fat16 ? 2 * last : last * 3 / 2);
    copies[second] = 0xFF;
    copies[second + 1] = 0xFF;
    for (const std::vector<std::uint8_t>* bytes : std::vector<const std::vector<std::uint8_t>*>{&clean, &copies}) {
      const CheckReport report = check(*bytes);
      EXPECT_TRUE(report.problems.empty()) << describe_check_problem(report.problems.front());
      EXPECT_TRUE(report.human68k);
      EXPECT_EQ(report.files, 3u);
    }
    // A lost cluster in the copy in use (FAT16 stored most significant byte
    // first), and a forbidden byte among the continuation bytes of a name.
    std::vector<std::uint8_t> damaged = clean;
    const std::size_t entry = g->table_offset(0) + (g->fat16 ? 2 * last : last * 3 / 2);
    if (g->fat16) {
      damaged[entry] = 0xFF;
      damaged[entry + 1] = 0xF8;
    } else {
      damaged[entry] = last % 2 ? damaged[entry] | 0xF0 : 0xFF;
      damaged[entry + 1] = last % 2 ? 0xFF : damaged[entry + 1] | 0x0F;
    }
    std::size_t program = 0;
    for (std::size_t o = g->root_offset(); o < g->data_offset(); o += 32)
      if (std::equal(damaged.begin() + static_cast<std::ptrdiff_t>(o),
                     damaged.begin() + static_cast<std::ptrdiff_t>(o) + 8, "PROGRAMN"))
        program = o;
    ASSERT_NE(program, 0u);
    damaged[program + 14] = '*';
    const CheckReport report = check(damaged);
    std::set<std::string> kinds;
    for (const CheckProblem& p : report.problems) kinds.insert(check_finding_name(p.kind));
    EXPECT_EQ(kinds, (std::set<std::string>{"lost-clusters", "bad-name"}));
    // The ordinary rules would take bytes 12-21 for times: no bad name there.
    MountedMemory ordinary(damaged, g->bytes_per_sector, false);
    if (ordinary.mount_result() == kOk) {
      CheckReport as_pc;
      EXPECT_EQ(fat_check_volume(ordinary.volume(), as_pc), kOk);
      for (const CheckProblem& p : as_pc.problems) EXPECT_NE(p.kind, CheckFinding::BadName);
    }
  }
}

// Writes a 32-bit value at `offset` of a file.
void poke32(const std::string& path, std::uint64_t offset, std::uint32_t value) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  std::uint8_t bytes[4];
  store_le32(bytes, value);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes), 4);
}

// A FAT32 table larger than the check holds whole (72 MiB a copy): it is
// held in chunks, and the walk reads again the chunks that have gone.
TEST(FatCheck, TableLargerThanItsMemoryBound) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  TempDir dir;
  const std::string image = dir.file("big.img");
  shell("truncate -s 9G " + shell_quote(image) + " && mkfs.fat -F 32 -s 1 " + shell_quote(image) + " >/dev/null");
  write_file(dir.file("a"), pattern_bytes(5000, 1));
  shell(mtools("mcopy", image, dir.file("a") + " ::A.BIN"));
  const BootRecord boot = read_boot_sector(image);
  const std::uint32_t bps = load_le16(boot.data() + 11);
  const std::uint64_t table = std::uint64_t{bps} * load_le16(boot.data() + 14);
  const std::uint64_t table_bytes = std::uint64_t{bps} * load_le32(boot.data() + 36);
  ASSERT_GT(table_bytes, 70u << 20);
  const std::uint32_t total = load_le32(boot.data() + 32);
  const std::uint32_t clusters = (total - load_le16(boot.data() + 14) - 2 * load_le32(boot.data() + 36)) / boot[13];
  // A.BIN (10 clusters from 3 on: the root has 2) runs on to a cluster near
  // the table's end; a cluster there lost; a last entry the copies disagree
  // on. Mended, the volume has the free clusters FSInfo counts.
  const std::uint32_t far = clusters - 100;
  poke32(image, table + 4 * 12, far);
  poke32(image, table + table_bytes + 4 * 12, far);
  poke32(image, table + 4 * far, 0x0FFFFFFF);
  poke32(image, table + table_bytes + 4 * far, 0x0FFFFFFF);
  poke32(image, table + 4 * (far + 50), 0x0FFFFFFF);
  poke32(image, table + table_bytes + 4 * (far + 50), 0x0FFFFFFF);
  poke32(image, table + table_bytes + 4 * (far + 60), 0x0FFFFFFF);
  ResultCode rc = kOk;
  const CheckReport report = check_file(image, bps, rc);
  ASSERT_EQ(rc, kOk);
  std::vector<std::string> lines;
  for (const CheckProblem& p : report.problems) lines.push_back(describe_check_problem(p));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "allocation table copy 2 differs from copy 1",
                "/A.BIN: file size 5000 leaves whole clusters of its chain unused (chain longer than 5120 bytes)",
                "1 lost clusters (512 bytes) are marked used but lie in no chain",
            }));
}

TEST(FatCheck, ShiftJisTrailBytesAreNoForbiddenBytes) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  const std::string image = dir.file("v.img");
  make_tree_volume(volume_kind("fat12"), dir, image);
  RawVolume v(image);
  // "ソ" is 0x83 0x5C: its second byte is the backslash's.
  const std::size_t a = v.a();
  v.bytes[a + 1] = 0x83;
  v.bytes[a + 2] = 0x5C;
  write_file(image, v.bytes);
  ResultCode rc = kOk;
  EXPECT_TRUE(check_file(image, 512, rc).problems.empty());
  EXPECT_EQ(rc, kOk);
}

}  // namespace
}  // namespace rvx
