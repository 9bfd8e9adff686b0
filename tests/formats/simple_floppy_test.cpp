/*
 * Checks the decoders of FDI, sized-header and ROM-disk floppy images, first alone and then behind
 * detection and opening. Small builders make a valid header, and the decode tests bend it rule by
 * rule and pass it to the decoder with a file size, so no file is involved. The detection tests
 * put numbered sectors behind such a header, write the result to a temporary directory and compare
 * type, geometry and the sector numbers read back through the handle. The last test opens memory
 * streams that fail on request, which fixes the error each step gives.
 */
#include "formats/retro/simple_floppy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "formats/header_decode_cases.h"
#include "image/format_table.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::DecodeCase;
using test::run_decode_cases;

using Bytes = std::vector<std::uint8_t>;

// The fields are little-endian. The data size at offset 12 is the product of the four geometry
// values, so the header agrees with itself until a case changes one of them. Just 32 of the 4,096
// header bytes are built, as much as the decoder is given.
Bytes fdi_header(std::uint32_t cylinders, std::uint32_t heads, std::uint32_t sectors, std::uint32_t bps) {
  Bytes h(32);
  store_le32(&h[4], 0x90);  // the disk type byte producers write; never examined
  store_le32(&h[8], 4096);
  store_le32(&h[12], cylinders * heads * sectors * bps);
  store_le32(&h[16], bps);
  store_le32(&h[20], sectors);
  store_le32(&h[24], heads);
  store_le32(&h[28], cylinders);
  return h;
}

// The fields are big-endian, and file_size counts the header too. Bytes 8 to 15 stay zero, as the
// decoder demands.
Bytes sized_header(std::uint32_t file_size, std::uint16_t header_size) {
  Bytes h(16);
  store_be16(&h[0], 0x0108);
  store_be32(&h[2], file_size);
  store_be16(&h[6], header_size);
  return h;
}

TEST(Fdi, TwoHdFloppyAndItsRules) {
  const Bytes valid = fdi_header(77, 2, 8, 1024);
  const std::uint64_t size = 4096 + 1261568;
  ASSERT_EQ(size, 1265664u);
  HddLayout layout;
  ASSERT_EQ(decode_fdi(valid, size, layout), kOk);
  EXPECT_EQ(layout.data_offset, 4096u);
  EXPECT_EQ(layout.geometry.total_sectors, 1232u);
  EXPECT_EQ(layout.geometry.heads, 2u);
  EXPECT_EQ(layout.geometry.sectors_per_track, 8u);
  EXPECT_EQ(layout.geometry.bytes_per_sector, 1024u);

  // Adding 4 GiB leaves the low 32 bits of the size unchanged, so that case is refused only if
  // sizes are compared in 64 bits.
  run_decode_cases(
      decode_fdi, valid, size,
      {
          {"header size not 4096", [](Bytes& h, auto&) { store_le32(&h[8], 512); }, kErrFormat},
          {"data size disagrees with the file", [](Bytes& h, auto&) { store_le32(&h[12], 1261568 - 1024); },
           kErrFormat},
          {"file one byte longer", [](Bytes&, std::uint64_t& s) { ++s; }, kErrFormat},
          {"geometry disagrees with the data", [](Bytes& h, auto&) { store_le32(&h[28], 76); }, kErrFormat},
          {"file of 4 GiB more", [](Bytes&, std::uint64_t& s) { s += std::uint64_t{1} << 32; }, kErrFormat},
          {"no sectors",
           [](Bytes& h, std::uint64_t& s) {
             // Header and file agree on a data size of 0 here, so the refusal has to come from the
             // empty geometry itself.
             store_le32(&h[12], 0);
             store_le32(&h[28], 0);
             s = 4096;
           },
           kErrFormat},
          {"sectors of no bytes",
           [](Bytes& h, std::uint64_t& s) {
             store_le32(&h[12], 0);
             store_le32(&h[16], 0);
             s = 4096;
           },
           kErrFormat},
          {"other bytes of the first words", [](Bytes& h, auto&) { store_le32(&h[0], 0xFFFFFFFF); }, kOk},
      });
  const Bytes cut(valid.begin(), valid.end() - 1);
  EXPECT_EQ(decode_fdi(cut, size, layout), kErrFormat) << "a header cut short";
}

