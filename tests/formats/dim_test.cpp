// DIM floppies: the header rules, reads compared with floptool's reads of the
// same files, writes checked by floptool, fsck.fat and mtools, the file left
// alone by read-only opens and by writes never flushed, and the media byte
// that names the layout of a Human68k boot sector without a maker's text.
#include "formats/retro/dim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "formats/dim_files.h"
#include "image/format_kit.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::DimMedia;
using test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// One change to a valid 2HD header and the refusal it must draw. The changes run on separate
// copies, so a refusal can only come from the field the case names.
struct HeaderCase {
  const char* name;
  std::function<void(DimHeader&)> change;
  DimRefusal refusal;
};

// The disk is filled with ones, so make_dim finds no zero track to leave out and flags all of
// them: for 2HD that is 1232 / 8 = 154 flags, at offsets 1 to 154. Only the header is copied out;
// the track data is dropped.
DimHeader header_of(const DimMedia& media) {
  const Bytes file = test::make_dim(Bytes(std::size_t{media.sectors} * media.sector_bytes, 1), media);
  DimHeader h{};
  std::copy_n(file.begin(), h.size(), h.begin());
  return h;
}

TEST(DimHeader, EachMediaTypeGivesItsDisk) {
  for (const DimMedia& media : {test::kDim2hd, test::kDim2hs, test::kDim2hc, test::kDim2hde, test::kDim2hq}) {
    SCOPED_TRACE(media.name);
    DimLayout layout;
    ASSERT_EQ(decode_dim_header(header_of(media), layout), DimRefusal::None);
    EXPECT_EQ(layout.total_sectors, media.sectors);
    EXPECT_EQ(layout.bytes_per_sector, media.sector_bytes);
    EXPECT_EQ(layout.sectors_per_track, media.sectors_per_track);
    EXPECT_EQ(layout.track_bytes, media.track_bytes());
    // Equal to the track count only because header_of flags every track; the decoder counts flags
    // here, not the size of the disk.
    EXPECT_EQ(layout.stored_tracks, media.tracks());
  }
}

TEST(DimHeader, EachBrokenFieldIsRefusedByItsRule) {
  // The signature fills offsets 171 to 185: 13 characters and two zero bytes, so 185 is its last
  // byte. The flags fill offsets 1 to 170 whatever the medium. A 2HD disk has 154 tracks, so
  // h[160] is the flag of track 159: a 1 there is accepted, while the 2 at h[170], also past the
  // disk's end, is still refused.
  const HeaderCase cases[] = {
      {"signature letter", [](DimHeader& h) { h[171] = 'd'; }, DimRefusal::Signature},
      {"signature without its zero bytes", [](DimHeader& h) { h[185] = ' '; }, DimRefusal::Signature},
      {"media type 4", [](DimHeader& h) { h[0] = 4; }, DimRefusal::MediaType},
      {"media type 0x10", [](DimHeader& h) { h[0] = 0x10; }, DimRefusal::MediaType},
      {"flag 2 on the last track", [](DimHeader& h) { h[170] = 2; }, DimRefusal::TrackFlag},
      {"flag 0xFF on track 0", [](DimHeader& h) { h[1] = 0xFF; }, DimRefusal::TrackFlag},
      {"flags beyond the disk's tracks", [](DimHeader& h) { h[160] = 1; }, DimRefusal::None},
      {"tail bytes", [](DimHeader& h) { h[200] = 0xEE; }, DimRefusal::None},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    DimHeader h = header_of(test::kDim2hd);
    c.change(h);
    DimLayout layout;
    EXPECT_EQ(decode_dim_header(h, layout), c.refusal);
  }
}

// A FAT12 floppy of the medium made by mkfs.fat, holding files put with
// mcopy (a few tracks' worth, with the rest of the disk left empty).
struct Floppy {
  TempDir dir;
  Bytes flat;
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed setup
  // is recorded here. Tests must check it with ASSERT_TRUE before they use the floppy.
  bool ready = false;

