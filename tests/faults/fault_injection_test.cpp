// Fault injection: P, PL, D and BP run on a volume held in memory whose Nth
// read or write fails, for every N that the command reaches (the FAT12
// floppy also as the one floppy of a D88 set with interleaved tracks). Whatever fails,
// the run must report it with the documented messages and never as success;
// exit code 2 belongs to a put after a fatal failure only; and the volume
// must still pass fsck.fat, unless the run said that the image may be
// damaged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/open_image.h"
#include "cli/run_command.h"
#include "formats/d88_files.h"
#include "formats/retro/d88.h"
#include "image/format_kit.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/host_text.h"

namespace rvx {
namespace {

using test::MemoryStream;
using test::TempDir;

std::string sjis(const char* utf8) {
  std::string out;
  EXPECT_TRUE(utf8_to_cp932(utf8, out)) << utf8;
  return out;
}

const std::string& image_may_be_damaged() {
  static const std::string text = sjis("イメージファイルが壊れた可能性があります。");
  return text;
}
const std::string& image_read_failed() {
  static const std::string text = sjis("イメージファイルからの読み込みに失敗しました。");
  return text;
}
const std::string& image_write_failed() {
  static const std::string text = sjis("イメージファイルへの書き込みに失敗しました。");
  return text;
}
// The floppy list of a set, or the floppy picked from it, could not be read.
const std::string& floppy_set_failed() {
  static const std::string text = sjis("複数枚フロッピーディスク情報の取得に失敗しました。");
  return text;
}
const std::string& floppy_open_failed() {
  static const std::string text = sjis("イメージのオープンに失敗しました。");
  return text;
}
const std::string& delete_failed() {
  static const std::string text = sjis("ファイル,フォルダの削除に失敗しました。");
  return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The volumes the commands run on, each holding ROOT.TXT, DOCS/A.TXT,
// DOCS/SUB/C.TXT and a label.
enum class Volume { Fat12Floppy, Fat16, Fat32 };
constexpr int kVolumeCount = 3;

// The images and host files of every scenario, made once with the real tools.
struct Fixture {
  TempDir dir;
  std::vector<std::uint8_t> volumes[kVolumeCount];
  std::string flat_file;  // another FAT12 floppy, for BP
  bool ready = false;
};

Fixture& fixture() {
  static Fixture f;
  if (f.ready) return f;
  const std::string script =
      "set -e; cd " + test::shell_quote(f.dir.path()) +
      "; mkfs.fat -C fat12.img 1440 >/dev/null"
      "; mkfs.fat -C -F 16 -s 1 fat16.img 4096 >/dev/null"
      "; mkfs.fat -C -F 32 -s 1 fat32.img 34000 >/dev/null"
      "; head -c 3000 /dev/zero | tr '\\0' r > root.txt"
      "; head -c 1500 /dev/zero | tr '\\0' a > a.txt"
      "; head -c 700 /dev/zero | tr '\\0' c > c.txt"
      "; for v in fat12 fat16 fat32; do"
      "    mlabel -i $v.img ::FAULTS; mmd -i $v.img ::DOCS ::DOCS/SUB; mcopy -i $v.img root.txt ::ROOT.TXT;"
      "    mcopy -i $v.img a.txt ::DOCS/A.TXT; mcopy -i $v.img c.txt ::DOCS/SUB/C.TXT;"
      "  done"
      // Host items to put: a file, a long-named file, a folder of twenty
      // files (the target folder must grow), and a folder named like an
      // existing one (it replaces it).
      "; head -c 2500 /dev/zero | tr '\\0' n > new.txt"
      "; cp new.txt 'A long file name.text'"
      "; mkdir -p tree/inner; for i in $(seq 1 20); do echo file $i > tree/f$i.txt; done"
      "; cp c.txt tree/inner/"
      "; mkdir -p swap/DOCS; cp a.txt swap/DOCS/fresh.txt"
      "; mkfs.fat -C flat.img 1440 >/dev/null; mcopy -i flat.img new.txt ::FLAT.TXT";
  const auto made = test::run_shell(script);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  const char* names[kVolumeCount] = {"fat12.img", "fat16.img", "fat32.img"};
  for (int v = 0; v < kVolumeCount; ++v) f.volumes[v] = test::read_file(f.dir.file(names[v]));
  f.flat_file = f.dir.file("flat.img");
  f.ready = made.exit_code == 0;
  return f;
}

struct Scenario {
  const char* name;
  Volume volume;
  CommandAction action;
  const char* image_path;  // in-image path, Shift_JIS ASCII
  const char* host_item;   // P/PL source or BP flat file, inside the fixture folder
  bool long_names;
  bool in_d88 = false;  // the volume as floppy 0 of a D88 set
};

const Scenario kScenarios[] = {
    {"PutFileInRoot", Volume::Fat12Floppy, CommandAction::Put, "", "new.txt", false},
    {"PutLongNameInFolder", Volume::Fat12Floppy, CommandAction::Put, "DOCS", "A long file name.text", true},
    {"PutFolderThatGrowsItsTarget", Volume::Fat12Floppy, CommandAction::Put, "DOCS", "tree", false},
    {"PutFolderReplacingFolder", Volume::Fat12Floppy, CommandAction::Put, "", "swap/DOCS", true},
    {"DeleteFile", Volume::Fat12Floppy, CommandAction::Delete, "DOCS/A.TXT", nullptr, false},
    {"DeleteFolderTree", Volume::Fat12Floppy, CommandAction::Delete, "DOCS", nullptr, false},
    {"DeleteEverything", Volume::Fat12Floppy, CommandAction::Delete, "", nullptr, false},
    {"RawPut", Volume::Fat12Floppy, CommandAction::RawPut, "", "flat.img", false},
    {"Fat16PutFolderThatGrowsItsTarget", Volume::Fat16, CommandAction::Put, "DOCS", "tree", true},
    {"Fat16DeleteEverything", Volume::Fat16, CommandAction::Delete, "", nullptr, false},
    {"Fat32PutFileInRoot", Volume::Fat32, CommandAction::Put, "", "A long file name.text", true},
    {"Fat32PutFolderReplacingFolder", Volume::Fat32, CommandAction::Put, "", "swap/DOCS", false},
    {"Fat32DeleteFolderTree", Volume::Fat32, CommandAction::Delete, "DOCS", nullptr, false},
    {"D88PutFolderThatGrowsItsTarget", Volume::Fat12Floppy, CommandAction::Put, "DOCS", "tree", true, true},
    {"D88DeleteFolderTree", Volume::Fat12Floppy, CommandAction::Delete, "DOCS", nullptr, false, true},
};

// The 1.44 MB floppy as a D88 disk whose tracks hold their sectors in 2:1
// interleaved order.
test::D88Disk d88_floppy(const std::vector<std::uint8_t>& volume) {
  test::D88Disk disk;
  disk.name = "FAULTS";
  disk.flat = volume;
  disk.ids = test::interleaved_ids(disk.sectors);
  return disk;
}

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

struct Outcome {
  int result = -1;
  std::string out;
  std::shared_ptr<MemoryStream> memory;
  std::vector<std::uint8_t> volume;  // the volume's bytes after the run
  bool headers_kept = true;          // a D88 set's disk and sector headers are as they were
};

std::vector<TextSlice> split(const std::string& path) {
  std::vector<TextSlice> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.emplace_back(std::string_view(path).substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

Outcome run_scenario(const Scenario& scenario, std::uint64_t fail_read_at, std::uint64_t fail_write_at, bool sticky) {
  Fixture& f = fixture();
  Outcome outcome;
  const std::vector<std::uint8_t>& volume = f.volumes[static_cast<int>(scenario.volume)];
  // Only the FAT12 floppy is put into a D88 set: built once.
  static const test::D88Disk disk = d88_floppy(f.volumes[static_cast<int>(Volume::Fat12Floppy)]);
  static const std::vector<std::uint8_t> d88 = test::build_d88_disk(disk);
  outcome.memory = std::make_shared<MemoryStream>(scenario.in_d88 ? d88 : volume);
  ImageHandle handle;
  const auto sectors = static_cast<std::uint32_t>(volume.size() / 512);
  const ResultCode opened =
      scenario.in_d88
          ? probe_format<kImageD88, D88State, open_d88>(handle, "", false, test::memory_context(*outcome.memory))
          : test::open_memory_image(handle, outcome.memory, test::sector_geometry(sectors, 512, 2, 18));
  if (opened != kOk) {
    ADD_FAILURE() << "the memory floppy does not open";
    return outcome;
  }
  // Faults count from the command on, not from the open.
  outcome.memory->reads = 0;
  outcome.memory->writes = 0;
  outcome.memory->fail_read_at = fail_read_at;
  outcome.memory->fail_write_at = fail_write_at;
  outcome.memory->fail_sticky = sticky;
  const std::string image_path = scenario.image_path;
  const std::vector<TextSlice> components = split(image_path);
  const std::string target = scenario.host_item != nullptr ? f.dir.file(scenario.host_item) : std::string();
  OpenedImageInfo info;
  info.disk_kind = scenario.in_d88 ? DiskKind::FloppySet : DiskKind::SingleFloppy;
  const CommandRequest request{.action = scenario.action,
                               .partition = 0,
                               .components = &components,
                               .target = target.empty() ? nullptr : target.c_str(),
                               .long_names = scenario.long_names};
  outcome.out = test::capture_stdout([&] { outcome.result = run_command(handle, info, request); });
  image_close(handle);
  outcome.volume = scenario.in_d88 ? test::d88_flat(outcome.memory->bytes, disk) : outcome.memory->bytes;
  if (scenario.in_d88) {
    static const std::vector<bool> headers = test::d88_header_bytes({disk});
    for (std::size_t i = 0; i < d88.size(); ++i)
      if (headers[i] && outcome.memory->bytes[i] != d88[i]) outcome.headers_kept = false;
  }
  return outcome;
}

// fsck.fat -n on the bytes; empty when the volume is clean.
std::string fsck_problems(const std::vector<std::uint8_t>& bytes) {
  TempDir dir;
  const std::string path = dir.file("check.img");
  test::write_file(path, bytes);
  const auto checked = test::run({"fsck.fat", "-n", path});
  return checked.exit_code == 0 ? std::string() : checked.out + checked.err;
}

enum class Fault { Read, Write };

// The rules every faulty run keeps; `triggered` when the command reached
// the failing transfer.
void check_outcome(const Scenario& scenario, const Outcome& outcome, Fault fault, bool triggered) {
  const bool warned = contains(outcome.out, image_may_be_damaged());
  EXPECT_TRUE(outcome.headers_kept) << "a write changed a D88 header";
  ASSERT_TRUE(outcome.result == 0 || outcome.result == 1 || outcome.result == 2) << outcome.result;
  if (triggered) {
    EXPECT_NE(outcome.result, 0) << "a failed transfer was reported as success\n" << outcome.out;
    // A set's floppy is chosen by reading the disk headers and the tracks'
    // first sector headers, before any file-system read; and the first write
    // to a D88 track not read so far reads the track for its sector IDs, a
    // read that fails the write.
    const bool d88_read = scenario.in_d88 && fault == Fault::Read;
    const bool selection_failed =
        d88_read && (outcome.out == floppy_set_failed() + "\n" || outcome.out == floppy_open_failed() + "\n");
    EXPECT_TRUE(selection_failed || (d88_read && contains(outcome.out, image_write_failed())) ||
                contains(outcome.out, fault == Fault::Read ? image_read_failed() : image_write_failed()))
        << "the failure is not reported as a failed image transfer\n"
        << outcome.out;
  }
  if (scenario.action == CommandAction::Put) {
    EXPECT_EQ(outcome.result == 2, warned) << "a put ends with 2 exactly when it warns of damage\n" << outcome.out;
  } else {
    EXPECT_NE(outcome.result, 2) << "only a put may end with exit code 2";
  }
  // Writes happen only in the deletion itself; reads fail earlier too (the
  // mount, the walk), with the messages of those steps.
  if (scenario.action == CommandAction::Delete && triggered && fault == Fault::Write) {
    EXPECT_TRUE(contains(outcome.out, delete_failed()));
  }
  if (scenario.action == CommandAction::RawPut) {
    EXPECT_FALSE(warned);
    return;  // the partition is overwritten wholesale: no file-system check applies
  }
  if (!warned) {
    EXPECT_EQ(fsck_problems(outcome.volume), "") << "damaged without a warning\n" << outcome.out;
  }
}

class FaultInjection : public testing::TestWithParam<Scenario> {};

TEST_P(FaultInjection, EveryFailingTransferIsReportedAndLeavesAUsableVolume) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  RVX_REQUIRE_TOOL("fsck.fat");
  ASSERT_TRUE(fixture().ready);
  const Scenario& scenario = GetParam();

  const Outcome clean = run_scenario(scenario, 0, 0, false);
  ASSERT_EQ(clean.result, 0) << clean.out;
  if (scenario.action != CommandAction::RawPut) {
    ASSERT_EQ(fsck_problems(clean.volume), "");
  }
  const std::uint64_t reads = clean.memory->reads;
  const std::uint64_t writes = clean.memory->writes;
  ASSERT_GT(writes, 0u);

  for (std::uint64_t n = 1; n <= writes; ++n) {
    for (const bool sticky : {false, true}) {
      SCOPED_TRACE("write " + std::to_string(n) + (sticky ? " and every later one" : "") + " fails");
      const Outcome outcome = run_scenario(scenario, 0, n, sticky);
      check_outcome(scenario, outcome, Fault::Write, outcome.memory->writes >= n);
    }
  }
  for (std::uint64_t n = 1; n <= reads; ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " fails");
    const Outcome outcome = run_scenario(scenario, n, 0, false);
    check_outcome(scenario, outcome, Fault::Read, outcome.memory->reads >= n);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultInjection, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rvx
