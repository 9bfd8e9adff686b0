// NFD revisions 0 and 1 at the image layer: the three header fields read,
// the standard sizes the data must have, the prefix each revision reads,
// and sectors read and written in place behind the header.
#include "formats/retro/nfd.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "formats/retro_floppy_files.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each row starts from a well-formed file and changes one aspect of it. The decoder sees just the
// prefix and a separate file size, and must name the rule that fails rather than merely refuse.
TEST(NfdHeader, FieldsAndSizesRefusedForTheirReason) {
  // 1261568 bytes are 1232 sectors of 1024 and 1474560 are 2880 sectors of 512, the counts that
  // the two accepted rows expect.
  const Bytes r0 = test::nfd0_file(Bytes(1261568, 0), test::kShape2hd1024, 0x90);
  const Bytes r1 = test::nfd1_file(Bytes(1474560, 0), test::kShape2hd18, 0x30);
  struct Case {
    const char* name;
    NfdRevision revision;
    // The header and the claimed file size change independently, so a row can report a size
    // without building a file of that length. A plain function pointer suffices because no row's
    // lambda captures anything.
    void (*mutate)(Bytes& header, std::uint64_t& size);
    NfdRefusal expected;
    // Compared for accepted rows only; the 0 in a refused row is filler.
    std::uint32_t sectors;
  };
  constexpr auto keep = [](Bytes&, std::uint64_t&) {};
  const Case cases[] = {
      {"revision 0, 2HD of 1024-byte sectors", NfdRevision::R0, keep, NfdRefusal::None, 1232},
      {"revision 1, 1.44 MB", NfdRevision::R1, keep, NfdRefusal::None, 2880},
      {"one byte more data", NfdRevision::R0, [](Bytes&, std::uint64_t& s) { ++s; }, NfdRefusal::DataSize, 0},
      {"one head", NfdRevision::R0, [](Bytes& h, std::uint64_t&) { h[277] = 1; }, NfdRefusal::Heads, 0},
      {"revision 1 with one head", NfdRevision::R1, [](Bytes& h, std::uint64_t&) { h[277] = 1; }, NfdRefusal::Heads, 0},
      {"magic without its zero", NfdRevision::R0, [](Bytes& h, std::uint64_t&) { h[14] = ' '; }, NfdRefusal::Magic, 0},
      {"other revision's magic", NfdRevision::R0, [](Bytes& h, std::uint64_t&) { h[13] = '1'; }, NfdRefusal::Magic, 0},
      {"header inside the fixed part", NfdRevision::R0,
       [](Bytes& h, std::uint64_t& s) {
         // The size moves along with the header field, so the data part is still exactly 1261568
         // bytes. That leaves the header's own length as the reason to refuse, not DataSize.
         store_le32(&h[272], 512);
         s = 512 + 1261568;
       },
       NfdRefusal::HeaderInPrefix, 0},
      {"revision 1 header of 0 bytes", NfdRevision::R1,
       [](Bytes& h, std::uint64_t& s) {
         // Again the data part keeps a standard size, 1474560 - 0 bytes, so the refusal must come
         // from the header length.
         store_le32(&h[272], 0);
         s = 1474560;
       },
       NfdRefusal::HeaderInPrefix, 0},
      {"header larger than the file", NfdRevision::R1, [](Bytes& h, std::uint64_t&) { store_le32(&h[272], ~0u); },
       NfdRefusal::HeaderPastEnd, 0},
      {"header takes a sector of the data", NfdRevision::R1,
       [](Bytes& h, std::uint64_t&) { store_le32(&h[272], load_le32(&h[272]) + 512); }, NfdRefusal::DataSize, 0},
  };
  for (const Case& c : cases) {
    Bytes header = c.revision == NfdRevision::R0 ? r0 : r1;
    // Taken before the resize below, since the decoder needs the length of the whole file, not
    // that of the prefix.
    std::uint64_t size = header.size();
    header.resize(nfd_prefix_bytes(c.revision));
    c.mutate(header, size);
    HddLayout layout;
    EXPECT_EQ(decode_nfd(c.revision, header, size, layout), c.expected) << c.name;
    if (c.expected != NfdRefusal::None) continue;
    EXPECT_EQ(layout.geometry.total_sectors, c.sectors) << c.name;
    EXPECT_EQ(layout.geometry.heads, 2u) << c.name;
    // The data begins where the field at offset 272 says, not at a constant for the revision.
    EXPECT_EQ(layout.data_offset, load_le32(&header[272])) << c.name;
  }
  HddLayout layout;
  // One length check on the span itself: the claimed file size is right and the bytes present are
  // intact, yet the short prefix is reported as Magic.
  EXPECT_EQ(decode_nfd(NfdRevision::R0, std::span(r0).first(68111), r0.size(), layout), NfdRefusal::Magic)
      << "a prefix cut short";
}

