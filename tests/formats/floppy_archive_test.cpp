// Compressed floppy archives at the image layer: the entry walk and the
// floppy-list text, the selection with its refusals (each with its reason),
// reads of raw, compressed and filled cylinders with one cylinder held,
// bounded decoding of hostile payloads, and writes that are always refused.
#include "formats/retro/floppy_archive.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "formats/floppy_archive_builder.h"
#include "support/memory_image.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::CylinderKind;

constexpr std::size_t kEntry = 94;  // the first entry's start

// 2 heads of 8 sectors of 512 bytes: 8 KiB cylinders, 4 of them, stored
// compressed, raw, filled (0xE5) and compressed.
test::ArchivedFloppy small_floppy(const std::string& name = "SMALL") {
  test::ArchivedFloppy f;
  f.name = name;
  f.sectors_per_track = 8;
  f.flat = test::sector_pattern(64);
  std::fill(f.flat.begin() + 2 * 8192, f.flat.begin() + 3 * 8192, 0xE5);
  for (std::size_t i = 3 * 8192; i < 4 * 8192; i += 3) f.flat[i] = 0;  // some matches in the last one
  f.kinds = {CylinderKind::Compressed, CylinderKind::Raw, CylinderKind::Filled, CylinderKind::Compressed};
  // Each compressed cylinder ends in the middle of its last match.
  f.coding.overrun_last_match = true;
  return f;
}

struct Opened {
  std::shared_ptr<MemoryStream> memory;
  FloppyArchiveState state;
  ResultCode rc = kErrUnsupported;
};

std::unique_ptr<Opened> open_bytes(const Bytes& bytes, bool read_only = true) {
  auto o = std::make_unique<Opened>();
  o->memory = std::make_shared<MemoryStream>(bytes);
  o->rc = open_floppy_archive(o->state, test::memory_context(*o->memory), "", read_only);
  return o;
}

TEST(FloppyArchive, ListsEntriesByOffsetAndName) {
  test::ArchivedFloppy second = small_floppy(std::string(80, 'N'));  // no zero within the 80 bytes
  const Bytes first_entry = test::build_archive_entry(small_floppy("DISK A"));
  const auto o = open_bytes(test::build_floppy_archive({small_floppy("DISK A"), second}));
  ASSERT_EQ(o->rc, kOk);
  std::vector<std::string> slots;
  ASSERT_EQ(o->state.describe_floppies(slots), kOk);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0], "OFFSET = 94 DISK A");
  EXPECT_EQ(slots[1], "OFFSET = " + std::to_string(94 + first_entry.size()) + " " + std::string(80, 'N'));
  EXPECT_EQ(o->state.select_floppy(2), kErrUnsupported);
}

TEST(FloppyArchive, OpenRefusesShortFilesAndOtherMagic) {
  Bytes archive = test::build_floppy_archive({small_floppy()});
  EXPECT_EQ(open_bytes(Bytes(archive.begin(), archive.begin() + 93))->rc, kErrFormat);
  Bytes other = archive;
  other[3] = 'X';
  EXPECT_EQ(open_bytes(other)->rc, kErrFormat);
  // An entry header cut short by the end of the file cannot be read.
  EXPECT_EQ(open_bytes(Bytes(archive.begin(), archive.begin() + 94 + 100))->rc, kErrRead);
  // 40 entries of which the first 32 are known.
  test::ArchivedFloppy plain = small_floppy();
  plain.kinds.assign(4, CylinderKind::Raw);
  std::vector<test::ArchivedFloppy> many(40, plain);
  const auto o = open_bytes(test::build_floppy_archive(many));
  ASSERT_EQ(o->rc, kOk);
  EXPECT_EQ(o->state.entry_count, 32u);
}

