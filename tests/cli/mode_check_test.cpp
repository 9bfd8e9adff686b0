// `rvx --check` and `rvx --df` on disks made by mkfs.fat, mtools and sfdisk:
// exit codes, the untouched image, every volume of a disk, the figures
// against mtools and fsck.fat, and the JSON against the plain output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using namespace test;

constexpr std::uint64_t kMiB = 1024 * 1024;


std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A FAT volume of the kind holding /A.BIN (5000 bytes) and /SUB/B.TXT.
void make_volume(const TempDir& dir, const std::string& kind, const std::string& volume) {
  const std::string options = kind == "fat12" ? "-F 12 " : kind == "fat16" ? "-F 16 -s 4 " : "-F 32 -s 1 ";
  const std::string kib = kind == "fat12" ? "1440" : kind == "fat16" ? "16384" : "40960";
  shell("mkfs.fat " + options + "-C " + shell_quote(volume) + " " + kib + " >/dev/null");
  write_file(dir.file("a"), std::string(5000, 'a'));
  write_file(dir.file("b"), std::string(100, 'b'));
  mtools("mmd", volume, "::SUB");
  mtools("mcopy", volume, dir.file("a") + " ::A.BIN");
  mtools("mcopy", volume, dir.file("b") + " ::SUB/B.TXT");
}

// A PC/AT disk with the volume as its first partition at 1 MiB and, when
// `second_mib`, a second partition of that size holding zeros.
std::string make_disk(const TempDir& dir, const std::string& volume, std::uint64_t second_mib = 0) {
  const std::string disk = dir.file("disk.img");
  const std::vector<std::uint8_t> bytes = read_file(volume);
  const std::uint64_t first_sectors = bytes.size() / 512;
  std::vector<std::uint8_t> flat((1 + second_mib) * kMiB + bytes.size() + kMiB, 0);
  std::copy(bytes.begin(), bytes.end(), flat.begin() + static_cast<std::ptrdiff_t>(kMiB));
  write_file(disk, flat);
  std::string table = "start=2048, size=" + std::to_string(first_sectors) + ", type=6\n";
  if (second_mib != 0)
    table +=
        "start=" + std::to_string(2048 + first_sectors) + ", size=" + std::to_string(second_mib * 2048) + ", type=83\n";
  shell("printf '" + table + "' | sfdisk -q " + shell_quote(disk));
  return disk;
}

// Damage: /A.BIN's size beyond its chain, and a lost cluster near the end.
void damage(const std::string& volume) {
  std::vector<std::uint8_t> v = read_file(volume);
  const std::uint32_t bps = load_le16(v.data() + 11);
  const std::uint32_t reserved = load_le16(v.data() + 14);
  const std::uint32_t table_sectors = load_le16(v.data() + 22);
  const std::size_t table = std::size_t{bps} * reserved;
  const std::size_t root = table + std::size_t{bps} * table_sectors * v[16];
  for (std::size_t o = root;; o += 32) {
    if (std::equal(v.begin() + static_cast<std::ptrdiff_t>(o), v.begin() + static_cast<std::ptrdiff_t>(o) + 11,
                   "A       BIN")) {
      store_le32(v.data() + o + 28, 90000);
      break;
    }
  }
  for (std::uint32_t k = 0; k < v[16]; ++k)
    store_le16(v.data() + table + std::size_t{bps} * table_sectors * k + 2 * 4000, 0xFFFF);
  write_file(volume, v);
}

struct FileState {
  std::vector<std::uint8_t> bytes;
  struct stat st {};
};

FileState state_of(const std::string& path) {
  FileState s{.bytes = read_file(path)};
  EXPECT_EQ(::stat(path.c_str(), &s.st), 0);
  return s;
}

void expect_unchanged(const FileState& before, const std::string& path) {
  const FileState after = state_of(path);
  EXPECT_TRUE(after.bytes == before.bytes) << path << " changed";
  EXPECT_EQ(after.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec);
  EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);
  EXPECT_EQ(after.st.st_ctim.tv_sec, before.st.st_ctim.tv_sec);
  EXPECT_EQ(after.st.st_ctim.tv_nsec, before.st.st_ctim.tv_nsec);
}

CommandResult jq(const std::string& filter, const std::string& json) {
  const TempDir dir;
  write_file(dir.file("doc.json"), json);
  return run({"jq", "-r", filter, dir.file("doc.json")});
}

