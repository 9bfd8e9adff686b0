// Differencing VHD images from the test's own writer: a child holds some
// sectors and takes the rest from its parent, found through its locators.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "formats/vhd_builder.h"
#include "formats/vm/vhd.h"
#include "image/format_table.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::VhdLocator;
using test::VhdPlan;

constexpr std::array<std::uint8_t, 16> kParentId{9, 8, 7, 6, 5};
constexpr std::uint32_t kBlock = 16384;

Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 512);
  return b;
}

// The parent: 128 KiB, blocks 0 to 5 stored.
VhdPlan parent_plan(std::uint16_t cylinders = 4) {
  VhdPlan plan;
  plan.cylinders = cylinders;
  plan.unique_id = kParentId;
  for (std::uint32_t b = 0; b < 6 && b * kBlock < plan.disk_bytes(); ++b) {
    plan.blocks[b] = {.bitmap = {}, .data = filled(kBlock, static_cast<std::uint8_t>(b + 1))};
  }
  return plan;
}

// The child: block 1 holds its first 8 sectors, block 6 is whole.
VhdPlan child_plan(std::vector<VhdLocator> locators, std::u16string name = u"parent.vhd") {
  VhdPlan plan;
  plan.disk_type = kVhdDiskDifferencing;
  plan.unique_id = {42};
  plan.parent_unique_id = kParentId;
  plan.parent_name = std::move(name);
  plan.locators = std::move(locators);
  plan.blocks[1] = {.bitmap = {0xFF}, .data = filled(kBlock, 100)};
  plan.blocks[6] = {.bitmap = {}, .data = filled(kBlock, 200)};
  return plan;
}

// What reading the child gives: the parent's disk with the child's held
// sectors laid over it.
Bytes overlay(const VhdPlan& parent, const VhdPlan& child) {
  Bytes disk(child.disk_bytes(), 0);
  for (const auto& [b, block] : parent.blocks) {
    const std::size_t n = std::min<std::size_t>(kBlock, std::min(parent.disk_bytes(), disk.size()) - b * kBlock);
    std::copy_n(block.data.begin(), n, disk.begin() + b * kBlock);
  }
  for (const auto& [b, block] : child.blocks) {
    for (std::uint32_t s = 0; s < kBlock / 512; ++s) {
      const bool held =
          block.bitmap.empty() || (s / 8 < block.bitmap.size() && (block.bitmap[s / 8] >> (7 - s % 8)) & 1);
      if (held) std::copy_n(block.data.begin() + s * 512, 512, disk.begin() + b * kBlock + s * 512);
    }
  }
  return disk;
}

// The open of the dynamic type alone: its own result code, where the
// detector would go on to other formats.
ResultCode open_as_vhd(ImageHandle& handle, const std::string& path, bool read_only) {
  return open_image_as(handle, image_format_for(kImageVhdDynamic)->probe, path.c_str(), read_only);
}

Bytes read_all(const ImageHandle& handle) {
  DiskGeometry g;
  image_geometry(handle, g);
  Bytes disk(g.capacity());
  EXPECT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
  return disk;
}

std::vector<VhdLocator> usual_locators() {
  return {{.code = kVhdLocatorW2ku, .data = test::utf16le("C:\\Images\\parent.vhd")},
          {.code = kVhdLocatorW2ru, .data = test::utf16le(".\\parent.vhd")}};
}

