// A put into a Bochs, chained sparse or overlay image whose Nth write fails,
// for every write the put makes: the run reports the failure (a failed grow
// with the damage warning and exit code 2), and the file still opens with
// every catalog, map and table entry naming storage that lies wholly in the
// file, written before the entry was.
#include <gtest/gtest.h>

#include "faults/grow_faults.h"
#include "formats/retro/bochs.h"
#include "formats/retro/chained_sparse.h"
#include "formats/retro/overlay.h"
#include "formats/sparse_builders.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 16 MiB disk, one FAT16 partition; the file put is 400 KB, so the put
// adds extents, blocks and tables.
struct Disk {
  test::TempDir dir;
  Bytes raw;
  Disk() {
    test::make_grow_fault_disk(dir, 30000, 400000, "");
    raw = test::read_file(dir.file("disk.img"));
  }
  std::string source() const { return dir.file("big.bin"); }
};

#define RVX_REQUIRE_DISK_TOOLS() \
  RVX_REQUIRE_TOOL("sfdisk");    \
  RVX_REQUIRE_TOOL("mkfs.fat")

void expect_bochs_entries_stored(const Bytes& file) {
  const std::uint32_t entries = load_le32(&file[72]);
  const std::uint64_t stride = 512 + std::uint64_t{load_le32(&file[80])};
  for (std::uint32_t v = 0; v < entries; ++v) {
    const std::uint32_t slot = load_le32(&file[512 + v * 4]);
    if (slot == kBochsNoSlot) continue;
    EXPECT_LE(512 + entries * 4ull + (slot + 1ull) * stride, file.size()) << "extent " << v;
  }
}

TEST(SparseGrowFaults, BochsEveryFailedWriteOfAPut) {
  RVX_REQUIRE_DISK_TOOLS();
  const Disk disk;
  const Bytes image = test::build_bochs(disk.raw, {.extent_bytes = 64 * 1024});
  test::expect_every_failed_write_reported(
      image.size(),
      [&](std::uint64_t n) {
        return test::put_failing_write<BochsState>(image, kImageBochs, open_bochs, disk.source(), n);
      },
      [](const Bytes& file) {
        expect_bochs_entries_stored(file);
        auto memory = std::make_shared<MemoryStream>(file);
        BochsState state;
        ASSERT_EQ(open_bochs(state, test::memory_context(*memory), "", true), kOk);
      });
}

void expect_chained_entries_stored(const Bytes& file) {
  const std::uint32_t block = load_le32(&file[8]);
  const std::uint32_t count = load_le32(&file[12]);
  const std::uint64_t start = std::max<std::uint64_t>((256 + 4ull * count + block - 1) / block * block, block);
  for (std::uint32_t b = 0; b < count; ++b) {
    const std::uint32_t slot = load_le32(&file[256 + b * 4]);
    if (slot == kChainedNoSlot) continue;
    EXPECT_LE(start + (slot + 1ull) * block, file.size()) << "block " << b;
  }
}

TEST(SparseGrowFaults, ChainedEveryFailedWriteOfAPut) {
  RVX_REQUIRE_DISK_TOOLS();
  const Disk disk;
  const Bytes image = test::build_chained(disk.raw, 65536);
  test::expect_every_failed_write_reported(
      image.size(),
      [&](std::uint64_t n) {
        return test::put_failing_write<ChainedSparseState>(image, kImageChainedSparse, open_chained_sparse,
                                                           disk.source(), n);
      },
      [](const Bytes& file) {
        expect_chained_entries_stored(file);
        auto memory = std::make_shared<MemoryStream>(file);
        ChainedSparseState state;
        ASSERT_EQ(open_chained_sparse(state, test::memory_context(*memory), "", true), kOk);
      });
}

// The overlay is the memory image under test; the base it names,
// "disk.img" beside it, is the host file.
struct OverlayFiles {
  MemoryStream* overlay;
  std::string base;
};

void expect_overlay_entries_stored(const Bytes& file) {
  const auto entry = [&](std::uint64_t at) { return std::uint64_t{load_le32(&file[at])} * 512; };
  for (std::uint32_t i = 0; i < 256; ++i) {
    const std::uint64_t level2 = entry(1024 + i * 4);
    if (level2 == 0) continue;
    ASSERT_LE(level2 + 1024, file.size());
    for (std::uint32_t j = 0; j < 256; ++j) {
      const std::uint64_t level3 = entry(level2 + j * 4);
      if (level3 == 0) continue;
      ASSERT_LE(level3 + 1024, file.size());
      for (std::uint32_t k = 0; k < 256; ++k) {
        const std::uint64_t block = entry(level3 + k * 4);
        if (block != 0) {
          EXPECT_LE(block + 65536, file.size());
        }
      }
    }
  }
}

TEST(SparseGrowFaults, OverlayEveryFailedWriteOfAPut) {
  RVX_REQUIRE_DISK_TOOLS();
  const Disk disk;
  const std::string base = "/virtual/disk.img";
  // The base is the raw disk, described as a flat base in the header.
  const test::OverlayFlatBase flat{
      .data_offset = 0, .total_sectors = 32768, .heads = 16, .sectors_per_track = 63, .bytes_per_sector = 512};
  const Bytes image = test::build_overlay("disk.img", {}, &flat);
  const std::string host_base = disk.dir.file("disk.img");
  const auto open = [&](OverlayState& state, const OpenContext& context, const char*, bool read_only) {
    auto* memory = static_cast<MemoryStream*>(context.user_data);
    OverlayFiles files{.overlay = memory, .base = base};
    // The base's name as the overlay resolves it; the host file stands in.
    const auto routed = [](const char* name, bool ro, StreamPtr& out, void* user_data) {
      auto& self = *static_cast<std::pair<OverlayFiles*, const std::string*>*>(user_data);
      if (self.first->base == name) return open_host_stream(self.second->c_str(), ro, out, nullptr);
      return open_memory_stream(name, ro, out, self.first->overlay);
    };
    std::pair<OverlayFiles*, const std::string*> route{&files, &host_base};
    const OpenContext inner{.opener = routed, .user_data = &route};
    return open_overlay(state, inner, "/virtual/disk.ovl", read_only);
  };
  const Bytes base_before = test::read_file(host_base);
  test::expect_every_failed_write_reported(
      image.size(),
      [&](std::uint64_t n) {
        return test::put_failing_write<OverlayState>(image, kImageOverlay, open, disk.source(), n);
      },
      [&](const Bytes& file) {
        expect_overlay_entries_stored(file);
        auto memory = std::make_shared<MemoryStream>(file);
        OverlayState state;
        ASSERT_EQ(open(state, test::memory_context(*memory), "", true), kOk);
      });
  EXPECT_TRUE(test::read_file(host_base) == base_before) << "the base is never written";
}

}  // namespace
}  // namespace rvx
