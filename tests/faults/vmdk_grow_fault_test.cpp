// A put into a monolithic sparse VMDK whose Nth write fails, for every write
// the put makes, most of them while grains are appended: the run reports
// the failure (a failed grow with the damage warning and exit code 2), and
// the file still opens with no grain table entry pointing at unwritten
// data: every grain a table names lies whole in the file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/open_image.h"
#include "cli/run_command.h"
#include "formats/vm/vmdk.h"
#include "image/format_kit.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/host_text.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Disk {
  test::TempDir dir;
  Bytes vmdk;
  std::string source;
};

// 16 MiB disk, one FAT16 partition, converted by qemu-img (64 KiB grains);
// the 1 MiB file put needs new grains.
const Disk& disk() {
  static Disk d;
  if (!d.vmdk.empty()) return d;
  const auto made = test::run_shell("set -e; cd " + test::shell_quote(d.dir.path()) +
                                    "; truncate -s 16M disk.img"
                                    "; echo 'start=2048, size=28000, type=6' | sfdisk -q disk.img"
                                    "; mkfs.fat -C -F 16 vol.img 14000 >/dev/null"
                                    "; dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"
                                    "; qemu-img convert -f raw -O vmdk disk.img disk.vmdk"
                                    "; head -c 1000000 /dev/urandom > big.bin");
  EXPECT_EQ(made.exit_code, 0) << made.err;
  d.vmdk = test::read_file(d.dir.file("disk.vmdk"));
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
  o.memory = std::make_shared<MemoryStream>(disk().vmdk);
  o.memory->growable = true;
  ImageHandle handle;
  {
    auto state = std::make_unique<VmdkState>();
    if (open_vmdk(*state, test::memory_context(*o.memory), "", false) != kOk) {
      ADD_FAILURE() << "the image does not open";
      return o;
    }
    adopt_state(handle, kImageVmdk, std::move(state));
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

TEST(VmdkGrowFaults, EveryFailedWriteOfAPut) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  const Outcome clean = put(0);
  ASSERT_EQ(clean.result, 0) << clean.out;
  ASSERT_GT(clean.memory->bytes.size(), disk().vmdk.size()) << "the put appended grains";
  const std::uint64_t writes = clean.memory->writes;
  int grows = 0;
  for (std::uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " fails");
    const Outcome o = put(n);
    EXPECT_NE(o.result, 0) << o.out;
    const bool damaged = contains(o.out, "イメージファイルが壊れた可能性があります。");
    EXPECT_EQ(o.result == 2, damaged) << o.out;
    if (o.memory->bytes.size() > disk().vmdk.size() && o.result == 2) ++grows;
    // Every grain the tables name lies in the file: the whole disk reads.
    auto memory = std::make_shared<MemoryStream>(o.memory->bytes);
    VmdkState state;
    ASSERT_EQ(open_vmdk(state, test::memory_context(*memory), "", true), kOk);
    Bytes all(state.geometry.capacity());
    EXPECT_EQ(state.read(0, static_cast<std::uint32_t>(all.size()), all.data()), kOk);
  }
  EXPECT_GT(grows, 0) << "some failures hit a growing write";
}

}  // namespace
}  // namespace rvx
