// DCP/DCU floppy images at the image layer: media types and flags, the full
// and packed layouts told apart by the file size, tracks not stored reading
// as zeros, and writes that store a track in place, at the end, or between
// stored tracks (moving those above it up).
#include "formats/retro/dcp.h"

#include <gtest/gtest.h>

#include "formats/retro_floppy_files.h"
#include "support/memory_image.h"
#include "support/test_support.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kTrack1 = 8192;  // media type 1: 8 sectors of 1024 bytes

// A media type 1 floppy whose sectors hold their numbers, stored where
// `stored` says, full or packed.
Bytes pattern_dcp(bool full, std::function<bool(std::uint32_t)> stored) {
  return test::dcp_file(1, test::sector_pattern(1232, 1024), full, std::move(stored));
}

TEST(DcpLayout, FullAndPackedByTheFileSize) {
  struct Case {
    const char* name;
    Bytes file;
    std::int64_t size_change;
    DcpRefusal expected;
    bool full;
  };
  const auto tracks_0_and_2 = [](std::uint32_t t) { return t == 0 || t == 2; };
  Bytes media_6 = pattern_dcp(true, nullptr);
  media_6[0] = 6;
  Bytes media_0 = media_6;
  media_0[0] = 0;
  Bytes flag_2 = pattern_dcp(true, nullptr);
  flag_2[1 + 77] = 2;
  Bytes stray = pattern_dcp(true, nullptr);
  stray[1 + 154] = 0xEE;  // beyond the 154 flags of media type 1: not examined
  const Case cases[] = {
      {"full, every flag 1", pattern_dcp(true, nullptr), 0, DcpRefusal::None, true},
      {"full, tracks 0 and 2 flagged", pattern_dcp(true, tracks_0_and_2), 0, DcpRefusal::None, true},
      {"packed, tracks 0 and 2", pattern_dcp(false, tracks_0_and_2), 0, DcpRefusal::None, false},
      {"packed, no track", pattern_dcp(false, [](std::uint32_t) { return false; }), 0, DcpRefusal::None, false},
      // Bytes past the stored tracks are what a stopped store of a track leaves.
      {"packed, a track longer", pattern_dcp(false, tracks_0_and_2), 8192, DcpRefusal::None, false},
      {"packed, one byte longer", pattern_dcp(false, tracks_0_and_2), 1, DcpRefusal::Size, false},
      {"packed, a track short", pattern_dcp(false, tracks_0_and_2), -8192, DcpRefusal::Size, false},
      {"full, one byte longer", pattern_dcp(true, nullptr), 1, DcpRefusal::Size, false},
      {"full, a track longer: packed with every track", pattern_dcp(true, nullptr), 8192, DcpRefusal::None, false},
      {"media type 6", media_6, 0, DcpRefusal::MediaType, false},
      {"media type 0", media_0, 0, DcpRefusal::MediaType, false},
      {"flag 2", flag_2, 0, DcpRefusal::Flag, false},
      {"bytes after the flags", stray, 0, DcpRefusal::None, true},
  };
  for (const Case& c : cases) {
    DcpLayout layout;
    const std::uint64_t size = c.file.size() + c.size_change;
    EXPECT_EQ(decode_dcp(std::span(c.file).first(162), size, layout), c.expected) << c.name;
    if (c.expected != DcpRefusal::None) continue;
    EXPECT_EQ(layout.full, c.full) << c.name;
    EXPECT_EQ(layout.geometry.total_sectors, 1232u) << c.name;
    EXPECT_EQ(layout.track_bytes, kTrack1) << c.name;
  }
  DcpLayout layout;
  ASSERT_EQ(decode_dcp(std::span(cases[2].file).first(162), cases[2].file.size(), layout), DcpRefusal::None);
  EXPECT_EQ(layout.slots[2], 1u) << "track 2 in the second slot";
  EXPECT_EQ(layout.slots_in_use, 2u);

  // The other media types' shapes.
  const std::uint32_t sectors[] = {1232, 2400, 2880, 1280, 1440};
  for (std::uint8_t media = 1; media <= 5; ++media) {
    const test::FloppyShape shape = test::dcp_shape(media);
    const Bytes file = test::dcp_file(media, Bytes(shape.bytes(), 0), true, [](std::uint32_t) { return true; });
    ASSERT_EQ(decode_dcp(std::span(file).first(1 + shape.tracks), file.size(), layout), DcpRefusal::None);
    EXPECT_EQ(layout.geometry.total_sectors, sectors[media - 1]) << int{media};
    EXPECT_EQ(layout.geometry.sectors_per_track, shape.sectors) << int{media};
  }
}

struct Opened {
  std::shared_ptr<test::MemoryStream> memory;
  DcpState state;
  ResultCode rc = kOk;
};

std::unique_ptr<Opened> open_bytes(Bytes file, bool read_only = false) {
  auto o = std::make_unique<Opened>();
  o->memory = std::make_shared<test::MemoryStream>(std::move(file));
  o->memory->growable = true;
  o->rc = open_dcp(o->state, test::memory_context(*o->memory), "", read_only);
  return o;
}

