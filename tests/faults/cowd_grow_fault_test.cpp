// A put into a COWD disk whose Nth write fails, for every write the put
// makes, most of them while tables and grains are appended: the run reports
// the failure (a failed grow with the damage warning and exit code 2), and
// the file still opens with every directory and table entry lying below the
// next free sector it records, so none points at unwritten bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/open_image.h"
#include "cli/run_command.h"
#include "formats/cowd_builder.h"
#include "formats/vm/cowd.h"
#include "image/format_kit.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Disk {
  test::TempDir dir;
  Bytes cowd;
  std::string source;  // the host file put
};

// 16 MiB disk, one FAT16 partition, as a version 3 COWD disk holding only
// the grains that are not zeros; the file put is 1.5 MB, so the put
// appends new grains and a table.
const Disk& disk() {
  static Disk d;
  if (!d.cowd.empty()) return d;
  const auto made = test::run_shell("set -e; cd " + test::shell_quote(d.dir.path()) +
                                    "; truncate -s 16M disk.img"
                                    "; echo 'start=2048, size=30000, type=6' | sfdisk -q disk.img"
                                    "; mkfs.fat -C -F 16 vol.img 15000 >/dev/null"
                                    "; dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"
                                    "; head -c 1500000 /dev/urandom > big.bin");
  EXPECT_EQ(made.exit_code, 0) << made.err;
  d.cowd = test::build_cowd(test::cowd3_plan(32768), test::read_file(d.dir.file("disk.img")), 32768);
  d.source = d.dir.file("big.bin");
  return d;
}

struct Outcome {
  int result = -1;
  std::string out;
  std::shared_ptr<MemoryStream> memory;
};

Outcome put(std::uint64_t fail_write_at) {
  Outcome o;
  o.memory = std::make_shared<MemoryStream>(disk().cowd);
  o.memory->growable = true;
  ImageHandle handle;
  {
    auto state = std::make_unique<CowdState>();
    if (open_cowd<CowdKind::Split3Base>(*state, test::memory_context(*o.memory), "", false) != kOk) {
      ADD_FAILURE() << "the disk does not open";
      return o;
    }
    adopt_state(handle, kImageCowd3Base, std::move(state));
  }
  o.memory->writes = 0;
  o.memory->fail_write_at = fail_write_at;
  const std::vector<TextSlice> components;
  const CommandRequest request{.action = CommandAction::Put,
                               .partition = 0,
                               .components = &components,
                               .target = disk().source.c_str(),
                               .long_names = false};
  const OpenedImageInfo info;
  o.out = test::capture_stdout([&] { o.result = run_command(handle, info, request); });
  image_close(handle);
  return o;
}

bool contains(const std::string& text, const char* utf8) {
  std::string sjis;
  EXPECT_TRUE(utf8_to_cp932(utf8, sjis));
  return text.find(sjis) != std::string::npos;
}

// Every table and grain the file names lies wholly below its next free
// sector, and that sector within the file.
void expect_entries_below_next_free(const Bytes& file) {
  const std::uint32_t next_free = load_le32(&file[kCowdNextFree]);
  ASSERT_LE(std::uint64_t{next_free} * 512, file.size());
  const std::uint32_t grain = load_le32(&file[kCowdGrainSectors]);
  const std::uint32_t tables = load_le32(&file[kCowdTableCount]);
  for (std::uint32_t t = 0; t < tables; ++t) {
    const std::uint32_t table = load_le32(&file[2048 + t * 4]);
    if (table == 0) continue;
    ASSERT_LE(table + 4, next_free) << "table " << t;
    for (std::uint32_t e = 0; e < 512; ++e) {
      const std::uint32_t at = load_le32(&file[table * 512ull + e * 4]);
      if (at != 0) {
        EXPECT_LE(std::uint64_t{at} + grain, next_free) << "grain " << e;
      }
    }
  }
}

TEST(CowdGrowFaults, EveryFailedWriteOfAPut) {
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  const Outcome clean = put(0);
  ASSERT_EQ(clean.result, 0) << clean.out;
  ASSERT_GT(clean.memory->bytes.size(), disk().cowd.size()) << "the put appended grains";
  const std::uint64_t writes = clean.memory->writes;
  int grows = 0;
  for (std::uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " fails");
    const Outcome o = put(n);
    EXPECT_NE(o.result, 0) << o.out;
    const bool damaged = contains(o.out, "イメージファイルが壊れた可能性があります。");
    EXPECT_EQ(o.result == 2, damaged) << o.out;
    if (o.result == 2) ++grows;
    expect_entries_below_next_free(o.memory->bytes);
    auto memory = std::make_shared<MemoryStream>(o.memory->bytes);
    CowdState state;
    ASSERT_EQ(open_cowd<CowdKind::Split3Base>(state, test::memory_context(*memory), "", true), kOk);
  }
  EXPECT_GT(grows, 0) << "some failures hit a growing write";
}

}  // namespace
}  // namespace rvx
