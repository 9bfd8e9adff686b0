/*
 * Checks how hard-disk container headers and file sizes become a layout of data offset and
 * geometry, first by calling each decoder directly on buffers built in memory. Those tests start
 * from a valid header and size, then change one or both to reach a particular rule. The open tests
 * go a level up: they run the opening steps over a memory stream with failures switched on, then
 * over real files in a temporary directory. There a sector written through the image layer is read
 * back straight from the host file, which ties the decoded offset to the bytes on disk.
 */
#include "formats/retro/pc98_hdd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "formats/header_decode_cases.h"
#include "formats/pc98_hdd_headers.h"
#include "image/format_table.h"
#include "image/host.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::DecodeCase;
using test::run_decode_cases;
using test::hdi;
using test::nhd;
using test::slh;
using test::vhd100;

using Header = std::vector<std::uint8_t>;

// The valid disk has 153 x 8 x 17 = 20808 sectors, so 10,653,696 data bytes after the 4096-byte
// header. The file size, the data size field and the product of the geometry have to agree; most
// of the cases below upset one of them and leave the others as they were.
TEST(Hdi, HeaderAndSizeRules) {
  const Header valid = hdi(153, 8, 17, 512);
  const std::uint64_t size = 4096 + 153 * 8 * 17 * 512;
  HddLayout layout;
  ASSERT_EQ(decode_hdi(valid, size, layout), kOk);
  EXPECT_EQ(layout.data_offset, 4096u);
  EXPECT_EQ(layout.geometry.total_sectors, 153u * 8 * 17);
  EXPECT_EQ(layout.geometry.heads, 8u);
  EXPECT_EQ(layout.geometry.sectors_per_track, 17u);
  EXPECT_EQ(layout.geometry.bytes_per_sector, 512u);

  run_decode_cases(
      decode_hdi, valid, size,
      {
          {"header size not 4096", [](Header& h, auto&) { store_le32(&h[8], 4095); }, kErrFormat},
          {"data size disagrees with the file", [](Header& h, auto&) { store_le32(&h[12], load_le32(&h[12]) - 512); },
           kErrFormat},
          {"file one byte longer", [](Header&, std::uint64_t& s) { ++s; }, kErrFormat},
          {"geometry disagrees with the data size", [](Header& h, auto&) { store_le32(&h[28], 152); }, kErrFormat},
          {"file of 4 GiB", [](Header&, std::uint64_t& s) { s += std::uint64_t{1} << 32; }, kErrFormat},
          {"zero heads", [](Header& h, auto&) { store_le32(&h[24], 0); }, kErrFormat},
          {"zero bytes per sector", [](Header& h, auto&) { store_le32(&h[16], 0); }, kErrFormat},
          {"product that wraps to the file size",
           [](Header& h, auto&) {
             // (2^29 + 153) x 136 = 17 x 2^32 + 153 x 8 x 17: only the
             // count wrapped to 32 bits matches the file.
             store_le32(&h[28], 0x20000000 + 153);
             // Heads takes over the factor 17 so that sectors can be 1 and heads x sectors stays
             // 136. The data size field keeps its valid value, so 32-bit arithmetic would find
             // nothing wrong here.
             store_le32(&h[24], 8 * 17);
             store_le32(&h[20], 1);
           },
           kErrFormat},
          {"all ones", [](Header& h, auto&) { std::fill(h.begin() + 12, h.end(), 0xFF); }, kErrFormat},
      });
}

TEST(Hdi, SmallestHardDisk) {
  // 4,121,440 bytes is the smallest data area of a hard disk; below it the
  // same layout is a floppy.
  HddLayout layout;
  // With one head, one sector and one byte per sector, the cylinder count is the data size in
  // bytes, so the limit can be hit exactly and then missed by one.
  EXPECT_EQ(decode_hdi(hdi(4121440, 1, 1, 1), 4096 + 4121440, layout), kOk);
  EXPECT_EQ(decode_hdi(hdi(4121439, 1, 1, 1), 4096 + 4121439, layout), kErrFormat);
}

