// Chained sparse images: the header rules, the parent names, reads down a
// chain of numbered files, writes that store nothing when the parent
// already holds the bytes, new blocks filled from the parent, and the codes
// of damaged maps, a parent of another size and a parent that fails while a
// block is filled.
#include "formats/retro/chained_sparse.h"

#include <gtest/gtest.h>

#include <functional>

#include "formats/sparse_builders.h"
#include "support/memory_image.h"
#include "support/named_memory.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBlock = 4096;

// Three generations of a 64-block disk: the base holds sector numbers in
// blocks 0-31 (the rest a hole), each child changes some blocks.
struct Chain {
  Bytes level0 = test::sector_pattern(512);
  Bytes level1, level2;
  test::NamedMemory files;

  Chain() {
    std::fill(level0.begin() + 32 * kBlock, level0.end(), 0);
    level1 = level0;
    std::fill_n(level1.begin() + 3 * kBlock, kBlock, 0x11);
    std::fill_n(level1.begin() + 40 * kBlock, kBlock, 0x12);
    level2 = level1;
    std::fill_n(level2.begin() + 3 * kBlock + 100, 50, 0x21);
    std::fill_n(level2.begin() + 50 * kBlock, kBlock, 0x22);
    files.add("/m/d.0", test::build_chained(level0, kBlock));
    files.add("/m/d.1", test::build_chained(level1, kBlock, &level0));
    files.add("/m/d.2", test::build_chained(level2, kBlock, &level1));
  }
};

Bytes read_all(ChainedSparseState& state) {
  Bytes out(state.geometry.capacity());
  EXPECT_EQ(state.read(0, static_cast<std::uint32_t>(out.size()), out.data()), kOk);
  return out;
}

TEST(ChainedHeader, EachRuleInItsOrder) {
  const Bytes good = test::build_chained(test::sector_pattern(64), kBlock);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    ChainedRule expected;
  };
  const Case cases[] = {
      {"valid", [](Bytes&) {}, ChainedRule::Valid},
      {"magic", [](Bytes& b) { b[0] ^= 1; }, ChainedRule::Magic},
      {"version 2", [](Bytes& b) { store_le32(&b[4], 2); }, ChainedRule::Version},
      {"block of 3 KiB", [](Bytes& b) { store_le32(&b[8], 3072); }, ChainedRule::BlockSize},
      {"block of 256 bytes", [](Bytes& b) { store_le32(&b[8], 256); }, ChainedRule::BlockSize},
      {"more than 2^32 sectors", [](Bytes& b) { store_le32(&b[8], 1u << 31), store_le32(&b[12], 4096); },
       ChainedRule::DiskSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    c.mutate(bytes);
    ChainedHeader h;
    EXPECT_EQ(decode_chained_header(std::span<const std::uint8_t, 256>(bytes.data(), 256), h), c.expected);
  }
  ChainedHeader h;
  ASSERT_EQ(decode_chained_header(std::span<const std::uint8_t, 256>(good.data(), 256), h), ChainedRule::Valid);
  EXPECT_EQ(h.data_start, kBlock) << "the map ends in the first block";
  Bytes many = good;
  store_le32(&many[12], 2000);  // the map runs to 8256 bytes
  ASSERT_EQ(decode_chained_header(std::span<const std::uint8_t, 256>(many.data(), 256), h), ChainedRule::Valid);
  EXPECT_EQ(h.data_start, 3u * kBlock);
}

TEST(ChainedSparse, ParentNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/disk.3", "/d/disk.2"}, {"/d/disk.1", "/d/disk.0"}, {"x9", "x8"},
      {"/d/disk.0", nullptr},     {"/d/disk.img", nullptr},   {"", nullptr}};
  for (const auto& [name, parent] : cases) {
    std::string out;
    EXPECT_EQ(chained_parent_name(name, out), parent != nullptr) << name;
    if (parent != nullptr) {
      EXPECT_EQ(out, parent);
    }
  }
}

