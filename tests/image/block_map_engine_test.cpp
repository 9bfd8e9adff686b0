// The block-mapped engine with a toy format that holds blocks whole: its
// table lives in memory and new blocks go to the end of a memory stream.
#include <gtest/gtest.h>

#include <algorithm>

#include "image/block_map_engine.h"
#include "support/memory_image.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Drives the engine's reads and writes through a small client whose table maps a block number to
// an offset in a memory stream. The engine asks the client to locate blocks, to place new ones and
// to record them once their data is written; the tests watch the stream's bytes and counters and
// the client's list of recorded blocks. The fixture starts with two stored blocks and six holes,
// with or without a parent behind them, so the tests can tell stored data, parent data and zeros
// apart.
constexpr std::uint32_t kBlock = 4096;

// The table and end change only in record, so a block that was placed but whose data failed to be
// written leaves no trace in the format.
class ToyFormat final : public BlockMapClient {
 public:
  std::vector<std::int64_t> table;  // data offset, or -1
  std::uint64_t end = 0;
  std::vector<std::uint32_t> recorded;

  ResultCode locate(std::uint32_t block, BlockSlot& out) override {
    // The table is indexed without a check, so block must be below its size, which the fixture
    // sets to 8.
    out.stored = table[block] >= 0;
    out.data_offset = out.stored ? static_cast<std::uint64_t>(table[block]) : 0;
    return kOk;
  }
  ResultCode place(std::uint32_t, std::uint64_t& data_offset, bool& zeroed) override {
    // Offers the current end without reserving it; a second place before record would get the same
    // offset.
    data_offset = end;
    zeroed = false;
    return kOk;
  }
  ResultCode record(std::uint32_t block, std::uint64_t data_offset, std::uint32_t held_offset,
                    std::uint32_t held_length) override {
    EXPECT_EQ(held_offset, 0u);
    EXPECT_EQ(held_length, kBlock) << "a whole-block format holds the whole block";
    table[block] = static_cast<std::int64_t>(data_offset);
    // Moves the end past the new block: one placed at 8192 makes it 12288.
    end = data_offset + kBlock;
    recorded.push_back(block);
    return kOk;
  }
  std::uint64_t stored_limit() const override { return end; }
};

// Because 512 * 3 is a multiple of 256, a byte is one higher than the byte at the same position in
// the sector before, so a misplaced sector shows. With seed 50, byte 0 is 50 and byte 512 is 51.
Bytes numbered(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i / 512 + i * 3);
  return b;
}

// Eight blocks; blocks 2 and 3 stored one after the other at 0 and 4096.
struct Toy {
  std::shared_ptr<MemoryStream> memory = std::make_shared<MemoryStream>();
  StreamPtr stream;
  ToyFormat format;
  BlockMapEngine engine;

  // The engine is attached to format and stream by reference; both are declared before it and so
  // outlive it.
  explicit Toy(DiskObject parent = {}, std::uint64_t disk_bytes = 8 * kBlock) {
    memory->bytes = numbered(2 * kBlock, 50);
    memory->growable = true;
    stream = memory->open();
    format.table.assign(8, -1);
    format.table[2] = 0;
    format.table[3] = kBlock;
    format.end = 2 * kBlock;
    const BlockMapLayout layout{.block_bytes = kBlock, .unit_bytes = kBlock, .disk_bytes = disk_bytes};
    EXPECT_EQ(engine.attach(format, *stream, layout, std::move(parent)), kOk);
  }
};

TEST(BlockMapEngine, ConsecutiveStoredBlocksAreOneRead) {
  Toy toy;
  Bytes out(3 * kBlock);
  // Cleared after the attach, so that only the read under test is counted.
  toy.memory->reads = 0;
  ASSERT_EQ(toy.engine.read(kBlock, static_cast<std::uint32_t>(out.size()), out.data()), kOk);
  EXPECT_EQ(toy.memory->reads, 1u);
  // Block 1 is a hole without a parent and reads as zeros, which costs no read of the stream.
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + kBlock, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(out.begin() + kBlock, out.end(), toy.memory->bytes.begin()));
  // Starts at 29184 and would end at 33280, past the disk's 32768 bytes.
  EXPECT_EQ(toy.engine.read(7 * kBlock + 512, kBlock, out.data()), kErrUnsupported);
}

