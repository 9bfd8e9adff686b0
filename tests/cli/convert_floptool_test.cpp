// rvx --convert between the floppy containers floptool reads: one PC-98 2HD
// floppy (a FAT12 volume made by mkfs.fat and filled by mtools) wrapped in
// each container by the tests' own writers, converted into each, and
// floptool's reading of every result compared with its reading of the source.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "formats/d88_files.h"
#include "formats/dim_files.h"
#include "formats/floppy_container_files.h"
#include "formats/retro_floppy_files.h"
#include "support/memory_image.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A container both rvx writes and floptool reads: the extension that names
// it, floptool's name for it and the writer of a source file from the flat
// floppy.
struct FloppyContainer {
  const char* extension;
  const char* floptool_format;
  Bytes (*wrap)(const Bytes& flat);
};

const FloppyContainer kContainers[] = {
    {"fdi", "pc98_fdi", [](const Bytes& flat) { return fdi_file(flat, 77, 2, 8, 1024); }},
    {"d88", "d88", [](const Bytes& flat) { return build_d88_disk(d88_2hd("CONVERT", flat)); }},
    {"nfd", "nfd", [](const Bytes& flat) { return nfd0_file(flat, kShape2hd1024, 0x90); }},
    {"dcp", "dcx", [](const Bytes& flat) { return dcp_file(1, flat, true); }},
    // Every track stored: floptool reads a DIM's tracks by position and
    // takes no track flags.
    {"dim", "dim", [](const Bytes& flat) { return make_dim(flat, kDim2hd, false); }},
    {"hdm", "pc98", [](const Bytes& flat) { return flat; }},
};

// The 2HD volume: 77 cylinders, 2 heads, 8 sectors of 1024 bytes, with a
// file of many clusters and a folder.
Bytes make_volume(const TempDir& dir) {
  const std::string volume = dir.file("volume.img");
  EXPECT_EQ(run({"mkfs.fat", "-C", "-S", "1024", "-s", "1", "-f", "2", "-r", "192", "-g", "2/8", "-M", "0xFE", "-F",
                 "12", volume, "1232"})
                .exit_code,
            0);
  write_file(dir.file("big.bin"), sector_pattern(300));
  EXPECT_EQ(run({"mcopy", "-i", volume, dir.file("big.bin"), "::BIG.BIN"}).exit_code, 0);
  EXPECT_EQ(run({"mmd", "-i", volume, "::SUB"}).exit_code, 0);
  EXPECT_EQ(run({"mcopy", "-i", volume, dir.file("big.bin"), "::SUB/COPY.BIN"}).exit_code, 0);
  return read_file(volume);
}

// The floppy floptool reads from an image, as a flat PC-98 floppy; empty
// when floptool does not read it.
Bytes floptool_reading(const TempDir& dir, const FloppyContainer& c, const std::string& image) {
  const std::string out = dir.file("floptool.img");
  std::filesystem::remove(out);
  const CommandResult r = run({"floptool", "flopconvert", c.floptool_format, "pc98", image, out});
  EXPECT_EQ(r.exit_code, 0) << image << ": " << r.out << r.err;
  return r.exit_code == 0 ? read_file(out) : Bytes();
}

TEST(ConvertFloptool, EveryFloppyContainerIntoEveryOther) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  RVX_REQUIRE_TOOL("mmd");
  RVX_REQUIRE_TOOL("floptool");
  const TempDir dir;
  const Bytes flat = make_volume(dir);
  ASSERT_EQ(flat.size(), 1232u * 1024);
  for (const FloppyContainer& from : kContainers) {
    SCOPED_TRACE(std::string("from ") + from.extension);
    const std::string source = dir.file(std::string("source.") + from.extension);
    write_file(source, from.wrap(flat));
    const Bytes read_from = floptool_reading(dir, from, source);
    ASSERT_EQ(read_from, flat) << "floptool reads the source as the floppy";
    for (const FloppyContainer& to : kContainers) {
      SCOPED_TRACE(std::string("into ") + to.extension);
      const std::string target = dir.file(std::string("target.") + to.extension);
      const CommandResult r = run_rvx({"--convert", source, target, "--force"});
      ASSERT_EQ(r.exit_code, 0) << r.out;
      const CommandResult named = run({"floptool", "identify", target});
      EXPECT_NE(named.out.find(to.floptool_format), std::string::npos) << named.out << named.err;
      EXPECT_EQ(floptool_reading(dir, to, target), read_from);
    }
  }
}

}  // namespace
}  // namespace rvx::test
