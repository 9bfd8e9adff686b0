// VHDX: the layout arithmetic, and a qemu-img-made image with one structure
// broken at a time (checksums made good again where the test is about the
// field, not the checksum). Each is refused with its code or read as the
// format says, and no open or read changes the file.
#include "formats/vm/vhdx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "formats/vhdx_files.h"
#include "support/memory_image.h"

namespace rvx {
namespace {

using test::Bytes;
using test::VhdxFile;

TEST(VhdxLayout, ChunksGeometryAndChecksum) {
  const std::string check = "123456789";
  EXPECT_EQ(vhdx_crc32c(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), check.size()),
            0xE3069283u);
  VhdxLayout layout;
  ASSERT_EQ(make_vhdx_layout(32u << 20, 0, 10ull << 30, 512, layout), VhdxRule::Valid);
  EXPECT_EQ(layout.chunk_ratio, 128u);
  EXPECT_EQ(vhdx_payload_entry(127, layout.chunk_ratio), 127u);
  EXPECT_EQ(vhdx_payload_entry(128, layout.chunk_ratio), 129u);
  EXPECT_EQ(vhdx_bitmap_entry(0, layout.chunk_ratio), 128u);
  EXPECT_EQ(vhdx_bitmap_entry(128, layout.chunk_ratio), 257u);
  EXPECT_EQ(layout.payload_blocks, 320u);
  EXPECT_EQ(layout.bat_entries, 320u + 319 / 128);
  EXPECT_EQ(layout.bitmap_bytes, 8192u);
  ASSERT_EQ(make_vhdx_layout(32u << 20, 2, 10ull << 30, 512, layout), VhdxRule::Valid);
  EXPECT_EQ(layout.bat_entries, 3u * 129) << "a differencing image has a bitmap entry for every chunk";
  ASSERT_EQ(make_vhdx_layout(1u << 20, 0, 8u << 20, 4096, layout), VhdxRule::Valid);
  EXPECT_EQ(layout.chunk_ratio, 32768u);
  EXPECT_EQ(layout.bitmap_bytes, 32u);

  struct Limit {
    std::uint32_t block;
    std::uint64_t disk;
    std::uint32_t sector;
    VhdxRule rule;
  };
  const Limit limits[] = {
      {1u << 19, 1u << 30, 512, VhdxRule::BlockSize},
      {512u << 20, 1u << 30, 512, VhdxRule::BlockSize},
      {3u << 20, 1u << 30, 512, VhdxRule::BlockSize},
      {256u << 20, 64ull << 40, 512, VhdxRule::Valid},
      {1u << 20, (64ull << 40) + 512, 512, VhdxRule::DiskSize},
      {1u << 20, 1000, 512, VhdxRule::DiskSize},
      {1u << 20, 0, 512, VhdxRule::DiskSize},
      {1u << 20, 1u << 20, 1024, VhdxRule::LogicalSector},
      {1u << 20, (1u << 20) + 512, 4096, VhdxRule::DiskSize},
  };
  for (const Limit& l : limits) {
    SCOPED_TRACE(std::to_string(l.block) + " " + std::to_string(l.disk) + " " + std::to_string(l.sector));
    EXPECT_EQ(make_vhdx_layout(l.block, 0, l.disk, l.sector, layout), l.rule);
  }

  struct Shape {
    std::uint64_t bytes;
    std::uint64_t sectors;
    std::uint32_t heads, per_track;
  };
  const Shape shapes[] = {
      {136899993600ull, 267382800, 16, 255},
      {64ull << 20, 131072, 8, 17},
      {8ull << 20, 16384, 4, 17},
      {2ull << 30, 4194304, 16, 63},
      {(1ull << 32) * 512 - 512, 0xFFFFFFFF, 16, 255},
      {(1ull << 32) * 512, 1ull << 32, 16, 255},
      {64ull << 40, 1ull << 37, 16, 255},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.bytes));
    const DiskGeometry g = vhdx_geometry(s.bytes);
    EXPECT_EQ(g.total_sectors, s.sectors);
    EXPECT_EQ(g.heads, s.heads);
    EXPECT_EQ(g.sectors_per_track, s.per_track);
  }
}

