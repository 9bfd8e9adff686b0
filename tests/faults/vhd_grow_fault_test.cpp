// A put into a dynamic VHD whose Nth write fails, for every write the put
// makes, most of them while blocks are appended: the run reports the
// failure (a failed grow with the damage warning and exit code 2), and the
// file still opens with no table entry pointing at unwritten data.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/open_image.h"
#include "cli/run_command.h"
#include "formats/vm/vhd.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Disk {
  test::TempDir dir;
  Bytes vhd;
  std::string source;  // the host file put
};

// 16 MiB disk, one FAT16 partition, converted by qemu-img with 2 MiB blocks;
// the file put is 5 MiB, so the put appends new blocks.
const Disk& disk() {
  static Disk d;
  if (!d.vhd.empty()) return d;
  const auto made = test::run_shell("set -e; cd " + test::shell_quote(d.dir.path()) +
                                    "; truncate -s 16M disk.img"
                                    "; echo 'start=2048, size=28000, type=6' | sfdisk -q disk.img"
                                    "; mkfs.fat -C -F 16 vol.img 14000 >/dev/null"
                                    "; dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"
                                    "; qemu-img convert -f raw -O vpc -o subformat=dynamic disk.img disk.vhd"
                                    "; head -c 5000000 /dev/urandom > big.bin");
  EXPECT_EQ(made.exit_code, 0) << made.err;
  d.vhd = test::read_file(d.dir.file("disk.vhd"));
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
  o.memory = std::make_shared<MemoryStream>(disk().vhd);
  o.memory->growable = true;
  ImageHandle handle;
  {
    auto state = std::make_unique<VhdDynamicState>();
    if (open_vhd_dynamic(*state, test::memory_context(*o.memory), "", false) != kOk) {
      ADD_FAILURE() << "the image does not open";
      return o;
    }
    adopt_state(handle, kImageVhdDynamic, std::move(state));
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

TEST(VhdGrowFaults, EveryFailedWriteOfAPut) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  const Outcome clean = put(0);
  ASSERT_EQ(clean.result, 0) << clean.out;
  ASSERT_GT(clean.memory->bytes.size(), disk().vhd.size()) << "the put appended blocks";
  const std::uint64_t writes = clean.memory->writes;
  int grows = 0;
  for (std::uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " fails");
    const Outcome o = put(n);
    EXPECT_NE(o.result, 0) << o.out;
    const bool damaged = contains(o.out, "イメージファイルが壊れた可能性があります。");
    EXPECT_EQ(o.result == 2, damaged) << o.out;
    if (o.memory->bytes.size() > disk().vhd.size() && o.result == 2) ++grows;
    // The file opens again: its footer ends it and every table entry lies
    // in its data, clear of the headers.
    auto memory = std::make_shared<MemoryStream>(o.memory->bytes);
    VhdDynamicState state;
    ASSERT_EQ(open_vhd_dynamic(state, test::memory_context(*memory), "", true), kOk);
  }
  EXPECT_GT(grows, 0) << "some failures hit a growing write";
}

}  // namespace
}  // namespace rvx