  explicit Floppy(const DimMedia& media) {
    // mkfs.fat takes the size in blocks of 1024 bytes, not in sectors: 2HC has 2400 sectors of 512
    // bytes, which gives 1200.
    const std::string size_kib = std::to_string(std::uint64_t{media.sectors} * media.sector_bytes / 1024);
    // With set -e, the first step that fails ends the script with its exit code, so a missing tool
    // or a full disk shows in made.exit_code. The folders out and put are made here because the
    // tests extract into the first and put the second. At 70000 bytes, big.bin needs more than
    // eight tracks of either peer medium, so putting it must reach tracks that were empty.
    const auto made = test::run_shell(
        "set -e; cd " + test::shell_quote(dir.path()) + "; mkfs.fat -C -S " + std::to_string(media.sector_bytes) +
        " floppy.img " + size_kib +
        " >/dev/null; mkdir in; head -c 30000 /dev/urandom > in/random.bin; seq 1 5000 > in/numbers.txt"
        "; export MTOOLS_SKIP_CHECK=1; mcopy -i floppy.img in/random.bin in/numbers.txt ::; mkdir out put"
        "; head -c 70000 /dev/urandom > put/big.bin; echo hello > put/small.txt");
    EXPECT_EQ(made.exit_code, 0) << made.err;
    flat = test::read_file(dir.file("floppy.img"));
    ready = made.exit_code == 0;
  }
};

// The peer's flat image of a DIM file, for the media it converts to a flat
// format without changing the sectors.
struct PeerFlat {
  // Points at one of the constants in dim_files.h, which live as long as the program.
  const DimMedia* media;
  const char* floptool_format;
};
const PeerFlat kPeerMedia[] = {{&test::kDim2hd, "xdf"}, {&test::kDim2hc, "pc"}};

// Leaves the flat image at `out` and also returns its bytes, as some callers hand the file on to
// other tools. A failed conversion is recorded without stopping the test, so callers have to check
// the bytes or the file themselves.
Bytes floptool_flat(const std::string& dim, const char* format, const std::string& out) {
  const auto converted = test::run({"floptool", "flopconvert", "dim", format, dim, out});
  EXPECT_EQ(converted.exit_code, 0) << converted.out << converted.err;
  return test::read_file(out);
}