// An 8 MiB disk with "data" at its start and "tail" in its last block,
// converted by qemu-img with 1 MiB blocks; the block at 4 MiB was never
// written.
const Bytes& made_disk() {
  static Bytes bytes;
  if (!bytes.empty()) return bytes;
  test::TempDir dir;
  const auto made = test::run_shell("set -e; cd " + test::shell_quote(dir.path()) +
                                    "; truncate -s 8M d.raw; printf data | dd of=d.raw conv=notrunc status=none"
                                    "; printf tail | dd of=d.raw bs=1M seek=7 conv=notrunc status=none"
                                    "; qemu-img convert -f raw -O vhdx -o block_size=1M d.raw d.vhdx");
  EXPECT_EQ(made.exit_code, 0) << made.err;
  bytes = test::read_file(dir.file("d.vhdx"));
  return bytes;
}

struct Opened {
  ResultCode rc = kErrOpen;
  ResultCode read_rc = kErrOpen;
  Bytes first;  // the first 512 bytes of the disk
  Bytes last;   // the first 512 bytes of block 7
};

Opened open_bytes(const Bytes& bytes, bool read_only = true) {
  Opened o;
  auto memory = std::make_shared<MemoryStream>(bytes);
  VhdxState state;
  o.rc = open_vhdx(state, test::memory_context(*memory), "", read_only);
  if (o.rc == kOk) {
    o.first.assign(512, 0xCC);
    o.last.assign(512, 0xCC);
    o.read_rc = state.read(0, 512, o.first.data());
    if (o.read_rc == kOk) o.read_rc = state.read(7u << 20, 512, o.last.data());
    const Bytes sector(512, 0x77);
    EXPECT_EQ(state.write(0, 512, sector.data()), kErrReadOnlyFormat);
  }
  EXPECT_EQ(memory->writes, 0u) << "nothing is written";
  EXPECT_EQ(memory->bytes, bytes);
  return o;
}

std::string text4(const Bytes& b) { return b.size() < 4 ? "" : std::string(b.begin(), b.begin() + 4); }

TEST(Vhdx, QemuImageOpensAndReads) {
  RVX_REQUIRE_TOOL("qemu-img");
  const Opened o = open_bytes(made_disk(), false);
  ASSERT_EQ(o.rc, kOk);
  ASSERT_EQ(o.read_rc, kOk);
  EXPECT_EQ(text4(o.first), "data");
  EXPECT_EQ(text4(o.last), "tail");
}