// One cylinder is 8 x 33 = 264 sectors of 256 bytes, or 67584 bytes, so 10 cylinders give 2640
// sectors. The buffer holds just the 4-byte count, which is as much of the 256-byte header as the
// decoder needs.
TEST(Thd, CylinderCountGivesTheSize) {
  Header valid(4);
  store_le32(valid.data(), 10);
  HddLayout layout;
  ASSERT_EQ(decode_thd(valid, 256 + 10 * 67584, layout), kOk);
  EXPECT_EQ(layout.data_offset, 256u);
  EXPECT_EQ(layout.geometry.total_sectors, 2640u);
  EXPECT_EQ(layout.geometry.heads, 8u);
  EXPECT_EQ(layout.geometry.sectors_per_track, 33u);
  EXPECT_EQ(layout.geometry.bytes_per_sector, 256u);
  run_decode_cases(decode_thd, valid, 256 + 10 * 67584,
                   {
                       {"one byte short", [](Header&, std::uint64_t& s) { --s; }, kErrFormat},
                       {"one cylinder more", [](Header& h, auto&) { store_le32(h.data(), 11); }, kErrFormat},
                       {"count beyond 32-bit sectors",
                        [](Header& h, std::uint64_t& s) {
                          // The file size is computed in 64 bits and matches the count, so the
                          // size rule is met. What remains to refuse is 0xFFFFFFFF x 264 sectors,
                          // which a 32-bit sector count cannot hold.
                          store_le32(h.data(), 0xFFFFFFFF);
                          s = 256 + 0xFFFFFFFFull * 67584;
                        },
                        kErrFormat},
                   });
  // A bare header with no cylinders is a valid empty disk, unlike HDI, which has a minimum data
  // size.
  store_le32(valid.data(), 0);
  ASSERT_EQ(decode_thd(valid, 256, layout), kOk);
  EXPECT_EQ(layout.geometry.total_sectors, 0u);
}

// The header size comes from the header itself and sets where the data starts, so the file must be
// that size plus 100 x 8 x 17 x 512 bytes.
TEST(Nhd, MagicHeaderSizeAndGeometry) {
  const Header valid = nhd(512, 100, 8, 17, 512);
  const std::uint64_t size = 512 + 100 * 8 * 17 * 512;
  HddLayout layout;
  ASSERT_EQ(decode_nhd(valid, size, layout), kOk);
  EXPECT_EQ(layout.data_offset, 512u);
  EXPECT_EQ(layout.geometry.total_sectors, 13600u);
  run_decode_cases(
      decode_nhd, valid, size,
      {
          {"magic without its zero", [](Header& h, auto&) { h[14] = '1'; }, kErrFormat},
          {"magic in lower case", [](Header& h, auto&) { h[0] = 't'; }, kErrFormat},
          {"header size moves the data", [](Header& h, auto&) { store_le32(&h[272], 1024); }, kErrFormat},
          {"larger header, larger file",
           [](Header& h, std::uint64_t& s) {
             // Header and file both grow by 3584 bytes, which leaves the data area at 13600
             // sectors of 512 bytes and keeps the two in agreement.
             store_le32(&h[272], 4096);
             s += 4096 - 512;
           },
           kOk},
          {"file one byte short", [](Header&, std::uint64_t& s) { --s; }, kErrFormat},
          {"zero bytes per sector",
           [](Header& h, std::uint64_t& s) {
             // The file is cut to its header so that the zero product matches an empty data area.
             // The refusal then has to come from the sector size and not from a size mismatch.
             store_le16(&h[284], 0);
             s = 512;
           },
           kErrFormat},
          {"zero heads: no sectors",
           [](Header& h, std::uint64_t& s) {
             // Same 512-byte file as the case before, but here the sector size is still usable, so
             // zero heads simply means a disk without sectors.
             store_le16(&h[280], 0);
             s = 512;
           },
           kOk},
          {"all ones", [](Header& h, auto&) { std::fill(h.begin() + 272, h.begin() + 286, 0xFF); }, kErrFormat},
          {"header size beyond the file", [](Header& h, auto&) { store_le32(&h[272], 0xFFFFFFFF); }, kErrFormat},
      });
}

