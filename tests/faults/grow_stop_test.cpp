// A put stopped before each of its writes in turn (the write and every one
// after it fail, in whichever of the image's files it falls), for every
// format whose files grow: the files left behind open again, and the volume
// they hold passes fsck.fat -n but for clusters that no file owns, with the
// file that was there before the put reading as it did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/run_command.h"
#include "faults/grow_faults.h"
#include "formats/cowd_builder.h"
#include "formats/retro/bochs.h"
#include "formats/retro/chained_sparse.h"
#include "formats/retro/dcp.h"
#include "formats/retro/sector_index.h"
#include "formats/retro_floppy_files.h"
#include "formats/sparse_builders.h"
#include "formats/vm/cowd.h"
#include "formats/vm/parallels.h"
#include "formats/vm/qcow.h"
#include "formats/vm/qcow2.h"
#include "formats/vm/vdi.h"
#include "formats/vm/vhd.h"
#include "formats/vm/vmdk.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Files = std::map<std::string, Bytes>;

// Writes counted over every file of an image; from `stop_at` on they fail.
struct StopCounter {
  std::uint64_t writes = 0;
  std::uint64_t stop_at = 0;
};

struct Stopping {
  StreamPtr inner;
  StopCounter* counter;
};

const ByteStreamOps kStoppingOps = {
    .read = [](void* s, std::uint64_t offset, std::uint32_t length,
               std::uint8_t* buffer) { return static_cast<Stopping*>(s)->inner->read(offset, length, buffer); },
    .write =
        [](void* s, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
          auto& self = *static_cast<Stopping*>(s);
          StopCounter& c = *self.counter;
          ++c.writes;
          if (c.stop_at != 0 && c.writes >= c.stop_at) return false;
          return self.inner->write(offset, length, buffer);
        },
    .close = [](void* s) { delete static_cast<Stopping*>(s); },
    .size = [](void* s, std::uint64_t& size) { return static_cast<Stopping*>(s)->inner->size(size); },
    .sync = [](void* s) { return static_cast<Stopping*>(s)->inner->sync(); },
};

// The image's files in memory, opened by name (an image of one file under
// any name), each stream counting into the one counter. Files made,
// replaced and removed beside them count as writes too: a stop is the host
// stopping, and nothing after it happens.
struct StoppingFiles {
  std::map<std::string, std::shared_ptr<MemoryStream>> files;
  StopCounter counter;

  explicit StoppingFiles(const Files& bytes) {
    for (const auto& [name, b] : bytes) {
      files[name] = std::make_shared<MemoryStream>(b);
      files[name]->growable = true;
    }
  }
  static int open(const char* name, bool read_only, StreamPtr& out, void* user_data) {
    auto& self = *static_cast<StoppingFiles*>(user_data);
    auto found = self.files.size() == 1 ? self.files.begin() : self.files.find(name);
    if (found == self.files.end()) return -1;
    StreamPtr inner;
    if (const int rc = open_memory_stream(name, read_only, inner, found->second.get()); rc != 0) return rc;
    out.reset(new ByteStream{.state = new Stopping{std::move(inner), &self.counter}, .ops = &kStoppingOps});
    return 0;
  }
  // One more step of the host; false once the stop is reached.
  bool step() {
    ++counter.writes;
    return counter.stop_at == 0 || counter.writes < counter.stop_at;
  }
  static constexpr FileMakerOps kMaker = {
      .create =
          [](const char* name, const char*, StreamPtr& out, void* user_data) {
            auto& self = *static_cast<StoppingFiles*>(user_data);
            if (!self.step() || self.files.count(name) != 0) return -1;
            self.files[name] = std::make_shared<MemoryStream>();
            self.files[name]->growable = true;
            return open(name, false, out, user_data);
          },
      .replace =
          [](const char* from, const char* to, void* user_data) {
            auto& self = *static_cast<StoppingFiles*>(user_data);
            if (!self.step() || self.files.count(from) == 0) return -1;
            self.files[to] = self.files[from];
            self.files.erase(from);
            return 0;
          },
      .remove =
          [](const char* name, void* user_data) {
            auto& self = *static_cast<StoppingFiles*>(user_data);
            return self.step() && self.files.erase(name) == 1 ? 0 : -1;
          },
      .cut =
          [](const char* name, std::uint64_t size, void* user_data) {
            auto& self = *static_cast<StoppingFiles*>(user_data);
            if (!self.step() || self.files.count(name) == 0) return -1;
            self.files[name]->bytes.resize(size);
            return 0;
          },
  };
  OpenContext context() { return OpenContext{.opener = open, .user_data = this, .maker = &kMaker}; }
  Files bytes() const {
    Files out;
    for (const auto& [name, m] : files) out[name] = m->bytes;
    return out;
  }
};