std::string lower(std::string name) {
  // The cast matters: tolower is undefined for a negative value other than EOF, and a plain char
  // may be negative.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

TEST(DimPeer, ReadsWhatFloptoolReads) {
  RVX_REQUIRE_TOOL("floptool");
  RVX_REQUIRE_TOOL("mkfs.fat");
  for (const PeerFlat& peer : kPeerMedia) {
    SCOPED_TRACE(peer.media->name);
    Floppy f(*peer.media);
    ASSERT_TRUE(f.ready);
    // floptool takes every track as stored: the peer reads files that
    // store them all.
    const Bytes dim = test::make_dim(f.flat, *peer.media, false);
    const std::string path = f.dir.file("disk.dim");
    test::write_file(path, dim);
    // Checked against the source floppy first, so that a mismatch further down points at rvx and
    // not at make_dim or floptool.
    const Bytes peer_flat = floptool_flat(path, peer.floptool_format, f.dir.file("peer.img"));
    ASSERT_EQ(peer_flat, f.flat) << "floptool reads the generated file as the floppy";

    const auto bg = test::run_rvx({"BG", path, "0", f.dir.file("out/bg.img")});
    EXPECT_EQ(bg.exit_code, 0) << bg.out;
    EXPECT_EQ(test::read_file(f.dir.file("out/bg.img")), peer_flat);
    const auto g = test::run_rvx({"G", path, "0", f.dir.file("out")});
    EXPECT_EQ(g.exit_code, 0) << g.out;
    // Human68k names: the short names as stored, no long names.
    for (const char* name : {"RANDOM.BIN", "NUMBERS.TXT"})
      EXPECT_EQ(test::read_file(f.dir.file(std::string("out/") + name)),
                test::read_file(f.dir.file("in/" + lower(name))))
          << name;
    EXPECT_EQ(test::read_file(path), dim) << "read-only commands leave the file as it was";

    // Without its extension the file is found by the fallback order.
    test::write_file(f.dir.file("disk"), dim);
    const auto listed = test::run_rvx({f.dir.file("disk"), "0"});
    EXPECT_EQ(listed.exit_code, 0) << listed.out;
    EXPECT_NE(listed.out.find("RANDOM.BIN"), std::string::npos) << listed.out;
  }
}

// Written twice: as a file that stores every track, read back by floptool,
// and as one that leaves its empty tracks out, which grows by the tracks the
// put fills and is read back as a flat copy by BG.
TEST(DimPeer, WrittenFloppiesPassFloptoolFsckAndMtools) {
  RVX_REQUIRE_TOOL("floptool");
  RVX_REQUIRE_TOOL("fsck.fat");
  for (const PeerFlat& peer : kPeerMedia) {
    for (const bool packed : {false, true}) {
      SCOPED_TRACE(std::string(peer.media->name) + (packed ? " packed" : " every track stored"));
      Floppy f(*peer.media);
      ASSERT_TRUE(f.ready);
      // Kept in memory after the file is changed, as the flags and the header tail are later
      // compared with it.
      const Bytes before = test::make_dim(f.flat, *peer.media, packed);
      const std::string path = f.dir.file("disk.dim");
      test::write_file(path, before);
      // The put comes before the delete, so the new files cannot simply take over the clusters of
      // NUMBERS.TXT and have to go into free space.
      const auto p = test::run_rvx({"P", path, "0", f.dir.file("put")});
      ASSERT_EQ(p.exit_code, 0) << p.out;
      const auto d = test::run_rvx({"D", path, "0", "NUMBERS.TXT"});
      ASSERT_EQ(d.exit_code, 0) << d.out;

      const Bytes after = test::read_file(path);
      // Stops the test before the flag and tail checks index into a file shorter than its header.
      ASSERT_GE(after.size(), kDimHeaderBytes);
      std::uint32_t stored = 0;
      for (std::uint32_t t = 0; t < kDimTracks; ++t) {
        // With each flag at 0 or 1, their sum is the number of stored tracks, which the size check
        // below relies on.
        EXPECT_LE(after[1 + t], 1u);
        stored += after[1 + t];
        // A flag that is set must stay set: clearing it would make the track read as zeros and
        // move every stored track above it down by one place.
        if (before[1 + t] == 1) {
          EXPECT_EQ(after[1 + t], 1u) << "track " << t << " lost its data";
        }
      }
      // In the other form every track was stored from the start, so there is none left to add.
      if (packed) {
        EXPECT_GT(stored, std::count(before.begin() + 1, before.begin() + 171, 1)) << "new tracks are stored";
      }
      // The stored tracks follow the header without gaps and nothing follows them. With 12 tracks
      // of 8192 bytes, the file has 256 + 98304 = 98560 bytes.
      EXPECT_EQ(after.size(), kDimHeaderBytes + std::uint64_t{stored} * peer.media->track_bytes());
      EXPECT_TRUE(std::equal(before.begin() + test::kDimTailOffset, before.begin() + kDimHeaderBytes,
                             after.begin() + test::kDimTailOffset))
          << "the header's tail is written back as read";

      const std::string flat = f.dir.file("flat.img");
      if (packed) {
        const auto bg = test::run_rvx({"BG", path, "0", flat});
        ASSERT_EQ(bg.exit_code, 0) << bg.out;
      } else {
        floptool_flat(path, peer.floptool_format, flat);
      }
      const auto fsck = test::run({"fsck.fat", "-n", flat});
      EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
      // The bare listing from mdir ends up in copied.out, where the deleted name must not appear.
      // RANDOM.BIN is copied out as well, to show that the put and the delete left a file they did
      // not name as it was.
      const auto copied = test::run_shell("cd " + test::shell_quote(f.dir.path()) +
                                          " && export MTOOLS_SKIP_CHECK=1 && mcopy -n -i flat.img ::put/big.bin "
                                          "::put/small.txt ::RANDOM.BIN out/ && mdir -b -/ -i flat.img ::");
      ASSERT_EQ(copied.exit_code, 0) << copied.err;
      EXPECT_EQ(copied.out.find("NUMBERS"), std::string::npos) << copied.out;
      EXPECT_EQ(test::read_file(f.dir.file("out/big.bin")), test::read_file(f.dir.file("put/big.bin")));
      EXPECT_EQ(test::read_file(f.dir.file("out/small.txt")), test::read_file(f.dir.file("put/small.txt")));
      EXPECT_EQ(test::read_file(f.dir.file("out/RANDOM.BIN")), test::read_file(f.dir.file("in/random.bin")));
    }
  }
}

// Opens in the constructor and never flushes, so the end of the enclosing block closes the image
// with whatever is still unflushed. The tests below use this to drop writes.
struct OpenedDim {
  std::unique_ptr<DimState> state = std::make_unique<DimState>();
  ResultCode rc = kErrUnsupported;
  OpenedDim(const std::string& path, bool read_only) { rc = open_dim(*state, OpenContext{}, path.c_str(), read_only); }
};

// The inode tells a file left alone from one replaced by a new file with the same bytes, which
// comparing contents would miss.
struct FileFacts {
  Bytes bytes;
  ino_t inode = 0;
};
FileFacts facts_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {test::read_file(path), st.st_ino};
}