// 100 x 8 x 17 gives 13600 sectors, placed right after the 220-byte header. The magic counts with
// its ending zero, so a space in that place is refused.
TEST(Vhd100, MagicAndGeometry) {
  const Header valid = vhd100(512, 17, 8, 100);
  const std::uint64_t size = 220 + 512 * 17 * 8 * 100;
  HddLayout layout;
  ASSERT_EQ(decode_vhd100(valid, size, layout), kOk);
  EXPECT_EQ(layout.data_offset, 220u);
  EXPECT_EQ(layout.geometry.total_sectors, 13600u);
  EXPECT_EQ(layout.geometry.heads, 8u);
  EXPECT_EQ(layout.geometry.sectors_per_track, 17u);
  run_decode_cases(decode_vhd100, valid, size,
                   {
                       {"magic", [](Header& h, auto&) { h[6] = '1'; }, kErrFormat},
                       {"magic's zero", [](Header& h, auto&) { h[7] = ' '; }, kErrFormat},
                       {"file one byte longer", [](Header&, std::uint64_t& s) { ++s; }, kErrFormat},
                       {"zero bytes per sector",
                        [](Header& h, std::uint64_t& s) {
                          // Again the file shrinks to the header alone, so that size and product
                          // agree at zero and the sector size is what gets refused.
                          store_le16(&h[142], 0);
                          s = 220;
                        },
                        kErrFormat},
                       {"largest geometry",
                        [](Header& h, std::uint64_t& s) {
                          // Six bytes of 0xFF set every geometry field to its maximum. 65535 x 255
                          // x 255 is 4,261,413,375 sectors, still under 2^32, so even the largest
                          // header fits a 32-bit sector count. The size needs 64-bit arithmetic.
                          std::fill(h.begin() + 142, h.begin() + 148, 0xFF);
                          s = 220 + 65535ull * 255 * 255 * 65535;
                        },
                        kOk},
                   });
}

// SLH stores its data size apart from the geometry, and the two may differ by less than one
// cylinder, here 69632 bytes. Half a cylinder is 68 sectors, so the first three cases give 13600,
// 13532 and 13668 sectors: the count follows the data size and not the cylinders. A difference of
// one whole cylinder is refused.
TEST(Slh, DataWithinOneCylinderOfTheNominalSize) {
  constexpr std::uint64_t kCylinder = 8 * 17 * 512;
  struct Case {
    const char* name;
    std::uint64_t data_size;
    std::uint32_t cylinders;
    ResultCode expected;
  };
  const Case cases[] = {
      {"whole cylinders", 100 * kCylinder, 100, kOk},
      {"half a cylinder short", 100 * kCylinder - kCylinder / 2, 100, kOk},
      {"half a cylinder over", 100 * kCylinder + kCylinder / 2, 100, kOk},
      {"cylinder count one too large", 100 * kCylinder, 101, kErrFormat},
      {"cylinder count one too small", 100 * kCylinder, 99, kErrFormat},
      {"no cylinders, less than one of data", kCylinder - 512, 0, kOk},
      {"huge cylinder count", 100 * kCylinder, 0xFFFFFFFF, kErrFormat},
  };
  for (const Case& c : cases) {
    HddLayout layout;
    EXPECT_EQ(decode_slh(slh(c.data_size, 512, c.cylinders, 8, 17), 512 + c.data_size, layout), c.expected) << c.name;
    if (c.expected == kOk) {
      EXPECT_EQ(layout.geometry.total_sectors, c.data_size / 512) << c.name;
    }
  }
  run_decode_cases(
      decode_slh, slh(100 * kCylinder, 512, 100, 8, 17), 512 + 100 * kCylinder,
      {
          {"magic", [](Header& h, auto&) { h[3] = 'N'; }, kErrFormat},
          {"file one byte short", [](Header&, std::uint64_t& s) { --s; }, kErrFormat},
          {"zero bytes per sector", [](Header& h, auto&) { store_le32(&h[12], 0); }, kErrFormat},
          {"zero heads", [](Header& h, auto&) { store_le32(&h[20], 0); }, kErrFormat},
          {"huge shape", [](Header& h, auto&) { std::fill(h.begin() + 12, h.begin() + 28, 0xFF); }, kErrFormat},
          {"sector count beyond 32 bits",
           [](Header& h, std::uint64_t& s) {
             // 2^32 sectors of 512 bytes make 31,580,641 whole cylinders and a part of one, so the
             // rounded-down count stays within the one-cylinder tolerance. The sector count, one
             // more than 32 bits can hold, is what fails.
             const std::uint64_t data = (std::uint64_t{1} << 32) * 512;
             store_le64(&h[4], data);
             store_le32(&h[16], static_cast<std::uint32_t>(data / (8 * 17 * 512)));
             s = 512 + data;
           },
           kErrFormat},
          {"data size wraps with the header",
           [](Header& h, std::uint64_t& s) {
             // The data size becomes 2^64 - 101. Adding the 512-byte header wraps to 411, the file
             // size given, so a plain 64-bit sum would seem to match.
             store_le64(&h[4], ~std::uint64_t{0} - 100);
             s = 411;
           },
           kErrFormat},
      });
}

