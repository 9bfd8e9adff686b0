// D88 floppy sets at the image layer: the shapes a disk may take, the
// sector order of interleaved tracks, the floppy-list text, the disk chain,
// and reads and writes that touch sector data only.
#include "formats/retro/d88.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

#include "formats/d88_files.h"
#include "support/memory_image.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lays the tracks end to end behind the 688-byte header. A record is a 16-byte sector header plus
// its data, so with 18 sectors of 512 bytes track 1 starts at 688 + 18 * 528 = 10192.
std::vector<D88TrackHead> uniform_tracks(std::uint32_t count, std::uint32_t sectors, std::uint32_t bytes) {
  std::vector<D88TrackHead> tracks(count);
  for (std::uint32_t t = 0; t < count; ++t)
    tracks[t] = {.offset = 688 + std::uint64_t{t} * sectors * (bytes + 16), .sectors = sectors, .sector_bytes = bytes};
  return tracks;
}

// The end of the last track, taken from the size of track 0, so it holds only while the tracks are
// still uniform. A table without tracks leaves just the 688-byte header.
std::uint64_t disk_bytes_of(const std::vector<D88TrackHead>& tracks) {
  if (tracks.empty()) return 688;
  return tracks.back().offset + std::uint64_t{tracks[0].sectors} * (tracks[0].sector_bytes + 16);
}

// Each row starts from a uniform table that fits its disk exactly, and a mutation then changes one
// thing in the tracks or the disk size, so the expected refusal has a single cause.
TEST(D88Shape, AcceptsTheFloppyShapesAndSaysWhyOthersAreRefused) {
  struct Case {
    const char* name;
    std::uint8_t media;
    std::uint32_t tracks, sectors, bytes;
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing. A row that needs outside values must carry them in fields of its own.
    void (*mutate)(std::vector<D88TrackHead>&, std::uint64_t& disk_bytes);
    D88Refusal expected;
  };
  constexpr auto keep = [](std::vector<D88TrackHead>&, std::uint64_t&) {};
  // Two rows pin the lower limit for a track offset. With 160 tracks the table entries in use end
  // at 32 + 4 * 160 = 672: offset 668 falls on the last entry and is refused, while 672 is
  // accepted although it lies below 688. Track 0 moved there ends at 672 + 9 * 528 = 5424, short
  // of track 1 at 5440, so the move causes no overlap.
  const Case cases[] = {
      {"2D of 8", 0x00, 80, 8, 512, keep, D88Refusal::None},
      {"2D of 9", 0x00, 80, 9, 512, keep, D88Refusal::None},
      {"2DD of 8", 0x10, 160, 8, 512, keep, D88Refusal::None},
      {"2DD of 9", 0x10, 160, 9, 512, keep, D88Refusal::None},
      {"2HD of 8 x 1024", 0x20, 154, 8, 1024, keep, D88Refusal::None},
      {"2HD of 15", 0x20, 160, 15, 512, keep, D88Refusal::None},
      {"2HD of 18", 0x20, 160, 18, 512, keep, D88Refusal::None},
      {"2HD 154 tracks of 512", 0x20, 154, 8, 512, keep, D88Refusal::Shape},
      {"2DD of 80 tracks", 0x10, 80, 9, 512, keep, D88Refusal::Shape},
      {"2D of 160 tracks", 0x00, 160, 9, 512, keep, D88Refusal::Shape},
      {"2HD of 9", 0x20, 160, 9, 512, keep, D88Refusal::Shape},
      {"no tracks", 0x20, 0, 18, 512, keep, D88Refusal::Shape},
      {"media 0x30", 0x30, 160, 18, 512, keep, D88Refusal::MediaType},
      {"track 5 has 9 sectors", 0x20, 154, 8, 1024, [](auto& t, auto&) { t[5].sectors = 9; }, D88Refusal::TracksDiffer},
      {"track 153 has 512-byte sectors", 0x20, 154, 8, 1024, [](auto& t, auto&) { t[153].sector_bytes = 512; },
       D88Refusal::TracksDiffer},
      {"last track runs past the disk", 0x10, 160, 9, 512, [](auto&, std::uint64_t& d) { d -= 1; },
       D88Refusal::TrackOutside},
      {"track inside the track table", 0x10, 160, 9, 512, [](auto& t, auto&) { t[7].offset = 32 + 4 * 159; },
       D88Refusal::TrackOutside},
      {"track right after the table in use", 0x10, 160, 9, 512, [](auto& t, auto&) { t[0].offset = 32 + 4 * 160; },
       D88Refusal::None},
      {"track far outside", 0x10, 160, 9, 512, [](auto& t, auto&) { t[3].offset = 0xFFFFFFF0u; },
       D88Refusal::TrackOutside},
      {"two tracks share records", 0x10, 160, 9, 512, [](auto& t, auto&) { t[9].offset = t[8].offset + 16; },
       D88Refusal::TracksOverlap},
      {"a track listed twice", 0x10, 160, 9, 512, [](auto& t, auto&) { t[100].offset = t[2].offset; },
       D88Refusal::TracksOverlap},
  };
  for (const Case& c : cases) {
    std::vector<D88TrackHead> tracks = uniform_tracks(c.tracks, c.sectors, c.bytes);
    // Must come before the mutation: a moved last track or a changed track 0 would otherwise shift
    // the computed disk end along with it, and the row would no longer test the offset against the
    // real end.
    std::uint64_t disk_bytes = disk_bytes_of(tracks);
    c.mutate(tracks, disk_bytes);
    D88DiskShape shape;
    EXPECT_EQ(check_d88_shape(c.media, tracks, disk_bytes, shape), c.expected) << c.name;
    // The shape is compared only for accepted disks; the test expects nothing of its contents
    // after a refusal.
    if (c.expected == D88Refusal::None) {
      EXPECT_EQ(shape.tracks, c.tracks) << c.name;
      EXPECT_EQ(shape.sectors_per_track, c.sectors) << c.name;
      EXPECT_EQ(shape.sector_bytes, c.bytes) << c.name;
    }
  }
}