TEST(DimImage, MemoryWritesReachTheFileOnlyThroughTheFlush) {
  const DimMedia& media = test::kDim2hq;
  TempDir dir;
  Bytes flat(std::size_t{media.sectors} * media.sector_bytes, 0);
  // Puts nonzero bytes into tracks 0 to 3 only, so make_dim stores those four and leaves out
  // tracks 4 to 159. The file has 256 + 4 * 9216 = 37120 bytes.
  for (std::size_t i = 0; i < 4 * media.track_bytes(); ++i) flat[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const Bytes original = test::make_dim(flat, media);
  ASSERT_EQ(original.size(), kDimHeaderBytes + 4 * media.track_bytes());
  const std::string path = dir.file("disk.dim");
  test::write_file(path, original);
  const std::uint64_t track = media.track_bytes();
  Bytes sector(512, 0xC3);

  {
    OpenedDim opened(path, true);
    ASSERT_EQ(opened.rc, kOk);
    EXPECT_EQ(opened.state->media_type(), std::optional<std::uint8_t>(9));
    // Filled with 0xFF so that the zeros expected next must come from the read and not from the
    // buffer's starting state.
    Bytes back(512, 0xFF);
    ASSERT_EQ(opened.state->read(10 * track, 512, back.data()), kOk);
    EXPECT_EQ(back, Bytes(512, 0)) << "a track not stored reads as zeros";
    ASSERT_EQ(opened.state->read(3 * track + 512, 512, back.data()), kOk);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), flat.begin() + 3 * track + 512));
    EXPECT_EQ(opened.state->write(0, 512, sector.data()), kErrWrite) << "a read-only image refuses writes";
    // Starts inside the disk but runs 256 bytes past its end; the read is refused, not shortened.
    EXPECT_EQ(opened.state->read(flat.size() - 256, 512, back.data()), kErrUnsupported);
    EXPECT_EQ(opened.state->flush(), kOk);
  }
  const FileFacts untouched = facts_of(path);
  EXPECT_EQ(untouched.bytes, original);
  {
    OpenedDim opened(path, false);
    ASSERT_EQ(opened.rc, kOk);
    ASSERT_EQ(opened.state->write(7 * track + 1024, 512, sector.data()), kOk);
    // Closed without a flush: what was written is dropped.
  }
  EXPECT_EQ(facts_of(path).bytes, original);
  EXPECT_EQ(facts_of(path).inode, untouched.inode);
  {
    OpenedDim opened(path, false);
    ASSERT_EQ(opened.rc, kOk);
    ASSERT_EQ(opened.state->write(7 * track + 1024, 512, sector.data()), kOk);
    // Covers the last sector of track 1 and the first of track 2, so a single write has to be
    // split between two tracks.
    ASSERT_EQ(opened.state->write(2 * track - 512, 1024, Bytes(1024, 0x3C).data()), kOk);
    ASSERT_EQ(opened.state->flush(), kOk);
    EXPECT_EQ(opened.state->flush(), kOk) << "a second flush has nothing to write";
  }
  const Bytes after = test::read_file(path);
  ASSERT_EQ(after.size(), kDimHeaderBytes + 5 * track) << "track 7 is stored in its place, after tracks 0-3";
  EXPECT_EQ(after[1 + 7], 1u);
  EXPECT_EQ(after[1 + 6], 0u);
  const Bytes stored_tracks(after.begin() + kDimHeaderBytes, after.end());
  // Built by place in the file, not by track number. Track 7 is the fifth stored track, so its
  // data starts at 4 * track, and its sector at 1024 bytes beyond that; the rest of the track
  // holds the zeros it read as before.
  Bytes expected(flat.begin(), flat.begin() + 4 * track);
  std::fill_n(expected.begin() + 2 * track - 512, 1024, 0x3C);
  expected.resize(5 * track, 0);
  std::fill_n(expected.begin() + 4 * track + 1024, 512, 0xC3);
  EXPECT_EQ(stored_tracks, expected);
  // Reading through a new open shows that the flag and the place in the file agree, which the byte
  // comparison alone does not show.
  OpenedDim again(path, true);
  ASSERT_EQ(again.rc, kOk);
  Bytes back(512);
  ASSERT_EQ(again.state->read(7 * track + 1024, 512, back.data()), kOk);
  EXPECT_EQ(back, sector);
}

