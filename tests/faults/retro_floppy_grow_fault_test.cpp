// Puts into a packed DCP file and a sector-index pair whose Nth write fails,
// for every write the put makes. The floppy has a file high on the disk
// above free tracks of zeros, so the put stores tracks (and sectors) between
// stored ones, moving those above up. Every run reports the failure (a
// failed store with the damage warning and exit code 2), and no flag or
// index record ever names data beyond the end of its file.
#include <gtest/gtest.h>

#include <map>

#include "faults/grow_faults.h"
#include "formats/retro/dcp.h"
#include "formats/retro/sector_index.h"
#include "formats/retro_floppy_files.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A PC-98 2HD floppy: 700 KB of zeros stored and deleted again, then a file
// of random bytes behind them, and a 200 KB file to put.
struct Floppy {
  test::TempDir dir;
  Bytes flat;
  Floppy() {
    const auto made = test::run_shell("set -e; cd " + test::shell_quote(dir.path()) +
                                      "; head -c 700000 /dev/zero > zeros.bin; head -c 60000 /dev/urandom > high.bin"
                                      "; head -c 200000 /dev/urandom > big.bin; " +
                                      test::kGappedPc98FloppyScript);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    flat = test::read_file(dir.file("vol.img"));
  }
};

// Runs a put of `source` into the floppy held by an opened state.
template <typename State>
int put_into(std::unique_ptr<State> state, ImageType type, const std::string& source, std::string& out) {
  ImageHandle handle;
  adopt_state(handle, type, std::move(state));
  const std::vector<TextSlice> components;
  const CommandRequest request{
      .action = CommandAction::Put, .partition = 0, .components = &components, .target = source.c_str()};
  OpenedImageInfo info;
  info.disk_kind = DiskKind::SingleFloppy;
  int result = -1;
  out = test::capture_stdout([&] { result = run_command(handle, info, request); });
  image_close(handle);
  return result;
}

TEST(RetroFloppyGrowFaults, EveryFailedWriteOfAPutIntoAPackedDcp) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  const Floppy floppy;
  const Bytes file = test::dcp_file(1, floppy.flat, false);
  const std::string source = floppy.dir.file("big.bin");
  test::expect_every_failed_write_reported(
      file.size(),
      [&](std::uint64_t n) {
        test::GrowFaultOutcome o;
        o.memory = std::make_shared<MemoryStream>(file);
        o.memory->growable = true;
        auto state = std::make_unique<DcpState>();
        EXPECT_EQ(open_dcp(*state, test::memory_context(*o.memory), "", false), kOk);
        o.memory->fail_write_at = n;
        o.result = put_into(std::move(state), kImageDcp, source, o.out);
        return o;
      },
      [](const Bytes& after) {
        std::uint32_t flagged = 0;
        for (std::uint32_t t = 0; t < 154; ++t) flagged += after[1 + t];
        ASSERT_LE(162 + std::uint64_t{flagged} * 8192, after.size()) << "a flag names a track past the end";
        // A file whose size matches its flags opens and reads whole.
        if (162 + std::uint64_t{flagged} * 8192 != after.size()) return;
        auto memory = std::make_shared<MemoryStream>(after);
        DcpState state;
        ASSERT_EQ(open_dcp(state, test::memory_context(*memory), "", true), kOk);
        Bytes all(1232 * 1024);
        EXPECT_EQ(state.read(0, static_cast<std::uint32_t>(all.size()), all.data()), kOk);
      });
}

// The two files of a sector-index pair, opened by name.
struct Pair {
  std::map<std::string, std::shared_ptr<MemoryStream>> files;
  static int open(const char* name, bool read_only, StreamPtr& out, void* user_data) {
    auto& files = static_cast<Pair*>(user_data)->files;
    const auto found = files.find(name);
    return found == files.end() ? -1 : open_memory_stream(name, read_only, out, found->second.get());
  }
};

// Stored records never outnumber the data file's sectors.
void expect_records_within_data(const Bytes& index, const Bytes& data) {
  std::uint32_t stored = 0;
  for (std::uint32_t track = 0; track < 154; ++track)
    for (std::uint32_t s = 0; s < 8; ++s) stored += index[11 + track * 66 + 2 + s * 8] == kSectorStored;
  EXPECT_LE(std::uint64_t{stored} * 1024, data.size()) << "a record names a sector past the data file's end";
}

TEST(RetroFloppyGrowFaults, EveryFailedWriteOfAPutIntoASectorIndexPair) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  const Floppy floppy;
  const test::SectorIndexFiles files = test::sector_index_files(floppy.flat, test::kShape2hd1024);
  const std::string source = floppy.dir.file("big.bin");
  // Fails the Nth write of the data file, or of the index file.
  const auto put = [&](const char* failing, std::uint64_t n, Pair& pair) {
    test::GrowFaultOutcome o;
    pair.files["disk.2hd"] = std::make_shared<MemoryStream>(files.index);
    pair.files["disk.DAT"] = std::make_shared<MemoryStream>(files.data);
    pair.files["disk.DAT"]->growable = true;
    o.memory = pair.files["disk.DAT"];
    auto state = std::make_unique<SectorIndexState>();
    EXPECT_EQ(open_sector_index(*state, OpenContext{.opener = Pair::open, .user_data = &pair}, "disk.2hd", false), kOk);
    pair.files[failing]->fail_write_at = n;
    o.result = put_into(std::move(state), kImageSectorIndex, source, o.out);
    return o;
  };
  for (const char* failing : {"disk.DAT", "disk.2hd"}) {
    SCOPED_TRACE(failing);
    Pair pair;
    test::expect_every_failed_write_reported(
        std::string(failing) == "disk.DAT" ? files.data.size() : 0,
        [&](std::uint64_t n) {
          test::GrowFaultOutcome o = put(failing, n, pair);
          o.memory = pair.files[failing];  // the file whose writes are counted
          return o;
        },
        [&](const Bytes&) {
          expect_records_within_data(pair.files["disk.2hd"]->bytes, pair.files["disk.DAT"]->bytes);
        });
  }
}

}  // namespace
}  // namespace rvx