TEST(ModeCheck, CleanAndDamagedVolumesAndTheImageUntouched) {
  REQUIRE_DISK_TOOLS();
  TempDir dir;
  const std::string volume = dir.file("volume.img");
  make_volume(dir, "fat16", volume);
  const std::string clean = make_disk(dir, volume);
  const CommandResult ok = run_rvx({"--check", clean, "0"});
  EXPECT_EQ(ok.exit_code, 0) << ok.out;
  EXPECT_EQ(ok.out, "0: FAT16, 2 files, 1 folders, 5/8167 clusters used: clean\n");

  damage(volume);
  const std::string disk = make_disk(dir, volume);
  const FileState before = state_of(disk);
  const CommandResult found = run_rvx({"--check", disk});
  EXPECT_EQ(found.exit_code, 1) << found.out;
  const std::vector<std::string> lines = lines_of(found.out);
  ASSERT_EQ(lines.size(), 3u) << found.out;
  EXPECT_EQ(lines[0], "/A.BIN: file size 90000 is more than its cluster chain holds (6144 bytes)");
  EXPECT_EQ(lines[1], "1 lost clusters (2048 bytes) are marked used but lie in no chain");
  EXPECT_EQ(lines[2], "0: FAT16, 2 files, 1 folders, 6/8167 clusters used: 2 problems");
  expect_unchanged(before, disk);

  // The JSON says what the lines say.
  RVX_REQUIRE_TOOL("jq");
  const CommandResult json = run_rvx({"--check", "--json", disk, "0"});
  EXPECT_EQ(json.exit_code, 1);
  const CommandResult texts = jq(".volumes[0].problems[].text", json.out);
  EXPECT_EQ(texts.exit_code, 0) << json.out;
  EXPECT_EQ(texts.out, lines[0] + "\n" + lines[1] + "\n");
  EXPECT_EQ(jq(".volumes[0].problems | map(.kind) | join(\",\")", json.out).out, "size-beyond-chain,lost-clusters\n");
  EXPECT_EQ(jq(".volumes[0].clean, .volumes[0].files, .volumes[0].used_clusters", json.out).out, "false\n2\n6\n");
  expect_unchanged(before, disk);
}

TEST(ModeCheck, EveryPartitionWithoutANumber) {
  REQUIRE_DISK_TOOLS();
  TempDir dir;
  const std::string volume = dir.file("volume.img");
  make_volume(dir, "fat16", volume);
  const std::string disk = make_disk(dir, volume, 2);

  // The second partition holds no volume: a line each, and the check
  // could not read every volume.
  const CommandResult checked = run_rvx({"--check", disk});
  EXPECT_EQ(checked.exit_code, 2) << checked.out;
  const std::vector<std::string> lines = lines_of(checked.out);
  ASSERT_EQ(lines.size(), 2u) << checked.out;
  EXPECT_EQ(lines[0], "0: FAT16, 2 files, 1 folders, 5/8167 clusters used: clean");
  EXPECT_TRUE(lines[1].starts_with("1: cannot be mounted: ")) << lines[1];

  const CommandResult df = run_rvx({"--df", disk});
  EXPECT_EQ(df.exit_code, 0) << df.out;
  const std::vector<std::string> df_lines = lines_of(df.out);
  ASSERT_EQ(df_lines.size(), 3u) << df.out;
  EXPECT_TRUE(df_lines[1].starts_with("0    FAT16")) << df_lines[1];
  EXPECT_TRUE(df_lines[2].starts_with("1    cannot be mounted: ")) << df_lines[2];

  // Named, the volume that cannot be mounted fails as the file commands fail.
  const CommandResult named = run_rvx({"--df", disk, "1"});
  const CommandResult listed = run_rvx({disk, "1"});
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.out, listed.out);
  const CommandResult named_check = run_rvx({"--check", disk, "1"});
  EXPECT_EQ(named_check.exit_code, 2);
  EXPECT_EQ(named_check.out, listed.out);
  const CommandResult beyond = run_rvx({"--check", disk, "5"});
  EXPECT_EQ(beyond.exit_code, 1);
  EXPECT_EQ(beyond.out, run_rvx({disk, "5"}).out);

  RVX_REQUIRE_TOOL("jq");
  const CommandResult json = run_rvx({"--df", "--json", disk});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(jq(".volumes[0].type, .volumes[1].error", json.out).out, "FAT16\ncannot be mounted\n");
}

