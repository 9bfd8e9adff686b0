/*
 * Writes disk images into a temporary folder, opens them by path and checks which format is
 * recognised and what the sectors then hold. A Content value picks the bytes, so a case can pair
 * them with a misleading file name and show whether the extension or the fallback order decided.
 * Later tests work through the opened image: first an ImageHandle, then a DiskObject called
 * through its ops table, and last a window laid over another disk. Where sectors are read back by
 * number, each one starts with its own number in little-endian form.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "image/image_handle.h"
#include "image_files.h"
#include "support/memory_image.h"
#include "support/test_support.h"

namespace rvx {
namespace {

using test::make_fixed_vhd;
using test::make_sparse_file;
using test::TempDir;
using test::write_file;

// 40 x 8 x 32 sectors of 512 bytes: large enough to be a hard disk, and the
// file (header + data) is not whole mebibytes.
constexpr std::uint32_t kHdiSectors = 40 * 8 * 32;

void make_hdi(const std::string& path) {
  make_sparse_file(path, 4096 + std::uint64_t{kHdiSectors} * 512, test::hdi_header(40, 8, 32, 512));
}

void make_vhd(const std::string& path) { make_fixed_vhd(path, test::sector_pattern(4 * 4 * 17), 4, 4, 17); }

void make_vhd100(const std::string& path) {
  std::vector<std::uint8_t> h(220);
  const char magic[] = "VHD1.00";
  // Eight bytes are copied: the seven characters and the terminating zero.
  std::copy(magic, magic + 8, h.begin());
  // The header fields must agree with the file size below: 512 bytes, 17, 2 and 3 give 102
  // sectors, so 220 + 52224 = 52444 bytes.
  store_le16(&h[142], 512);
  h[144] = 17;
  h[145] = 2;
  store_le16(&h[146], 3);
  make_sparse_file(path, 220 + 512 * 17 * 2 * 3, h);
}

enum class Content { Hdi, Vhd, Vhd100, Raw66M, Zeros1MiB, Empty, Junk, HdiWithSidecar, VhdWithSidecar };

void make_content(const std::string& path, Content content) {
  switch (content) {
    case Content::Hdi:
      return make_hdi(path);
    case Content::Vhd:
      return make_vhd(path);
    case Content::Vhd100:
      return make_vhd100(path);
    case Content::Raw66M:
      return make_sparse_file(path, 69206016);
    case Content::Zeros1MiB:
      return make_sparse_file(path, 1048576);
    case Content::Empty:
      return make_sparse_file(path, 0);
    case Content::Junk:
      return write_file(path, std::string(1000, '\x5A'));
    case Content::HdiWithSidecar:
    case Content::VhdWithSidecar: {
      content == Content::Hdi || content == Content::HdiWithSidecar ? make_hdi(path) : make_vhd(path);
      // Cuts the extension only if the last dot comes after the last slash, so a dot in a folder
      // name is left alone. Without any dot, rfind gives npos, the largest value, and substr then
      // keeps the whole path.
      const std::string base = path.substr(0, path.rfind('.') > path.rfind('/') ? path.rfind('.') : path.size());
      write_file(base + ".rvi", "RVI 0 16 1 16 512");
      return;
    }
  }
}

// Each case names the file, its bytes and the expected outcome. The same bytes can end differently
// by name alone: the 66 MiB file is kImageRaw66M as "raw" but kImageRawMiB as "x.h3", and an empty
// file is kImageRawMiB as "x.h0" but kImageD88 as "x.bin".
TEST(Detector, ExtensionFirstThenTheFallbackOrder) {
  struct Case {
    const char* name;
    const char* file;
    Content content;
    ResultCode rc;
    ImageType type;
  };
  const Case cases[] = {
      {"extension in upper case", "disk.HDI", Content::Hdi, kOk, kImageHdi},
      {"hdi that is a VHD", "x.hdi", Content::Vhd, kOk, kImageVhdFixed},
      {"last extension counts", "archive.tar.vhd", Content::Vhd, kOk, kImageVhdFixed},
      {"dot only in the folder", "dir.v/image", Content::Vhd, kOk, kImageVhdFixed},
      {"h2 refused, fallback finds HDI", "x.h2", Content::Hdi, kOk, kImageHdi},
      {"empty h0", "x.h0", Content::Empty, kOk, kImageRawMiB},
      {"whole MiB h4", "x.h4", Content::Zeros1MiB, kOk, kImageRawMiB},
      {"whole MiB without extension", "disk", Content::Zeros1MiB, kErrUnsupported, kImageNone},
      {"66 MiB raw disk", "raw", Content::Raw66M, kOk, kImageRaw66M},
      {"66 MiB as h3", "x.h3", Content::Raw66M, kOk, kImageRawMiB},
      {"VHD1.00 as hdd", "x.hdd", Content::Vhd100, kOk, kImageVhd100},
      {"VHD1.00 in the fallback", "x.bin", Content::Vhd100, kOk, kImageVhd100},
      {"sidecar before HDI in the fallback", "x.img", Content::HdiWithSidecar, kOk, kImageFlat},
      {"extension before the sidecar", "x.hdi", Content::HdiWithSidecar, kOk, kImageHdi},
      {"VHD before the sidecar", "x.img", Content::VhdWithSidecar, kOk, kImageVhdFixed},
      {"nothing fits", "x.bin", Content::Junk, kErrUnsupported, kImageNone},
      // A D88 file of no disks is an empty file; the fallback order reaches D88
      // before any format that could take it.
      {"empty file", "x.bin", Content::Empty, kOk, kImageD88},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Needed by the "dir.v/image" case, whose only dot is in the folder; the other cases ignore
    // it.
    std::filesystem::create_directory(dir.file("dir.v"));
    const std::string path = dir.file(c.file);
    make_content(path, c.content);
    ImageHandle handle;
    EXPECT_EQ(detect_and_open(handle, path.c_str(), true), c.rc) << c.name;
    // Checked on failure too: a refused file must leave the handle at kImageNone.
    EXPECT_EQ(handle.type, c.type) << c.name;
  }
}

// The names take the extension path, the fallback path and the raw path; each must report
// kErrOpen, not the kErrUnsupported that a file of unknown format gets.
TEST(Detector, MissingFileStopsAtTheFirstProbe) {
  TempDir dir;
  for (const char* name : {"absent.hdi", "absent", "absent.h0"}) {
    ImageHandle handle;
    EXPECT_EQ(detect_and_open(handle, dir.file(name).c_str(), true), kErrOpen) << name;
    EXPECT_EQ(handle.type, kImageNone);
  }
}

TEST(Detector, OpenedImageReadsAndWrites) {
  TempDir dir;
  const std::string path = dir.file("disk.vhd");
  make_vhd(path);
  {
    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, path.c_str(), false), kOk);
    std::vector<std::uint8_t> sector(512, 0xA5);
    ASSERT_EQ(image_write(handle, 5 * 512, 512, sector.data()), kOk);
    ImageHandle second;
    EXPECT_EQ(detect_and_open(second, path.c_str(), true), kErrOpen) << "locked while written";
  }
  ImageHandle handle;
  ASSERT_EQ(detect_and_open(handle, path.c_str(), true), kOk);
  std::vector<std::uint8_t> sector(512);
  ASSERT_EQ(image_read(handle, 5 * 512, 512, sector.data()), kOk);
  EXPECT_EQ(sector, std::vector<std::uint8_t>(512, 0xA5));
  ASSERT_EQ(image_read(handle, 6 * 512, 512, sector.data()), kOk);
  // The neighbour still holds its own number, so the write stayed within sector 5.
  EXPECT_EQ(load_le32(sector.data()), 6u);
}

TEST(DiskObject, OpenImageDiskMapsFailures) {
  TempDir dir;
  DiskObject disk;
  EXPECT_EQ(open_image_disk(dir.file("absent.vhd").c_str(), true, {}, disk), kErrOpen);
  write_file(dir.file("junk.hdi"), std::string(5000, '\x01'));
  EXPECT_EQ(open_image_disk(dir.file("junk.hdi").c_str(), true, {}, disk), kErrUnsupported);
  // A failed open leaves no state behind, so the same object can be used for the next open below.
  EXPECT_EQ(disk.state, nullptr);

  make_vhd(dir.file("disk.vhd"));
  ASSERT_EQ(open_image_disk(dir.file("disk.vhd").c_str(), true, {}, disk), kOk);
  DiskGeometry g;
  disk.ops->geometry(disk.state, g);
  EXPECT_EQ(g.total_sectors, 4u * 4 * 17);
  std::vector<std::uint8_t> sector(512);
  ASSERT_EQ(disk.ops->read(disk.state, 9 * 512, 512, sector.data()), kOk);
  EXPECT_EQ(load_le32(sector.data()), 9u);
  disk_close(disk);
  EXPECT_EQ(disk.state, nullptr);
}

// The inner disk has 1000 sectors and the window claims 2000. Inside the window, sectors from 1000
// on read as zeros and swallow writes; beyond sector 1999 requests are refused.
TEST(DiskObject, WindowLongerThanItsInnerDisk) {
  TempDir dir;
  const std::string path = dir.file("inner.img");
  write_file(path, test::sector_pattern(1000));
  write_file(dir.file("inner.rvi"), "RVI 0 1000 1 1000 512");
  DiskObject inner;
  ASSERT_EQ(open_image_disk(path.c_str(), false, {}, inner), kOk);
  DiskObject window;
  ASSERT_EQ(wrap_disk_window(inner, true, 2000, window), kOk);

  DiskGeometry g;
  window.ops->geometry(window.state, g);
  EXPECT_EQ(g.total_sectors, 2000u);
  EXPECT_EQ(g.bytes_per_sector, 512u);

  // Filled with 0xFF, so that zeros in the second half can only come from the read.
  std::vector<std::uint8_t> two(1024, 0xFF);
  ASSERT_EQ(window.ops->read(window.state, 999 * 512, 1024, two.data()), kOk);
  EXPECT_EQ(load_le32(two.data()), 999u);
  EXPECT_EQ(std::vector<std::uint8_t>(two.begin() + 512, two.end()), std::vector<std::uint8_t>(512, 0));
  ASSERT_EQ(window.ops->read(window.state, 1999 * 512, 512, two.data()), kOk);
  // The read of sector 999 left 0xE7 here, the low byte of 999, so a zero proves that the buffer
  // was filled again.
  EXPECT_EQ(two[0], 0);
  EXPECT_EQ(window.ops->read(window.state, 2000 * 512, 512, two.data()), kErrUnsupported);
  // One byte too far: the request would end at 2000 * 512 + 1.
  EXPECT_EQ(window.ops->write(window.state, 1999 * 512 + 1, 512, two.data()), kErrUnsupported);

  std::vector<std::uint8_t> marks(1024, 0x77);
  EXPECT_EQ(window.ops->write(window.state, 1500 * 512, 512, marks.data()), kOk);
  // Straddles the inner disk's end: the half for sector 999 must be stored and the half for sector
  // 1000 dropped, with success reported for both.
  EXPECT_EQ(window.ops->write(window.state, 999 * 512, 1024, marks.data()), kOk);
  disk_close(window);  // owning: closes the inner disk too

  const auto bytes = test::read_file(path);
  ASSERT_EQ(bytes.size(), 1000u * 512) << "writes beyond the inner disk are dropped";
  EXPECT_EQ(bytes[999 * 512], 0x77);
  EXPECT_EQ(load_le32(&bytes[998 * 512]), 998u);
}

}  // namespace
}  // namespace rvx