TEST(DimImage, FilesThatCannotHoldTheirTracks) {
  const DimMedia& media = test::kDim2hd;
  TempDir dir;
  Bytes flat(std::size_t{media.sectors} * media.sector_bytes, 0);
  std::fill_n(flat.begin(), 3 * media.track_bytes(), 0x11);
  const Bytes valid = test::make_dim(flat, media);
  struct FileCase {
    const char* name;
    std::function<void(Bytes&)> change;
    ResultCode rc;
  };
  // The valid file flags three tracks and has 256 + 3 * 8192 = 24832 bytes. Extra bytes at the end
  // are accepted, but one byte fewer is a read error. Flagging track 100 as well calls for a
  // fourth track, 33024 bytes in all, which the file lacks.
  const FileCase cases[] = {
      {"as made", [](Bytes&) {}, kOk},
      {"bytes after the last track", [](Bytes& b) { b.resize(b.size() + 5000, 0x77); }, kOk},
      {"the last track one byte short", [](Bytes& b) { b.pop_back(); }, kErrRead},
      {"a header cut short", [](Bytes& b) { b.resize(200); }, kErrRead},
      {"more tracks flagged than stored", [](Bytes& b) { b[1 + 100] = 1; }, kErrRead},
      {"a flag of 2", [](Bytes& b) { b[1 + 3] = 2; }, kErrFormat},
      {"an empty file", [](Bytes& b) { b.clear(); }, kErrRead},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = valid;
    c.change(file);
    const std::string path = dir.file("disk.dim");
    test::write_file(path, file);
    OpenedDim opened(path, false);
    EXPECT_EQ(opened.rc, c.rc);
    // Holds for the accepted files too: opening for writing changes nothing by itself, not even
    // the extra bytes after the last track.
    EXPECT_EQ(test::read_file(path), file);
  }
  OpenedDim missing(dir.file("missing.dim"), true);
  EXPECT_EQ(missing.rc, kErrOpen);
}

