// Overlay images: the header rules, an overlay with empty tables reading
// like its base, the growth of one written sector (two tables and a block),
// writes equal to the base that store nothing, the base's short last block,
// and damaged tables, a missing base and an overlay over itself.
#include "formats/retro/overlay.h"

#include <gtest/gtest.h>

#include <functional>

#include "formats/sparse_builders.h"
#include "support/memory_image.h"
#include "support/named_memory.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A flat base of `sectors` sector numbers behind a 1024-byte header.
struct Overlaid {
  test::NamedMemory files;
  Bytes base;
  test::OverlayFlatBase flat;

  explicit Overlaid(std::uint32_t sectors, std::map<std::uint32_t, Bytes> blocks = {}) {
    base = test::sector_pattern(sectors);
    Bytes file(1024, 0xEE);
    file.insert(file.end(), base.begin(), base.end());
    files.add("/m/base.bin", file);
    flat = {
        .data_offset = 1024, .total_sectors = sectors, .heads = 4, .sectors_per_track = 17, .bytes_per_sector = 512};
    files.add("/m/o.ovl", test::build_overlay("base.bin", blocks, &flat));
  }
  MemoryStream& overlay() { return *files.files["/m/o.ovl"]; }
};

Bytes read_all(OverlayState& state) {
  Bytes out(state.geometry.capacity());
  EXPECT_EQ(state.read(0, static_cast<std::uint32_t>(out.size()), out.data()), kOk);
  return out;
}

TEST(OverlayHeader, EachRuleInItsOrder) {
  const Bytes good = test::build_overlay("base.img", {});
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    OverlayRule expected;
  };
  const Case cases[] = {
      {"valid", [](Bytes&) {}, OverlayRule::Valid},
      {"magic", [](Bytes& b) { b[3] = 'X'; }, OverlayRule::Magic},
      {"second word", [](Bytes& b) { b[5] = 1; }, OverlayRule::ZeroWord},
      {"no base name", [](Bytes& b) { std::fill_n(&b[512], 512, 0); }, OverlayRule::BaseName},
      {"name without its end", [](Bytes& b) { std::fill_n(&b[512], 512, 'a'); }, OverlayRule::BaseName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    c.mutate(bytes);
    OverlayHeader h;
    EXPECT_EQ(decode_overlay_header(std::span<const std::uint8_t, 1024>(bytes.data(), 1024), h), c.expected);
  }
  test::NamedMemory files;
  files.add("/m/o.ovl", Bytes(good.begin(), good.begin() + 2047));
  OverlayState state;
  EXPECT_EQ(open_overlay(state, files.context(), "/m/o.ovl", true), kErrFormat) << "under 2048 bytes";
}

TEST(Overlay, EmptyTablesReadLikeTheBase) {
  Overlaid o(4096);
  OverlayState state;
  ASSERT_EQ(open_overlay(state, o.files.context(), "/m/o.ovl", true), kOk);
  EXPECT_EQ(state.inner_type(), kImageFlat);
  EXPECT_EQ(state.geometry.total_sectors, 4096u);
  EXPECT_EQ(state.geometry.heads, 4u);
  EXPECT_EQ(state.geometry.sectors_per_track, 17u);
  EXPECT_TRUE(read_all(state) == o.base);
}

TEST(Overlay, StoredBlocksReadOverTheBase) {
  Bytes block(65536, 0x3C);
  Overlaid o(4096, {{1, block}, {31, block}});
  OverlayState state;
  ASSERT_EQ(open_overlay(state, o.files.context(), "/m/o.ovl", true), kOk);
  Bytes expected = o.base;
  std::copy(block.begin(), block.end(), expected.begin() + 65536);
  std::copy(block.begin(), block.end(), expected.begin() + 31 * 65536);
  EXPECT_TRUE(read_all(state) == expected);
}