TEST(ChainedSparse, ReadsDownTheChain) {
  Chain chain;
  for (const auto& [name, expected] :
       {std::pair{"/m/d.2", &chain.level2}, std::pair{"/m/d.1", &chain.level1}, std::pair{"/m/d.0", &chain.level0}}) {
    SCOPED_TRACE(name);
    ChainedSparseState state;
    ASSERT_EQ(open_chained_sparse(state, chain.files.context(), name, true), kOk);
    EXPECT_EQ(state.engine.has_parent(), std::string(name) != "/m/d.0");
    EXPECT_TRUE(read_all(state) == *expected);
  }
  // Without its parent's file, an image reads its holes as zeros.
  chain.files.files.erase("/m/d.1");
  ChainedSparseState alone;
  ASSERT_EQ(open_chained_sparse(alone, chain.files.context(), "/m/d.2", true), kOk);
  EXPECT_FALSE(alone.engine.has_parent());
  Bytes sector(512);
  ASSERT_EQ(alone.read(0, 512, sector.data()), kOk);
  EXPECT_TRUE(sector == Bytes(512, 0));
}

TEST(ChainedSparse, WritesStoreOnlyWhatDiffersFromTheParent) {
  Chain chain;
  MemoryStream& child = *chain.files.files["/m/d.2"];
  const Bytes before = child.bytes;
  ChainedSparseState state;
  ASSERT_EQ(open_chained_sparse(state, chain.files.context(), "/m/d.2", false), kOk);
  // The parent's own bytes into a hole: nothing is stored.
  ASSERT_EQ(state.write(5 * kBlock, 1024, chain.level1.data() + 5 * kBlock), kOk);
  EXPECT_TRUE(child.bytes == before);
  // Other bytes: a new block, the rest of it the parent's.
  const Bytes data(512, 0x77);
  ASSERT_EQ(state.write(6 * kBlock + 1024, 512, data.data()), kOk);
  EXPECT_EQ(child.bytes.size(), before.size() + kBlock);
  Bytes expected = chain.level2;
  std::copy(data.begin(), data.end(), expected.begin() + 6 * kBlock + 1024);
  EXPECT_TRUE(read_all(state) == expected);
  EXPECT_TRUE(chain.files.files["/m/d.1"]->writes == 0) << "parents are never written";
  ChainedSparseState again;
  ASSERT_EQ(open_chained_sparse(again, chain.files.context(), "/m/d.2", true), kOk);
  EXPECT_TRUE(read_all(again) == expected);
}

TEST(ChainedSparse, DamagedMapsAndParents) {
  Chain chain;
  Bytes sector(512);
  {
    // A slot past the end of the file.
    test::NamedMemory files;
    Bytes bad = test::build_chained(chain.level0, kBlock);
    store_le32(&bad[256], 5000);
    files.add("/m/bad", bad);
    ChainedSparseState state;
    ASSERT_EQ(open_chained_sparse(state, files.context(), "/m/bad", true), kOk);
    EXPECT_EQ(state.read(0, 512, sector.data()), kErrFormat);
  }
  {
    // A map larger than the file.
    test::NamedMemory files;
    Bytes bad = test::build_chained(chain.level0, kBlock);
    store_le32(&bad[12], 1u << 20);
    files.add("/m/bad", bad);
    ChainedSparseState state;
    EXPECT_EQ(open_chained_sparse(state, files.context(), "/m/bad", true), kErrRead);
  }
  {
    // A parent of another size.
    chain.files.add("/m/d.0", test::build_chained(Bytes(chain.level0.begin(), chain.level0.end() - kBlock), kBlock));
    ChainedSparseState state;
    EXPECT_EQ(open_chained_sparse(state, chain.files.context(), "/m/d.1", true), kErrFormat);
  }
}

// The parent fails while a new block is gathered from it: the grow fails
// with -302 and the child is left as it was.
TEST(ChainedSparse, ParentFailingWhileABlockIsFilled) {
  Chain chain;
  MemoryStream& parent = *chain.files.files["/m/d.1"];
  MemoryStream& child = *chain.files.files["/m/d.2"];
  const Bytes before = child.bytes;
  ChainedSparseState state;
  ASSERT_EQ(open_chained_sparse(state, chain.files.context(), "/m/d.2", false), kOk);
  // The compare with the parent reads; the next read (the block's other
  // bytes) and every one after it fail.
  parent.fail_read_at = parent.reads + 2;
  parent.fail_sticky = true;
  const Bytes data(512, 0x99);
  EXPECT_EQ(state.write(40 * kBlock + 512, 512, data.data()), kErrParentFatal);
  EXPECT_TRUE(child.bytes == before);
}

}  // namespace
}  // namespace rvx
