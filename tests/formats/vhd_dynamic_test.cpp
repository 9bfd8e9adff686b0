/*
 * Checks reading, opening and growing of dynamic VHD images against disks whose contents the tests
 * work out for themselves. A plan becomes file bytes through build_vhd, open_memory opens them
 * over a MemoryStream and hands the state to an image handle, and read_disk compares what the
 * handle returns with the expected disk. Write tests then reopen the resulting bytes with a second
 * handle, so the result rests on what reached the file and not on state kept in memory. The
 * huge-block test uses real files and forked children instead, since it measures resident memory
 * and sparse allocation. Rule tests damage one field of a valid image at a time and expect a
 * particular result code or rule.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "formats/vhd_builder.h"
#include "formats/vm/vhd.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A dynamic disk of 4 x 4 x 16 sectors (128 KiB) in 16 KiB blocks: block 1
// stored whole, block 3 with only its odd sectors held.
test::VhdPlan sample_plan() {
  test::VhdPlan plan;
  const Bytes pattern = test::sector_pattern(256);
  // Cuts block b out of the pattern: b = 3 gives bytes 49152 to 65535, which are sectors 96 to 127
  // of the disk.
  auto block_of = [&](std::uint32_t b) {
    return Bytes(pattern.begin() + b * 16384, pattern.begin() + (b + 1) * 16384);
  };
  plan.blocks[1] = {.bitmap = {}, .data = block_of(1)};
  // Bitmap bits run from the high end, so 0x55 (01010101) marks sectors 1, 3, 5 and 7 of its
  // eight. Four bytes cover the block's 32 sectors, and build_vhd pads the bitmap to 512 bytes.
  // The even sectors still carry pattern data in the file, so a reader that ignored the bitmap
  // would return that data where zeros are due.
  plan.blocks[3] = {.bitmap = Bytes(4, 0x55), .data = block_of(3)};
  return plan;
}

// The disk the sample plan describes.
Bytes sample_disk() {
  const Bytes pattern = test::sector_pattern(256);
  // Starts as zeros because holes and clear sectors must read as zeros when there is no parent;
  // the stored parts are laid over it.
  Bytes disk(256 * 512, 0);
  std::copy_n(pattern.begin() + 16384, 16384, disk.begin() + 16384);
  for (std::uint32_t s = 0; s < 32; ++s) {
    if (s % 2 == 1) std::copy_n(pattern.begin() + 3 * 16384 + s * 512, 512, disk.begin() + 3 * 16384 + s * 512);
  }
  return disk;
}

// An opened image together with the stream beneath it, so that a test can inspect the bytes, count
// writes or inject failures while the handle is in use. The handle is given a state only when rc
// is kOk, so rc has to be checked before any read or write.
struct Opened {
  ImageHandle handle;
  std::shared_ptr<MemoryStream> memory;
  ResultCode rc = kErrUnsupported;
};

// Opens a copy of the given bytes with an empty path; the stream comes from the context. This
// calls the dynamic opener directly, without format detection, so its own result code is kept in
// rc. On failure the state is dropped here and the handle is left as constructed.
Opened open_memory(const Bytes& file, bool read_only = false) {
  Opened o;
  o.memory = std::make_shared<MemoryStream>(file);
  o.memory->growable = true;
  auto state = std::make_unique<VhdDynamicState>();
  o.rc = open_vhd_dynamic(*state, test::memory_context(*o.memory), "", read_only);
  if (o.rc == kOk) adopt_state(o.handle, kImageVhdDynamic, std::move(state));
  return o;
}

// Reads the whole disk in one call, sized from the geometry the handle reports. The length is cast
// to 32 bits, so this suits only disks below 4 GiB. A failed read is recorded with EXPECT, since
// ASSERT cannot be used in a function that returns a value; the caller then goes on to compare the
// buffer anyway.
Bytes read_disk(const ImageHandle& handle) {
  DiskGeometry g;
  image_geometry(handle, g);
  Bytes disk(g.capacity());
  EXPECT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
  return disk;
}

TEST(VhdDynamic, ReadsStoredBlocksHeldSectorsAndHoles) {
  Opened o = open_memory(test::build_vhd(sample_plan()), true);
  ASSERT_EQ(o.rc, kOk);
  DiskGeometry g;
  image_geometry(o.handle, g);
  EXPECT_EQ(g.total_sectors, 256u);
  EXPECT_EQ(g.heads, 4u);
  EXPECT_EQ(g.sectors_per_track, 16u);
  EXPECT_EQ(g.bytes_per_sector, 512u);
  EXPECT_EQ(read_disk(o.handle), sample_disk());
  // A read that starts inside a sector and crosses blocks.
  const Bytes disk = sample_disk();
  Bytes part(40000);
  // The offset 48152 lies 24 bytes into sector 94, and the length is rounded down to 39936, a
  // whole number of sectors. The range runs from hole 2 through the half-held block 3 and hole 4
  // into hole 5, ending at byte 88088.
  ASSERT_EQ(image_read(o.handle, 3 * 16384 - 1000, 40000 & ~511u, part.data()), kOk);
  EXPECT_TRUE(std::equal(part.begin(), part.begin() + (40000 & ~511u), disk.begin() + 3 * 16384 - 1000));
  Bytes sector(512);
  // Sector 256 is the first one past the end of the disk, as the last is 255.
  EXPECT_EQ(image_read(o.handle, 256 * 512, 512, sector.data()), kErrUnsupported);
}

// A disk that ends inside its last block: 5 x 4 x 16 sectors in 64 KiB blocks.
TEST(VhdDynamic, PartialLastBlock) {
  test::VhdPlan plan;
  plan.cylinders = 5;
  plan.block_bytes = 65536;
  const Bytes pattern = test::sector_pattern(320);
  // 320 sectors make 160 KiB, so the third block has 64 sectors on the disk and 64 beyond its end.
  // The pattern supplies just the first half; build_vhd fills the rest of the stored block with
  // zeros.
  plan.blocks[2] = {.bitmap = {}, .data = Bytes(pattern.begin() + 2 * 65536, pattern.end())};
  Opened o = open_memory(test::build_vhd(plan));
  ASSERT_EQ(o.rc, kOk);
  Bytes last(512);
  ASSERT_EQ(image_read(o.handle, 319 * 512, 512, last.data()), kOk);
  // A pattern sector begins with its own number in little-endian order, so this shows which sector
  // was really read.
  EXPECT_EQ(load_le32(last.data()), 319u);
  Bytes mine(512, 0xA5);
  ASSERT_EQ(image_write(o.handle, 318 * 512, 512, mine.data()), kOk);
  // Sector 1 belongs to block 0, a hole until now. Its data is appended after block 2 in the file
  // although it precedes it on the disk, so file order and disk order part here.
  ASSERT_EQ(image_write(o.handle, 512, 512, mine.data()), kOk) << "a new block in front";
  Opened again = open_memory(o.memory->bytes);
  ASSERT_EQ(again.rc, kOk);
  Bytes expected(pattern.size(), 0);
  std::copy(pattern.begin() + 2 * 65536, pattern.end(), expected.begin() + 2 * 65536);
  std::fill_n(expected.begin() + 318 * 512, 512, 0xA5);
  std::fill_n(expected.begin() + 512, 512, 0xA5);
  EXPECT_EQ(read_disk(again.handle), expected);
}

// 4 MiB blocks: 8192 sectors each, a bitmap of 1024 bytes before the data.
TEST(VhdDynamic, LargeBlockWithTwoBitmapSectors) {
  // The 128 KiB disk fits into a fraction of its single block. If the data were taken to start
  // after one bitmap sector instead of two, sector 255 would return the contents of sector 254,
  // which the number check below would catch.
  test::VhdPlan plan;
  plan.block_bytes = 4u << 20;
  ASSERT_EQ(plan.bitmap_bytes(), 1024u);
  Bytes bitmap(1024, 0);
  // Byte 31 covers sectors 248 to 255, and its lowest bit is the last of them: 31 * 8 + 7 = 255.
  bitmap[31] = 0x01;  // sector 255, the disk's last
  plan.blocks[0] = {.bitmap = bitmap, .data = test::sector_pattern(256)};
  Opened o = open_memory(test::build_vhd(plan));
  ASSERT_EQ(o.rc, kOk);
  Bytes disk = read_disk(o.handle);
  EXPECT_EQ(load_le32(&disk[255 * 512]), 255u);
  // These sectors hold pattern data in the file, but their bits are clear, so they must read as
  // zeros.
  EXPECT_TRUE(std::all_of(disk.begin(), disk.begin() + 255 * 512, [](std::uint8_t b) { return b == 0; }));
}

// The largest resident set a child process reaches running `body`, less
// that of a child that does nothing: what the body itself took. -1 when
// the body fails.
long extra_peak_kib(const std::function<bool()>& body) {
  // Forks so that each piece of work has a peak of its own; the peak of a process never falls, so
  // measuring twice in one process would mix the two. The idle child accounts for the pages
  // inherited from the test process.
  const auto peak = [](const std::function<bool()>& work) {
    const pid_t pid = ::fork();
    // _exit ends the child without running the exit handlers or flushing the buffers it inherited
    // from the test process. The body's success travels back as the exit status.
    if (pid == 0) ::_exit(work() ? 0 : 1);
    int status = 0;
    struct rusage usage {};
    // wait4 returns the usage of this one child, where a total over children would also reflect
    // earlier ones. On Linux ru_maxrss is in KiB.
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1L;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? static_cast<long>(usage.ru_maxrss) : -1L;
  };
  const long idle = peak([] { return true; });
  const long busy = peak(body);
  return idle < 0 || busy < 0 ? -1 : busy - idle;
}

// Blocks of 512 MiB and 2 GiB (any power of two from a sector is valid):
// their data is written and read in pieces, never held whole, and the file
// stays sparse over what was not written. A disk of about 3 GiB ends in a
// partial block.
TEST(VhdDynamic, HugeBlocksAreHeldInPieces) {
  for (const std::uint32_t block : {512u << 20, 1u << 31}) {
    SCOPED_TRACE(block);
    const test::TempDir dir;
    test::VhdPlan plan;
    plan.block_bytes = block;
    // 6241 x 16 x 63 sectors are 3220955136 bytes, just under 3 GiB. That gives six blocks of 512
    // MiB or two of 2 GiB, with the last one cut short by the disk's end in both cases.
    plan.cylinders = 6241;
    plan.heads = 16;
    plan.sectors_per_track = 63;
    const std::uint64_t disk_bytes = plan.disk_bytes();
    const std::string path = dir.file("big.vhd");
    test::write_file(path, test::build_vhd(plan));
    // Across the first block boundary, and the disk's last sector.
    const std::uint64_t across = block - 512;
    const std::uint64_t last = disk_bytes - 512;
    const Bytes a(1024, 0xA5);
    const Bytes b(512, 0x5A);
    // The body runs in a forked child, so its state is gone afterwards while its changes to the
    // file remain. It reports failure by returning false, because a test assertion made in the
    // child would not reach this process.
    const long written_kib = extra_peak_kib([&] {
      VhdDynamicState state;
      return open_vhd_dynamic(state, OpenContext{}, path.c_str(), false) == kOk &&
             state.write(across, 1024, a.data()) == kOk && state.write(last, 512, b.data()) == kOk &&
             state.flush() == kOk;
    });
    ASSERT_GE(written_kib, 0);
    EXPECT_LT(written_kib, 64 * 1024) << "a block is not held whole";
    {
      VhdDynamicState state;
      ASSERT_EQ(open_vhd_dynamic(state, OpenContext{}, path.c_str(), true), kOk);
      Bytes got(2048);
      // Reads one sector more on either side of the written pair; those neighbours lie in new
      // blocks but were never written, so they must be zeros.
      ASSERT_EQ(state.read(across - 512, 2048, got.data()), kOk);
      EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 512, [](std::uint8_t v) { return v == 0; }));
      EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin() + 512));
      EXPECT_TRUE(std::all_of(got.begin() + 1536, got.end(), [](std::uint8_t v) { return v == 0; }));
      ASSERT_EQ(state.read(last - 512, 1024, got.data()), kOk);
      EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 512, [](std::uint8_t v) { return v == 0; }));
      EXPECT_TRUE(std::equal(b.begin(), b.end(), got.begin() + 512));
    }
    // A block appended for each block written: its bitmap and data.
    const std::set<std::uint64_t> touched{across / block, (across + 1023) / block, last / block};
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size),
              test::build_vhd(plan).size() + touched.size() * (std::uint64_t{plan.bitmap_bytes()} + block));
    // st_blocks counts units of 512 bytes actually allocated, whereas st_size above includes the
    // holes. The file is over 1.5 GiB long in both rounds, yet must occupy less than 64 MiB.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 64u << 20) << "the file stays sparse";
    // An outside reader confirms the same three ranges when it is installed. Its output is
    // searched for a failure message as well as its exit code being tested.
    if (test::tool_available("qemu-io")) {
      const auto checked =
          test::run({"qemu-io", "-r", "-f", "vpc", "-c", "read -q -P 0xa5 " + std::to_string(across) + " 1024", "-c",
                     "read -q -P 0x5a " + std::to_string(last) + " 512", "-c",
                     "read -q -P 0 " + std::to_string(across - 512) + " 512", path});
      EXPECT_EQ(checked.exit_code, 0) << checked.err;
      EXPECT_EQ(checked.out.find("failed"), std::string::npos) << checked.out;
    }
  }
}

TEST(VhdDynamic, OpenRules) {
  const Bytes valid = test::build_vhd(sample_plan());
  // Where the closing footer starts: byte 35840, or sector 70. Before it come 2048 bytes of footer
  // copy, header and table, then two stored blocks of 16896 bytes each.
  const std::size_t end = valid.size() - 512;
  // Applies one change to the footer and its copy at the start, then recomputes both checksums.
  // Without that, the image would be refused for a bad checksum or for differing copies before the
  // rule under test was reached.
  auto both_footers = [end](Bytes& f, const std::function<void(std::uint8_t*)>& change) {
    for (std::uint8_t* footer : {&f[0], &f[end]}) {
      change(footer);
      store_be32(footer + 64, vhd_checksum(std::span(footer, 512), 64));
    }
  };
  // Changes the dynamic header and reseals it, so that the changed field and not the checksum
  // decides the result.
  auto header = [](Bytes& f, const std::function<void(std::uint8_t*)>& change) {
    change(&f[test::kVhdHeaderAt]);
    test::reseal_vhd_header(f);
  };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    ResultCode expected;
  };
  // Entries are sector numbers, and the one at kVhdTableAt + 4 belongs to block 1. Sector 2 is the
  // second half of the header and sector 3 is the table itself. In the last case the entry is 70 -
  // 32 = 38; a block takes 33 sectors with its bitmap, so it would end at 71, one sector into the
  // footer.
  const Case cases[] = {
      {"valid", [](Bytes&) {}, kOk},
      {"511-byte footer", [](Bytes& f) { f.pop_back(); }, kOk},
      {"size not ending in a footer", [](Bytes& f) { f.resize(f.size() - 100); }, kErrFormat},
      {"too small", [](Bytes& f) { f.resize(1536); }, kErrFormat},
      {"footer checksum", [end](Bytes& f) { f[end + 67] ^= 1; }, kErrFormat},
      {"footer checksum 0 is not tested", [end](Bytes& f) { store_be32(&f[end + 64], 0); }, kOk},
      {"start copy differs in its first 64 bytes", [](Bytes& f) { f[20] ^= 1; }, kErrFormat},
      {"start copy differs after them", [](Bytes& f) { f[70] ^= 1; }, kOk},
      {"footer version", [&](Bytes& f) { both_footers(f, [](std::uint8_t* p) { store_be32(p + 12, 0x20000); }); },
       kErrFormat},
      {"fixed disk type", [&](Bytes& f) { both_footers(f, [](std::uint8_t* p) { store_be32(p + 60, 2); }); },
       kErrFormat},
      {"no data offset", [&](Bytes& f) { both_footers(f, [](std::uint8_t* p) { store_be64(p + 16, ~0ull); }); },
       kErrFormat},
      {"footer reserved byte", [&](Bytes& f) { both_footers(f, [](std::uint8_t* p) { p[300] = 1; }); }, kErrFormat},
      {"header beyond the file",
       [&](Bytes& f) { both_footers(f, [](std::uint8_t* p) { store_be64(p + 16, 1ull << 40); }); }, kErrRead},
      {"header checksum", [](Bytes& f) { f[test::kVhdHeaderAt + 39] ^= 1; }, kErrFormat},
      {"header cookie", [&](Bytes& f) { header(f, [](std::uint8_t* h) { h[0] = 'x'; }); }, kErrFormat},
      {"header version", [&](Bytes& f) { header(f, [](std::uint8_t* h) { store_be32(h + 24, 2); }); }, kErrFormat},
      {"block size not a power of two",
       [&](Bytes& f) { header(f, [](std::uint8_t* h) { store_be32(h + 32, 24576); }); }, kErrFormat},
      {"block size below a sector", [&](Bytes& f) { header(f, [](std::uint8_t* h) { store_be32(h + 32, 256); }); },
       kErrFormat},
      {"a 2 GiB block", [&](Bytes& f) { header(f, [](std::uint8_t* h) { store_be32(h + 32, 1u << 31); }); }, kOk},
      {"reserved word", [&](Bytes& f) { header(f, [](std::uint8_t* h) { h[61] = 1; }); }, kErrFormat},
      {"reserved tail", [&](Bytes& f) { header(f, [](std::uint8_t* h) { h[1000] = 1; }); }, kErrFormat},
      {"locator code of a dynamic image is not tested",
       [&](Bytes& f) { header(f, [](std::uint8_t* h) { store_be32(h + 576, 0x41424344); }); }, kOk},
      {"table larger than the file",
       [&](Bytes& f) { header(f, [&](std::uint8_t* h) { store_be64(h + 16, f.size() - 8); }); }, kErrRead},
      {"table entry beyond the file", [](Bytes& f) { store_be32(&f[test::kVhdTableAt + 4], 0x00FFFFFF); }, kErrFormat},
      {"table entry over the dynamic header", [](Bytes& f) { store_be32(&f[test::kVhdTableAt + 4], 2); }, kErrFormat},
      {"table entry over the table", [](Bytes& f) { store_be32(&f[test::kVhdTableAt + 4], 3); }, kErrFormat},
      {"table entry over the footer copy", [](Bytes& f) { store_be32(&f[test::kVhdTableAt + 4], 0); }, kErrFormat},
      {"block running into the footer",
       [end](Bytes& f) { store_be32(&f[test::kVhdTableAt + 4], static_cast<std::uint32_t>(end / 512 - 32)); },
       kErrFormat},
  };
  // A table entry is tested when its block is used: the image opens, and
  // reading the disk fails.
  for (const Case& c : cases) {
    Bytes file = valid;
    c.mutate(file);
    Opened o = open_memory(file);
    ResultCode rc = o.rc;
    if (rc == kOk) {
      Bytes disk(128 * 1024);
      // Reading the full 128 KiB touches each of the eight blocks, so a bad entry is met wherever
      // it stands in the table.
      rc = image_read(o.handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data());
    }
    EXPECT_EQ(rc, c.expected) << c.name;
  }
  auto memory = std::make_shared<MemoryStream>(valid);
  VhdDynamicState state;
  memory->fail_size = true;
  EXPECT_EQ(open_vhd_dynamic(state, test::memory_context(*memory), "", true), kErrSize);
  memory->fail_size = false;
  // Lets the opening get past its first reads and fail partway. The error must come back as
  // kErrRead, and the state must not keep a stream from the abandoned attempt.
  memory->fail_read_at = 3;
  VhdDynamicState other;
  EXPECT_EQ(open_vhd_dynamic(other, test::memory_context(*memory), "", true), kErrRead);
  EXPECT_FALSE(other.stream);
}

// Each refusal by the rule that refuses it.
TEST(VhdDynamic, RuleReasons) {
  const Bytes valid = test::build_vhd(sample_plan());
  VhdFooter footer;
  ASSERT_TRUE(decode_vhd_footer(std::span(valid).last(512), footer));
  VhdDynamicHeader header;
  ASSERT_TRUE(decode_vhd_dynamic_header(std::span(valid).subspan(512, 1024), header));
  EXPECT_EQ(check_vhd_dynamic_footer(footer), VhdRule::Valid);
  EXPECT_EQ(check_vhd_dynamic_header(footer, header), VhdRule::Valid);
  VhdFooter f = footer;
  // These checks work on decoded fields, so a checksum mismatch is set by its flag and no bytes
  // need resealing. The flag stays false below when the stored checksum becomes 0, which shows
  // that zero turns the test off.
  f.checksum_matches = false;
  EXPECT_EQ(check_vhd_dynamic_footer(f), VhdRule::FooterChecksum);
  f.checksum = 0;
  EXPECT_EQ(check_vhd_dynamic_footer(f), VhdRule::Valid);
  f = footer;
  f.disk_type = kVhdDiskFixed;
  EXPECT_EQ(check_vhd_dynamic_footer(f), VhdRule::DiskType);
  VhdDynamicHeader h = header;
  h.block_size = 3 << 20;
  EXPECT_EQ(check_vhd_dynamic_header(footer, h), VhdRule::BlockSize);
  h = header;
  h.locators[2].platform_code = 0x41424344;
  EXPECT_EQ(check_vhd_dynamic_header(footer, h), VhdRule::Valid) << "a dynamic image has no parent";
  // Keeps the header with the unknown locator code that was just accepted. Changing the disk type
  // alone makes it refused, so locators are judged only for a differencing image.
  f = footer;
  f.disk_type = kVhdDiskDifferencing;
  EXPECT_EQ(check_vhd_dynamic_header(f, h), VhdRule::LocatorCode);
  h = header;
  h.locators[7].reserved = 1;
  EXPECT_EQ(check_vhd_dynamic_header(f, h), VhdRule::LocatorReserved);
  h = header;
  h.checksum_matches = false;
  EXPECT_EQ(check_vhd_dynamic_header(footer, h), VhdRule::HeaderChecksum);
}

// Blocks and the footer the file now ends with.
struct Layout {
  std::uint64_t size;
  Bytes footer;
};

TEST(VhdDynamic, WritesAppendBlocksBehindTheFooter) {
  for (const bool short_footer : {false, true}) {
    SCOPED_TRACE(short_footer ? "511-byte footer" : "512-byte footer");
    Bytes file = test::build_vhd(sample_plan());
    if (short_footer) file.pop_back();
    // The original footer, 511 or 512 bytes long. Growing must move it with its length unchanged,
    // so the file gets longer by exactly one bitmap and one data block in both rounds.
    const Bytes footer(file.end() - (short_footer ? 511 : 512), file.end());
    Opened o = open_memory(file);
    ASSERT_EQ(o.rc, kOk);
    const std::size_t before = o.memory->bytes.size();

    const Bytes zeros(4096, 0);
    ASSERT_EQ(image_write(o.handle, 0, 4096, zeros.data()), kOk);
    EXPECT_EQ(o.memory->bytes.size(), before) << "zeros into a hole store nothing";
    EXPECT_EQ(o.memory->writes, 0u);

    Bytes data(1024, 0x5A);
    o.memory->log_writes = true;
    // Sectors 3 and 4 of block 2, a hole; the data does not begin at the block's start, so the
    // rest of the new block has to read as zeros.
    ASSERT_EQ(image_write(o.handle, 2 * 16384 + 1536, 1024, data.data()), kOk);
    const std::size_t grown = before + 512 + 16384;
    ASSERT_EQ(o.memory->bytes.size(), grown);
    EXPECT_TRUE(std::equal(footer.begin(), footer.end(), o.memory->bytes.end() - footer.size()));
    // The footer behind the new block, the data, the bitmap over the old
    // footer, then the table entry.
    const auto& log = o.memory->write_log;
    // The order keeps the image usable if writing stops midway. The footer goes to its new place
    // first, so the file has one at its end before the bitmap overwrites the old one. The table
    // entry comes last, so the block cannot be reached until its data and bitmap are there.
    ASSERT_GE(log.size(), 4u);
    const std::uint64_t old_end = before - footer.size();
    EXPECT_EQ(log.front().offset, old_end + 512 + 16384) << "the footer";
    EXPECT_EQ(log[log.size() - 2].offset, old_end) << "the bitmap";
    EXPECT_EQ(log.back().offset, test::kVhdTableAt + 2 * 4) << "the table entry";
    // Skips the footer at the front and the last two writes, bitmap and table entry; what lies
    // between must stay inside the new block's data area.
    for (std::size_t i = 1; i + 2 < log.size(); ++i) {
      EXPECT_GE(log[i].offset, old_end + 512) << "data " << i;
      EXPECT_LE(log[i].offset + log[i].length, old_end + 512 + 16384) << "data " << i;
    }
    // Without a parent the new block holds every sector, zeros included.
    const Bytes& bytes = o.memory->bytes;
    // 32 sectors per block need four bitmap bytes of 0xFF; the other 508 bytes of the bitmap
    // sector stay zero.
    EXPECT_EQ(std::count(bytes.begin() + old_end, bytes.begin() + old_end + 4, 0xFF), 4);
    EXPECT_EQ(std::count(bytes.begin() + old_end + 4, bytes.begin() + old_end + 512, 0), 508);

    // Into a stored block: a clear sector becomes held, in place.
    o.memory->write_log.clear();
    // Sector 4 of block 3 is even and so was clear. Its place in the file already exists, which is
    // why the size must not change.
    ASSERT_EQ(image_write(o.handle, 3 * 16384 + 512 * 4, 512, data.data()), kOk);
    EXPECT_EQ(o.memory->bytes.size(), grown);

    Opened again = open_memory(o.memory->bytes, true);
    ASSERT_EQ(again.rc, kOk);
    Bytes expected = sample_disk();
    std::copy(data.begin(), data.end(), expected.begin() + 2 * 16384 + 1536);
    std::copy_n(data.begin(), 512, expected.begin() + 3 * 16384 + 2048);
    EXPECT_EQ(read_disk(again.handle), expected);
  }
}

// A write over three holes fails at each of its writes in turn: the file
// still opens, and every block reads either as before or as written.
TEST(VhdDynamic, FailedGrowLeavesNoEntryAheadOfItsData) {
  const Bytes file = test::build_vhd(sample_plan());
  const Bytes before = sample_disk();
  Bytes data(3 * 16384);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::uint64_t at = 4 * 16384;
  std::uint64_t total = 0;
  {
    Opened o = open_memory(file);
    ASSERT_EQ(o.rc, kOk);
    ASSERT_EQ(image_write(o.handle, at, static_cast<std::uint32_t>(data.size()), data.data()), kOk);
    total = o.memory->writes;
  }
  ASSERT_GE(total, 12u);
  for (std::uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    Opened o = open_memory(file);
    ASSERT_EQ(o.rc, kOk);
    o.memory->fail_write_at = n;
    EXPECT_EQ(image_write(o.handle, at, static_cast<std::uint32_t>(data.size()), data.data()), kErrGrowFatal);
    // Opens the bytes as the failed write left them, as a later program run would find them. This
    // also requires that a valid footer still ends the file at every stage.
    Opened again = open_memory(o.memory->bytes, true);
    ASSERT_EQ(again.rc, kOk);
    const Bytes disk = read_disk(again.handle);
    for (std::uint32_t b = 4; b < 7; ++b) {
      const auto from = disk.begin() + b * 16384;
      // Blocks 4 to 6 were holes, so the old state is all zeros. Blocks finished before the
      // failure may show the new data and later ones zeros, but a mixture within one block fails
      // the test.
      const bool old = std::equal(from, from + 16384, before.begin() + b * 16384);
      const bool written = std::equal(from, from + 16384, data.begin() + (b - 4) * 16384);
      EXPECT_TRUE(old || written) << "block " << b;
    }
  }
  Opened read_only = open_memory(file, true);
  ASSERT_EQ(read_only.rc, kOk);
  // The result depends on where the write lands: in a hole it fails as a failed grow, while in
  // stored block 1 it is a plain write error. Neither may alter the bytes.
  EXPECT_EQ(image_write(read_only.handle, at, 512, data.data()), kErrGrowFatal);
  EXPECT_EQ(image_write(read_only.handle, 16384, 512, data.data()), kErrWrite);
  EXPECT_EQ(read_only.memory->bytes, file);
}

}  // namespace
}  // namespace rvx
