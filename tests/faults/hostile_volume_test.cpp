// Damaged allocation tables and directories: chains that loop, that point at
// the reserved clusters or past the last cluster, a folder that contains
// itself. Get and delete must end, write no more than the volume holds and
// report the damage; nothing may loop or grow without bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/open_image.h"
#include "cli/run_command.h"
#include "fat/fat_check.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx {
namespace {

using test::MemoryStream;
using test::TempDir;

// mkfs.fat's 1.44 MB layout: one reserved sector, two tables of nine
// sectors, fourteen root sectors, one-sector clusters from sector 33.
constexpr std::size_t kSector = 512;
constexpr std::size_t kTableOffset = 1 * kSector;
constexpr std::size_t kTableBytes = 9 * kSector;
constexpr std::size_t kRootOffset = 19 * kSector;
constexpr std::size_t kDataOffset = 33 * kSector;
constexpr std::uint32_t kClusterCount = 2847;

void set_fat12(std::vector<std::uint8_t>& image, std::uint32_t cluster, std::uint16_t value) {
  for (std::size_t copy = 0; copy < 2; ++copy) {
    std::uint8_t* p = image.data() + kTableOffset + copy * kTableBytes + cluster * 3 / 2;
    if (cluster % 2 == 0) {
      p[0] = static_cast<std::uint8_t>(value);
      p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
    } else {
      p[0] = static_cast<std::uint8_t>((p[0] & 0x0F) | ((value << 4) & 0xF0));
      p[1] = static_cast<std::uint8_t>(value >> 4);
    }
  }
}

// The 32-byte entry with this 11-byte name in the directory at `offset`.
std::uint8_t* find_entry(std::vector<std::uint8_t>& image, std::size_t offset, const char* name) {
  for (std::size_t at = offset; at + 32 <= offset + 16 * kSector; at += 32)
    if (std::memcmp(image.data() + at, name, 11) == 0) return image.data() + at;
  ADD_FAILURE() << "no entry " << name;
  static std::uint8_t dummy[32];
  return dummy;
}

std::size_t cluster_offset(std::uint32_t cluster) { return kDataOffset + (cluster - 2) * kSector; }

const std::vector<std::uint8_t>& base_floppy() {
  static TempDir dir;
  static std::vector<std::uint8_t> bytes;
  if (!bytes.empty()) return bytes;
  // BIG.BIN takes clusters 2-4, SUB cluster 5.
  const auto made = test::run_shell("set -e; cd " + test::shell_quote(dir.path()) +
                                    "; mkfs.fat -C f.img 1440 >/dev/null; head -c 1536 /dev/zero | tr '\\0' b > big"
                                    "; mcopy -i f.img big ::BIG.BIN; mmd -i f.img ::SUB"
                                    "; echo x > x; mcopy -i f.img x ::SUB/X.TXT");
  EXPECT_EQ(made.exit_code, 0) << made.err;
  bytes = test::read_file(dir.file("f.img"));
  return bytes;
}

struct Damage {
  const char* name;
  void (*apply)(std::vector<std::uint8_t>& image);
};

const Damage kDamages[] = {
    {"LoopWithHugeSize",
     [](std::vector<std::uint8_t>& image) {
       set_fat12(image, 4, 2);
       store_le32(find_entry(image, kRootOffset, "BIG     BIN") + 28, 0xFFFFFFFF);
     }},
    {"LoopOntoItself",
     [](std::vector<std::uint8_t>& image) {
       set_fat12(image, 3, 3);
       store_le32(find_entry(image, kRootOffset, "BIG     BIN") + 28, 0x100000);
     }},
    {"LinkToReservedCluster", [](std::vector<std::uint8_t>& image) { set_fat12(image, 3, 1); }},
    {"LinkToFreeCluster", [](std::vector<std::uint8_t>& image) { set_fat12(image, 3, 0); }},
    {"LinkPastLastCluster", [](std::vector<std::uint8_t>& image) { set_fat12(image, 3, kClusterCount + 2); }},
    {"FirstClusterPastLast",
     [](std::vector<std::uint8_t>& image) { store_le16(find_entry(image, kRootOffset, "BIG     BIN") + 26, 0xFF0); }},
    {"FolderHoldsItself",
     [](std::vector<std::uint8_t>& image) {
       // X.TXT in SUB becomes a folder entry that leads back to SUB.
       std::uint8_t* entry = find_entry(image, cluster_offset(5), "X       TXT");
       std::memcpy(entry, "LOOP       ", 11);
       entry[11] = 0x10;
       store_le16(entry + 26, 5);
       store_le32(entry + 28, 0);
     }},
    {"FolderChainLoops", [](std::vector<std::uint8_t>& image) { set_fat12(image, 5, 5); }},
};

void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

struct CommandRun {
  int result = -1;
  std::shared_ptr<MemoryStream> memory;
};

CommandRun run_on(const std::vector<std::uint8_t>& image, CommandAction action,
                  const std::vector<TextSlice>& components, const char* target) {
  CommandRun run;
  run.memory = std::make_shared<MemoryStream>(image);
  ImageHandle handle;
  EXPECT_EQ(test::open_memory_image(handle, run.memory, test::sector_geometry(2880, 512, 2, 18)), kOk);
  OpenedImageInfo info;
  info.disk_kind = DiskKind::SingleFloppy;
  const CommandRequest request{.action = action, .partition = 0, .components = &components, .target = target};
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  FILE* sink = std::fopen("/dev/null", "w");
  ::dup2(::fileno(sink), STDOUT_FILENO);
  run.result = run_command(handle, info, request);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(sink);
  image_close(handle);
  return run;
}

std::uint64_t bytes_under(const std::string& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

class HostileVolume : public testing::TestWithParam<Damage> {};

TEST_P(HostileVolume, GetEndsWithinTheVolumeAndLeavesTheImageAlone) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  std::vector<std::uint8_t> image = base_floppy();
  ASSERT_FALSE(image.empty());
  GetParam().apply(image);
  TempDir out;
  const CommandRun run = run_on(image, CommandAction::Get, {}, out.path().c_str());
  EXPECT_TRUE(run.result == 0 || run.result == 1) << run.result;
  EXPECT_LE(bytes_under(out.path()), std::uint64_t{kClusterCount} * kSector);
  EXPECT_EQ(run.memory->bytes, image) << "a get changed the image";
}

TEST_P(HostileVolume, DeleteOfEverythingEnds) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  std::vector<std::uint8_t> image = base_floppy();
  ASSERT_FALSE(image.empty());
  GetParam().apply(image);
  const CommandRun run = run_on(image, CommandAction::Delete, {}, nullptr);
  EXPECT_TRUE(run.result == 0 || run.result == 1) << run.result;
}

