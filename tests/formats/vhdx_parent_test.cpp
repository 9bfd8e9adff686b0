// Differencing VHDX images. qemu-img makes no differencing VHDX, so a
// qemu-made dynamic image with a few blocks written by qemu-io is made into
// one here: its parameters say it has a parent, a parent locator names a
// qemu-made image of random bytes, one block becomes partly present through
// a sector bitmap, one stays a zero block, and the rest are made absent,
// to read from the parent.
#include <gtest/gtest.h>

#include <algorithm>

#include "formats/vhdx_files.h"
#include "formats/vm/vhdx.h"

namespace rvx {
namespace {

using test::Bytes;
using test::VhdxFile;

constexpr std::uint32_t kBlock = 1u << 20;
constexpr std::uint64_t kBitmapEntry4096 = 32768;  // the chunk ratio with 4 KiB sectors

struct Fixture {
  test::TempDir dir;
  Bytes parent_raw;
  Bytes child;  // as qemu wrote it
  Fixture() {
    const auto made = test::run_shell("set -e; cd " + test::shell_quote(dir.path()) +
                                      "; head -c 8M /dev/urandom > parent.raw"
                                      "; qemu-img convert -f raw -O vhdx -o block_size=1M parent.raw parent.vhdx"
                                      "; qemu-img convert -f raw -O vhdx -o block_size=1M parent.raw small.vhdx"
                                      "; qemu-img resize -q --shrink -f vhdx small.vhdx 4M 2>/dev/null ||"
                                      " (head -c 4M parent.raw > small.raw;"
                                      " qemu-img convert -f raw -O vhdx small.raw small.vhdx)"
                                      "; qemu-img create -q -f vhdx -o block_size=1M child.vhdx 8M"
                                      "; qemu-io -f vhdx -c 'write -q -P 0xC1 1M 1M' -c 'write -q -P 0xC2 3M 1M'"
                                      " child.vhdx");
    EXPECT_EQ(made.exit_code, 0) << made.err;
    parent_raw = test::read_file(dir.file("parent.raw"));
    child = test::read_file(dir.file("child.vhdx"));
  }
};

struct Child {
  std::vector<std::pair<std::string, Bytes>> locator;
  std::uint32_t logical_sector = 512;
  bool bitmap_present = true;
};

// The child as described, written as child.vhdx.
std::string write_child(const Fixture& fx, const Child& c) {
  VhdxFile f(fx.child);
  const std::size_t parameters = f.item_data(test::kFileParametersItem);
  store_le32(&f.bytes[parameters + 4], load_le32(&f.bytes[parameters + 4]) | 2);
  store_le32(&f.bytes[f.item_data(test::kLogicalSectorItem)], c.logical_sector);
  f.add_item(test::kParentLocatorItem, 128 * 1024, test::parent_locator(c.locator));
  // One sector bitmap block at the end of the file: block 3 holds the
  // first half of its sectors.
  const std::uint64_t bitmaps = (f.bytes.size() + kBlock - 1) / kBlock * kBlock;
  f.bytes.resize(bitmaps + kBlock, 0);
  const std::uint32_t bitmap_bytes = kBlock / c.logical_sector / 8;
  std::fill_n(f.bytes.begin() + static_cast<std::ptrdiff_t>(bitmaps + 3 * bitmap_bytes), bitmap_bytes / 2, 0xFF);
  const std::uint64_t ratio = c.logical_sector == 512 ? 4096 : kBitmapEntry4096;
  f.set_bat_entry(ratio, bitmaps | (c.bitmap_present ? 6 : 0));
  EXPECT_EQ(f.bat_entry(1) & 7, 6u);
  EXPECT_EQ(f.bat_entry(3) & 7, 6u);
  f.set_bat_entry(3, (f.bat_entry(3) & ~7ull) | 7);
  EXPECT_EQ(f.bat_entry(5), 2u);
  // qemu-img creates every block as a zero block; those not written are
  // made absent here, to read from the parent.
  for (const std::uint64_t b : {0, 2, 4, 6, 7}) {
    EXPECT_EQ(f.bat_entry(b) & 7, 2u);
    f.set_bat_entry(b, 0);
  }
  const std::string path = fx.dir.file("child.vhdx");
  test::write_file(path, f.bytes);
  return path;
}

Bytes expected_disk(const Fixture& fx) {
  Bytes disk = fx.parent_raw;
  std::fill_n(disk.begin() + kBlock, kBlock, 0xC1);
  std::fill_n(disk.begin() + 3 * kBlock, kBlock / 2, 0xC2);
  std::fill_n(disk.begin() + 5 * kBlock, kBlock, 0);
  return disk;
}

// The open's result and, when it opens, the result of reading the disk
// whole (into `disk`).
std::pair<ResultCode, ResultCode> open_and_read(const std::string& path, Bytes& disk) {
  VhdxState state;
  const ResultCode rc = open_vhdx(state, OpenContext{}, path.c_str(), true);
  if (rc != kOk) return {rc, kErrOpen};
  DiskGeometry g;
  state.disk_geometry(g);
  disk.assign(g.capacity(), 0xCC);
  return {rc, state.read(0, static_cast<std::uint32_t>(disk.size()), disk.data())};
}

TEST(VhdxParents, LocatorsBitmapsAndBlockStates) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("qemu-io");
  const Fixture fx;
  ASSERT_EQ(fx.parent_raw.size(), 8u << 20);
  std::string rooted = fx.dir.file("parent.vhdx");
  std::replace(rooted.begin(), rooted.end(), '/', '\\');
  const Bytes linkage = test::utf16("{83ea2f44-52d4-4d5e-8c14-b7d0a6cf0b6c}");
  struct Case {
    const char* name;
    Child child;
    ResultCode rc;
    ResultCode read;
  };
  const Case cases[] = {
      {"relative path", {{{"relative_path", test::utf16(".\\parent.vhdx")}}}, kOk, kOk},
      {"4 KiB sectors", {{{"relative_path", test::utf16("parent.vhdx")}}, 4096}, kOk, kOk},
      {"every key",
       {{{"parent_linkage", linkage},
         {"parent_linkage2", linkage},
         {"volume_path", test::utf16("\\\\?\\Volume{x}\\parent.vhdx")},
         {"absolute_win32_path", test::utf16("C:\\images\\parent.vhdx")},
         {"relative_path",
          test::utf16("..\\" + fx.dir.path().substr(fx.dir.path().rfind('/') + 1) + "\\parent.vhdx")}}},
       kOk,
       kOk},
      {"missing relative, existing absolute",
       {{{"relative_path", test::utf16("gone.vhdx")}, {"absolute_win32_path", test::utf16(rooted)}}},
       kOk,
       kOk},
      {"missing relative only", {{{"relative_path", test::utf16("gone.vhdx")}}}, kErrFormat, kOk},
      {"absolute on a drive only", {{{"absolute_win32_path", test::utf16("C:\\parent.vhdx")}}}, kErrFormat, kOk},
      {"no path", {{{"volume_path", test::utf16("\\\\?\\Volume{x}\\parent.vhdx")}}}, kErrFormat, kOk},
      {"itself as parent", {{{"relative_path", test::utf16("CHILD.vhdx")}}}, kErrFormat, kOk},
      {"a parent that is not VHDX", {{{"relative_path", test::utf16("parent.raw")}}}, kErrFormat, kOk},
      {"key twice",
       {{{"relative_path", test::utf16("parent.vhdx")}, {"relative_path", test::utf16("parent.vhdx")}}},
       kErrFormat,
       kOk},
      {"linkage of the wrong length",
       {{{"relative_path", test::utf16("parent.vhdx")}, {"parent_linkage", test::utf16("{short}")}}},
       kErrFormat,
       kOk},
      {"bitmap block not present", {{{"relative_path", test::utf16("parent.vhdx")}}, 512, false}, kOk, kErrFormat},
  };
  const Bytes expected = expected_disk(fx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_child(fx, c.child);
    const Bytes before = test::read_file(path);
    Bytes disk;
    const auto [rc, read] = open_and_read(path, disk);
    EXPECT_EQ(rc, c.rc);
    if (rc == kOk) {
      EXPECT_EQ(read, c.read);
      if (read == kOk) {
        EXPECT_TRUE(disk == expected);
      }
    }
    EXPECT_EQ(test::read_file(path), before);
  }
  // A child expanded after it was made reads as zeros past its parent's
  // end (4 MiB): its own blocks there still read from the child.
  {
    SCOPED_TRACE("a parent smaller than the child");
    const std::string path = write_child(fx, Child{{{"relative_path", test::utf16("small.vhdx")}}});
    Bytes disk;
    const auto [rc, read] = open_and_read(path, disk);
    ASSERT_EQ(rc, kOk);
    ASSERT_EQ(read, kOk);
    Bytes short_parent = expected;
    for (const std::uint32_t b : {4u, 6u, 7u}) std::fill_n(short_parent.begin() + b * kBlock, kBlock, 0);
    EXPECT_TRUE(disk == short_parent);
    EXPECT_FALSE(disk == expected);
  }
  // The detector finds the child by its extension.
  const std::string path = write_child(fx, cases[0].child);
  ImageHandle handle;
  ASSERT_EQ(detect_and_open(handle, path.c_str(), false), kOk);
  EXPECT_EQ(handle.type, kImageVhdx);
  image_close(handle);
}

// Keys and values must lie within the item; a locator of another kind is
// not read.
TEST(VhdxParents, MalformedLocators) {
  VhdxParentPaths paths;
  Bytes good = test::parent_locator({{"relative_path", test::utf16("p.vhdx")}});
  ASSERT_EQ(decode_vhdx_parent_locator(good, paths), VhdxRule::Valid);
  EXPECT_EQ(paths.relative, test::utf16("p.vhdx"));
  Bytes value_out = good;
  store_le16(&value_out[20 + 10], static_cast<std::uint16_t>(good.size()));
  EXPECT_EQ(decode_vhdx_parent_locator(value_out, paths), VhdxRule::LocatorKey);
  Bytes key_out = good;
  store_le32(&key_out[20], static_cast<std::uint32_t>(good.size() - 2));
  EXPECT_EQ(decode_vhdx_parent_locator(key_out, paths), VhdxRule::LocatorKey);
  Bytes too_many = good;
  store_le16(&too_many[18], 1000);
  EXPECT_EQ(decode_vhdx_parent_locator(too_many, paths), VhdxRule::Locator);
  const Bytes other =
      test::parent_locator({{"relative_path", test::utf16("p.vhdx")}}, "00000000-0000-0000-0000-000000000001");
  ASSERT_EQ(decode_vhdx_parent_locator(other, paths), VhdxRule::Valid);
  EXPECT_TRUE(paths.relative.empty());
  const Bytes long_key =
      test::parent_locator({{std::string(20, 'k'), test::utf16("p.vhdx")}, {"relative_path", test::utf16("q.vhdx")}});
  ASSERT_EQ(decode_vhdx_parent_locator(long_key, paths), VhdxRule::Valid) << "a key over 38 bytes is skipped";
  EXPECT_EQ(paths.relative, test::utf16("q.vhdx"));
}

}  // namespace
}  // namespace rvx