using Opener = ResultCode (*)(ImageHandle&, const char*, bool, const OpenContext&);

// The disks the puts go into, made once with the real tools. `disk.img`:
// 16 MiB, one FAT16 partition of 30000 sectors from sector 2048 holding
// HIGH.BIN; the put adds a 400 KB file. `vol.img`: a PC-98 2HD floppy with
// 700 KB of zeros stored and deleted again below HIGH.BIN, so that the
// 200 KB put stores tracks and sectors between stored ones.
struct Disks {
  test::TempDir dir;
  Bytes disk;
  Bytes floppy;
  bool ready = false;
  Disks() {
    const auto made = test::run_shell(
        "set -e; cd " + test::shell_quote(dir.path()) +
        "; head -c 60000 /dev/urandom > high.bin; head -c 400000 /dev/urandom > big.bin"
        "; head -c 200000 /dev/urandom > small.bin; head -c 5000000 /dev/urandom > huge.bin; head -c 700000 /dev/zero "
        "> zeros.bin"
        "; truncate -s 16M disk.img; echo 'start=2048, size=30000, type=6' | sfdisk -q disk.img"
        "; mkfs.fat -C -F 16 part.img 15000 >/dev/null; mcopy -i part.img high.bin ::HIGH.BIN"
        "; dd if=part.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"
        "; " +
        test::kGappedPc98FloppyScript +
        "; qemu-img convert -f raw -O vdi disk.img disk.vdi"
        "; qemu-img convert -f raw -O vpc -o subformat=dynamic disk.img disk.vhd"
        "; qemu-img convert -f raw -O vmdk disk.img disk.vmdk"
        "; qemu-img convert -f raw -O qcow disk.img disk.qcow"
        "; qemu-img convert -f raw -O qcow2 -o compat=0.10 disk.img disk.qcow2"
        "; qemu-img convert -f raw -O parallels -o cluster_size=262144 disk.img disk.hdd");
    EXPECT_EQ(made.exit_code, 0) << made.err;
    disk = test::read_file(dir.file("disk.img"));
    floppy = test::read_file(dir.file("vol.img"));
    ready = made.exit_code == 0;
  }
  Bytes file(const char* name) const { return test::read_file(dir.file(name)); }
};

Disks& disks() {
  static Disks d;
  return d;
}

// A classic Parallels file of the disk: 32 KiB clusters, the non-zero ones
// stored in disk order behind the table.
Bytes classic_parallels(const Bytes& disk) {
  constexpr std::uint32_t kClusterSectors = 64;
  constexpr std::uint32_t kCluster = kClusterSectors * 512;
  const auto entries = static_cast<std::uint32_t>(disk.size() / kCluster);
  Bytes file(parallels_classic_data_start(entries), 0);
  std::copy_n("WithoutFreeSpace", 16, file.begin());
  store_le32(&file[4 * 4], 2);
  store_le32(&file[kParallelsHeads], 16);
  store_le32(&file[kParallelsCylinders], entries / 16);
  store_le32(&file[kParallelsClusterSectors], kClusterSectors);
  store_le32(&file[kParallelsTableEntries], entries);
  store_le32(&file[kParallelsDiskSectors], static_cast<std::uint32_t>(disk.size() / 512));
  for (std::uint32_t c = 0; c < entries; ++c) {
    const auto from = disk.begin() + static_cast<std::ptrdiff_t>(std::size_t{c} * kCluster);
    if (std::all_of(from, from + kCluster, [](std::uint8_t b) { return b == 0; })) continue;
    store_le32(&file[kParallelsHeaderBytes + c * 4], static_cast<std::uint32_t>(file.size() / 512));
    file.insert(file.end(), from, from + kCluster);
  }
  return file;
}

struct GrowCase {
  const char* name;
  std::function<Files(const Disks&)> files;
  const char* path;  // the file named to the open
  Opener open;
  bool floppy = false;
  // A further check of a stop's files, by the format's own peer tool.
  std::function<void(const Files&, const test::TempDir&)> peer = nullptr;
  // The host file put (in the fixture folder), large enough to make the
  // image grow; the floppies get small.bin.
  const char* source = "big.bin";
};