TEST(Vhdx, HeadersAndRegionTables) {
  RVX_REQUIRE_TOOL("qemu-img");
  const Bytes& good = made_disk();
  struct Case {
    const char* name;
    void (*edit)(VhdxFile&);
    ResultCode rc;
  };
  const Case cases[] = {
      {"second header's checksum", [](VhdxFile& f) { f.bytes[kVhdxHeaderAt[1] + 4] ^= 1; }, kErrFormat},
      {"first header's checksum", [](VhdxFile& f) { f.bytes[kVhdxHeaderAt[0] + 100] ^= 1; }, kErrFormat},
      {"first header's signature", [](VhdxFile& f) { f.bytes[kVhdxHeaderAt[0]] = 'H'; }, kErrFormat},
      {"file identifier", [](VhdxFile& f) { f.bytes[0] = 'V'; }, kErrFormat},
      // qemu-img's second header has the higher sequence number: with the
      // numbers equal the second is still current, so its version counts.
      {"equal sequences, second header of version 2",
       [](VhdxFile& f) {
         f.set_header64(0, 8, load_le64(&f.bytes[kVhdxHeaderAt[1] + 8]));
         f.set_header32(1, 64, 2u << 16);
       },
       kErrFormat},
      {"equal sequences, first header of version 2",
       [](VhdxFile& f) {
         f.set_header64(0, 8, load_le64(&f.bytes[kVhdxHeaderAt[1] + 8]));
         f.set_header32(0, 64, 2u << 16);
       },
       kOk},
      {"first header current and of version 2",
       [](VhdxFile& f) {
         f.set_header64(0, 8, load_le64(&f.bytes[kVhdxHeaderAt[1] + 8]) + 1);
         f.set_header32(0, 64, 2u << 16);
       },
       kErrFormat},
      {"first region table's checksum", [](VhdxFile& f) { f.bytes[kVhdxRegionTableAt[0] + 40] ^= 1; }, kOk},
      {"both region tables' checksums",
       [](VhdxFile& f) {
         f.bytes[kVhdxRegionTableAt[0] + 40] ^= 1;
         f.bytes[kVhdxRegionTableAt[1] + 40] ^= 1;
       },
       kErrFormat},
      {"2048 region entries",
       [](VhdxFile& f) {
         for (const int t : {0, 1}) {
           store_le32(&f.bytes[kVhdxRegionTableAt[t] + 8], 2048);
           f.reseal(kVhdxRegionTableAt[t], kVhdxRegionTableBytes);
         }
       },
       kErrFormat},
      {"no BAT region",
       [](VhdxFile& f) {
         for (const int t : {0, 1}) {
           f.bytes[f.region_entry(t, test::kBatRegionId)] ^= 0xFF;
           f.reseal(kVhdxRegionTableAt[t], kVhdxRegionTableBytes);
         }
       },
       kErrFormat},
      {"BAT region over the metadata",
       [](VhdxFile& f) {
         for (const int t : {0, 1}) {
           store_le64(&f.bytes[f.region_entry(t, test::kBatRegionId) + 16], f.metadata());
           f.reseal(kVhdxRegionTableAt[t], kVhdxRegionTableBytes);
         }
       },
       kErrFormat},
      {"metadata region past the file's end",
       [](VhdxFile& f) {
         for (const int t : {0, 1}) {
           store_le64(&f.bytes[f.region_entry(t, test::kMetadataRegionId) + 16], f.bytes.size());
           f.reseal(kVhdxRegionTableAt[t], kVhdxRegionTableBytes);
         }
       },
       kErrFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VhdxFile f(good);
    c.edit(f);
    const Opened o = open_bytes(f.bytes);
    EXPECT_EQ(o.rc, c.rc);
    if (o.rc == kOk) {
      EXPECT_EQ(text4(o.first), "data");
    }
  }
  EXPECT_EQ(open_bytes(Bytes(good.begin(), good.begin() + (1 << 20) - 1)).rc, kErrFormat) << "under 1 MiB";
}

TEST(Vhdx, MetadataItemsAndBatEntries) {
  RVX_REQUIRE_TOOL("qemu-img");
  const Bytes& good = made_disk();
  struct Case {
    const char* name;
    void (*edit)(VhdxFile&);
    ResultCode rc;
    ResultCode read_rc;
  };
  const Case cases[] = {
      {"metadata signature", [](VhdxFile& f) { f.bytes[f.metadata()] = 'M'; }, kErrFormat, kOk},
      {"2048 metadata items", [](VhdxFile& f) { store_le16(&f.bytes[f.metadata() + 10], 2048); }, kErrFormat, kOk},
      {"block size 3 MiB", [](VhdxFile& f) { store_le32(&f.bytes[f.item_data(test::kFileParametersItem)], 3u << 20); },
       kErrFormat, kOk},
      {"logical sector 1024", [](VhdxFile& f) { store_le32(&f.bytes[f.item_data(test::kLogicalSectorItem)], 1024); },
       kErrFormat, kOk},
      {"disk size not whole sectors",
       [](VhdxFile& f) { store_le64(&f.bytes[f.item_data(test::kDiskSizeItem)], (8u << 20) - 100); }, kErrFormat, kOk},
      {"disk size past the BAT region",
       [](VhdxFile& f) { store_le64(&f.bytes[f.item_data(test::kDiskSizeItem)], 1ull << 40); }, kErrFormat, kOk},
      {"item inside the table",
       [](VhdxFile& f) { store_le32(&f.bytes[f.item_entry(test::kDiskSizeItem) + 16], 65535); }, kErrFormat, kOk},
      {"item past the region",
       [](VhdxFile& f) { store_le32(&f.bytes[f.item_entry(test::kDiskSizeItem) + 16], (1u << 20) - 4); }, kErrFormat,
       kOk},
      {"item of the wrong length", [](VhdxFile& f) { store_le32(&f.bytes[f.item_entry(test::kDiskSizeItem) + 20], 4); },
       kErrFormat, kOk},
      {"item twice",
       [](VhdxFile& f) {
         std::memcpy(&f.bytes[f.item_entry(test::kLogicalSectorItem)], test::vhdx_guid(test::kDiskSizeItem).data(), 16);
       },
       kErrFormat, kOk},
      {"two items in the same bytes",
       [](VhdxFile& f) {
         store_le32(&f.bytes[f.item_entry(test::kLogicalSectorItem) + 16],
                    load_le32(&f.bytes[f.item_entry(test::kDiskSizeItem) + 16]) + 4);
       },
       kErrFormat, kOk},
      {"BAT region over the log",
       [](VhdxFile& f) {
         const int current = load_le64(&f.bytes[kVhdxHeaderAt[0] + 8]) > load_le64(&f.bytes[kVhdxHeaderAt[1] + 8]);
         f.set_header64(current ? 0 : 1, 72, f.bat());
       },
       kErrFormat, kOk},
      {"block 0 over the log",
       [](VhdxFile& f) {
         const int current = load_le64(&f.bytes[kVhdxHeaderAt[0] + 8]) > load_le64(&f.bytes[kVhdxHeaderAt[1] + 8]);
         f.set_bat_entry(0, load_le64(&f.bytes[kVhdxHeaderAt[current ? 0 : 1] + 72]) | 6);
       },
       kOk, kErrFormat},
      {"required item missing", [](VhdxFile& f) { f.bytes[f.item_entry(test::kLogicalSectorItem)] ^= 0xFF; },
       kErrFormat, kOk},
      {"parent flag without a locator",
       [](VhdxFile& f) { store_le32(&f.bytes[f.item_data(test::kFileParametersItem) + 4], 2); }, kErrFormat, kOk},
      {"block 0 of state 4", [](VhdxFile& f) { f.set_bat_entry(0, (f.bat_entry(0) & ~7ull) | 4); }, kOk, kErrFormat},
      {"block 0 partly present without a parent", [](VhdxFile& f) { f.set_bat_entry(0, (f.bat_entry(0) & ~7ull) | 7); },
       kOk, kErrFormat},
      {"block 0 of state zero", [](VhdxFile& f) { f.set_bat_entry(0, (f.bat_entry(0) & ~7ull) | 2); }, kOk, kOk},
      {"block 0 past the file's end", [](VhdxFile& f) { f.set_bat_entry(0, (f.bytes.size() & ~(kVhdxMiB - 1)) | 6); },
       kOk, kErrFormat},
      {"block 0 over the headers", [](VhdxFile& f) { f.set_bat_entry(0, 6); }, kOk, kErrFormat},
      {"block 0 over the BAT", [](VhdxFile& f) { f.set_bat_entry(0, f.bat() | 6); }, kOk, kErrFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VhdxFile f(good);
    c.edit(f);
    const Opened o = open_bytes(f.bytes);
    EXPECT_EQ(o.rc, c.rc);
    if (o.rc == kOk) {
      EXPECT_EQ(o.read_rc, c.read_rc);
    }
  }
  // Without a parent, absent, undefined, zero and unmapped blocks read as
  // zeros.
  for (const std::uint64_t state : {0, 1, 2, 3}) {
    SCOPED_TRACE(state);
    VhdxFile zero(good);
    zero.set_bat_entry(0, (zero.bat_entry(0) & ~7ull) | state);
    const Opened o = open_bytes(zero.bytes);
    ASSERT_EQ(o.read_rc, kOk);
    EXPECT_TRUE(std::all_of(o.first.begin(), o.first.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(text4(o.last), "tail");
  }
}

// qemu-io writes a block into a new image: the BAT page that maps it goes
// through the log (one entry, one data descriptor), and qemu clears the
// log's identifier once the page is in place. The file as a stop before
// that would leave it: the header still names the log, and the BAT page
// in the file is the old one. Reading it replays the entry in memory and
// finds the block; the file is not written.
TEST(Vhdx, LogEntriesAreReplayedInMemory) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("qemu-io");
  test::TempDir dir;
  const auto made = test::run_shell("set -e; cd " + test::shell_quote(dir.path()) +
                                    "; qemu-img create -q -f vhdx -o block_size=1M d.vhdx 8M; cp d.vhdx before.vhdx"
                                    "; qemu-io -f vhdx -c 'write -q -P 0x66 3M 64k' d.vhdx");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Bytes before = test::read_file(dir.file("before.vhdx"));
  const Bytes written = test::read_file(dir.file("d.vhdx"));
  const int current = load_le64(&written[kVhdxHeaderAt[0] + 8]) > load_le64(&written[kVhdxHeaderAt[1] + 8]) ? 0 : 1;
  const std::uint64_t log = load_le64(&written[kVhdxHeaderAt[current] + 72]);
  ASSERT_EQ(std::string(written.begin() + log, written.begin() + log + 4), "loge");
  ASSERT_EQ(load_le32(&written[log + 24]), 1u) << "one descriptor";
  ASSERT_EQ(std::string(written.begin() + log + 64, written.begin() + log + 68), "desc");
  const std::uint64_t page = load_le64(&written[log + 64 + 16]);

  // Reads 512 bytes at 3 MiB of the file's disk.
  const auto block3 = [](const Bytes& file, ResultCode& rc) {
    auto memory = std::make_shared<MemoryStream>(file);
    VhdxState state;
    Bytes sector(512, 0xCC);
    rc = open_vhdx(state, test::memory_context(*memory), "", true);
    if (rc == kOk) rc = state.read(3u << 20, 512, sector.data());
    EXPECT_EQ(memory->writes, 0u);
    return sector;
  };
  const auto all = [](const Bytes& b, std::uint8_t v) {
    return std::all_of(b.begin(), b.end(), [v](std::uint8_t x) { return x == v; });
  };
  ResultCode rc = kErrOpen;
  EXPECT_TRUE(all(block3(written, rc), 0x66));
  EXPECT_EQ(rc, kOk);

  VhdxFile stale(written);  // the old BAT page, the log no longer named
  std::copy_n(before.begin() + static_cast<std::ptrdiff_t>(page), 4096,
              stale.bytes.begin() + static_cast<std::ptrdiff_t>(page));
  EXPECT_TRUE(all(block3(stale.bytes, rc), 0));
  EXPECT_EQ(rc, kOk);

  VhdxFile dirty(stale.bytes);  // ... and the log named again
  std::memcpy(&dirty.bytes[kVhdxHeaderAt[current] + 48], &written[log + 32], 16);
  dirty.reseal(kVhdxHeaderAt[current], kVhdxHeaderBytes);
  EXPECT_TRUE(all(block3(dirty.bytes, rc), 0x66)) << "the entry is replayed";
  EXPECT_EQ(rc, kOk);

  VhdxFile broken(dirty.bytes);  // an entry failing its checksum is not part of the log
  broken.bytes[log + 4096 + 100] ^= 1;
  EXPECT_TRUE(all(block3(broken.bytes, rc), 0));
  EXPECT_EQ(rc, kOk);
  VhdxFile bad_data(dirty.bytes);  // a data piece of another sequence number refuses the file
  store_le32(&bad_data.bytes[log + 4096 + 4092], 7);
  store_le32(&bad_data.bytes[log + 4], 0);
  store_le32(&bad_data.bytes[log + 4], vhdx_crc32c(std::span(bad_data.bytes).subspan(log, 8192), 8192));
  block3(bad_data.bytes, rc);
  EXPECT_EQ(rc, kErrFormat);
  VhdxFile shorter(dirty.bytes);  // shorter than the log says the file was
  shorter.bytes.resize(load_le64(&written[log + 48]) - (1u << 20));
  block3(shorter.bytes, rc);
  EXPECT_EQ(rc, kErrFormat);
  VhdxFile outside(dirty.bytes);
  outside.set_header64(current, 72, outside.bytes.size());
  block3(outside.bytes, rc);
  EXPECT_EQ(rc, kErrRead) << "a log that is not there cannot be read";
}

// A log of our own: entries of one data descriptor each, writing a page of
// `fill` at `target`.
struct LogEntrySpec {
  std::uint64_t at;  // within the log
  std::uint64_t sequence;
  std::uint32_t tail;
  std::uint64_t target;
  std::uint8_t fill;
};

Bytes make_log(std::size_t bytes, const VhdxGuid& guid, const std::vector<LogEntrySpec>& entries) {
  Bytes log(bytes, 0);
  for (const LogEntrySpec& e : entries) {
    Bytes entry(8192, 0);
    std::memcpy(entry.data(), "loge", 4);
    store_le32(&entry[8], 8192);
    store_le32(&entry[12], e.tail);
    store_le64(&entry[16], e.sequence);
    store_le32(&entry[24], 1);
    std::memcpy(&entry[32], guid.data(), 16);
    std::memcpy(&entry[64], "desc", 4);
    std::fill_n(&entry[68], 12, e.fill);  // trailing 4 and leading 8 bytes
    store_le64(&entry[80], e.target);
    store_le64(&entry[88], e.sequence);
    std::memcpy(&entry[4096], "data", 4);
    store_le32(&entry[4100], static_cast<std::uint32_t>(e.sequence >> 32));
    std::fill_n(&entry[4104], 4084, e.fill);
    store_le32(&entry[8188], static_cast<std::uint32_t>(e.sequence));
    store_le32(&entry[4], vhdx_crc32c(entry, 4));
    for (std::size_t i = 0; i < entry.size(); ++i) log[(e.at + i) % log.size()] = entry[i];
  }
  return log;
}

TEST(VhdxLog, TheActiveSequenceIsReplayedInOrder) {
  const VhdxGuid guid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    const char* name;
    std::size_t log_bytes;
    std::vector<LogEntrySpec> entries;
    std::vector<std::uint8_t> fills;  // the pages planned, in order
  };
  const Case cases[] = {
      {"two entries, the second's tail at the first",
       65536,
       {{0, 5, 0, 1u << 20, 0xA1}, {8192, 6, 0, 1u << 20, 0xA2}},
       {0xA1, 0xA2}},
      {"the head's tail past the first: only the head",
       65536,
       {{0, 5, 0, 1u << 20, 0xA1}, {8192, 6, 8192, 1u << 20, 0xA2}},
       {0xA2}},
      {"a gap in the sequence numbers: the older sequence",
       65536,
       {{0, 5, 0, 1u << 20, 0xA1}, {8192, 7, 0, 1u << 20, 0xA2}},
       {0xA1}},
      {"an entry running around the end of the log", 16384, {{12288, 9, 12288, 2u << 20, 0xB1}}, {0xB1}},
      {"a tail at no entry", 65536, {{8192, 3, 32768, 1u << 20, 0xC1}}, {}},
      {"another log's identifier", 65536, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes log = make_log(c.log_bytes, guid, c.entries);
    VhdxLogPlan plan;
    ASSERT_EQ(plan_vhdx_log(log, guid, plan), VhdxRule::Valid);
    ASSERT_EQ(plan.writes.size(), c.fills.size());
    for (std::size_t i = 0; i < c.fills.size(); ++i) {
      ASSERT_NE(plan.writes[i].page, VhdxLogWrite::kZeros);
      const auto& page = plan.pages[plan.writes[i].page];
      EXPECT_TRUE(std::all_of(page.begin(), page.end(), [&](std::uint8_t b) { return b == c.fills[i]; }));
    }
  }
  VhdxLogPlan plan;
  const VhdxGuid other = {9};
  ASSERT_EQ(plan_vhdx_log(make_log(65536, guid, {{0, 5, 0, 1u << 20, 0xA1}}), other, plan), VhdxRule::Valid);
  EXPECT_TRUE(plan.writes.empty()) << "entries of another log identifier";
  ASSERT_EQ(plan_vhdx_log(make_log(65536, guid, {{0, 5, 0, 100, 0xA1}}), guid, plan), VhdxRule::LogEntry)
      << "a page at an offset that is not a multiple of 4 KiB";
}

}  // namespace
}  // namespace rvx