// The check ends on every damage, finds it, and reads only.
TEST_P(HostileVolume, CheckFindsTheDamageAndLeavesTheImageAlone) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  for (const bool damaged : {false, true}) {
    std::vector<std::uint8_t> image = base_floppy();
    ASSERT_FALSE(image.empty());
    if (damaged) GetParam().apply(image);
    const auto memory = std::make_shared<MemoryStream>(image);
    ImageHandle handle;
    ASSERT_EQ(test::open_memory_image(handle, memory, test::sector_geometry(2880, 512, 2, 18)), kOk);
    MountedVolume volume;
    ASSERT_EQ(fat_mount(volume, handle, 0, image.size(), nullptr, false), kOk);
    CheckReport report;
    EXPECT_EQ(fat_check_volume(volume, report), kOk);
    EXPECT_EQ(report.problems.empty(), !damaged);
    fat_unmount(volume);
    image_close(handle);
    EXPECT_EQ(memory->bytes, image) << "the check changed the image";
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, HostileVolume, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// A file whose chain is cut short, loops, or leaves the volume is reported
// as a damaged table, not got in part or as a success.
TEST(HostileVolume, DamagedChainsFailTheGet) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  for (const Damage& damage : kDamages) {
    if (std::string(damage.name).rfind("Folder", 0) == 0) continue;
    SCOPED_TRACE(damage.name);
    std::vector<std::uint8_t> image = base_floppy();
    ASSERT_FALSE(image.empty());
    damage.apply(image);
    TempDir out;
    const std::string name = "BIG.BIN";
    const std::vector<TextSlice> components{TextSlice(name)};
    EXPECT_EQ(run_on(image, CommandAction::Get, components, out.path().c_str()).result, 1);
  }
}

// Two entries of SUB name one chain: freeing the first would leave the
// second naming free clusters, so the delete must see it before it starts.
const Damage kSharedChain = {"FolderFilesShareAChain", [](std::vector<std::uint8_t>& image) {
                               std::uint8_t* x = find_entry(image, cluster_offset(5), "X       TXT");
                               std::memcpy(x + 32, x, 32);
                               std::memcpy(x + 32, "Y       TXT", 11);
                             }};

// A damaged chain anywhere under what D deletes fails the delete before the
// first write: the image is left byte for byte as it was.
TEST(HostileVolume, DamagedChainsFailTheDeleteUnchanged) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  std::vector<Damage> damages(std::begin(kDamages), std::end(kDamages));
  damages.push_back(kSharedChain);
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::vector<std::uint8_t> image = base_floppy();
    ASSERT_FALSE(image.empty());
    damage.apply(image);
    const std::string name = std::string(damage.name).rfind("Folder", 0) == 0 ? "SUB" : "BIG.BIN";
    const std::vector<TextSlice> components{TextSlice(name)};
    const CommandRun run = run_on(image, CommandAction::Delete, components, nullptr);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.memory->bytes, image) << "a failed delete changed the image";
  }
}

}  // namespace
}  // namespace rvx