// The free bytes of `mdir` ("N bytes free", digits grouped by spaces).
std::uint64_t mdir_free_bytes(const std::string& volume) {
  const std::string out = mtools("mdir", volume, "::");
  const std::size_t end = out.find(" bytes free");
  std::size_t start = out.rfind('\n', end);
  std::string digits;
  for (std::size_t i = start + 1; i < end; ++i)
    if (out[i] >= '0' && out[i] <= '9') digits += out[i];
  return std::stoull(digits);
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

TEST(ModeDf, FiguresAgainstMtoolsAndFsck) {
  REQUIRE_DISK_TOOLS();
  RVX_REQUIRE_TOOL("mdir");
  RVX_REQUIRE_TOOL("fsck.fat");
  RVX_REQUIRE_TOOL("jq");
  for (const char* kind : {"fat12", "fat16", "fat32"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const std::string volume = dir.file("volume.img");
    make_volume(dir, kind, volume);
    const std::string label = "VOL" + std::string(kind).substr(3) + "X";
    mtools("mlabel", volume, "::" + label);
    const std::string disk = make_disk(dir, volume);
    const CommandResult df = run_rvx({"--df", disk, "0"});
    ASSERT_EQ(df.exit_code, 0) << df.out;
    const std::vector<std::string> lines = lines_of(df.out);
    ASSERT_EQ(lines.size(), 2u) << df.out;
    // Part Type Cluster Total (clusters) Used (clusters) Free (clusters) Label
    const std::vector<std::string> f = fields_of(lines[1]);
    ASSERT_EQ(f.size(), 10u) << lines[1];
    EXPECT_EQ(f[1], std::string("FAT") + (kind + 3));
    EXPECT_EQ(std::stoull(f[7]), mdir_free_bytes(volume));
    EXPECT_EQ(std::stoul(f[8]), fsck_free_clusters(volume));
    EXPECT_EQ(std::stoull(f[3]), std::stoull(f[2]) * std::stoull(f[4]));
    EXPECT_EQ(std::stoull(f[3]), std::stoull(f[5]) + std::stoull(f[7]));
    EXPECT_EQ(f[9], label);

    const CommandResult json = run_rvx({"--df", "--json", disk, "0"});
    ASSERT_EQ(json.exit_code, 0);
    EXPECT_EQ(jq(".volumes[0] | [.number, .type, .cluster_size, .total_bytes, .total_clusters, .used_bytes, "
                 ".used_clusters, .free_bytes, .free_clusters, .label] | map(tostring) | join(\" \")",
                 json.out)
                  .out,
              f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5] + " " + f[6] + " " + f[7] + " " +
                  f[8] + " " + f[9] + "\n");
  }
}

TEST(ModeDf, FsInfoThatDisagreesIsARemark) {
  REQUIRE_DISK_TOOLS();
  RVX_REQUIRE_TOOL("fsck.fat");
  RVX_REQUIRE_TOOL("jq");
  TempDir dir;
  const std::string volume = dir.file("volume.img");
  make_volume(dir, "fat32", volume);
  std::vector<std::uint8_t> v = read_file(volume);
  const std::size_t fsinfo = std::size_t{load_le16(v.data() + 48)} * load_le16(v.data() + 11);
  store_le32(v.data() + fsinfo + 488, 1234);
  write_file(volume, v);
  const std::uint32_t counted = fsck_free_clusters(volume);
  const std::string disk = make_disk(dir, volume);
  const CommandResult df = run_rvx({"--df", disk, "0"});
  ASSERT_EQ(df.exit_code, 0);
  const std::vector<std::string> lines = lines_of(df.out);
  ASSERT_EQ(lines.size(), 3u) << df.out;
  EXPECT_EQ(std::stoul(fields_of(lines[1])[8]), counted);
  EXPECT_EQ(lines[2], "     remark: the FSInfo sector counts 1234 free clusters; the table has " +
                          std::to_string(counted) + " (shown above)");
  const CommandResult json = run_rvx({"--df", "--json", disk, "0"});
  EXPECT_EQ(jq(".volumes[0] | .free_clusters, .fsinfo_free_clusters, .fsinfo_disagrees", json.out).out,
            std::to_string(counted) + "\n1234\ntrue\n");
  const CommandResult checked = run_rvx({"--check", disk, "0"});
  EXPECT_EQ(checked.exit_code, 1);
  EXPECT_EQ(lines_of(checked.out).front(),
            "FSInfo free cluster count 1234 is wrong (should be " + std::to_string(counted) + ")");
}

}  // namespace
}  // namespace rvx