TEST(DcpOpen, CodesOfTheOpen) {
  const Bytes packed = pattern_dcp(false, [](std::uint32_t t) { return t == 0 || t == 2; });
  Bytes longer = packed;
  longer.resize(longer.size() + kTrack1, 0xEE);
  Bytes one_more = packed;
  one_more.push_back(0);
  struct Case {
    const char* name;
    Bytes file;
    ResultCode rc;
  };
  const Case cases[] = {
      {"packed", packed, kOk},
      {"packed, a track longer", longer, kOk},
      {"packed, one byte longer", one_more, kErrSize},
      {"empty file", {}, kErrRead},
      {"flags cut short", Bytes(packed.begin(), packed.begin() + 100), kErrRead},
      {"media type 7", Bytes(162, 7), kErrFormat},
  };
  for (const Case& c : cases) EXPECT_EQ(open_bytes(c.file)->rc, c.rc) << c.name;
  auto memory = std::make_shared<test::MemoryStream>(packed);
  memory->fail_size = true;
  DcpState state;
  EXPECT_EQ(open_dcp(state, test::memory_context(*memory), "", true), kErrSize);
}

TEST(DcpSectors, TracksNotStoredReadAsZeros) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "packed");
    const auto o = open_bytes(pattern_dcp(full, [](std::uint32_t t) { return t % 3 != 1; }), true);
    ASSERT_EQ(o->rc, kOk);
    Bytes expected = test::sector_pattern(1232, 1024);
    for (std::uint32_t t = 1; t < 154; t += 3) std::fill_n(expected.begin() + t * kTrack1, kTrack1, 0);
    Bytes all(expected.size());
    ASSERT_EQ(o->state.read(0, static_cast<std::uint32_t>(all.size()), all.data()), kOk);
    EXPECT_TRUE(all == expected);
    Bytes piece(3000);  // across tracks 0, 1 (not stored) and 2
    ASSERT_EQ(o->state.read(kTrack1 - 1000, 3000, piece.data()), kOk);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), expected.begin() + kTrack1 - 1000));
    EXPECT_EQ(o->state.read(1232 * 1024 - 512, 1024, piece.data()), kErrUnsupported);
  }
}

TEST(DcpSectors, WritingTrack1OfAPackedFileMovesTrack2Up) {
  Bytes flat = test::sector_pattern(1232, 1024);
  const auto o = open_bytes(test::dcp_file(1, flat, false, [](std::uint32_t t) { return t == 0 || t == 2; }));
  ASSERT_EQ(o->rc, kOk);
  const std::size_t size_before = o->memory->bytes.size();
  const Bytes data(1024, 0xC3);
  ASSERT_EQ(o->state.write(kTrack1 + 2048, 1024, data.data()), kOk);
  EXPECT_EQ(o->memory->bytes.size(), size_before + kTrack1);
  // The file is the packed file of tracks 0, 1 and 2, track 1 zeros but
  // for the sector written.
  std::fill_n(flat.begin() + kTrack1, kTrack1, 0);
  std::fill_n(flat.begin() + kTrack1 + 2048, 1024, 0xC3);
  for (std::uint32_t t = 3; t < 154; ++t) std::fill_n(flat.begin() + t * kTrack1, kTrack1, 0);
  const Bytes expected = test::dcp_file(1, flat, false, [](std::uint32_t t) { return t <= 2; });
  EXPECT_TRUE(o->memory->bytes == expected);

  // Appending above the last stored track, then below every stored track.
  const Bytes more(2048, 0x3C);
  ASSERT_EQ(o->state.write(100 * kTrack1 - 1024, 2048, more.data()), kOk) << "the ends of tracks 99 and 100";
  std::fill_n(flat.begin() + 100 * kTrack1 - 1024, 2048, 0x3C);
  EXPECT_TRUE(o->memory->bytes ==
              test::dcp_file(1, flat, false, [](std::uint32_t t) { return t <= 2 || t == 99 || t == 100; }));
  DcpState again;
  auto reopened = std::make_shared<test::MemoryStream>(o->memory->bytes);
  ASSERT_EQ(open_dcp(again, test::memory_context(*reopened), "", true), kOk);
  Bytes all(flat.size());
  ASSERT_EQ(again.read(0, static_cast<std::uint32_t>(all.size()), all.data()), kOk);
  EXPECT_TRUE(all == flat) << "reopened, the file reads as written";
  ASSERT_EQ(o->state.flush(), kOk);
  EXPECT_EQ(o->memory->writes_at_sync, o->memory->writes) << "the flush syncs every write so far";
  o->memory->fail_sync = true;
  EXPECT_EQ(o->state.flush(), kErrWrite);
}