// Entry k of the result is the file position of the record with the k-th smallest ID. For IDs
// 0x83, 0x81, 0x82 the smallest sits at position 1, then 2, then 0, giving {1, 2, 0}. IDs need not
// start at 1, but one repeated ID drops the sorting for the whole track.
TEST(D88SectorOrder, ByAscendingIdWhenTheIdsAreDistinct) {
  struct Case {
    const char* name;
    Bytes ids;
    Bytes order;
  };
  const Case cases[] = {
      {"in order", {1, 2, 3, 4}, {0, 1, 2, 3}},
      {"interleaved 2:1", {1, 6, 2, 7, 3, 8, 4, 9, 5}, {0, 2, 4, 6, 8, 1, 3, 5, 7}},
      {"IDs from 0x81", {0x83, 0x81, 0x82}, {1, 2, 0}},
      {"repeated ID keeps the file order", {1, 3, 3, 2}, {0, 1, 2, 3}},
      {"one sector", {9}, {0}},
  };
  for (const Case& c : cases) {
    // Filled with 0xEE, which is no valid position in tracks this short, so an entry the function
    // leaves unwritten fails the comparison.
    Bytes order(c.ids.size(), 0xEE);
    d88_sector_order(c.ids, order);
    EXPECT_EQ(order, c.order) << c.name;
  }
}

// The offset is cut to its low 32 bits, then taken modulo 10^8 and right-aligned with spaces in
// eight places. The name follows directly, ending at the first zero byte or after 16 characters.
TEST(D88Slot, OffsetInEightPlacesThenTheNameAsStored) {
  std::array<std::uint8_t, kD88HeaderBytes> header{};
  const std::string name = "GAME DISK A";
  std::copy(name.begin(), name.end(), header.begin());
  EXPECT_EQ(d88_slot_text(123456, header), "OFFSET =   123456GAME DISK A");
  EXPECT_EQ(d88_slot_text(0, header), "OFFSET =        0GAME DISK A");
  EXPECT_EQ(d88_slot_text(100000001, header), "OFFSET =        1GAME DISK A") << "modulo 10^8";
  // Tells the two reductions apart: 2^32 + 7 taken modulo 10^8 without the 32-bit cut would print
  // 94967303 instead of 7.
  EXPECT_EQ(d88_slot_text((std::uint64_t{1} << 32) + 7, header), "OFFSET =        7GAME DISK A") << "low 32 bits";
  std::fill_n(header.begin(), 17, static_cast<std::uint8_t>('N'));  // byte 16 is not part of the name
  EXPECT_EQ(d88_slot_text(688, header), "OFFSET =      688NNNNNNNNNNNNNNNN");
  header.fill(0);
  EXPECT_EQ(d88_slot_text(5, header), "OFFSET =        5");
}

