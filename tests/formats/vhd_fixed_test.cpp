/*
 * Tests the decoding, checking and opening of fixed VHD images, which are raw disk data followed
 * by a 512-byte footer. The footer tests edit a generated footer, decode it and pass it to the
 * rule check with a bare file size, so huge disks need no data. The open tests run the same path
 * over an in-memory stream, including read and size failures. The last tests convert real disks
 * with qemu-img and read them back through the library or the command-line tool. An edited footer
 * must be resealed before decoding unless a stale checksum is what is being tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "formats/vm/vhd.h"
#include "image/image_files.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the checksum back big-endian at offset 64, the offset also passed to vhd_checksum. Call
// it after the last edit, because any later change to the footer makes the checksum stale again.
void reseal(Bytes& footer) { store_be32(&footer[64], vhd_checksum(footer, 64)); }

TEST(VhdFooter, DecodesEveryField) {
  Bytes raw = test::vhd_fixed_footer(1000, 16, 63, 1000 * 16 * 63 * 512);
  // The generator's arguments do not cover the time stamp, unique id or saved state, so these are
  // set by hand at offsets 24, 68 and 84 to values that a decoder reading the wrong place would
  // miss.
  store_be32(&raw[24], 0x12345678);
  raw[68] = 0xAB;
  raw[84] = 1;
  reseal(raw);
  VhdFooter f;
  ASSERT_TRUE(decode_vhd_footer(raw, f));
  EXPECT_EQ(std::string(f.cookie.begin(), f.cookie.end()), "conectix");
  EXPECT_EQ(f.features, 2u);
  EXPECT_EQ(f.version, kVhdVersion);
  EXPECT_EQ(f.data_offset, kVhdNoDataOffset);
  EXPECT_EQ(f.time_stamp, 0x12345678u);
  EXPECT_EQ(f.current_size, 1000ull * 16 * 63 * 512);
  EXPECT_EQ(f.cylinders, 1000u);
  EXPECT_EQ(f.heads, 16u);
  EXPECT_EQ(f.sectors_per_track, 63u);
  EXPECT_EQ(f.disk_type, kVhdDiskFixed);
  EXPECT_EQ(f.unique_id[0], 0xAB);
  EXPECT_EQ(f.saved_state, 1u);
  EXPECT_TRUE(f.reserved_clear);
  EXPECT_TRUE(f.checksum_matches);
  EXPECT_FALSE(decode_vhd_footer(std::span(raw).first(511), f)) << "a short footer comes zero-filled to 512";
}

TEST(VhdFooter, FixedImageRules) {
  constexpr std::uint64_t kDisk = 20 * 4 * 17 * 512;
  const Bytes valid = test::vhd_fixed_footer(20, 4, 17, kDisk);
  struct Case {
    const char* name;
    std::function<void(Bytes&, std::uint64_t& file_size)> mutate;
    // True when the edit itself must decide the result: without a new checksum, the case would be
    // refused for the checksum and prove nothing about the field. False for the checksum cases and
    // for those that leave the footer bytes alone.
    bool reseal;
    ResultCode expected;
  };
  // The valid disk has 20 x 4 x 17 = 1360 sectors. With 21 cylinders the geometry claims 1428
  // sectors, more than the size holds, and is refused; with 19 it claims 1292 and is accepted.
  const Case cases[] = {
      {"valid", [](Bytes&, auto&) {}, false, kOk},
      {"checksum", [](Bytes& f, auto&) { f[67] ^= 1; }, false, kErrFormat},
      {"checksum of zero is still tested", [](Bytes& f, auto&) { store_be32(&f[64], 0); }, false, kErrFormat},
      {"version", [](Bytes& f, auto&) { store_be32(&f[12], 0x00020000); }, true, kErrFormat},
      {"dynamic disk type", [](Bytes& f, auto&) { store_be32(&f[60], 3); }, true, kErrFormat},
      {"data offset set", [](Bytes& f, auto&) { store_be64(&f[16], 512); }, true, kErrFormat},
      {"reserved byte", [](Bytes& f, auto&) { f[511] = 1; }, true, kErrFormat},
      {"reserved byte, first", [](Bytes& f, auto&) { f[85] = 1; }, true, kErrFormat},
      {"cookie is not examined", [](Bytes& f, auto&) { f[0] = 'X'; }, true, kOk},
      {"geometry beyond the size", [](Bytes& f, auto&) { store_be16(&f[56], 21); }, true, kErrFormat},
      {"geometry below the size", [](Bytes& f, auto&) { store_be16(&f[56], 19); }, true, kOk},
      {"largest geometry on a small disk (force_size)",
       [](Bytes& f, auto&) {
         // 65535 x 16 x 255 is 267382800 sectors, far above the 1360 on the disk, yet this exact
         // triple is accepted as a marker that the geometry is not to be compared with the size.
         store_be16(&f[56], 65535);
         f[58] = 16;
         f[59] = 255;
       },
       true, kOk},
      {"nearly the largest geometry",
       [](Bytes& f, auto&) {
         // One sector per track less and the exemption is gone: the geometry is compared with the
         // size again and refused as too large.
         store_be16(&f[56], 65535);
         f[58] = 16;
         f[59] = 254;
       },
       true, kErrFormat},
      {"size disagrees with the file", [](Bytes&, std::uint64_t& s) { s += 512; }, false, kErrFormat},
      {"huge current size", [](Bytes& f, auto&) { store_be64(&f[48], ~std::uint64_t{0}); }, true, kErrFormat},
  };
  for (const Case& c : cases) {
    Bytes raw = valid;
    // The file must be the disk plus one footer, here 696320 + 512 = 696832 bytes. The mismatch
    // case adds another 512.
    std::uint64_t file_size = kDisk + 512;
    c.mutate(raw, file_size);
    if (c.reseal) reseal(raw);
    VhdFooter footer;
    // Decoding succeeds even for the broken footers, since it just records facts such as
    // checksum_matches; refusing them is left to check_fixed_vhd_footer.
    ASSERT_TRUE(decode_vhd_footer(raw, footer));
    DiskGeometry g;
    EXPECT_EQ(check_fixed_vhd_footer(footer, file_size, 512, g), c.expected) << c.name;
  }
}

ResultCode open_bytes(const Bytes& file, DiskGeometry& g) {
  auto memory = std::make_shared<test::MemoryStream>(file);
  FlatImageState state;
  const ResultCode rc = open_vhd_fixed(state, test::memory_context(*memory), "", true);
  // On failure g keeps its earlier contents, so callers should look at it just after a kOk.
  if (rc == kOk) g = state.geometry;
  return rc;
}

TEST(VhdFixed, FooterLengthFromTheFileSize) {
  Bytes data = test::sector_pattern(2 * 2 * 3);
  Bytes footer = test::vhd_fixed_footer(2, 2, 3, data.size());
  DiskGeometry g;

  // The remainder of the file size modulo 512 tells the footer's length: 6656 bytes leave 0 for a
  // full footer, 6655 leave 511 for a short one, and 6657 leave 1, which is refused.
  Bytes full = data;
  full.insert(full.end(), footer.begin(), footer.end());
  ASSERT_EQ(open_bytes(full, g), kOk);
  EXPECT_EQ(g.total_sectors, 12u);
  EXPECT_EQ(g.heads, 2u);
  EXPECT_EQ(g.sectors_per_track, 3u);
  EXPECT_EQ(g.bytes_per_sector, 512u);

  Bytes short_footer = data;
  // The dropped byte is a reserved one that is zero in a valid footer, so zero-filling restores
  // the same 512 bytes and the checksum still matches.
  short_footer.insert(short_footer.end(), footer.begin(), footer.begin() + 511);
  EXPECT_EQ(open_bytes(short_footer, g), kOk) << "a 511-byte footer";

  Bytes odd = full;
  odd.push_back(0);
  EXPECT_EQ(open_bytes(odd, g), kErrFormat);
  EXPECT_EQ(open_bytes(Bytes(510), g), kErrFormat);
  EXPECT_EQ(open_bytes(Bytes(), g), kErrFormat);
  EXPECT_EQ(open_bytes(Bytes(512), g), kErrFormat) << "zeros are no footer";
  // A footer with no data before it describes a disk of size 0, which opens with zero sectors.
  Bytes lone_footer = test::vhd_fixed_footer(0, 0, 0, 0);
  EXPECT_EQ(open_bytes(lone_footer, g), kOk);
  EXPECT_EQ(g.total_sectors, 0u);

  auto memory = std::make_shared<test::MemoryStream>(full);
  memory->fail_read_at = 1;
  FlatImageState state;
  EXPECT_EQ(open_vhd_fixed(state, test::memory_context(*memory), "", true), kErrRead);
  memory->fail_size = true;
  EXPECT_EQ(open_vhd_fixed(state, test::memory_context(*memory), "", true), kErrSize);
  // The same state went through both failed opens, and neither may leave a stream behind in it.
  EXPECT_FALSE(state.stream);
}

// The footer's geometry stops at 65535 x 16 x 255 sectors (about 127 GiB)
// and exact-size producers round it down: the current size is the disk.
TEST(VhdFooter, SectorCountFromTheCurrentSize) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  struct Case {
    const char* name;
    std::uint16_t cylinders;
    std::uint8_t heads;
    std::uint8_t sectors;
    std::uint64_t current_size;
    ResultCode expected;
    // 64 bits wide because 2 TiB gives 2^32 sectors, which would wrap to 0 in 32 bits. The
    // expected count is the current size divided by 512 and rounded down: 696420 bytes give 1360.
    std::uint64_t total_sectors;
  };
  const Case cases[] = {
      {"geometry equals the size", 20, 4, 17, 20 * 4 * 17 * 512, kOk, 1360},
      {"geometry one cylinder short", 19, 4, 17, 20 * 4 * 17 * 512, kOk, 1360},
      {"a partial last sector is not addressed", 20, 4, 17, 20 * 4 * 17 * 512 + 100, kOk, 1360},
      {"200 GiB at the capped geometry", 65535, 16, 255, 200 * kGiB, kOk, 419430400},
      {"the largest 32-bit sector count", 65535, 16, 255, 0xFFFFFFFFull * 512, kOk, 0xFFFFFFFFu},
      {"2 TiB: 2^32 sectors", 65535, 16, 255, 0x100000000ull * 512, kOk, 0x100000000ull},
      {"3 TiB", 65535, 16, 255, 3ull << 40, kOk, 3ull << 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VhdFooter footer;
    ASSERT_TRUE(decode_vhd_footer(test::vhd_fixed_footer(c.cylinders, c.heads, c.sectors, c.current_size), footer));
    DiskGeometry g;
    ASSERT_EQ(check_fixed_vhd_footer(footer, c.current_size + 512, 512, g), c.expected);
    if (c.expected != kOk) continue;
    EXPECT_EQ(g.total_sectors, c.total_sectors);
    EXPECT_EQ(g.heads, c.heads);
    EXPECT_EQ(g.sectors_per_track, c.sectors);
    EXPECT_EQ(g.bytes_per_sector, 512u);
  }
}

TEST(VhdFixed, CurrentSizeBeyondTheGeometryIsReadable) {
  // 17 sectors of data under a geometry of 2 x 2 x 3 = 12, so sectors 12 to 16 can be reached only
  // if the limit comes from the current size.
  Bytes data = test::sector_pattern(2 * 2 * 3 + 5);
  Bytes footer = test::vhd_fixed_footer(2, 2, 3, data.size());
  Bytes file = data;
  file.insert(file.end(), footer.begin(), footer.end());
  auto memory = std::make_shared<test::MemoryStream>(file);
  ImageHandle handle;
  {
    auto state = std::make_unique<FlatImageState>();
    ASSERT_EQ(open_vhd_fixed(*state, test::memory_context(*memory), "", true), kOk);
    // The handle takes over the state here, so reads from now on go through the handle.
    adopt_flat_state(handle, kImageVhdFixed, std::move(state));
  }
  DiskGeometry g;
  image_geometry(handle, g);
  EXPECT_EQ(g.total_sectors, 17u);
  std::vector<std::uint8_t> sector(512);
  EXPECT_EQ(image_read(handle, 16 * 512, 512, sector.data()), kOk);
  // The pattern starts each sector with its own number, which proves that the read came from the
  // right offset.
  EXPECT_EQ(load_le32(sector.data()), 16u);
  // Byte 17 x 512 = 8704 exists in the file, but it is the footer's first byte, so the read must
  // be refused and not return footer bytes.
  EXPECT_EQ(image_read(handle, 17 * 512, 512, sector.data()), kErrUnsupported) << "the footer is not disk";
}

TEST(VhdFixed, ImageMadeByQemuImg) {
  RVX_REQUIRE_TOOL("qemu-img");
  test::TempDir dir;
  const std::string raw = dir.file("disk.raw");
  const std::string vhd = dir.file("disk.vhd");
  const Bytes data = test::sector_pattern(4096);  // 2 MiB
  test::write_file(raw, data);
  const auto made = test::run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed", raw, vhd});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  const Bytes file = test::read_file(vhd);
  ASSERT_GE(file.size(), 512u);
  VhdFooter footer;
  ASSERT_TRUE(decode_vhd_footer(std::span(file).last(512), footer));

  ImageHandle handle;
  ASSERT_EQ(detect_and_open(handle, vhd.c_str(), true), kOk);
  EXPECT_EQ(handle.type, kImageVhdFixed);
  DiskGeometry g;
  image_geometry(handle, g);
  // The product fits 32 bits even at the field limits: 65535 x 255 x 255 = 4261413375.
  EXPECT_EQ(g.total_sectors, std::uint32_t{footer.cylinders} * footer.heads * footer.sectors_per_track);
  EXPECT_EQ(g.heads, footer.heads);
  EXPECT_EQ(g.sectors_per_track, footer.sectors_per_track);
  EXPECT_EQ(g.bytes_per_sector, 512u);
  ASSERT_GE(g.capacity(), data.size() - 63 * 16 * 512) << "CHS may round the size down by less than a cylinder";

  // The smaller of the two sizes keeps std::equal from running past the end of data if the image
  // has the larger capacity.
  const std::uint32_t readable = static_cast<std::uint32_t>(std::min<std::uint64_t>(g.capacity(), data.size()));
  Bytes back(readable);
  ASSERT_EQ(image_read(handle, 0, readable, back.data()), kOk);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
}

// A 200 GiB disk converted with qemu-img: the partition lies beyond the
// 127 GiB that the footer's geometry can describe, and is listed and read.
// The files are sparse; only the partition table and the volume hold data.
// force_size keeps the disk's exact size and marks the footer with the
// largest geometry.
TEST(VhdFixed, ExactSizeImageFromQemuImg) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  test::TempDir dir;
  // The partition starts at sector 2048, which is the byte offset 1048576 given to mcopy, and its
  // 7168 KiB fill the rest of the 8 MiB. With set -e a failing step ends the script, so one exit
  // code covers them all.
  const std::string script = "set -e; cd " + test::shell_quote(dir.path()) +
                             "; truncate -s 8M disk.img"
                             "; echo 'start=2048, type=6' | sfdisk -q disk.img"
                             "; mkfs.fat --offset=2048 disk.img 7168 >/dev/null; echo exact > e.txt"
                             "; MTOOLS_SKIP_CHECK=1 mcopy -i disk.img@@1048576 e.txt ::E.TXT"
                             "; qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on disk.img disk.vhd";
  const auto made = test::run_shell(script);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string vhd = dir.file("disk.vhd");
  ASSERT_EQ(std::filesystem::file_size(vhd), 8u * 1024 * 1024 + 512);
  const auto got = test::run_rvx({"G", vhd, "0", "E.TXT", dir.path() + "/"});
  EXPECT_EQ(got.exit_code, 0) << got.out;
  const Bytes e = test::read_file(dir.file("E.TXT"));
  EXPECT_EQ(std::string(e.begin(), e.end()), "exact\n");
}

TEST(VhdFixed, DiskOver127GiBFromQemuImg) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  test::TempDir dir;
  // Sector 314572800 lies at 150 GiB, above the geometry's limit of 267382800 sectors. The 1440
  // KiB volume is exactly the partition's 2880 sectors, and conv=notrunc keeps dd from cutting the
  // 200 GiB disk off behind it.
  const std::string script = "set -e; cd " + test::shell_quote(dir.path()) +
                             "; truncate -s 200G disk.img"
                             "; echo 'start=314572800, size=2880, type=1' | sfdisk -q disk.img"
                             "; mkfs.fat -C vol.img 1440 >/dev/null; echo far away > far.txt"
                             "; MTOOLS_SKIP_CHECK=1 mcopy -i vol.img far.txt ::FAR.TXT"
                             "; dd if=vol.img of=disk.img bs=512 seek=314572800 conv=notrunc status=none"
                             "; qemu-img convert -f raw -O vpc -o subformat=fixed disk.img disk.vhd; rm disk.img";
  const auto made = test::run_shell(script);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string vhd = dir.file("disk.vhd");
  std::string done;
  // The tool's output is compared byte for byte, so the expected closing message is converted from
  // UTF-8 to code page 932 first.
  ASSERT_TRUE(utf8_to_cp932("正常に終了しました。\n", done));

  const auto listed = test::run_rvx({vhd});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out, "0 01[DOS FAT12] 1MB 314572800-\n" + done);

  const auto got = test::run_rvx({"G", vhd, "0", "FAR.TXT", dir.path()});
  EXPECT_EQ(got.exit_code, 0) << got.out;
  EXPECT_EQ(got.out, done);
  const Bytes far = test::read_file(dir.file("FAR.TXT"));
  EXPECT_EQ(std::string(far.begin(), far.end()), "far away\n");
}

}  // namespace
}  // namespace rvx