TEST(DcpSectors, PackedFileFilledTrackByTrackFromTheTop) {
  // Every track stored below all stored ones: each write moves them all.
  Bytes flat = test::sector_pattern(1232, 1024);
  const auto o = open_bytes(test::dcp_file(1, flat, false, [](std::uint32_t) { return false; }));
  ASSERT_EQ(o->rc, kOk);
  for (std::uint32_t t = 154; t-- > 0;)
    ASSERT_EQ(o->state.write(std::uint64_t{t} * kTrack1, kTrack1, flat.data() + t * kTrack1), kOk) << t;
  EXPECT_TRUE(o->memory->bytes == test::dcp_file(1, flat, true, [](std::uint32_t) { return true; }))
      << "all tracks stored: the full file";
}

TEST(DcpSectors, PartWriteOfATrackNotStoredInAFullFile) {
  // The track's place holds other bytes; once stored, the rest of the
  // track still reads as the zeros it read before.
  Bytes file = pattern_dcp(true, [](std::uint32_t t) { return t != 5; });
  std::fill_n(file.begin() + 162 + 5 * kTrack1, kTrack1, 0xEE);
  const auto o = open_bytes(file);
  ASSERT_EQ(o->rc, kOk);
  const Bytes data(1024, 0x11);
  ASSERT_EQ(o->state.write(5 * kTrack1 + 1024, 1024, data.data()), kOk);
  EXPECT_EQ(o->memory->bytes.size(), file.size()) << "a full file never grows";
  EXPECT_EQ(o->memory->bytes[1 + 5], 1);
  Bytes track(kTrack1);
  ASSERT_EQ(o->state.read(5 * kTrack1, kTrack1, track.data()), kOk);
  Bytes expected(kTrack1, 0);
  std::fill_n(expected.begin() + 1024, 1024, 0x11);
  EXPECT_TRUE(track == expected);
}

TEST(DcpSectors, FailedWrites) {
  // In a full file a failed store changes nothing that reads differently:
  // a recoverable failure. In a packed file a track is first written past
  // the stored ones, where nothing names it (recoverable too); the write
  // that moves tracks and flags together, or the flags naming a new last
  // track, may have landed in part: reported as possibly damaged. Whatever
  // failed, the file opens again and reads as it did.
  struct Case {
    const char* name;
    bool full;
    std::uint32_t track;
    std::uint64_t fail_at;
    ResultCode rc;
    bool (*stored)(std::uint32_t) = [](std::uint32_t t) { return t == 0 || t == 2; };
  };
  // The last track missing from a packed file: storing it makes the file
  // the size of a full one, which must not read as full before its flags.
  const auto all_but_1 = [](std::uint32_t t) { return t != 1; };
  const auto all_but_153 = [](std::uint32_t t) { return t != 153; };
  const Case cases[] = {
      {"full: track data", true, 1, 1, kErrWrite},
      {"full: flags", true, 1, 2, kErrWrite},
      {"packed: track 2 past the end", false, 1, 1, kErrWrite},
      {"packed: flags and tracks moved", false, 1, 2, kErrGrowFatal},
      {"packed, a new last track: the track", false, 5, 1, kErrWrite},
      {"packed, a new last track: flags", false, 5, 2, kErrGrowFatal},
      {"packed, all but track 1: flags and tracks moved", false, 1, 1, kErrGrowFatal, all_but_1},
      {"packed, all but track 153: flags", false, 153, 2, kErrGrowFatal, all_but_153},
  };
  for (const Case& c : cases) {
    const Bytes file = pattern_dcp(c.full, c.stored);
    const auto o = open_bytes(file);
    ASSERT_EQ(o->rc, kOk) << c.name;
    Bytes before(1232 * 1024);
    ASSERT_EQ(o->state.read(0, static_cast<std::uint32_t>(before.size()), before.data()), kOk);
    o->memory->fail_write_at = o->memory->writes + c.fail_at;
    o->memory->fail_sticky = true;
    const Bytes data(1024, 0x77);
    EXPECT_EQ(o->state.write(c.track * kTrack1, 1024, data.data()), c.rc) << c.name;
    // No flag names a track beyond the file's end.
    std::uint32_t flagged = 0;
    for (std::uint32_t t = 0; t < 154; ++t) flagged += o->memory->bytes[1 + t];
    EXPECT_LE(162 + std::uint64_t{flagged} * kTrack1, o->memory->bytes.size()) << c.name;
    const auto again = open_bytes(o->memory->bytes, true);
    ASSERT_EQ(again->rc, kOk) << c.name;
    Bytes after(before.size());
    ASSERT_EQ(again->state.read(0, static_cast<std::uint32_t>(after.size()), after.data()), kOk);
    EXPECT_TRUE(after == before) << c.name << ": reads as before";
  }
  const auto o = open_bytes(pattern_dcp(false, [](std::uint32_t t) { return t == 0 || t == 2; }));
  o->memory->fail_read_at = o->memory->reads + 1;
  const Bytes data(1024, 0x77);
  EXPECT_EQ(o->state.write(kTrack1, 1024, data.data()), kErrRead) << "a failed read before anything moved";
  EXPECT_EQ(o->state.write(154 * kTrack1, 1024, data.data()), kErrUnsupported);
}

}  // namespace
}  // namespace rvx
