#include <gtest/gtest.h>

#include <filesystem>

#include "image/flat_image.h"
#include "image/host.h"
#include "support/test_support.h"

namespace rvx {
namespace {

using test::TempDir;
using test::write_file;

constexpr const char* kGoodSidecar = "RVI 512 1280 2 8 512";
constexpr std::size_t kGoodImageBytes = 655872;

TEST(GeometrySidecar, OpensTheImageWithTheNamedGeometry) {
  TempDir dir;
  std::string image(kGoodImageBytes, '\0');
  image[512] = 'A';
  write_file(dir.file("disk.img"), image);
  write_file(dir.file("disk.rvi"), kGoodSidecar);
  ImageHandle handle;
  ASSERT_EQ(probe_geometry_sidecar(handle, dir.file("disk.img").c_str(), true), kOk);
  EXPECT_EQ(handle.type, kImageFlat);
  DiskGeometry g;
  image_geometry(handle, g);
  EXPECT_EQ(g.total_sectors, 1280u);
  EXPECT_EQ(g.heads, 2u);
  EXPECT_EQ(g.sectors_per_track, 8u);
  EXPECT_EQ(g.bytes_per_sector, 512u);
  std::uint8_t sector[512];
  ASSERT_EQ(image_read(handle, 0, 512, sector), kOk);
  EXPECT_EQ(sector[0], 'A') << "disk byte 0 is file byte 512";
  EXPECT_EQ(image_read(handle, 1279 * 512, 512, sector), kOk);
  EXPECT_EQ(image_read(handle, 1279 * 512 + 1, 512, sector), kErrUnsupported);
}

TEST(GeometrySidecar, ContentRules) {
  struct Case {
    const char* name;
    std::string text;
    ResultCode expected;
  };
  const Case cases[] = {
      {"plain", kGoodSidecar, kOk},
      {"tabs and blanks around", " \tRVI\t512  1280 2 8 512 \t", kOk},
      {"quoted tokens", "\"RVI\" \"512\" 1280 \"2\" 8 512", kOk},
      {"quoted number with blanks", "RVI \" 512 \" 1280 2 8 512", kOk},
      {"longer tag", "RVI2 512 1280 2 8 512", kOk},
      {"cut at a zero byte", std::string(kGoodSidecar) + std::string(1, '\0') + "junk junk", kOk},
      {"Shift_JIS after the tag", "RVI\x82\xA0 512 1280 2 8 512", kOk},
      {"line feed after the last number", std::string(kGoodSidecar) + "\n", kErrFormat},
      {"CR LF after the last number", std::string(kGoodSidecar) + "\r\n", kErrFormat},
      {"lower-case tag", "rvi 512 1280 2 8 512", kErrFormat},
      {"short tag", "RV 512 1280 2 8 512", kErrFormat},
      {"seven tokens", std::string(kGoodSidecar) + " 0", kErrFormat},
      {"five tokens", "RVI 512 1280 2 8", kErrFormat},
      {"empty", "", kErrFormat},
      {"sign", "RVI +512 1280 2 8 512", kErrFormat},
      {"hex", "RVI 0x200 1280 2 8 512", kErrFormat},
      {"unclosed quote", "RVI \"512 1280 2 8 512", kErrFormat},
      {"quote inside a token", "RVI 5\"12 1280 2 8 512", kErrFormat},
      {"invalid Shift_JIS", "RVI\x82\x20 512 1280 2 8 512", kErrFormat},
      {"byte 0xFD", "RVI\xFD 512 1280 2 8 512", kErrFormat},
      {"257 bytes", std::string(kGoodSidecar) + std::string(257 - 20, ' '), kErrFormat},
      {"256 bytes", std::string(kGoodSidecar) + std::string(256 - 20, ' '), kOk},
      {"zero heads", "RVI 512 1280 0 8 512", kErrUnsupported},
      {"image one byte short", "RVI 513 1280 2 8 512", kErrFormat},
      {"image longer", "RVI 0 1280 2 8 512", kOk},
      {"huge values", "RVI 4294967295 4294967295 255 255 4294967295", kErrFormat},
  };
  TempDir dir;
  write_file(dir.file("disk.img"), std::string(kGoodImageBytes, '\0'));
  for (const Case& c : cases) {
    write_file(dir.file("disk.rvi"), c.text);
    ImageHandle handle;
    EXPECT_EQ(probe_geometry_sidecar(handle, dir.file("disk.img").c_str(), true), c.expected) << c.name;
    EXPECT_EQ(handle.type, c.expected == kOk ? kImageFlat : kImageNone) << c.name;
  }
}

TEST(GeometrySidecar, NamedAfterTheImage) {
  struct Case {
    const char* image;
    const char* sidecar;
  };
  const Case cases[] = {
      {"archive.tar", "archive.rvi"},     {"archive.tar.gz", "archive.tar.rvi"},  {"disk", "disk.rvi"},
      {"dir.v/image", "dir.v/image.rvi"}, {"jos\xC3\xA9.img", "jos\xC3\xA9.rvi"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("dir.v"));
    write_file(dir.file(c.image), std::string(kGoodImageBytes, '\0'));
    ImageHandle handle;
    EXPECT_EQ(probe_geometry_sidecar(handle, dir.file(c.image).c_str(), true), kErrUnsupported) << "no sidecar";
    write_file(dir.file(c.sidecar), kGoodSidecar);
    EXPECT_EQ(probe_geometry_sidecar(handle, dir.file(c.image).c_str(), true), kOk) << c.image;
  }
  ImageHandle handle;
  const std::string too_long = "/" + std::string(kHostPathMax, 'a');
  EXPECT_EQ(probe_geometry_sidecar(handle, too_long.c_str(), true), kErrUnsupported);
}

TEST(GeometrySidecar, MissingImageIsAnOpenFailure) {
  TempDir dir;
  write_file(dir.file("disk.rvi"), kGoodSidecar);
  ImageHandle handle;
  EXPECT_EQ(probe_geometry_sidecar(handle, dir.file("disk.img").c_str(), true), kErrOpen);
}

}  // namespace
}  // namespace rvx