TEST(VhdDifferencing, ReadsAndWritesOverItsParent) {
  test::TempDir dir;
  const VhdPlan parent = parent_plan();
  test::write_file(dir.file("parent.vhd"), test::build_vhd(parent));
  // The child lies in a folder of its own; its parent one folder up.
  std::filesystem::create_directory(dir.file("child"));
  const VhdPlan child = child_plan({{.code = kVhdLocatorW2ru, .data = test::utf16le("..\\parent.vhd")}}, u"");
  const std::string child_path = dir.file("child/child.vhd");
  test::write_file(child_path, test::build_vhd(child));
  const Bytes parent_bytes = test::read_file(dir.file("parent.vhd"));

  Bytes expected = overlay(parent, child);
  {
    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, child_path.c_str(), false), kOk);
    EXPECT_EQ(handle.type, kImageVhdDynamic);
    EXPECT_EQ(read_all(handle), expected);

    const std::size_t size = test::read_file(child_path).size();
    // The parent's own bytes into a hole store nothing.
    ASSERT_EQ(image_write(handle, 3 * kBlock, kBlock, expected.data() + 3 * kBlock), kOk);
    EXPECT_EQ(test::read_file(child_path).size(), size);
    // Zeros are not the parent's bytes: they are stored.
    const Bytes zeros(512, 0);
    ASSERT_EQ(image_write(handle, 2 * kBlock + 10 * 512, 512, zeros.data()), kOk);
    std::fill_n(expected.begin() + 2 * kBlock + 10 * 512, 512, 0);
    EXPECT_EQ(test::read_file(child_path).size(), size + 512 + kBlock);
    // Across a held and a clear sector of block 1, starting mid-sector.
    const Bytes mine = filled(1024, 77);
    ASSERT_EQ(image_write(handle, kBlock + 7 * 512 + 256, 1024, mine.data()), kOk);
    std::copy(mine.begin(), mine.end(), expected.begin() + kBlock + 7 * 512 + 256);
    EXPECT_EQ(read_all(handle), expected);
  }
  EXPECT_EQ(test::read_file(dir.file("parent.vhd")), parent_bytes) << "the parent is never written";
  // The new block holds only the sector written; the rest reads from the
  // parent through clear bits.
  const Bytes file = test::read_file(child_path);
  const std::uint32_t entry = load_be32(&file[test::kVhdTableAt + 2 * 4]);
  ASSERT_NE(entry, 0xFFFFFFFFu);
  const auto bitmap = file.begin() + std::size_t{entry} * 512;
  EXPECT_EQ(bitmap[1], 0x20);
  EXPECT_EQ(std::count(bitmap, bitmap + 512, 0), 511);

  ImageHandle again;
  ASSERT_EQ(detect_and_open(again, child_path.c_str(), true), kOk);
  EXPECT_EQ(read_all(again), expected);
}

// A parent shorter than its child reads as zeros past its end.
TEST(VhdDifferencing, ShorterParent) {
  test::TempDir dir;
  const VhdPlan parent = parent_plan(2);
  test::write_file(dir.file("parent.vhd"), test::build_vhd(parent));
  const VhdPlan child = child_plan(usual_locators());
  test::write_file(dir.file("child.vhd"), test::build_vhd(child));
  ImageHandle handle;
  ASSERT_EQ(detect_and_open(handle, dir.file("child.vhd").c_str(), true), kOk);
  EXPECT_EQ(read_all(handle), overlay(parent, child));
}