// Headerless disks are recognised by size alone. 69206016 bytes is 66 MiB, yet the geometry gives
// 128000 sectors, 800 cylinders of 8 x 20; the file size is not a whole multiple of that count, so
// it cannot be derived by dividing by a sector size.
TEST(RawDisks, SizeRules) {
  HddLayout layout;
  ASSERT_EQ(decode_raw66m(69206016, layout), kOk);
  EXPECT_EQ(layout.geometry.total_sectors, 128000u);
  EXPECT_EQ(layout.geometry.heads, 8u);
  EXPECT_EQ(layout.geometry.sectors_per_track, 20u);
  EXPECT_EQ(decode_raw66m(69206016 - 512, layout), kErrFormat);
  EXPECT_EQ(decode_raw66m(69206016 + 512, layout), kErrFormat);

  struct Case {
    std::uint64_t size;
    ResultCode expected;
    std::uint32_t sectors;
  };
  // Sizes must be whole MiB, and 64 heads x 32 sectors x 512 bytes is exactly one MiB, or 2048
  // sectors. The last case is one MiB below the limit: 2^32 - 2048 = 0xFFFFF800 sectors.
  const Case cases[] = {
      {0, kOk, 0},
      {1048576, kOk, 2048},
      {1048577, kErrFormat, 0},
      {1048576 - 512, kErrFormat, 0},
      {std::uint64_t{2048} << 30, kErrFormat, 0},  // 2 TiB: 2^32 sectors
      {(std::uint64_t{2048} << 30) - 1048576, kOk, 0xFFFFF800},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_raw_mib(c.size, layout), c.expected) << c.size;
    // The layout is shared by the whole loop and may still hold an earlier case's values, so it is
    // looked at only after a success.
    if (c.expected != kOk) continue;
    EXPECT_EQ(layout.geometry.total_sectors, c.sectors) << c.size;
    EXPECT_EQ(layout.geometry.heads, 64u);
    EXPECT_EQ(layout.geometry.sectors_per_track, 32u);
    EXPECT_EQ(layout.geometry.bytes_per_sector, 512u);
  }
}

// A buffer one byte shorter than the header is refused before any field of
// it is read.
TEST(HddDecoders, ShortHeaderBufferIsRefused) {
  Header thd(4);
  store_le32(thd.data(), 1);
  struct Case {
    const char* name;
    test::HeaderDecoder decode;
    Header header;
    std::uint64_t size;
  };
  // Each header is as long as its decoder requires, and each size matches its geometry, so the
  // full buffer must decode before the shortened one is tried.
  const Case cases[] = {
      {"HDI", decode_hdi, hdi(153, 8, 17, 512), 4096 + 153 * 8 * 17 * 512},
      {"THD", decode_thd, thd, 256 + 67584},
      {"NHD", decode_nhd, nhd(512, 2, 2, 2, 512), 512 + 2 * 2 * 2 * 512},
      {"VHD1.00", decode_vhd100, vhd100(256, 4, 2, 3), 220 + 256 * 4 * 2 * 3},
      {"SLH", decode_slh, slh(24 * 512, 512, 3, 2, 4), 512 + 24 * 512},
  };
  for (const Case& c : cases) {
    HddLayout layout;
    ASSERT_EQ(c.decode(c.header, c.size, layout), kOk) << c.name;
    // The file size passed stays correct, which leaves the missing byte as the reason for refusal.
    // In the NHD, VHD1.00 and SLH headers that byte lies past the last geometry field, so the
    // check has to be on the length of the buffer.
    const Header cut(c.header.begin(), c.header.end() - 1);
    EXPECT_EQ(c.decode(cut, c.size, layout), kErrFormat) << c.name;
  }
}

