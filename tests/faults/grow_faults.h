// The loop shared by the tests of growing formats: a put into an image whose
// Nth write fails, for every write the put makes. Each run must report the
// failure, with the damage warning and exit code 2 exactly together, and
// leave a file that the test's own check accepts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/open_image.h"
#include "cli/run_command.h"
#include "image/format_kit.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/host_text.h"

namespace rvx::test {

// A shell script (run in the fixture folder, after `zeros.bin` of 700 KB of
// zeros and `high.bin` are there) that makes `vol.img`: a PC-98 2HD floppy
// with the zeros stored and deleted again below HIGH.BIN, so that a put
// stores tracks and sectors between stored ones.
inline constexpr const char* kGappedPc98FloppyScript =
    "mkfs.fat -C -S 1024 -s 1 -f 2 -r 192 -g 2/8 -M 0xFE -F 12 vol.img 1232 >/dev/null"
    "; mcopy -i vol.img zeros.bin ::ZEROS.BIN; mcopy -i vol.img high.bin ::HIGH.BIN; mdel -i vol.img ::ZEROS.BIN";

// The FAT16 disk the grow tests start from (16 MiB, one partition of
// `partition_sectors` from sector 2048, formatted by mkfs.fat) as
// `disk.img` in `dir`, and a host file of `source_bytes` random bytes as
// `big.bin`. `convert` is a shell command run after them in `dir`.
inline void make_grow_fault_disk(const TempDir& dir, std::uint32_t partition_sectors, std::uint32_t source_bytes,
                                 const std::string& convert) {
  const auto made =
      run_shell("set -e; cd " + shell_quote(dir.path()) +
                "; truncate -s 16M disk.img"
                "; echo 'start=2048, size=" +
                std::to_string(partition_sectors) +
                ", type=6' | sfdisk -q disk.img"
                "; mkfs.fat -C -F 16 vol.img " +
                std::to_string(partition_sectors / 2) +
                " >/dev/null"
                "; dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"
                "; head -c " +
                std::to_string(source_bytes) + " /dev/urandom > big.bin" + (convert.empty() ? "" : "; " + convert));
  EXPECT_EQ(made.exit_code, 0) << made.err;
}

struct GrowFaultOutcome {
  int result = -1;
  std::string out;
  std::shared_ptr<MemoryStream> memory;
};

// Opens a copy of `image` read-write as a `State` through `open`, lets its
// `fail_write_at`th write fail (0: none) and puts `source` into partition 0.
template <typename State, typename Open>
GrowFaultOutcome put_failing_write(const std::vector<std::uint8_t>& image, ImageType type, Open open,
                                   const std::string& source, std::uint64_t fail_write_at) {
  GrowFaultOutcome o;
  o.memory = std::make_shared<MemoryStream>(image);
  o.memory->growable = true;
  ImageHandle handle;
  {
    auto state = std::make_unique<State>();
    if (open(*state, memory_context(*o.memory), "", false) != kOk) {
      ADD_FAILURE() << "the image does not open";
      return o;
    }
    adopt_state(handle, type, std::move(state));
  }
  o.memory->writes = 0;
  o.memory->fail_write_at = fail_write_at;
  const std::vector<TextSlice> components;
  const CommandRequest request{.action = CommandAction::Put,
                               .partition = 0,
                               .components = &components,
                               .target = source.c_str(),
                               .long_names = false};
  const OpenedImageInfo info;
  o.out = capture_stdout([&] { o.result = run_command(handle, info, request); });
  image_close(handle);
  return o;
}

// Runs `put` (fail_write_at -> outcome) clean, then failing at each of its
// writes in turn; `check` examines every failed run's file. Answers how many
// failures were reported as a damaging grow (exit code 2).
template <typename Put, typename Check>
int expect_every_failed_write_reported(std::size_t image_size, Put put, Check check) {
  const GrowFaultOutcome clean = put(0);
  EXPECT_EQ(clean.result, 0) << clean.out;
  if (clean.result != 0) return 0;
  EXPECT_GT(clean.memory->bytes.size(), image_size) << "the put appended to the file";
  std::string damage;
  EXPECT_TRUE(utf8_to_cp932("イメージファイルが壊れた可能性があります。", damage));
  int grows = 0;
  for (std::uint64_t n = 1; n <= clean.memory->writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " fails");
    const GrowFaultOutcome o = put(n);
    EXPECT_NE(o.result, 0) << o.out;
    const bool damaged = o.out.find(damage) != std::string::npos;
    EXPECT_EQ(o.result == 2, damaged) << o.out;
    if (o.result == 2) ++grows;
    check(o.memory->bytes);
  }
  EXPECT_GT(grows, 0) << "some failures hit a growing write";
  return grows;
}

}  // namespace rvx::test