TEST(FloppyArchive, ReadsEveryKindOfCylinderHoldingOneDecompressed) {
  const test::ArchivedFloppy f = small_floppy();
  const auto o = open_bytes(test::build_floppy_archive({f}));
  ASSERT_EQ(o->rc, kOk);
  Bytes buffer(512);
  EXPECT_EQ(o->state.read(0, 512, buffer.data()), kErrUnsupported) << "no floppy selected";
  ASSERT_EQ(o->state.select_floppy(0), kOk);
  DiskGeometry g;
  o->state.disk_geometry(g);
  EXPECT_EQ(g.total_sectors, 64u);
  EXPECT_EQ(g.heads, 2u);
  EXPECT_EQ(g.sectors_per_track, 8u);
  EXPECT_EQ(g.bytes_per_sector, 512u);

  Bytes all(f.flat.size());
  ASSERT_EQ(o->state.read(0, static_cast<std::uint32_t>(all.size()), all.data()), kOk);
  EXPECT_TRUE(all == f.flat);
  EXPECT_EQ(o->state.decoded, 2u);
  // Within the held cylinder nothing is decompressed again; another
  // compressed cylinder replaces it.
  ASSERT_EQ(o->state.read(3 * 8192 + 512, 512, buffer.data()), kOk);
  ASSERT_EQ(o->state.read(3 * 8192 + 4096, 512, buffer.data()), kOk);
  EXPECT_EQ(o->state.decoded, 2u);
  ASSERT_EQ(o->state.read(1024, 512, buffer.data()), kOk);
  EXPECT_EQ(o->state.decoded, 3u);
  EXPECT_TRUE(Bytes(buffer.begin(), buffer.end()) == Bytes(f.flat.begin() + 1024, f.flat.begin() + 1536));
  // A piece across the end of a cylinder, and reads past the capacity.
  Bytes across(1024);
  ASSERT_EQ(o->state.read(8192 - 512, 1024, across.data()), kOk);
  EXPECT_TRUE(across == Bytes(f.flat.begin() + 8192 - 512, f.flat.begin() + 8192 + 512));
  EXPECT_EQ(o->state.read(4 * 8192 - 512, 1024, across.data()), kErrUnsupported);
  EXPECT_EQ(o->state.read(UINT64_MAX - 256, 512, buffer.data()), kErrUnsupported);
}

TEST(FloppyArchive, EveryWriteIsRefusedAndChangesNothing) {
  const Bytes archive = test::build_floppy_archive({small_floppy()});
  const auto o = open_bytes(archive, false);
  ASSERT_EQ(o->rc, kOk);
  ASSERT_EQ(o->state.select_floppy(0), kOk);
  const Bytes data(512, 0x42);
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{8192}, std::uint64_t{2 * 8192}})
    EXPECT_EQ(o->state.write(at, 512, data.data()), kErrReadOnlyFormat);
  EXPECT_EQ(o->memory->writes, 0u);
  EXPECT_TRUE(o->memory->bytes == archive);
}

// One field of the selected entry or of a block broken at a time.
TEST(FloppyArchive, SelectionRefusesDamagedEntries) {
  const Bytes good = test::build_floppy_archive({small_floppy()});
  const std::size_t size = load_le32(&good[kEntry]);
  const std::size_t table = kEntry + size - 16;
  const auto block = [&](std::size_t c) { return kEntry + load_le32(&good[table + 4 * c]); };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    ResultCode expected;
    ArchiveRefusal reason;
  };
  const Case cases[] = {
      {"no heads", [](Bytes& b) { store_le16(&b[kEntry + 101], 0); }, kErrFormat, ArchiveRefusal::NoTrackShape},
      {"no sectors per track", [](Bytes& b) { store_le16(&b[kEntry + 99], 0); }, kErrFormat,
       ArchiveRefusal::NoTrackShape},
      {"part of a cylinder", [](Bytes& b) { store_le16(&b[kEntry + 94], 63); }, kErrFormat,
       ArchiveRefusal::PartialCylinder},
      {"cylinder of 64 KiB",
       [](Bytes& b) {
         store_le16(&b[kEntry + 99], 64);
         store_le16(&b[kEntry + 94], 128);
       },
       kErrFormat, ArchiveRefusal::BlockLength},
      {"block mark 0", [&](Bytes& b) { b[block(1)] = 1; }, kErrFormat, ArchiveRefusal::BlockMarks},
      {"block mark 3", [&](Bytes& b) { b[block(2) + 3] = 1; }, kErrFormat, ArchiveRefusal::BlockMarks},
      {"block length", [&](Bytes& b) { store_le16(&b[block(3) + 1], 4096); }, kErrFormat, ArchiveRefusal::BlockLength},
      {"block kind 2", [&](Bytes& b) { b[block(0) + 4] = 2; }, kErrFormat, ArchiveRefusal::BlockKind},
      {"block past the file", [&](Bytes& b) { store_le32(&b[table + 8], 0x7FFFFFF0); }, kErrRead, ArchiveRefusal::None},
      {"table before the entry", [](Bytes& b) { store_le32(&b[kEntry], 8); }, kErrRead, ArchiveRefusal::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    c.mutate(bytes);
    const auto o = open_bytes(bytes);
    ASSERT_EQ(o->rc, kOk);
    EXPECT_EQ(o->state.select_floppy(0), c.expected);
    if (c.reason == ArchiveRefusal::None) continue;
    std::array<std::uint8_t, kArchiveEntryHeaderBytes> header{};
    std::copy_n(bytes.begin() + kEntry, header.size(), header.begin());
    ArchiveShape shape;
    ArchiveRefusal got = decode_archive_shape(header, shape);
    for (std::size_t cyl = 0; got == ArchiveRefusal::None && cyl < 4; ++cyl) {
      std::array<std::uint8_t, kArchiveBlockHeaderBytes> head{};
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(block(cyl)), head.size(), head.begin());
      got = check_archive_block(head, shape.cylinder_bytes);
    }
    EXPECT_EQ(got, c.reason);
  }
}