// Builds a disk of 160 tracks with 18 sectors of 512 bytes, the defaults of D88Disk. The first
// four bytes of each sector hold its number, so a read that lands on the wrong sector or the wrong
// disk shows which one it hit.
test::D88Disk pattern_disk(const std::string& name, std::uint32_t first_sector, Bytes ids = {}) {
  test::D88Disk d;
  d.name = name;
  d.flat = test::sector_pattern(160 * 18);
  // Sector numbers from first_sector, so that two disks of a set differ.
  for (std::uint32_t s = 0; s < 160 * 18; ++s) store_le32(&d.flat[s * 512], first_sector + s);
  d.ids = std::move(ids);
  return d;
}

// Keeps the stream beside the state opened on it, so a test can inspect the file bytes or switch
// on failures after opening. Members are destroyed in reverse order, so the state goes before the
// stream it was opened on.
struct OpenedSet {
  std::shared_ptr<test::MemoryStream> memory;
  D88State state;
  ResultCode rc = kOk;
};

// The result code is stored, not asserted, since many callers expect opening to fail. Tests that
// write must pass false for read_only. The set lives on the heap, so the state stays at the
// address it was opened at.
std::unique_ptr<OpenedSet> open_set(Bytes file, bool read_only = true) {
  auto opened = std::make_unique<OpenedSet>();
  opened->memory = std::make_shared<test::MemoryStream>(std::move(file));
  opened->rc = open_d88(opened->state, test::memory_context(*opened->memory), "", read_only);
  return opened;
}

// The smallest disk that opens: a header with only the size field at byte 28 set and an empty
// track table. Opening accepts it because tracks are examined later, when a floppy is selected.
Bytes header_only(std::uint32_t disk_size) {
  Bytes h(688, 0);
  store_le32(&h[28], disk_size);
  return h;
}

// Each disk's size field leads to the next header, and the chain has to end exactly at the end of
// the file, with at most 32 disks. A size that cannot be right gives kErrFormat; a header the file
// is too short to hold gives kErrRead.
TEST(D88Open, TheDisksMustTileTheFile) {
  const Bytes two = test::build_d88_set({pattern_disk("ONE", 0), pattern_disk("TWO", 100000)});
  struct Case {
    const char* name;
    Bytes file;
    ResultCode rc;
    std::uint32_t disks;
  };
  Bytes overrun = two;
  // Both disks have the same size, so half the file is where the second one starts. Adding 1 to
  // its size field puts its end one byte past the file.
  store_le32(&overrun[two.size() / 2 + 28], load_le32(&overrun[two.size() / 2 + 28]) + 1);
  Bytes thirty_two, thirty_three;
  for (int i = 0; i < 32; ++i) {
    const Bytes h = header_only(688);
    thirty_two.insert(thirty_two.end(), h.begin(), h.end());
  }
  thirty_three = thirty_two;
  thirty_three.insert(thirty_three.end(), 688, 0);
  // The 33rd header starts at 32 * 688 = 22016 and gets a valid size, so the number of disks is
  // the only reason to refuse the file.
  store_le32(&thirty_three[32 * 688 + 28], 688);
  Bytes cut_header = header_only(688);
  cut_header.resize(688 + 100, 0);
  Bytes small_size = header_only(100);
  // The file is padded to two headers so that a size of 100 stays well inside it; the refusal then
  // comes from the size being below 688, not from a short read.
  small_size.resize(688 * 2, 0);
  const Case cases[] = {
      {"two disks", two, kOk, 2},
      {"empty file", {}, kOk, 0},
      {"32 disks", thirty_two, kOk, 32},
      {"33 disks", thirty_three, kErrFormat, 0},
      {"last disk 1 byte past the end", overrun, kErrFormat, 0},
      {"a stray byte after the last disk: a header cut short",
       [&] {
         Bytes b = two;
         b.push_back(0);
         return b;
       }(),
       kErrRead, 0},
      {"disk size 0", header_only(0), kErrFormat, 0},
      {"disk size below its header", small_size, kErrFormat, 0},
      {"second header cut short", cut_header, kErrRead, 0},
      {"first header cut short", Bytes(600, 0), kErrRead, 0},
  };
  for (const Case& c : cases) {
    const auto set = open_set(c.file);
    EXPECT_EQ(set->rc, c.rc) << c.name;
    if (c.rc != kOk) continue;
    std::vector<std::string> slots;
    ASSERT_EQ(set->state.describe_floppies(slots), kOk) << c.name;
    EXPECT_EQ(slots.size(), c.disks) << c.name;
    DiskGeometry g;
    set->state.disk_geometry(g);
    EXPECT_EQ(g.capacity(), 0u) << c.name << ": no geometry before a floppy is selected";
    // An opened set has no floppy selected yet, so even a read at offset 0 is refused.
    Bytes sector(512);
    EXPECT_EQ(set->state.read(0, 512, sector.data()), kErrUnsupported) << c.name;
  }
  auto memory = std::make_shared<test::MemoryStream>(two);
  D88State state;
  memory->fail_size = true;
  EXPECT_EQ(open_d88(state, test::memory_context(*memory), "", true), kErrSize);
  memory->fail_size = false;
  // The number counts reads over the life of the stream, not from this point on. Two disks are
  // used so that opening still has a second read to make.
  memory->fail_read_at = 2;
  EXPECT_EQ(open_d88(state, test::memory_context(*memory), "", true), kErrRead);
}