// qemu-img check finds at worst leaked clusters (exit code 3), never
// corruption (2).
std::function<void(const Files&, const test::TempDir&)> qemu_check(const char* format) {
  return [format](const Files& files, const test::TempDir& dir) {
    const std::string path = dir.file("stopped");
    test::write_file(path, files.begin()->second);
    const auto checked = test::run({"qemu-img", "check", "-f", format, path});
    EXPECT_TRUE(checked.exit_code == 0 || checked.exit_code == 3) << checked.out << checked.err;
  };
}

Files one(const char* name, Bytes bytes) { return Files{{name, std::move(bytes)}}; }

const GrowCase kCases[] = {
    {"ClassicParallels", [](const Disks& d) { return one("disk.hdd", classic_parallels(d.disk)); }, "disk.hdd",
     probe_format<kImageParallels, ParallelsState, open_parallels>, false, qemu_check("parallels")},
    {"ExtendedParallels", [](const Disks& d) { return one("disk.hdd", d.file("disk.hdd")); }, "disk.hdd",
     probe_format<kImageParallels, ParallelsState, open_parallels>, false, qemu_check("parallels"), "huge.bin"},
    {"Vdi", [](const Disks& d) { return one("disk.vdi", d.file("disk.vdi")); }, "disk.vdi",
     probe_format<kImageVdi, VdiState, open_vdi>, false, nullptr, "huge.bin"},
    {"VhdDynamic", [](const Disks& d) { return one("disk.vhd", d.file("disk.vhd")); }, "disk.vhd",
     probe_format<kImageVhdDynamic, VhdDynamicState, open_vhd_dynamic>, false, nullptr, "huge.bin"},
    {"VmdkSparse", [](const Disks& d) { return one("disk.vmdk", d.file("disk.vmdk")); }, "disk.vmdk",
     probe_format<kImageVmdk, VmdkState, open_vmdk>, false, qemu_check("vmdk"), "big.bin"},
    {"Qcow", [](const Disks& d) { return one("disk.qcow", d.file("disk.qcow")); }, "disk.qcow",
     probe_format<kImageQcow, QcowState, open_qcow>},
    {"Qcow2Version2", [](const Disks& d) { return one("disk.qcow2", d.file("disk.qcow2")); }, "disk.qcow2",
     probe_format<kImageQcow2, Qcow2State, open_qcow2>, false, qemu_check("qcow2")},
    {"Cowd", [](const Disks& d) { return one("disk.dsk", test::build_cowd(test::cowd3_plan(32768), d.disk, 32768)); },
     "disk.dsk", probe_format<kImageCowd3Base, CowdState, open_cowd<CowdKind::Split3Base>>},
    {"Bochs", [](const Disks& d) { return one("disk.img", test::build_bochs(d.disk, {.extent_bytes = 64 * 1024})); },
     "disk.img", probe_format<kImageBochs, BochsState, open_bochs>},
    {"ChainedSparse", [](const Disks& d) { return one("disk.img", test::build_chained(d.disk, 65536)); }, "disk.img",
     probe_format<kImageChainedSparse, ChainedSparseState, open_chained_sparse>},
    {"PackedDcp", [](const Disks& d) { return one("disk.dcp", test::dcp_file(1, d.floppy, false)); }, "disk.dcp",
     probe_format<kImageDcp, DcpState, open_dcp>, true},
    {"SectorIndexPair",
     [](const Disks& d) {
       const test::SectorIndexFiles pair = test::sector_index_files(d.floppy, test::kShape2hd1024);
       return Files{{"disk.2hd", pair.index}, {"disk.DAT", pair.data}};
     },
     "disk.2hd", probe_format<kImageSectorIndex, SectorIndexState, open_sector_index>, true},
};

struct PutRun {
  int result = -1;
  std::string out;
  std::uint64_t writes = 0;
  Files files;
};

PutRun put_stopped(const GrowCase& c, const Files& files, const std::string& source, std::uint64_t stop_at) {
  PutRun run;
  StoppingFiles stopping(files);
  ImageHandle handle;
  if (c.open(handle, c.path, false, stopping.context()) != kOk) {
    ADD_FAILURE() << "the image does not open";
    return run;
  }
  stopping.counter.stop_at = stop_at;
  const std::vector<TextSlice> components;
  const CommandRequest request{
      .action = CommandAction::Put, .partition = 0, .components = &components, .target = source.c_str()};
  OpenedImageInfo info;
  if (c.floppy) info.disk_kind = DiskKind::SingleFloppy;
  run.out = test::capture_stdout([&] { run.result = run_command(handle, info, request); });
  image_close(handle);
  run.writes = stopping.counter.writes;
  run.files = stopping.bytes();
  return run;
}