// The HDI layout is split at 4,121,440 data bytes: a floppy below, a hard
// disk from there on, and each container refuses the other's files.
TEST(Fdi, SplitWithHdiAtTheSmallestHardDisk) {
  struct Case {
    std::uint32_t cylinders;
    ResultCode fdi;
    ResultCode hdi;
  };
  const Case cases[] = {{4121439, kOk, kErrFormat}, {4121440, kErrFormat, kOk}};
  for (const Case& c : cases) {
    HddLayout layout;
    // One head, one sector and one byte per sector make the data size equal the cylinder count, so
    // the two cases lie a single byte apart at the limit.
    const Bytes header = fdi_header(c.cylinders, 1, 1, 1);
    EXPECT_EQ(decode_fdi(header, 4096 + std::uint64_t{c.cylinders}, layout), c.fdi) << c.cylinders;
    EXPECT_EQ(decode_hdi(header, 4096 + std::uint64_t{c.cylinders}, layout), c.hdi) << c.cylinders;
  }
}

TEST(SizedHeader, StandardSizesAndItsRules) {
  // The header holds no geometry, so it follows from the file size less the header: 1,474,560 data
  // bytes give 2880 sectors of 512, and 1,261,568 give 1232 of 1024.
  const Bytes valid = sized_header(16 + 1474560, 16);
  HddLayout layout;
  ASSERT_EQ(decode_sized_header(valid, 16 + 1474560, layout), kOk);
  EXPECT_EQ(layout.data_offset, 16u);
  EXPECT_EQ(layout.geometry.total_sectors, 2880u);
  EXPECT_EQ(layout.geometry.sectors_per_track, 18u);
  EXPECT_EQ(layout.geometry.heads, 2u);
  EXPECT_EQ(layout.geometry.bytes_per_sector, 512u);

  ASSERT_EQ(decode_sized_header(sized_header(1024 + 1261568, 1024), 1024 + 1261568, layout), kOk);
  EXPECT_EQ(layout.data_offset, 1024u);
  EXPECT_EQ(layout.geometry.total_sectors, 1232u);
  EXPECT_EQ(layout.geometry.bytes_per_sector, 1024u);

  run_decode_cases(
      decode_sized_header, valid, 16 + 1474560,
      {
          {"magic", [](Bytes& h, auto&) { h[1] = 0x09; }, kErrFormat},
          {"magic stored the other way", [](Bytes& h, auto&) { std::swap(h[0], h[1]); }, kErrFormat},
          {"file size field one less", [](Bytes& h, auto&) { store_be32(&h[2], 16 + 1474559); }, kErrFormat},
          {"data of 1,474,561 bytes",
           [](Bytes& h, std::uint64_t& s) {
             // The size field and the file agree, so what is left to refuse is a data size that no
             // known floppy has.
             store_be32(&h[2], 16 + 1474561);
             s = 16 + 1474561;
           },
           kErrFormat},
          {"header larger than the file", [](Bytes& h, auto&) { store_be16(&h[6], 0xFFFF); }, kErrFormat},
          {"data starting inside the header",
           [](Bytes& h, std::uint64_t& s) {
             // The data size is a valid 1,474,560 and the field matches the file; only a header
             // size below 16 is wrong.
             store_be32(&h[2], 8 + 1474560);
             store_be16(&h[6], 8);
             s = 8 + 1474560;
           },
           kErrFormat},
          {"file of 4 GiB more", [](Bytes&, std::uint64_t& s) { s += std::uint64_t{1} << 32; }, kErrFormat},
      });
  for (std::size_t i = 8; i < 16; ++i) {
    Bytes header = valid;
    header[i] = 1;
    EXPECT_EQ(decode_sized_header(header, 16 + 1474560, layout), kErrFormat) << "reserved byte " << i;
  }
  const Bytes cut(valid.begin(), valid.end() - 1);
  EXPECT_EQ(decode_sized_header(cut, 16 + 1474560, layout), kErrFormat) << "a header cut short";
}