// The second disk starts at 688 + 160 * 18 * 528 = 1521328, the number its slot text shows. Sector
// 7 reads as 100007 on the second disk and as 7 on the first, which proves which floppy is
// selected.
TEST(D88Select, TwoDisksBackToBack) {
  const auto set = open_set(test::build_d88_set({pattern_disk("ONE", 0), pattern_disk("TWO", 100000)}));
  ASSERT_EQ(set->rc, kOk);
  std::vector<std::string> slots;
  ASSERT_EQ(set->state.describe_floppies(slots), kOk);
  EXPECT_EQ(slots, (std::vector<std::string>{"OFFSET =        0ONE", "OFFSET =  1521328TWO"}));

  Bytes sector(512);
  ASSERT_EQ(set->state.select_floppy(1), kOk);
  DiskGeometry g;
  set->state.disk_geometry(g);
  EXPECT_EQ(g.total_sectors, 2880u);
  EXPECT_EQ(g.heads, 2u);
  EXPECT_EQ(g.sectors_per_track, 18u);
  EXPECT_EQ(g.bytes_per_sector, 512u);
  ASSERT_EQ(set->state.read(7 * 512, 512, sector.data()), kOk);
  EXPECT_EQ(load_le32(sector.data()), 100007u);
  EXPECT_EQ(set->state.select_floppy(2), kErrUnsupported);
  ASSERT_EQ(set->state.read(7 * 512, 512, sector.data()), kOk) << "a failed selection keeps the floppy selected";
  EXPECT_EQ(load_le32(sector.data()), 100007u);
  ASSERT_EQ(set->state.select_floppy(0), kOk);
  ASSERT_EQ(set->state.read(7 * 512, 512, sector.data()), kOk);
  EXPECT_EQ(load_le32(sector.data()), 7u);
  EXPECT_EQ(set->state.read(2880 * 512, 512, sector.data()), kErrUnsupported);
  // Offset plus length wraps around in 64 bits to 411, which would look like a valid end, so the
  // range check must not rest on that sum.
  EXPECT_EQ(set->state.read(UINT64_MAX - 100, 512, sector.data()), kErrUnsupported);
}

// Opening succeeds for each of these files, as it follows only the disk sizes; the damage is
// reported by select_floppy. A track offset beyond the file gives kErrRead because its first
// record cannot be read, while one 16 bytes before the disk end can be read and is then refused
// with kErrFormat.
TEST(D88Select, DamagedDisksAreRefused) {
  const Bytes good = test::build_d88_disk(pattern_disk("ONE", 0));
  struct Case {
    const char* name;
    void (*mutate)(Bytes&);
    ResultCode rc;
  };
  const Case cases[] = {
      {"media type 0x40", [](Bytes& b) { b[27] = 0x40; }, kErrFormat},
      {"track 5 with 17 sectors", [](Bytes& b) { store_le16(&b[load_le32(&b[32 + 20]) + 4], 17); }, kErrFormat},
      {"track table ends early", [](Bytes& b) { store_le32(&b[32 + 4 * 100], 0); }, kErrFormat},
      {"track beyond the file", [](Bytes& b) { store_le32(&b[32 + 4 * 6], 0x7FFFFFF0u); }, kErrRead},
      {"track runs past the disk end", [](Bytes& b) { store_le32(&b[32 + 4 * 6], load_le32(&b[28]) - 16); },
       kErrFormat},
  };
  for (const Case& c : cases) {
    Bytes file = good;
    c.mutate(file);
    const auto set = open_set(file);
    ASSERT_EQ(set->rc, kOk) << c.name;
    EXPECT_EQ(set->state.select_floppy(0), c.rc) << c.name;
  }
  auto memory = std::make_shared<test::MemoryStream>(good);
  D88State state;
  ASSERT_EQ(open_d88(state, test::memory_context(*memory), "", true), kOk);
  for (std::uint64_t n = 1; n <= 3; ++n) {
    // Adding to the running count picks the n-th read of this selection, whatever earlier ones
    // used. The same state is selected again each round, so a failed selection must leave it
    // usable.
    memory->fail_read_at = memory->reads + n;
    EXPECT_EQ(state.select_floppy(0), kErrRead) << "read " << n;
  }
}

