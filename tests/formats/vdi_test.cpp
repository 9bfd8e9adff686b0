// VDI images: a qemu-img-made disk with one header field broken at a time,
// reads through every kind of map entry, block extra bytes, and the growth
// of the file by one whole block per new block.
#include "formats/vm/vdi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An 8 MiB dynamic disk from qemu-img (1 MiB blocks) with "data" in block 0
// and "more" in block 5: two blocks stored.
const Bytes& made_disk() {
  // Built once per test process and shared by reference, so a test that changes a field works on
  // its own copy. The cache is tested by emptiness: if the commands fail and nothing is read, the
  // next call builds the image again.
  static Bytes bytes;
  if (!bytes.empty()) return bytes;
  test::TempDir dir;
  // With set -e the first failing command ends the script, so its exit code covers every step.
  // conv=notrunc keeps the raw file at 8 MiB while dd overwrites four bytes, and seek=5 with bs=1M
  // puts "more" at the first byte of block 5.
  const auto made = test::run_shell("set -e; cd " + test::shell_quote(dir.path()) +
                                    "; truncate -s 8M d.raw; printf data | dd of=d.raw conv=notrunc status=none"
                                    "; printf more | dd of=d.raw bs=1M seek=5 conv=notrunc status=none"
                                    "; qemu-img convert -f raw -O vdi d.raw d.vdi");
  EXPECT_EQ(made.exit_code, 0) << made.err;
  bytes = test::read_file(dir.file("d.vdi"));
  return bytes;
}

// What an open gave: the three buffers are filled only when rc is kOk and stay empty otherwise, so
// check rc before looking into them.
struct Opened {
  ResultCode rc = kErrOpen;
  Bytes block0;
  Bytes block5;
  Bytes block1;
};

// Opens the bytes, reads the start of blocks 0, 1 and 5, and checks that
// nothing was written.
Opened open_bytes(const Bytes& bytes, bool read_only = true) {
  Opened o;
  auto memory = std::make_shared<MemoryStream>(bytes);
  VdiState state;
  o.rc = open_vdi(state, test::memory_context(*memory), "", read_only);
  if (o.rc == kOk) {
    for (auto [block, out] : {std::pair{0u, &o.block0}, std::pair{1u, &o.block1}, std::pair{5u, &o.block5}}) {
      // Filled with a value that is neither zero nor disk data, so a hole passes as zeros only if
      // the read really wrote them.
      out->assign(512, 0xCC);
      // The shift by 20 takes blocks of 1 MiB, so this helper fits images with the block size of
      // made_disk().
      EXPECT_EQ(state.read(std::uint64_t{block} << 20, 512, out->data()), kOk);
    }
  }
  // Checked after a refused open too, since rejecting an image must not alter it either.
  EXPECT_EQ(memory->bytes, bytes) << "the file is unchanged";
  return o;
}

// Judges the header fields and the file size alone. The map's entries are not passed in, so an
// image with a bad entry is still Valid here and is refused only by open_vdi. A header that does
// not decode counts as Signature.
VdiRule rule_of(const Bytes& bytes) {
  VdiHeader header;
  if (!decode_vdi_header(bytes, header)) return VdiRule::Signature;
  return check_vdi_header(header, bytes.size());
}

TEST(Vdi, QemuDiskReadsItsBlocks) {
  RVX_REQUIRE_TOOL("qemu-img");
  const Bytes& good = made_disk();
  ASSERT_EQ(rule_of(good), VdiRule::Valid);
  const Opened o = open_bytes(good);
  ASSERT_EQ(o.rc, kOk);
  EXPECT_EQ(std::string(o.block0.begin(), o.block0.begin() + 4), "data");
  EXPECT_EQ(std::string(o.block5.begin(), o.block5.begin() + 4), "more");
  EXPECT_TRUE(std::all_of(o.block1.begin(), o.block1.end(), [](std::uint8_t b) { return b == 0; }));
  VdiState state;
  auto memory = std::make_shared<MemoryStream>(good);
  ASSERT_EQ(open_vdi(state, test::memory_context(*memory), "", true), kOk);
  DiskGeometry g;
  state.disk_geometry(g);
  // 8 MiB / 512 = 16384 sectors.
  EXPECT_EQ(g.total_sectors, 16384u);
  EXPECT_EQ(g.heads, 16u) << "a header without geometry gets 16 heads";
  EXPECT_EQ(g.sectors_per_track, 63u);
  Bytes sector(512);
  // The disk's bytes end at 8 MiB - 1, so this offset is the first one outside.
  EXPECT_EQ(state.read(8u << 20, 512, sector.data()), kErrUnsupported) << "past the disk's end";
}