TEST(RomDisk, OnlyTheExactSize) {
  HddLayout layout;
  // The file must have 524,288 bytes, yet the geometry covers 512 * 512 = 262,144 of them, and a
  // file of just that half is refused below. The last size tried has 524,288 in its low 32 bits,
  // so it would pass if cut to 32 bits.
  ASSERT_EQ(decode_rom_disk(524288, layout), kOk);
  EXPECT_EQ(layout.data_offset, 0u);
  EXPECT_EQ(layout.geometry.total_sectors, 512u);
  EXPECT_EQ(layout.geometry.heads, 2u);
  EXPECT_EQ(layout.geometry.sectors_per_track, 8u);
  EXPECT_EQ(layout.geometry.bytes_per_sector, 512u);
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{262144}, std::uint64_t{524287}, std::uint64_t{524289},
                             std::uint64_t{1} << 32 | 524288}) {
    EXPECT_EQ(decode_rom_disk(size, layout), kErrFormat) << size;
  }
}

// Every sector holds its number, so a disk read from the wrong offset shows.
Bytes patterned_file(const Bytes& header, std::uint32_t data_offset, std::uint32_t sectors, std::uint32_t bps,
                     std::uint64_t file_size) {
  // The header is padded with zeros up to data_offset. file_size must not be less than data_offset
  // plus the sectors, since resize would then cut the data; any rest is 0xEE, as in the second
  // half of the ROM files.
  Bytes file = header;
  file.resize(data_offset);
  const Bytes data = test::sector_pattern(sectors, bps);
  file.insert(file.end(), data.begin(), data.end());
  file.resize(file_size, 0xEE);
  return file;
}

// 0xFFFFFFFF stands for a failed read; no file here has that many sectors, so it cannot pass for a
// sector number.
std::uint32_t sector_number_at(ImageHandle& handle, std::uint64_t offset) {
  std::uint8_t bytes[4] = {};
  if (image_read(handle, offset, 4, bytes) != kOk) return 0xFFFFFFFF;
  return load_le32(bytes);
}

// Found by extension and by the fallback order alone, with the sectors at
// the data offset, the last one readable and nothing beyond the capacity.
TEST(SimpleFloppyOpen, DetectedByExtensionAndFallback) {
  test::TempDir dir;
  struct Case {
    const char* name;
    Bytes file;
    ImageType type;
    std::uint32_t sectors;
    std::uint32_t bps;
  };
  // A.FDI.bin, sized and ROM do not end in an extension of their type, so the fallback must find
  // them. hard.fdi has 8160 * 512 = 4,177,920 data bytes, above the limit of 4,121,440, and so
  // opens as HDI.
  const Case cases[] = {
      {"a.fdi", patterned_file(fdi_header(77, 2, 8, 1024), 4096, 1232, 1024, 1265664), kImageFdi, 1232, 1024},
      {"A.FDI.bin", patterned_file(fdi_header(80, 2, 9, 512), 4096, 1440, 512, 4096 + 737280), kImageFdi, 1440, 512},
      {"sized", patterned_file(sized_header(256 + 1228800, 256), 256, 2400, 512, 256 + 1228800), kImageSizedHeader,
       2400, 512},
      {"sized.d88x", patterned_file(sized_header(16 + 655360, 16), 16, 1280, 512, 16 + 655360), kImageSizedHeader, 1280,
       512},
      // Each of the two containers of the HDI layout finds the other's file
      // in the fallback order.
      {"floppy.hdi", patterned_file(fdi_header(77, 2, 8, 1024), 4096, 1232, 1024, 1265664), kImageFdi, 1232, 1024},
      {"hard.fdi", patterned_file(fdi_header(60, 8, 17, 512), 4096, 8160, 512, 4096 + 8160 * 512), kImageHdi, 8160,
       512},
      {"a.rom", patterned_file({}, 0, 512, 512, 524288), kImageRomDisk, 512, 512},
      {"ROM", patterned_file({}, 0, 512, 512, 524288), kImageRomDisk, 512, 512},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    test::write_file(path, c.file);
    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, path.c_str(), true), kOk) << c.name;
    EXPECT_EQ(handle.type, c.type) << c.name;
    DiskGeometry g;
    image_geometry(handle, g);
    EXPECT_EQ(g.total_sectors, c.sectors) << c.name;
    EXPECT_EQ(g.bytes_per_sector, c.bps) << c.name;
    EXPECT_EQ(sector_number_at(handle, 0), 0u) << c.name;
    EXPECT_EQ(sector_number_at(handle, std::uint64_t{c.sectors - 1} * c.bps), c.sectors - 1) << c.name;
    Bytes sector(c.bps);
    EXPECT_EQ(image_read(handle, std::uint64_t{c.sectors} * c.bps, c.bps, sector.data()), kErrUnsupported) << c.name;
    image_close(handle);
  }
}