// Reading the whole disk at once, a track at a time, and in odd pieces gives
// the floppy's sectors in logical order.
void expect_reads_match(D88State& state, const Bytes& flat) {
  Bytes all(flat.size());
  ASSERT_EQ(state.read(0, static_cast<std::uint32_t>(all.size()), all.data()), kOk);
  EXPECT_TRUE(all == flat);
  // 2048 bytes from the last sector of track 3: one sector of track 3, three of track 4.
  Bytes piece(2048);
  ASSERT_EQ(state.read((4 * 18 - 1) * 512, 2048, piece.data()), kOk);
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), flat.begin() + (4 * 18 - 1) * 512));
  // Offsets and lengths that do not fall on sector bounds. From 18 * 512 - 3 the read takes the
  // last 3 bytes of track 0 and 1497 bytes of track 1; from 511 it touches four sectors.
  for (const std::uint64_t offset :
       {std::uint64_t{0}, std::uint64_t{511}, std::uint64_t{18 * 512 - 3}, std::uint64_t{1000}}) {
    Bytes odd(1500);
    ASSERT_EQ(state.read(offset, 1500, odd.data()), kOk);
    EXPECT_TRUE(std::equal(odd.begin(), odd.end(), flat.begin() + static_cast<std::ptrdiff_t>(offset))) << offset;
  }
}

TEST(D88Sectors, InterleavedTracksReadAndWriteInIdOrder) {
  for (const bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "in order");
    test::D88Disk disk = pattern_disk("ONE", 0, interleaved ? test::interleaved_ids(18) : Bytes{});
    const auto set = open_set(test::build_d88_disk(disk), false);
    ASSERT_EQ(set->rc, kOk);
    ASSERT_EQ(set->state.select_floppy(0), kOk);
    expect_reads_match(set->state, disk.flat);

    // New data through the image: the file is then exactly the disk built
    // from that data with the same record order, headers included.
    Bytes fresh = test::sector_pattern(160 * 18);
    // Changes every seventh byte so the new data differs from the old in each sector, and a
    // skipped write cannot go unnoticed.
    for (std::size_t i = 0; i < fresh.size(); i += 7) fresh[i] ^= 0x5A;
    ASSERT_EQ(set->state.write(0, 5 * 512, fresh.data()), kOk);
    // Starts at sector 5, crosses into track 1 and stops 212 bytes into sector 22. The next write
    // continues inside that sector, so both have to leave the other's part of it alone.
    ASSERT_EQ(set->state.write(5 * 512, 18 * 512 - 300, fresh.data() + 5 * 512), kOk);
    const std::uint64_t rest = 5 * 512 + 18 * 512 - 300;
    ASSERT_EQ(set->state.write(rest, static_cast<std::uint32_t>(fresh.size() - rest), fresh.data() + rest), kOk);
    disk.flat = fresh;
    EXPECT_TRUE(set->memory->bytes == test::build_d88_disk(disk));
    expect_reads_match(set->state, fresh);
  }
}

// None of the refused writes may change a byte of the file, which the final comparison with the
// saved copy checks for the three together.
TEST(D88Sectors, FailedAndOutOfRangeWrites) {
  const test::D88Disk disk = pattern_disk("ONE", 0);
  const auto set = open_set(test::build_d88_disk(disk), false);
  ASSERT_EQ(set->rc, kOk);
  const Bytes before = set->memory->bytes;
  Bytes data(1024, 0xAB);
  EXPECT_EQ(set->state.write(0, 512, data.data()), kErrUnsupported) << "no floppy selected";
  ASSERT_EQ(set->state.select_floppy(0), kOk);
  // Starts in the last sector and runs 512 bytes past the end. The write is refused as a whole;
  // the half that would fit is not written.
  EXPECT_EQ(set->state.write(2880 * 512 - 512, 1024, data.data()), kErrUnsupported);
  // The image was opened for writing, so it passes the request on, and the stream's refusal comes
  // back as kErrWrite.
  set->memory->read_only = true;
  EXPECT_EQ(set->state.write(0, 1024, data.data()), kErrWrite);
  EXPECT_TRUE(set->memory->bytes == before);
}

}  // namespace
}  // namespace rvx
