// Durable success: P, PL, D and BP bring the image to stable storage after
// their last write and before "正常に終了しました。"; a flush that fails is a
// failed write that may have damaged the image. G, BG and the listings never
// flush the image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "cli/program.h"
#include "support/memory_image.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

constexpr const char* kDone = "正常に終了しました。";
constexpr const char* kMsg48 = "イメージファイルが壊れた可能性があります。";
constexpr const char* kMsg59 = "イメージファイルへの書き込みに失敗しました。";


bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A FAT12 floppy holding OLD.TXT, the host items to put, and a second
// floppy as the flat file of BP.
struct Floppy {
  TempDir dir;
  std::vector<std::uint8_t> volume;
  bool ready = false;

  Floppy() {
    const auto made = run_shell("set -e; cd " + shell_quote(dir.path()) +
                                "; mkfs.fat -C floppy.img 1440 >/dev/null; echo old > old.txt"
                                "; MTOOLS_SKIP_CHECK=1 mcopy -i floppy.img old.txt ::OLD.TXT"
                                "; echo new > new.txt; cp new.txt 'A long name.text'"
                                "; mkfs.fat -C flat.img 1440 >/dev/null; mkdir out");
    EXPECT_EQ(made.exit_code, 0) << made.err;
    volume = read_file(dir.file("floppy.img"));
    ready = made.exit_code == 0;
  }
};

struct Case {
  const char* name;
  CommandAction action;
  const char* image_path;
  const char* host_item;  // inside the fixture folder, or null
  bool long_names;
  bool writes;
};

const Case kCases[] = {
    {"P", CommandAction::Put, "", "new.txt", false, true},
    {"PL", CommandAction::Put, "", "A long name.text", true, true},
    {"D", CommandAction::Delete, "OLD.TXT", nullptr, false, true},
    {"BP", CommandAction::RawPut, "", "flat.img", false, true},
    {"G", CommandAction::Get, "", "out", false, false},
    {"BG", CommandAction::RawGet, "", "out/bg.img", false, false},
    {"listing", CommandAction::ListFolder, "", nullptr, false, false},
    {"floppy listing", CommandAction::PartitionList, "", nullptr, false, false},
};

struct Outcome {
  int result = -1;
  std::string out;
  std::shared_ptr<MemoryStream> memory;
};

Outcome run_case(const Floppy& floppy, const Case& c, bool fail_sync) {
  Outcome run;
  run.memory = std::make_shared<MemoryStream>(floppy.volume);
  run.memory->fail_sync = fail_sync;
  ImageHandle handle;
  const bool read_only = !c.writes;
  if (open_memory_image(handle, run.memory, sector_geometry(2880, 512, 2, 18), 0, read_only) != kOk) {
    ADD_FAILURE() << "the memory floppy does not open";
    return run;
  }
  OpenedImageInfo info;
  info.disk_kind = DiskKind::SingleFloppy;
  std::vector<TextSlice> components;
  if (*c.image_path != '\0') components.emplace_back(std::string_view(c.image_path));
  const std::string target = c.host_item != nullptr ? floppy.dir.file(c.host_item) : std::string();
  const CommandRequest request{.action = c.action,
                               .partition = 0,
                               .components = &components,
                               .target = target.empty() ? nullptr : target.c_str(),
                               .long_names = c.long_names};
  run.out = capture_stdout([&] { run.result = run_opened_image(handle, info, request); });
  return run;
}

TEST(DurableSuccess, WritingCommandsFlushAfterTheirLastWriteAndBeforeSuccess) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  const Floppy floppy;
  ASSERT_TRUE(floppy.ready);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome clean = run_case(floppy, c, false);
    EXPECT_EQ(clean.result, 0) << clean.out;
    ASSERT_TRUE(ends_with(clean.out, sjis_line(kDone))) << clean.out;
    if (!c.writes) {
      EXPECT_EQ(clean.memory->syncs, 0u) << "a reading command flushed the image";
      continue;
    }
    EXPECT_EQ(clean.memory->syncs, 1u);
    EXPECT_GT(clean.memory->writes, 0u);
    EXPECT_EQ(clean.memory->writes_at_sync, clean.memory->writes) << "a write came after the flush";

    // The same run with a flush that fails: reported as a failed write that
    // may have damaged the image, never as success.
    const Outcome failed = run_case(floppy, c, true);
    const std::string before_done = clean.out.substr(0, clean.out.size() - sjis_line(kDone).size());
    EXPECT_EQ(failed.result, 2);
    EXPECT_EQ(failed.out, before_done + sjis_line(kMsg59) + sjis_line(kMsg48));
  }
}

// The real program on a real image file: the flush reaches the host as an
// fsync of the image, made before the closing message is written, and only
// by the writing commands.
TEST(DurableSuccess, TheImageFileIsSyncedByWritingCommandsOnly) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  RVX_REQUIRE_TOOL("strace");
  const Floppy floppy;
  ASSERT_TRUE(floppy.ready);
  const std::string trace = floppy.dir.file("trace.log");
  if (run({"strace", "-o", trace, "true"}).exit_code != 0) GTEST_SKIP() << "strace cannot trace here";
  const std::string image = floppy.dir.file("disk.ima");
  const std::string d = floppy.dir.path() + "/";
  const std::vector<std::pair<std::vector<std::string>, bool>> commands = {
      {{"P", image, "0", d + "new.txt"}, true},
      {{"PL", image, "0", d + "A long name.text"}, true},
      {{"D", image, "0", "OLD.TXT"}, true},
      {{"BP", image, "0", d + "flat.img"}, true},
      {{"G", image, "0", d + "out"}, false},
      {{"BG", image, "0", d + "out/bg.img"}, false},
      {{image, "0"}, false},
  };
  for (const auto& [args, writes] : commands) {
    SCOPED_TRACE(args[0]);
    write_file(image, floppy.volume);
    const CommandResult r = run_rvx_traced(trace, "fsync,fdatasync,write", args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(ends_with(r.out, sjis_line(kDone))) << r.out;
    const std::vector<std::uint8_t> log_bytes = read_file(trace);
    const std::string log(log_bytes.begin(), log_bytes.end());
    if (!writes) {
      EXPECT_EQ(log.find("sync("), std::string::npos) << log;
      continue;
    }
    const std::size_t sync = log.find("fsync(");
    ASSERT_NE(sync, std::string::npos) << log;
    const std::size_t message = log.rfind("write(1,");
    ASSERT_NE(message, std::string::npos) << log;
    EXPECT_LT(sync, message) << "the closing message went out before the flush\n" << log;
  }
}

}  // namespace
}  // namespace rvx::test