// One written sector with one byte that differs from the base: a level-2
// table, a level-3 table and the 64 KiB block are appended, 67,584 bytes,
// and three entries change. Bytes equal to the base store nothing.
TEST(Overlay, OneChangedSectorAddsTwoTablesAndABlock) {
  Overlaid o(4096);
  const Bytes before = o.overlay().bytes;
  OverlayState state;
  ASSERT_EQ(open_overlay(state, o.files.context(), "/m/o.ovl", false), kOk);
  ASSERT_EQ(state.write(70 * 512, 512, o.base.data() + 70 * 512), kOk);
  EXPECT_TRUE(o.overlay().bytes == before);
  Bytes sector(o.base.begin() + 70 * 512, o.base.begin() + 71 * 512);
  sector[5] ^= 0xFF;
  ASSERT_EQ(state.write(70 * 512, 512, sector.data()), kOk);
  const Bytes& after = o.overlay().bytes;
  ASSERT_EQ(after.size(), before.size() + 67584);
  EXPECT_EQ(load_le32(&after[1024]), 2048u / 512);
  EXPECT_EQ(load_le32(&after[2048]), 3072u / 512);
  EXPECT_EQ(load_le32(&after[3072 + 4 * 0]), 4096u / 512);  // sector 70 lies in block 0
  std::size_t changed = 0;
  for (std::size_t i = 0; i < before.size(); ++i) changed += after[i] != before[i];
  EXPECT_EQ(changed, 1u) << "one byte of the level-1 table";
  Bytes expected = o.base;
  std::copy(sector.begin(), sector.end(), expected.begin() + 70 * 512);
  EXPECT_TRUE(read_all(state) == expected);
  EXPECT_EQ(o.files.files["/m/base.bin"]->writes, 0u) << "the base is never written";
}

// The base ends 36 KiB into its last 64 KiB block: writing there completes
// the block from the base and reads back; the file gains a whole block.
TEST(Overlay, TheBasesShortLastBlockIsWritten) {
  Overlaid o(200);
  OverlayState state;
  ASSERT_EQ(open_overlay(state, o.files.context(), "/m/o.ovl", false), kOk);
  const Bytes data(512, 0x61);
  const std::size_t before = o.overlay().bytes.size();
  ASSERT_EQ(state.write(199 * 512, 512, data.data()), kOk);
  EXPECT_EQ(o.overlay().bytes.size(), before + 2 * 1024 + 65536);
  Bytes expected = o.base;
  std::copy(data.begin(), data.end(), expected.begin() + 199 * 512);
  EXPECT_TRUE(read_all(state) == expected);
  Bytes sector(512);
  EXPECT_EQ(state.write(200 * 512, 512, data.data()), kErrUnsupported);
  EXPECT_EQ(state.read(200 * 512, 512, sector.data()), kErrUnsupported);
}

TEST(Overlay, DamagedTablesMissingAndLoopingBases) {
  Bytes block(65536, 0x3C);
  Bytes sector(512);
  {
    // A level-1 entry pointing into the header.
    Overlaid o(4096, {{0, block}});
    store_le32(&o.overlay().bytes[1024], 1);
    OverlayState state;
    ASSERT_EQ(open_overlay(state, o.files.context(), "/m/o.ovl", true), kOk);
    EXPECT_EQ(state.read(0, 512, sector.data()), kErrFormat);
  }
  {
    // A level-3 entry past the end of the file.
    Overlaid o(4096, {{0, block}});
    store_le32(&o.overlay().bytes[3072], 0x100000);
    OverlayState state;
    ASSERT_EQ(open_overlay(state, o.files.context(), "/m/o.ovl", true), kOk);
    EXPECT_EQ(state.read(0, 512, sector.data()), kErrFormat);
    const Bytes data(512, 1);
    EXPECT_EQ(state.write(0, 512, data.data()), kErrFormat);
  }
  {
    Overlaid o(4096);
    o.files.files.erase("/m/base.bin");
    OverlayState state;
    EXPECT_EQ(open_overlay(state, o.files.context(), "/m/o.ovl", true), kErrOpen);
  }
  {
    // An overlay whose base is itself: the chain of opens stops.
    test::NamedMemory files;
    files.add("/m/o.ovl", test::build_overlay("o.ovl", {}));
    OverlayState state;
    EXPECT_NE(open_overlay(state, files.context(), "/m/o.ovl", true), kOk);
  }
  {
    // A rooted base name: the base is named relative to the overlay's folder.
    test::NamedMemory files;
    files.add("/m/o.ovl", test::build_overlay("/etc/base.bin", {}));
    OverlayState state;
    EXPECT_EQ(open_overlay(state, files.context(), "/m/o.ovl", true), kErrFormat);
  }
}

}  // namespace
}  // namespace rvx