// The open's own steps, over a memory stream: opener results, header reads,
// size failures, and that a failed open holds nothing.
TEST(HddContainerOpen, StepsAndFailures) {
  const Header header = nhd(512, 2, 2, 2, 512);
  std::vector<std::uint8_t> file = header;
  // The resize adds zeros for the 8 data sectors, making a file of 4608 bytes.
  file.resize(512 + 2 * 2 * 2 * 512);
  auto memory = std::make_shared<test::MemoryStream>(file);

  FlatImageState state;
  ASSERT_EQ(open_hdd<kNhdContainer>(state, test::memory_context(*memory), "", false), kOk);
  EXPECT_TRUE(state.stream);
  EXPECT_EQ(state.data_offset, 512u);
  // One reference is the test's own and the other belongs to the opened state. Replacing the state
  // drops the second, which brings the count back to 1.
  EXPECT_EQ(memory.use_count(), 2);
  state = FlatImageState{};
  EXPECT_EQ(memory.use_count(), 1);

  // The failing read is counted from the reads already made, so it hits the header read of the
  // next open however many the first one used.
  memory->fail_read_at = memory->reads + 1;
  EXPECT_EQ(open_hdd<kNhdContainer>(state, test::memory_context(*memory), "", false), kErrRead);
  memory->fail_size = true;
  EXPECT_EQ(open_hdd<kNhdContainer>(state, test::memory_context(*memory), "", false), kErrSize);
  memory->fail_size = false;
  // The size failure has to be switched off first, or the open would stop there and never reach
  // the decoder that refuses the damaged magic.
  memory->bytes[0] = 'X';
  EXPECT_EQ(open_hdd<kNhdContainer>(state, test::memory_context(*memory), "", false), kErrFormat);
  EXPECT_FALSE(state.stream);
  EXPECT_EQ(memory.use_count(), 1) << "no stream is held after a failure";

  // Neither opener supplies a stream. A result of 1 means the opener declines and is passed on as
  // such, while 7 stands for any other failure and becomes an open error.
  auto declining = [](const char*, bool, StreamPtr&, void*) { return 1; };
  auto failing = [](const char*, bool, StreamPtr&, void*) { return 7; };
  EXPECT_EQ(open_hdd<kHdiContainer>(state, {.opener = declining}, "", true), kDeclined);
  EXPECT_EQ(open_hdd<kHdiContainer>(state, {.opener = failing}, "", true), kErrOpen);

  auto short_file = std::make_shared<test::MemoryStream>(Header(300));
  EXPECT_EQ(open_hdd<kNhdContainer>(state, test::memory_context(*short_file), "", true), kErrRead)
      << "file shorter than the header";
  // The raw container has no header to read, so the same 300 bytes fail on the size rule instead
  // of on a read.
  EXPECT_EQ(open_hdd<kRawMiBContainer>(state, test::memory_context(*short_file), "", true), kErrFormat);
}

// Reads straight from the host file, bypassing the image layer. An open or read failure gives an
// empty vector, which cannot equal the bytes a caller expects.
std::vector<std::uint8_t> bytes_at(const std::string& path, std::uint64_t offset, std::uint32_t length) {
  HostFile file;
  std::vector<std::uint8_t> bytes(length);
  if (!host_open(true, path.c_str(), file) || !host_read_at(offset, bytes.data(), file, length)) bytes.clear();
  return bytes;
}

// Writes just the header bytes and then extends the file, so the rest reads as zeros without being
// written. This also pads headers given in part, such as 32 of HDI's 4096 bytes.
void write_sparse(const std::string& path, std::uint64_t size, const Header& header) {
  test::write_file(path, header);
  std::filesystem::resize_file(path, size);
}