// A compressed block whose payload is claimed to run far on: the decoder
// reads no more of it than a cylinder's decoding can use, and yields exactly
// one cylinder. A payload that ends before it begins cannot be read.
TEST(FloppyArchive, HostilePayloadsAreBounded) {
  test::ArchivedFloppy f = small_floppy();
  f.kinds = {CylinderKind::Compressed, CylinderKind::Raw, CylinderKind::Raw, CylinderKind::Raw};
  Bytes bytes = test::build_floppy_archive({f});
  const std::size_t size = load_le32(&bytes[kEntry]);
  // Cylinder 1 moves 4 MiB on (its block header copied there), so that
  // cylinder 0's payload spans the garbage in between.
  const std::size_t table = kEntry + size - 16;
  const std::size_t old_block = kEntry + load_le32(&bytes[table + 4]);
  Bytes moved(bytes.begin() + static_cast<std::ptrdiff_t>(old_block),
              bytes.begin() + static_cast<std::ptrdiff_t>(old_block + 5 + 8192));
  Bytes tail(bytes.begin() + static_cast<std::ptrdiff_t>(table), bytes.end());
  bytes.resize(table);
  Bytes garbage(4 << 20);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  bytes.insert(bytes.end(), garbage.begin(), garbage.end());
  const std::size_t new_block = bytes.size();
  bytes.insert(bytes.end(), moved.begin(), moved.end());
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  store_le32(&bytes[kEntry], static_cast<std::uint32_t>(bytes.size() - kEntry));
  const std::size_t new_table = bytes.size() - 16;
  store_le32(&bytes[new_table + 4], static_cast<std::uint32_t>(new_block - kEntry));

  auto o = open_bytes(bytes);
  ASSERT_EQ(o->rc, kOk);
  ASSERT_EQ(o->state.select_floppy(0), kOk);
  Bytes cylinder(8192);
  ASSERT_EQ(o->state.read(0, 8192, cylinder.data()), kOk);
  EXPECT_TRUE(cylinder == Bytes(f.flat.begin(), f.flat.begin() + 8192)) << "the payload's own bytes come first";
  EXPECT_LE(o->state.payload.size(), 8192u * 70 + 64);
  ASSERT_EQ(o->state.read(8192, 8192, cylinder.data()), kOk);
  EXPECT_TRUE(cylinder == Bytes(f.flat.begin() + 8192, f.flat.begin() + 2 * 8192));

  // Cylinder 1's block placed before cylinder 0's: cylinder 0's payload
  // would end before it starts.
  store_le32(&bytes[new_table + 4], 117);
  std::copy(moved.begin(), moved.begin() + 5, bytes.begin() + kEntry + 117);
  store_le32(&bytes[new_table], 117 + 5);
  bytes[kEntry + 117 + 5 + 4] = 1;  // a compressed block header where cylinder 0 now starts
  bytes[kEntry + 117 + 5] = 0;
  store_le16(&bytes[kEntry + 117 + 5 + 1], 8192);
  bytes[kEntry + 117 + 5 + 3] = 0;
  o = open_bytes(bytes);
  ASSERT_EQ(o->rc, kOk);
  ASSERT_EQ(o->state.select_floppy(0), kOk);
  EXPECT_EQ(o->state.read(0, 512, cylinder.data()), kErrRead);
}

}  // namespace
}  // namespace rvx