// A Human68k boot sector without a maker's text at offset 2: its fields in
// the layout the DIM header's media byte names, over a floppy that mkfs.fat
// formatted (whose own boot record is overwritten by them).
struct PlainBootCase {
  const char* name;
  const DimMedia* media;
  bool twohde_layout;  // else the Human68k layout of the second formatter
  // Whether the layout written is one that the medium's header byte leads the reader to; if not,
  // the listing must fail and name no files.
  bool mounts;
};

// Moves the standard FAT boot fields to the offsets of one of the two layouts. All are read before
// anything is cleared, because old and new places overlap: in the 2HDE layout each field sits one
// byte higher, so the sector size from offsets 11 and 12 lands on 12 and 13, where the cluster
// size was.
void write_boot_fields(Bytes& flat, bool twohde_layout) {
  const std::uint16_t bps = load_le16(&flat[11]);
  const std::uint8_t spc = flat[13];
  const std::uint16_t reserved = load_le16(&flat[14]);
  const std::uint8_t copies = flat[16];
  const std::uint16_t root = load_le16(&flat[17]);
  const std::uint16_t total = load_le16(&flat[19]);
  const std::uint16_t table = load_le16(&flat[22]);
  // Clears offsets 2 to 41, which covers the old fields and both new layouts, so no standard field
  // or formatter's text is left to identify the sector by. The two bytes before them stay.
  std::fill_n(flat.begin() + 2, 40, 0);
  if (twohde_layout) {
    store_le16(&flat[12], bps);
    flat[14] = spc;
    store_le16(&flat[15], reserved);
    flat[17] = copies;
    store_le16(&flat[18], root);
    store_le16(&flat[20], total);
    store_le16(&flat[23], table);
  } else {
    // This layout is big-endian: a sector size of 1024 is stored as 04 00. The table size gets a
    // single byte, so it must stay below 256 sectors.
    store_be16(&flat[18], bps);
    flat[20] = spc;
    flat[21] = static_cast<std::uint8_t>(table);
    store_be16(&flat[22], reserved);
    store_be16(&flat[24], root);
    store_be16(&flat[26], total);
    flat[29] = copies;
  }
}

TEST(DimBootKinds, TheMediaByteNamesTheLayoutOfABootSectorWithoutText) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  // 2HS and 2HDE have the same shape, 1440 sectors of 1024 bytes with 9 per track, so the first
  // and third cases differ from the second in what the media byte says, not in geometry. The third
  // pairs the 2HDE layout with the 2HS byte and must not mount.
  const PlainBootCase cases[] = {
      {"2HS floppy, Human68k layout", &test::kDim2hs, false, true},
      {"2HDE floppy, 2HDE layout", &test::kDim2hde, true, true},
      {"2HS floppy, 2HDE layout", &test::kDim2hs, true, false},
      {"2HQ floppy, Human68k layout", &test::kDim2hq, false, false},
  };
  for (const PlainBootCase& c : cases) {
    SCOPED_TRACE(c.name);
    Floppy f(*c.media);
    ASSERT_TRUE(f.ready);
    Bytes flat = f.flat;
    write_boot_fields(flat, c.twohde_layout);
    const std::string path = f.dir.file("disk.dim");
    test::write_file(path, test::make_dim(flat, *c.media));
    const auto listed = test::run_rvx({path, "0"});
    // Compares two truth values, so a floppy that mounts when it should not fails the test just as
    // one that does not mount when it should.
    EXPECT_EQ(listed.exit_code == 0, c.mounts) << listed.out;
    EXPECT_EQ(listed.out.find("NUMBERS.TXT") != std::string::npos, c.mounts) << listed.out;
    if (!c.mounts) continue;
    const auto g = test::run_rvx({"G", path, "0", f.dir.file("out")});
    EXPECT_EQ(g.exit_code, 0) << g.out;
    EXPECT_EQ(test::read_file(f.dir.file("out/RANDOM.BIN")), test::read_file(f.dir.file("in/random.bin")));
  }
}

}  // namespace
}  // namespace rvx