TEST(Vdi, OneBrokenFieldAtATime) {
  RVX_REQUIRE_TOOL("qemu-img");
  const Bytes& good = made_disk();
  // Read from the image rather than assumed, because the cases below place values relative to the
  // map and inside it.
  const std::uint32_t map = load_le32(&good[kVdiMapOffsetAt]);
  struct Case {
    const char* name;
    std::size_t offset;
    int width;
    std::uint64_t value;
    VdiRule rule;
    ResultCode rc;
  };
  // The disk has 8 blocks, so its map takes 32 bytes: data at map + 28 would cover the last entry,
  // and 200 blocks would need 800 bytes of map. A disk of 8 MiB + 512 needs 9 entries and one of 7
  // MiB only 7, both refused, while 7 MiB + 512 rounds up to the 8 present. Two places are stored,
  // 0 and 1, so entry 2 is out of range, and entry 0 for block 3 repeats the place of block 0.
  // Where rule is Valid but rc is kErrFormat, the fault lies in the map's entries.
  const Case cases[] = {
      {"header size 400", kVdiHeaderSizeAt, 4, 400, VdiRule::Valid, kOk},
      {"header size 392", kVdiHeaderSizeAt, 4, 392, VdiRule::HeaderSize, kErrFormat},
      {"fixed kind", kVdiImageTypeAt, 4, 2, VdiRule::Valid, kOk},
      {"differencing kind", kVdiImageTypeAt, 4, 4, VdiRule::ImageType, kErrFormat},
      {"signature", kVdiSignatureAt, 4, 0xBEDA1070, VdiRule::Signature, kErrFormat},
      {"version 1.2", kVdiVersionAt, 4, 0x00010002, VdiRule::Version, kErrFormat},
      {"map inside the header", kVdiMapOffsetAt, 4, 400, VdiRule::MapOffset, kErrFormat},
      {"data over the map", kVdiDataOffsetAt, 4, map + 28, VdiRule::DataOffset, kErrFormat},
      {"more blocks than the map holds", kVdiBlocksAt, 4, 200, VdiRule::DataOffset, kErrFormat},
      {"block size 0", kVdiBlockBytesAt, 4, 0, VdiRule::BlockSize, kErrFormat},
      {"block size not a power of two", kVdiBlockBytesAt, 4, 3u << 19, VdiRule::BlockSize, kErrFormat},
      {"block size 512 MiB", kVdiBlockBytesAt, 4, 512u << 20, VdiRule::BlockSize, kErrFormat},
      {"block extra 1 GiB", kVdiBlockExtraAt, 4, 1u << 30, VdiRule::BlockExtra, kErrFormat},
      {"more allocated than blocks", kVdiAllocatedAt, 4, 9, VdiRule::Allocated, kErrFormat},
      {"one block allocated less: an entry past the count", kVdiAllocatedAt, 4, 1, VdiRule::Valid, kErrFormat},
      {"disk beyond the map", kVdiDiskBytesAt, 8, (8u << 20) + 512, VdiRule::DiskSize, kErrFormat},
      {"a map longer than the disk", kVdiDiskBytesAt, 8, 7u << 20, VdiRule::MapEntries, kErrFormat},
      {"a disk ending inside the last block", kVdiDiskBytesAt, 8, (7u << 20) + 512, VdiRule::Valid, kOk},
      {"a map entry past the allocated places", map + 4 * 3, 4, 2, VdiRule::Valid, kErrFormat},
      {"two blocks in one place", map + 4 * 3, 4, 0, VdiRule::Valid, kErrFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so exactly one field differs from the good image.
    Bytes bad = good;
    if (c.width == 4) {
      store_le32(&bad[c.offset], static_cast<std::uint32_t>(c.value));
    } else {
      store_le64(&bad[c.offset], c.value);
    }
    EXPECT_EQ(rule_of(bad), c.rule);
    EXPECT_EQ(open_bytes(bad).rc, c.rc);
  }
  // Bytes past the allocated places (a block whose adding stopped before the
  // count took it in) are ignored; a file short of its places is not.
  Bytes longer = good;
  // 3000 bytes are not a whole block, so the tail need not be a multiple of the block size to be
  // ignored.
  longer.resize(good.size() + 3000, 0x5A);
  EXPECT_EQ(rule_of(longer), VdiRule::Valid) << "bytes past the allocated blocks";
  EXPECT_EQ(open_bytes(longer).rc, kOk);
  Bytes shorter(good.begin(), good.end() - 1);
  EXPECT_EQ(rule_of(shorter), VdiRule::FileSize) << "one byte short of the allocated blocks";
  EXPECT_EQ(open_bytes(shorter).rc, kErrFormat);
  EXPECT_EQ(open_bytes(Bytes(good.begin(), good.begin() + 471)).rc, kErrFormat) << "shorter than a header";
}

TEST(Vdi, ZeroBlockEntryReadsZeros) {
  RVX_REQUIRE_TOOL("qemu-img");
  Bytes bytes = made_disk();
  const std::uint32_t map = load_le32(&bytes[kVdiMapOffsetAt]);
  // Makes sure block 5 really is stored in place 1 before its entry is replaced; otherwise the
  // zeros read below would prove nothing.
  ASSERT_EQ(load_le32(&bytes[map + 5 * 4]), 1u);
  // Place 1 still holds "more" and the allocated count stays 2, so this also shows that a counted
  // place which no entry names does not stop the open.
  store_le32(&bytes[map + 5 * 4], kVdiZeroBlock);
  const Opened o = open_bytes(bytes);
  ASSERT_EQ(o.rc, kOk);
  EXPECT_TRUE(std::all_of(o.block5.begin(), o.block5.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::string(o.block0.begin(), o.block0.begin() + 4), "data");
}

// A disk of our own: 4 blocks of 4 KiB, each place led by 512 extra bytes,
// block 2 stored in place 0 and block 0 in place 1, block 1 a zero block.
Bytes disk_with_extra_bytes() {
  constexpr std::uint32_t kBlock = 4096;
  constexpr std::uint32_t kExtra = 512;
  // The header fills the first 512 bytes, the map of 4 entries starts at 512, and the first place
  // starts at 1024.
  Bytes b(1024, 0);
  store_le32(&b[kVdiSignatureAt], kVdiSignature);
  store_le32(&b[kVdiVersionAt], kVdiVersion);
  store_le32(&b[kVdiHeaderSizeAt], 400);
  store_le32(&b[kVdiImageTypeAt], kVdiTypeNormal);
  store_le32(&b[kVdiMapOffsetAt], 512);
  store_le32(&b[kVdiDataOffsetAt], 1024);
  store_le32(&b[kVdiHeadsAt], 2);
  store_le32(&b[kVdiSectorsAt], 8);
  store_le64(&b[kVdiDiskBytesAt], 4 * kBlock);
  store_le32(&b[kVdiBlockBytesAt], kBlock);
  store_le32(&b[kVdiBlockExtraAt], kExtra);
  store_le32(&b[kVdiBlocksAt], 4);
  store_le32(&b[kVdiAllocatedAt], 2);
  // Indexed by disk block, each value being a place in the file. The order is swapped on purpose,
  // so code that confuses block and place numbers reads the wrong data.
  const std::uint32_t entries[] = {1, kVdiZeroBlock, 0, kVdiNoBlock};
  for (int i = 0; i < 4; ++i) store_le32(&b[512 + 4 * i], entries[i]);
  const Bytes pattern = test::sector_pattern(4 * kBlock / 512);
  // Place 0 holds block 2, place 1 block 0.
  for (const std::uint32_t block : {2u, 0u}) {
    b.insert(b.end(), kExtra, 0xEE);  // the extra bytes are never disk data
    // Each place takes 512 + 4096 = 4608 bytes: the data of block 2 starts at 1024 + 512 = 1536,
    // that of block 0 at 1024 + 4608 + 512 = 6144, and the file ends at 10240.
    b.insert(b.end(), pattern.begin() + block * kBlock, pattern.begin() + (block + 1) * kBlock);
  }
  return b;
}

TEST(Vdi, BlockExtraBytesLieBeforeEachBlock) {
  const Bytes bytes = disk_with_extra_bytes();
  ASSERT_EQ(rule_of(bytes), VdiRule::Valid);
  auto memory = std::make_shared<MemoryStream>(bytes);
  VdiState state;
  ASSERT_EQ(open_vdi(state, test::memory_context(*memory), "", true), kOk);
  DiskGeometry g;
  state.disk_geometry(g);
  // The header names a geometry here, so it is used in place of the default of 16 heads and 63
  // sectors.
  EXPECT_EQ(g.heads, 2u);
  EXPECT_EQ(g.sectors_per_track, 8u);
  Bytes disk(4 * 4096);
  // One read runs across all four blocks, so it must be split at each block's edge: place 1,
  // zeros, place 0, zeros. A missed skip of the extra bytes would show as 0xEE at the start of a
  // stored block.
  ASSERT_EQ(state.read(0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
  const Bytes pattern = test::sector_pattern(32);
  EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + 4096, pattern.begin()));
  EXPECT_TRUE(std::all_of(disk.begin() + 4096, disk.begin() + 8192, [](std::uint8_t v) { return v == 0; }));
  EXPECT_TRUE(std::equal(disk.begin() + 8192, disk.begin() + 12288, pattern.begin() + 8192));
  EXPECT_TRUE(std::all_of(disk.begin() + 12288, disk.end(), [](std::uint8_t v) { return v == 0; }));
}

TEST(Vdi, NewBlocksGrowTheFileByWholePlaces) {
  Bytes bytes = disk_with_extra_bytes();
  auto memory = std::make_shared<MemoryStream>(bytes);
  // New blocks are appended, so the stream has to accept writes beyond its present end.
  memory->growable = true;
  {
    VdiState state;
    ASSERT_EQ(open_vdi(state, test::memory_context(*memory), "", false), kOk);
    const Bytes zeros(4096, 0);
    // Block 3 has no place and block 1 is a zero block; both already read as zeros, so neither
    // write needs a place.
    ASSERT_EQ(state.write(3 * 4096, 4096, zeros.data()), kOk);
    ASSERT_EQ(state.write(4096 + 512, 512, zeros.data()), kOk);
    EXPECT_EQ(memory->bytes, bytes) << "zeros into holes store nothing";
    const std::uint8_t one = 0x5A;
    EXPECT_EQ(state.write(4 * 4096, 1, &one), kErrUnsupported) << "past the disk's end";
    EXPECT_EQ(memory->bytes, bytes);
  }
  {
    VdiState state;
    ASSERT_EQ(open_vdi(state, test::memory_context(*memory), "", false), kOk);
    Bytes sector(512, 0);
    sector[7] = 0x5A;
    // Logging starts after the open, so the log holds only what the three writes below cause.
    memory->log_writes = true;
    memory->write_log.clear();
    // Block 3 gets place 2, the next free one, and the sector lands 1024 bytes into it. Block 1
    // then gets place 3, and the third write changes that place without growing the file.
    ASSERT_EQ(state.write(3 * 4096 + 1024, 512, sector.data()), kOk);
    ASSERT_EQ(state.write(4096, 512, sector.data()), kOk) << "into the zero block";
    ASSERT_EQ(state.write(4096 + 512, 512, sector.data()), kOk) << "into a block now stored";
  }
  const std::uint64_t stride = 4096 + 512;
  ASSERT_EQ(memory->bytes.size(), bytes.size() + 2 * stride) << "one whole place per new block";
  // The first write of a new block is its data, then the count of
  // allocated blocks, then its map entry.
  ASSERT_GE(memory->write_log.size(), 3u);
  EXPECT_GE(memory->write_log[0].offset, bytes.size());
  // The log ends with the count, the map entry of block 1, and the in-place sector of the third
  // write, hence the positions counted from the back. The count has to go before the entry:
  // stopping between them leaves a counted place that no entry names, which still opens, while the
  // other order would leave an entry past the count, which is refused.
  EXPECT_EQ(memory->write_log[memory->write_log.size() - 3].offset, std::uint64_t{kVdiAllocatedAt});
  EXPECT_EQ(memory->write_log[memory->write_log.size() - 2].offset, 512u + 4);
  EXPECT_EQ(load_le32(&memory->bytes[kVdiAllocatedAt]), 4u);
  // Places are handed out in the order of writing, not of the disk: block 3 was written first and
  // has place 2, block 1 has place 3.
  EXPECT_EQ(load_le32(&memory->bytes[512 + 3 * 4]), 2u);
  EXPECT_EQ(load_le32(&memory->bytes[512 + 1 * 4]), 3u);
  ASSERT_EQ(rule_of(memory->bytes), VdiRule::Valid);
  // A new state is opened on the same bytes, so the reads below depend on what reached the file
  // and not on a map kept in memory.
  VdiState state;
  ASSERT_EQ(open_vdi(state, test::memory_context(*memory), "", true), kOk);
  Bytes block(4096);
  ASSERT_EQ(state.read(3 * 4096, 4096, block.data()), kOk);
  EXPECT_EQ(block[1024 + 7], 0x5A);
  // Only one byte of the block was set, so 4096 - 1 zeros remain: the part of a new block outside
  // the written sector must read as zeros.
  EXPECT_EQ(std::count(block.begin(), block.end(), 0), 4095);
  ASSERT_EQ(state.read(4096, 4096, block.data()), kOk);
  EXPECT_EQ(block[7], 0x5A);
  EXPECT_EQ(block[512 + 7], 0x5A);
  // Two sectors with one set byte each went into this block, which leaves 4096 - 2 zeros; the
  // second write kept the first one's data.
  EXPECT_EQ(std::count(block.begin(), block.end(), 0), 4094);
}

}  // namespace
}  // namespace rvx