TEST(VhdDifferencing, FindingTheParent) {
  std::string sub_sjis;
  ASSERT_TRUE(utf8_to_cp932("親", sub_sjis));
  const Bytes narrow_path = [&] {
    std::string p = sub_sjis + "\\parent.vhd";
    return Bytes(p.begin(), p.end());
  }();
  Bytes lone_surrogate = test::utf16le("parent.vhd");
  lone_surrogate[0] = 0x00;
  lone_surrogate[1] = 0xD8;
  struct Case {
    const char* name;
    std::vector<VhdLocator> locators;
    std::u16string parent_name;
    const char* parent_at;  // where the parent file is put
    ResultCode expected;
  };
  const std::vector<Case> cases = {
      {"relative locator", usual_locators(), u"", "parent.vhd", kOk},
      {"parent name only", {}, u"parent.vhd", "parent.vhd", kOk},
      {"locator names a missing file: the parent name",
       {{kVhdLocatorW2ru, test::utf16le("gone.vhd")}},
       u"parent.vhd",
       "parent.vhd",
       kOk},
      {"nothing names an existing file",
       {{kVhdLocatorW2ru, test::utf16le("gone.vhd")}},
       u"gone.vhd",
       "parent.vhd",
       kErrOpen},
      {"an absolute path in a relative locator is skipped",
       {{kVhdLocatorW2ru, test::utf16le("\\elsewhere\\parent.vhd")}},
       u"",
       "parent.vhd",
       kErrFormat},
      {"a path that is not UTF-16 is skipped", {{kVhdLocatorW2ru, lone_surrogate}}, u"", "parent.vhd", kErrFormat},
      {"Shift_JIS locator into a Japanese folder", {{kVhdLocatorWi2r, narrow_path}}, u"", "親/parent.vhd", kOk},
      {"invalid characters", {{kVhdLocatorW2ru, test::utf16le("par|ent.vhd")}}, u"", "parent.vhd", kErrFormat},
      {"no path at all", {}, u"", "parent.vhd", kErrFormat},
      {"a drive path finds nothing here", {{kVhdLocatorW2ku, test::utf16le("C:\\vm\\parent.vhd")}}, u"",
       "parent.vhd", kErrFormat},
      {"a host path in the absolute locator", {{kVhdLocatorW2ku, Bytes{}}}, u"", "parent.vhd", kOk},
      {"a relative path in the absolute locator", {{kVhdLocatorW2ku, test::utf16le("parent.vhd")}}, u"",
       "parent.vhd", kErrFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string at = dir.file(c.parent_at);
    std::vector<VhdLocator> locators = c.locators;
    // An empty absolute locator stands for the parent's full host path.
    for (VhdLocator& l : locators) {
      if (l.code == kVhdLocatorW2ku && l.data.empty()) l.data = test::utf16le(at);
    }
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    test::write_file(at, test::build_vhd(parent_plan()));
    test::write_file(dir.file("child.vhd"), test::build_vhd(child_plan(locators, c.parent_name)));
    const Bytes before = test::read_file(dir.file("child.vhd"));
    ImageHandle handle;
    EXPECT_EQ(open_as_vhd(handle, dir.file("child.vhd"), false), c.expected);
    image_close(handle);
    EXPECT_EQ(test::read_file(dir.file("child.vhd")), before);
  }
}

TEST(VhdDifferencing, BadLocatorsAndChains) {
  test::TempDir dir;
  test::write_file(dir.file("parent.vhd"), test::build_vhd(parent_plan()));
  auto open = [&](const Bytes& child) {
    test::write_file(dir.file("child.vhd"), child);
    ImageHandle handle;
    return open_as_vhd(handle, dir.file("child.vhd"), true);
  };
  const Bytes good = test::build_vhd(child_plan(usual_locators(), u""));
  ASSERT_EQ(open(good), kOk);
  auto with = [&](std::size_t at, std::uint32_t value) {
    Bytes f = good;
    store_be32(&f[test::kVhdHeaderAt + at], value);
    test::reseal_vhd_header(f);
    return f;
  };
  // The second locator (the one that finds the parent) at 576 + 24.
  EXPECT_EQ(open(with(576 + 24 + 8, 0x7FFFFFFF)), kErrFormat) << "a length beyond the file skips the locator";
  EXPECT_EQ(open(with(576 + 24 + 8, 0)), kErrFormat) << "an empty path skips it";
  EXPECT_EQ(open(with(576 + 24 + 12, 1)), kErrFormat) << "a reserved word set";
  EXPECT_EQ(open(with(576 + 24, 0x41424344)), kErrFormat) << "an unknown platform";
  EXPECT_EQ(open(with(576 + 24, kVhdLocatorMacX)), kErrFormat) << "Mac locators never find a parent";

  // A parent that is not the image the child was made from.
  VhdPlan stranger = child_plan(usual_locators(), u"");
  stranger.parent_unique_id = {1};
  EXPECT_EQ(open(test::build_vhd(stranger)), kErrFormat);

  // A child that names itself loops until the chain runs too deep.
  VhdPlan self = child_plan({{kVhdLocatorW2ru, test::utf16le("child.vhd")}}, u"");
  self.unique_id = self.parent_unique_id;
  EXPECT_EQ(open(test::build_vhd(self)), kErrFormat);

  // Two levels: grandchild -> child -> parent.
  test::write_file(dir.file("mid.vhd"), good);
  VhdPlan grandchild = child_plan({{kVhdLocatorW2ru, test::utf16le("mid.vhd")}}, u"");
  grandchild.parent_unique_id = child_plan({}).unique_id;
  grandchild.blocks.clear();
  test::write_file(dir.file("grand.vhd"), test::build_vhd(grandchild));
  ImageHandle handle;
  ASSERT_EQ(detect_and_open(handle, dir.file("grand.vhd").c_str(), true), kOk);
  EXPECT_EQ(read_all(handle), overlay(parent_plan(), child_plan({})));
}

}  // namespace
}  // namespace rvx