TEST(NfdOpen, SectorsInPlaceBehindTheHeader) {
  for (const NfdRevision revision : {NfdRevision::R0, NfdRevision::R1}) {
    SCOPED_TRACE(revision == NfdRevision::R0 ? "revision 0" : "revision 1");
    // Each sector begins with its own number as a little-endian 32-bit value, which the reads
    // below use to tell which sector came back.
    const Bytes flat = test::sector_pattern(1232, 1024);
    const Bytes file = revision == NfdRevision::R0 ? test::nfd0_file(flat, test::kShape2hd1024, 0x90)
                                                   : test::nfd1_file(flat, test::kShape2hd1024, 0x90);
    const std::uint32_t header = load_le32(&file[272]);
    auto memory = std::make_shared<test::MemoryStream>(file);
    FlatImageState state;
    // Both instantiations share one signature, so a single pointer runs the same checks on either
    // revision.
    const auto open = revision == NfdRevision::R0 ? open_nfd<NfdRevision::R0> : open_nfd<NfdRevision::R1>;
    ASSERT_EQ(open(state, test::memory_context(*memory), "", false), kOk);
    EXPECT_EQ(state.data_offset, header);
    EXPECT_EQ(state.geometry.sectors_per_track, 8u);
    EXPECT_EQ(state.geometry.bytes_per_sector, 1024u);
    Bytes sector(1024);
    ASSERT_EQ(state.read(0, 1024, sector.data()), kOk);
    EXPECT_EQ(load_le32(sector.data()), 0u);
    // Offsets count from the start of the data, not of the file: sector 1231 is the last, and 1232
    // * 1024 = 1261568 is the first offset outside the disk, although the file itself is longer by
    // its header.
    ASSERT_EQ(state.read(1231 * 1024, 1024, sector.data()), kOk);
    EXPECT_EQ(load_le32(sector.data()), 1231u);
    EXPECT_EQ(state.read(1232 * 1024, 1024, sector.data()), kErrUnsupported);

    // Two sectors, 7 and 8. With 8 sectors per track the write crosses from the first track into
    // the second, and must land at header + 7168 as one unbroken run.
    const Bytes written(2048, 0x5A);
    ASSERT_EQ(state.write(7 * 1024, 2048, written.data()), kOk);
    // Starting from a copy of the whole file makes the comparison catch a stray byte anywhere, as
    // well as a changed length.
    Bytes expected = file;
    std::fill_n(expected.begin() + header + 7 * 1024, 2048, 0x5A);
    EXPECT_TRUE(memory->bytes == expected) << "written in place, header and size kept";
  }
}

TEST(NfdOpen, PrefixReadsAndStreamFailures) {
  const Bytes r0 = test::nfd0_file(Bytes(1261568, 0), test::kShape2hd1024, 0x90);
  struct Case {
    const char* name;
    Bytes file;
    bool revision1;
    ResultCode rc;
  };
  Bytes short_r0(r0.begin(), r0.begin() + 68111);
  store_le32(&short_r0[272], 512);  // a small header size does not shorten the prefix read
  // Long enough for either revision's prefix, so opening it as revision 0 gets past the read and
  // fails on the magic: kErrFormat, not kErrRead.
  Bytes r1_as_r0 = test::nfd1_file(Bytes(1261568, 0), test::kShape2hd1024, 0x90);
  const Case cases[] = {
      {"revision 0 shorter than its prefix", short_r0, false, kErrRead},
      {"revision 1 of 959 bytes", Bytes(r1_as_r0.begin(), r1_as_r0.begin() + 959), true, kErrRead},
      {"revision 1 magic through the revision 0 open", r1_as_r0, false, kErrFormat},
      {"revision 1 magic through its own open", r1_as_r0, true, kOk},
  };
  for (const Case& c : cases) {
    auto memory = std::make_shared<test::MemoryStream>(c.file);
    FlatImageState state;
    const auto open = c.revision1 ? open_nfd<NfdRevision::R1> : open_nfd<NfdRevision::R0>;
    EXPECT_EQ(open(state, test::memory_context(*memory), "", true), c.rc) << c.name;
  }
  auto memory = std::make_shared<test::MemoryStream>(r0);
  FlatImageState state;
  // The file is a valid one, so the failing size query is the sole cause of the error.
  memory->fail_size = true;
  EXPECT_EQ(open_nfd<NfdRevision::R0>(state, test::memory_context(*memory), "", true), kErrSize);
  EXPECT_FALSE(state.stream) << "a failed open holds nothing";
}

// Two names carry the extension, once in capitals, and two do not. Both revisions occur in each
// pair, so the name alone cannot settle the type; the contents must.
TEST(NfdOpen, DetectedByExtensionAndFallback) {
  test::TempDir dir;
  const Bytes flat = test::sector_pattern(1440, 512);
  struct Case {
    const char* name;
    Bytes file;
    ImageType type;
  };
  const Case cases[] = {
      {"disk.nfd", test::nfd0_file(flat, test::kShape2dd9, 0x10), kImageNfd0},
      {"disk1.NFD", test::nfd1_file(flat, test::kShape2dd9, 0x10), kImageNfd1},
      {"bare0", test::nfd0_file(flat, test::kShape2dd9, 0x10), kImageNfd0},
      {"bare1.img", test::nfd1_file(flat, test::kShape2dd9, 0x10), kImageNfd1},
  };
  for (const Case& c : cases) {
    test::write_file(dir.file(c.name), c.file);
    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, dir.file(c.name).c_str(), true), kOk) << c.name;
    EXPECT_EQ(handle.type, c.type) << c.name;
    DiskGeometry g;
    image_geometry(handle, g);
    EXPECT_EQ(g.total_sectors, 1440u) << c.name;
  }
}

}  // namespace
}  // namespace rvx