TEST(HddContainerOpen, FilesOpenThroughTheirProbes) {
  test::TempDir dir;
  struct Case {
    const char* name;
    Header header;
    std::uint64_t size;
    ImageType type;
    std::uint32_t data_offset;
    std::uint32_t sectors;
  };
  // 40 x 8 x 32 sectors of 512 bytes is 5,242,880 bytes, enough to pass the HDI minimum that the
  // other containers' tiny disks would miss.
  Header hdi_file = hdi(40, 8, 32, 512);
  const Case cases[] = {
      {"a.hdi", hdi_file, 4096 + 40 * 8 * 32 * 512, kImageHdi, 4096, 40 * 8 * 32},
      {"a.thd",
       [] {
         Header h(4);
         store_le32(h.data(), 3);
         return h;
       }(),
       256 + 3 * 67584, kImageThd, 256, 3 * 264},
      {"a.nhd", nhd(1024, 3, 2, 4, 512), 1024 + 3 * 2 * 4 * 512, kImageNhd, 1024, 24},
      {"a.hdd", vhd100(256, 4, 2, 3), 220 + 256 * 4 * 2 * 3, kImageVhd100, 220, 24},
      {"a.slh", slh(24 * 512, 512, 3, 2, 4), 512 + 24 * 512, kImageSlh, 512, 24},
      {"a.raw", {}, 69206016, kImageRaw66M, 0, 128000},
      {"a.h1", {}, 2 * 1048576, kImageRawMiB, 0, 4096},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    write_sparse(path, c.size, c.header);
    ImageHandle handle;
    ASSERT_EQ(image_format_for(c.type)->probe(handle, path.c_str(), false, {}), kOk) << c.name;
    EXPECT_EQ(handle.type, c.type) << c.name;
    DiskGeometry g;
    image_geometry(handle, g);
    EXPECT_EQ(g.total_sectors, c.sectors) << c.name;
    const std::uint32_t bps = g.bytes_per_sector;
    // Byte offset of the last sector, for the NHD case 23 x 512 = 11776. Every case has at least
    // one sector; with none, the subtraction would wrap.
    const std::uint64_t last = (std::uint64_t{g.total_sectors} - 1) * bps;
    std::vector<std::uint8_t> sector(bps, 0xC3);
    ASSERT_EQ(image_write(handle, last, bps, sector.data()), kOk) << c.name;
    EXPECT_EQ(image_read(handle, last, bps, sector.data()), kOk) << c.name;
    // Starting one byte later, a full sector would end one byte past the disk, so the transfer is
    // refused.
    EXPECT_EQ(image_read(handle, last + 1, bps, sector.data()), kErrUnsupported) << c.name;
    image_close(handle);
    EXPECT_EQ(std::filesystem::file_size(path), c.size) << c.name << ": the file never grows";
    // Two bytes across the start of the last sector: the zero before it shows that its neighbour
    // was left alone, and 0xC3 shows that the write landed at data offset plus disk offset. For
    // NHD that means reading from 1024 + 11776 - 1.
    const auto around = bytes_at(path, c.data_offset + last - 1, 2);
    EXPECT_EQ(around, (std::vector<std::uint8_t>{0x00, 0xC3})) << c.name;
  }
}

TEST(HddContainerOpen, EmptyDisksRefuseEveryNonEmptyTransfer) {
  test::TempDir dir;
  // Four zero bytes are a cylinder count of zero, so this 256-byte file is all header. The second
  // file has no bytes at all, which the whole-MiB rule accepts.
  Header thd(4);
  write_sparse(dir.file("e.thd"), 256, thd);
  write_sparse(dir.file("e.h0"), 0, {});
  for (const char* name : {"e.thd", "e.h0"}) {
    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, dir.file(name).c_str(), true), kOk) << name;
    DiskGeometry g;
    image_geometry(handle, g);
    EXPECT_EQ(g.total_sectors, 0u) << name;
    std::uint8_t byte = 0;
    // Offset 0 is already the end of an empty disk, so a single byte is out of range, while a
    // transfer of no bytes still fits.
    EXPECT_EQ(image_read(handle, 0, 1, &byte), kErrUnsupported) << name;
    EXPECT_EQ(image_read(handle, 0, 0, &byte), kOk) << name;
  }
}

TEST(HddContainerOpen, HdiOf4GiBIsRefused) {
  test::TempDir dir;
  const std::string path = dir.file("big.hdi");
  // The geometry multiplies to exactly 2^32 bytes, which the helper's 32-bit product stores as a
  // data size of 0. The file really is 4 GiB plus the header, so a size comparison cut to 32 bits
  // would wrongly agree.
  write_sparse(path, (std::uint64_t{1} << 32) + 4096, hdi(0x10000, 0x10, 0x10, 0x100));
  FlatImageState state;
  EXPECT_EQ(open_hdd<kHdiContainer>(state, {}, path.c_str(), true), kErrFormat);
}

}  // namespace
}  // namespace rvx