// Files that are nearly one of these: each probe refuses, so the detector
// ends with nothing, and the file is left as it was.
TEST(SimpleFloppyOpen, NearMissesOpenAsNothing) {
  test::TempDir dir;
  Bytes fdi_short = patterned_file(fdi_header(77, 2, 8, 1024), 4096, 1232, 1024, 1265664);
  fdi_short.pop_back();
  Bytes sized_reserved = patterned_file(sized_header(16 + 1474560, 16), 16, 2880, 512, 16 + 1474560);
  sized_reserved[15] = 1;
  // short.fdi lacks its last data byte, reserved has byte 15 set, long.rom is one byte too long,
  // and header.fdi ends before the 32 header bytes do.
  const std::pair<const char*, Bytes> cases[] = {
      {"short.fdi", fdi_short},
      {"reserved", sized_reserved},
      {"long.rom", Bytes(524289, 0xF6)},
      {"header.fdi", Bytes(20, 0)},
  };
  for (const auto& [name, bytes] : cases) {
    const std::string path = dir.file(name);
    test::write_file(path, bytes);
    ImageHandle handle;
    EXPECT_EQ(detect_and_open(handle, path.c_str(), false), kErrUnsupported) << name;
    image_close(handle);
    // Read back after the close, so a write made by either the open or the close would show.
    EXPECT_EQ(test::read_file(path), bytes) << name;
  }
}

// The open's own steps over a memory stream: a header read that fails, a
// size that cannot be had, a write that fails, and nothing held after a
// failed open.
TEST(SimpleFloppyOpen, StreamFailures) {
  auto memory =
      std::make_shared<test::MemoryStream>(patterned_file(sized_header(16 + 737280, 16), 16, 1440, 512, 16 + 737280));
  FlatImageState state;
  ASSERT_EQ(open_hdd<kSizedHeaderContainer>(state, test::memory_context(*memory), "", false), kOk);
  const std::uint8_t sector[512] = {};
  memory->fail_write_at = memory->writes + 1;
  EXPECT_EQ(state.write(0, 512, sector), kErrWrite);
  // Drops the stream of the successful open, so the use count checked below concerns the failed
  // opens alone.
  state = FlatImageState{};

  // Only the next read fails; the later opens that need a header read it normally and get further.
  memory->fail_read_at = memory->reads + 1;
  EXPECT_EQ(open_hdd<kSizedHeaderContainer>(state, test::memory_context(*memory), "", false), kErrRead);
  memory->fail_size = true;
  EXPECT_EQ(open_hdd<kFdiContainer>(state, test::memory_context(*memory), "", false), kErrFormat)
      << "the header size field is checked before the size is asked for";
  // This header is valid, so the open goes on to ask for the size and fails there. A ROM disk has
  // no header and depends on the size alone.
  EXPECT_EQ(open_hdd<kSizedHeaderContainer>(state, test::memory_context(*memory), "", false), kErrSize);
  EXPECT_EQ(open_hdd<kRomDiskContainer>(state, test::memory_context(*memory), "", false), kErrSize);
  EXPECT_FALSE(state.stream);
  EXPECT_EQ(memory.use_count(), 1) << "no stream is held after a failure";

  // 15 bytes are one short of the sized header and 17 short of the FDI one, so the header read
  // fails before any rule is checked.
  auto short_file = std::make_shared<test::MemoryStream>(Bytes(15));
  EXPECT_EQ(open_hdd<kSizedHeaderContainer>(state, test::memory_context(*short_file), "", true), kErrRead);
  EXPECT_EQ(open_hdd<kFdiContainer>(state, test::memory_context(*short_file), "", true), kErrRead);
}

}  // namespace
}  // namespace rvx