// Reopens the files and checks the volume they hold; answers fsck.fat's
// complaints, empty when it has none but clusters no file owns.
void expect_volume_usable(const GrowCase& c, const Files& files, const test::TempDir& dir, bool put_done) {
  StoppingFiles reopened(files);
  ImageHandle handle;
  ASSERT_EQ(c.open(handle, c.path, true, reopened.context()), kOk) << "the image does not open";
  DiskGeometry g;
  image_geometry(handle, g);
  const std::uint64_t start = c.floppy ? 0 : 2048 * 512;
  const std::uint64_t bytes = c.floppy ? g.capacity() : 30000 * 512;
  Bytes volume(bytes);
  ASSERT_EQ(image_read(handle, start, static_cast<std::uint32_t>(bytes), volume.data()), kOk);
  image_close(handle);
  const std::string path = dir.file("volume");
  test::write_file(path, volume);
  // fsck.fat -n names a chain that no entry owns as clusters to reclaim: a
  // leak. A stop between the two copies of the table leaves the second one
  // behind the first, which fsck.fat uses: a leak too.
  const auto checked = test::run_shell("fsck.fat -n " + test::shell_quote(path) +
                                       " 2>&1 | grep -v -e '^fsck.fat' -e '^Checking' -e '^Leaving' -e 'files,' "
                                       "-e 'Reclaim' -e 'unused clusters' -e 'Perform changes' -e '^ *$'"
                                       " -e 'FATs differ but appear to be intact' -e 'Using first FAT'");
  EXPECT_EQ(checked.out, "") << "fsck.fat finds more than lost clusters";
  const auto high =
      test::run_shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + test::shell_quote(path) + " ::HIGH.BIN " +
                      test::shell_quote(dir.file("got")) + " && cmp -s " + test::shell_quote(dir.file("got")) + " " +
                      test::shell_quote(disks().dir.file("high.bin")));
  EXPECT_EQ(high.exit_code, 0) << "the file there before the put no longer reads as it did";
  if (put_done) {
    const std::string source = c.floppy ? "small.bin" : c.source;
    std::string name = source;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::toupper(ch); });
    const auto big =
        test::run_shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + test::shell_quote(path) + " ::" + name + " " +
                        test::shell_quote(dir.file("got")) + " && cmp -s " + test::shell_quote(dir.file("got")) + " " +
                        test::shell_quote(disks().dir.file(source)));
    EXPECT_EQ(big.exit_code, 0) << "the file put does not read back";
  }
  // Opened for writing, the files settle what the stop left (a new data
  // file of a sector-index pair goes, or takes the data file's place) and
  // hold the same volume.
  StoppingFiles writable(files);
  ASSERT_EQ(c.open(handle, c.path, false, writable.context()), kOk) << "the image does not open for writing";
  Bytes settled(bytes);
  ASSERT_EQ(image_read(handle, start, static_cast<std::uint32_t>(bytes), settled.data()), kOk);
  image_close(handle);
  EXPECT_TRUE(settled == volume) << "opened for writing, the image holds another volume";
  for (const auto& [name, b] : writable.files) {
    EXPECT_EQ(name.find(kSectorIndexNewDataSuffix), std::string::npos) << name << " left after an open for writing";
  }
}

class GrowStop : public testing::TestWithParam<GrowCase> {};

TEST_P(GrowStop, APutStoppedBeforeAnyWriteLeavesAVolumeThatOpens) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  RVX_REQUIRE_TOOL("fsck.fat");
  ASSERT_TRUE(disks().ready);
  const GrowCase& c = GetParam();
  const Files files = c.files(disks());
  const std::string source = disks().dir.file(c.floppy ? "small.bin" : c.source);
  test::TempDir dir;
  const PutRun clean = put_stopped(c, files, source, 0);
  ASSERT_EQ(clean.result, 0) << clean.out;
  expect_volume_usable(c, clean.files, dir, true);
  std::uint64_t grown = 0;
  for (const auto& [name, bytes] : clean.files) grown += bytes.size() > files.at(name).size();
  EXPECT_GT(grown, 0u) << "the put grew the image";
  for (std::uint64_t n = 1; n <= clean.writes; ++n) {
    SCOPED_TRACE("stopped before write " + std::to_string(n) + " of " + std::to_string(clean.writes));
    const PutRun stopped = put_stopped(c, files, source, n);
    EXPECT_NE(stopped.result, 0) << stopped.out;
    expect_volume_usable(c, stopped.files, dir, false);
    if (c.peer) c.peer(stopped.files, dir);
    if (testing::Test::HasFailure()) break;  // one stop shows the fault; the rest would repeat it
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, GrowStop, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<GrowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rvx