TEST(BlockMapEngine, HolesOverAShorterParent) {
  // The parent covers blocks 0 to 4 of the eight, so the disk has holes both over the parent and
  // past its end.
  auto parent_memory = std::make_shared<MemoryStream>(numbered(5 * kBlock, 1));
  ImageHandle parent_handle;
  ASSERT_EQ(test::open_memory_image(parent_handle, parent_memory, test::sector_geometry(5 * kBlock / 512)), kOk);
  DiskObject parent;
  ASSERT_EQ(disk_from_image(parent_handle, parent), kOk);
  Toy toy(std::move(parent));

  Bytes disk(8 * kBlock);
  ASSERT_EQ(toy.engine.read(0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
  Bytes expected = numbered(5 * kBlock, 1);
  expected.resize(8 * kBlock, 0);  // past the parent's end
  // Blocks 2 and 3 are stored in the child, so they hide the parent's data there.
  std::copy_n(toy.memory->bytes.begin(), 2 * kBlock, expected.begin() + 2 * kBlock);
  EXPECT_EQ(disk, expected);

  // The parent's own bytes store nothing; 512 new bytes in block 4 store
  // the whole block, the rest taken from the parent.
  ASSERT_EQ(toy.engine.write(0, kBlock, expected.data()), kOk);
  EXPECT_TRUE(toy.format.recorded.empty());
  const Bytes mine(512, 0xEE);
  ASSERT_EQ(toy.engine.write(4 * kBlock + 1024, 512, mine.data()), kOk);
  ASSERT_EQ(toy.format.recorded, std::vector<std::uint32_t>{4});
  // The new bytes start at 17408, inside block 4; the rest of that block must still match the
  // parent.
  std::copy(mine.begin(), mine.end(), expected.begin() + 4 * kBlock + 1024);
  ASSERT_EQ(toy.engine.read(0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
  EXPECT_EQ(disk, expected);
  EXPECT_EQ(parent_memory->bytes, numbered(5 * kBlock, 1)) << "the parent is never written";
}

TEST(BlockMapEngine, ZerosIntoAHoleAndPlacesOutsideTheFile) {
  Toy toy;
  const Bytes zeros(kBlock, 0);
  // A hole without a parent already reads as zeros, so the write succeeds without storing a block
  // or growing the file.
  ASSERT_EQ(toy.engine.write(5 * kBlock, kBlock, zeros.data()), kOk);
  EXPECT_TRUE(toy.format.recorded.empty());
  EXPECT_EQ(toy.memory->bytes.size(), 2 * kBlock);

  // A failed write of the new block's data is fatal and records nothing.
  toy.memory->fail_write_at = toy.memory->writes + 1;
  const Bytes data = numbered(kBlock, 9);
  EXPECT_EQ(toy.engine.write(6 * kBlock, kBlock, data.data()), kErrGrowFatal);
  // The data is written before the block is recorded, so after the failure block 6 is still a
  // hole.
  EXPECT_TRUE(toy.format.recorded.empty());

  // Block 1 would span 7680 to 11776 while stored data ends at 8192. The 512 bytes asked for below
  // do lie inside, so the refusal shows that the whole block is checked.
  toy.format.table[1] = 2 * kBlock - 512;  // runs past the stored data
  Bytes out(512);
  EXPECT_EQ(toy.engine.read(kBlock, 512, out.data()), kErrFormat);
  EXPECT_EQ(toy.engine.write(kBlock, 512, out.data()), kErrFormat);
}

}  // namespace
}  // namespace rvx
