// Sector-index floppy images at the image layer: the index records and
// their rules, the data file's name and size, sectors not stored reading as
// their fill byte, and writes that store a sector between the stored ones.
#include "formats/retro/sector_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "formats/retro_floppy_files.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 640 KB floppy (160 tracks of 8 sectors of 512 bytes) whose sectors hold
// their numbers (and end in 0xA5, so that none is one byte repeated), but
// for `uniform` ones filled with one byte each.
Bytes pattern_floppy(const std::map<std::uint32_t, std::uint8_t>& uniform) {
  Bytes flat = test::sector_pattern(1280, 512);
  for (std::size_t s = 0; s < 1280; ++s) flat[s * 512 + 511] = 0xA5;
  // The fill comes after the 0xA5 marks because it must overwrite the mark too; a sector still
  // ending in 0xA5 would not be one repeated byte, and the generator would store it.
  for (const auto& [sector, fill] : uniform) std::fill_n(flat.begin() + sector * 512, 512, fill);
  return flat;
}

// Each case changes one thing in a copy of a valid index, so a refusal can only come from that
// change. Sector 4 alone is uniform, which leaves 1279 sectors stored.
TEST(SectorIndexDecode, RecordsRefusedForTheirReason) {
  const test::SectorIndexFiles valid = test::sector_index_files(pattern_floppy({{4, 0xE5}}), test::kShape2dd8);
  // Signature and cylinder count take 11 bytes, the track head 2. A const integer with a constant
  // initialiser can be used in the lambdas without a capture, and they must have none to convert
  // to the function pointer in Case.
  const std::size_t record0 = 11 + 2;  // track 0's first sector record
  struct Case {
    const char* name;
    void (*mutate)(Bytes&);
    SectorIndexRefusal expected;
  };
  // A track takes 2 + 8 * 8 = 66 bytes, so track 1 starts at 11 + 66 = 77. The heads of 160 tracks
  // need 11 + 320 = 331 bytes, so 330 is Short. 255 cylinders need 11 + 2 * 510 = 1,031 bytes for
  // their heads, which this index of 10,571 bytes has, so that case ends in TrackOutside instead.
  const Case cases[] = {
      {"as made", [](Bytes&) {}, SectorIndexRefusal::None},
      {"2DD signature", [](Bytes& b) { std::copy_n("2DD ver1.0", 10, b.begin()); }, SectorIndexRefusal::None},
      {"2D signature", [](Bytes& b) { std::copy_n("2D  ver1.0", 10, b.begin()); }, SectorIndexRefusal::None},
      {"bytes after the last record", [](Bytes& b) { b.resize(b.size() + 100, 0xAA); }, SectorIndexRefusal::None},
      {"signature", [](Bytes& b) { b[4] = '2'; }, SectorIndexRefusal::Signature},
      {"under 11 bytes", [](Bytes& b) { b.resize(10); }, SectorIndexRefusal::Short},
      {"no cylinders", [](Bytes& b) { b[10] = 0; }, SectorIndexRefusal::NoTracks},
      {"255 cylinders in a small file", [](Bytes& b) { b[10] = 255; }, SectorIndexRefusal::TrackOutside},
      {"too short for its track headers", [](Bytes& b) { b.resize(11 + 2 * 160 - 1); }, SectorIndexRefusal::Short},
      {"last record cut short", [](Bytes& b) { b.pop_back(); }, SectorIndexRefusal::TrackOutside},
      {"track 0 of no sectors", [](Bytes& b) { b[11] = 0; }, SectorIndexRefusal::TrackSectors},
      {"track 1 of 9 sectors", [](Bytes& b) { b[11 + 2 + 64] = 9; }, SectorIndexRefusal::TrackSectors},
      {"track mark 0", [](Bytes& b) { b[12] = 0; }, SectorIndexRefusal::TrackMark},
      {"size code 5", [](Bytes& b) { b[record0 + 5] = 5; }, SectorIndexRefusal::SizeCode},
      {"a later size code differs", [](Bytes& b) { b[record0 + 8 * 3 + 5] = 3; }, SectorIndexRefusal::SizeCode},
      {"kind 2", [](Bytes& b) { b[record0 + 8 * 6] = 2; }, SectorIndexRefusal::Kind},
  };
  for (const Case& c : cases) {
    Bytes index = valid.index;
    c.mutate(index);
    SectorIndexLayout layout;
    EXPECT_EQ(decode_sector_index(index, layout), c.expected) << c.name;
    if (c.expected != SectorIndexRefusal::None) continue;
    EXPECT_EQ(layout.geometry.total_sectors, 1280u) << c.name;
    EXPECT_EQ(layout.geometry.sectors_per_track, 8u) << c.name;
    EXPECT_EQ(layout.geometry.bytes_per_sector, 512u) << c.name;
    EXPECT_EQ(layout.stored, 1279u) << c.name;
    EXPECT_EQ(layout.sectors[4].kind, kSectorNotStored) << c.name;
    EXPECT_EQ(layout.sectors[4].fill, 0xE5) << c.name;
    // Slots count stored sectors only: sectors 0 to 3 take slots 0 to 3, sector 4 takes none, so
    // sector 5 gets slot 4.
    EXPECT_EQ(layout.sectors[5].slot, 4u) << c.name;
  }
}

TEST(SectorIndexDecode, DataFileName) {
  struct Case {
    const char* index;
    const char* data;
  };
  // The last dot of the last path component starts the extension: the one in /d.v/ is left alone,
  // while /d/.2d loses everything from its leading dot. Without an extension, .DAT is simply
  // appended.
  const Case cases[] = {
      {"/d/disk.2hd", "/d/disk.DAT"}, {"/d/game.disk.2dd", "/d/game.disk.DAT"},
      {"/d.v/disk", "/d.v/disk.DAT"}, {"disk", "disk.DAT"},
      {"/d/.2d", "/d/.DAT"},
  };
  for (const Case& c : cases) {
    std::string name;
    ASSERT_TRUE(sector_index_data_name(c.index, ".DAT", name)) << c.index;
    EXPECT_EQ(name, c.data);
  }
  std::string name = "kept";
  // The limit applies to the resulting name: 1 + 4091 + 4 = 4096 characters are refused, while 1 +
  // 4090 + 4 = 4095 pass, since .2hd is dropped before .DAT is added.
  EXPECT_FALSE(sector_index_data_name("/" + std::string(4091, 'a'), ".DAT", name)) << "refused, not cut";
  EXPECT_TRUE(sector_index_data_name("/" + std::string(4090, 'a') + ".2hd", ".DAT", name));
  EXPECT_EQ(name.size(), 4095u);
}

// Opens the file named in `files` (index and data by name), and with
// `maker` makes, replaces and removes them; each of those steps can be made
// to fail.
struct Files {
  std::map<std::string, std::shared_ptr<test::MemoryStream>> by_name;
  bool maker = true;
  bool fail_create = false;
  bool fail_replace = false;
  bool fail_remove = false;
  bool fail_cut = false;
  bool fail_new_writes = false;  // every write to a file made fails
  // The index's syncs and its writes unsynced when a file was put in
  // another's place.
  std::uint64_t index_syncs_at_replace = 0;
  bool index_written_since_sync = false;

  static int open(const char* name, bool read_only, StreamPtr& out, void* user_data) {
    auto& files = static_cast<Files*>(user_data)->by_name;
    const auto found = files.find(name);
    if (found == files.end()) return -1;
    return open_memory_stream(name, read_only, out, found->second.get());
  }
  OpenContext context() { return OpenContext{.opener = open, .user_data = this, .maker = maker ? &kMaker : nullptr}; }
  void add(const std::string& name, Bytes bytes) {
    by_name[name] = std::make_shared<test::MemoryStream>(std::move(bytes));
    by_name[name]->growable = true;
  }
  test::MemoryStream& operator[](const std::string& name) { return *by_name.at(name); }
  static constexpr FileMakerOps kMaker = {
      .create =
          [](const char* name, const char*, StreamPtr& out, void* user_data) {
            auto& self = *static_cast<Files*>(user_data);
            if (self.fail_create || self.by_name.count(name) != 0) return -1;
            self.add(name, {});
            if (self.fail_new_writes) self.by_name[name]->read_only = true;
            return open(name, false, out, user_data);
          },
      .replace =
          [](const char* from, const char* to, void* user_data) {
            auto& self = *static_cast<Files*>(user_data);
            if (self.fail_replace || self.by_name.count(from) == 0) return -1;
            const test::MemoryStream& index = *self.by_name.at("disk.2dd");
            self.index_syncs_at_replace = index.syncs;
            self.index_written_since_sync = index.writes != index.writes_at_sync;
            self.by_name[to] = self.by_name[from];
            self.by_name.erase(from);
            return 0;
          },
      .remove =
          [](const char* name, void* user_data) {
            auto& self = *static_cast<Files*>(user_data);
            return !self.fail_remove && self.by_name.erase(name) == 1 ? 0 : -1;
          },
      .cut =
          [](const char* name, std::uint64_t size, void* user_data) {
            auto& self = *static_cast<Files*>(user_data);
            if (self.fail_cut || self.by_name.count(name) == 0) return -1;
            self.by_name[name]->bytes.resize(size);
            return 0;
          },
  };
};

// Members are destroyed in reverse order, so state goes first and lets go of its streams while the
// memory behind them still exists. Keep files declared before state.
struct Opened {
  Files files;
  SectorIndexState state;
  ResultCode rc = kOk;
};

std::unique_ptr<Opened> open_pair(const test::SectorIndexFiles& pair, const char* data_name = "disk.DAT",
                                  bool maker = true) {
  auto o = std::make_unique<Opened>();
  o->files.maker = maker;
  o->files.add("disk.2dd", pair.index);
  o->files.add(data_name, pair.data);
  o->rc = open_sector_index(o->state, o->files.context(), "disk.2dd", false);
  return o;
}

TEST(SectorIndexOpen, DataFileFoundAndSized) {
  const test::SectorIndexFiles pair = test::sector_index_files(pattern_floppy({{4, 0xE5}}), test::kShape2dd8);
  EXPECT_EQ(open_pair(pair)->rc, kOk);
  EXPECT_EQ(open_pair(pair, "disk.dat")->rc, kOk) << "the extension written in small letters";
  EXPECT_EQ(open_pair(pair, "other.DAT")->rc, kErrOpen) << "no data file";
  test::SectorIndexFiles longer = pair;
  longer.data.push_back(0);
  EXPECT_EQ(open_pair(longer)->rc, kOk) << "bytes past the stored sectors, as a stopped store leaves them";
  test::SectorIndexFiles shorter = pair;
  shorter.data.resize(shorter.data.size() - 512);
  EXPECT_EQ(open_pair(shorter)->rc, kErrFormat);
  test::SectorIndexFiles bad = pair;
  bad.index[13 + 5] = 7;
  EXPECT_EQ(open_pair(bad)->rc, kErrFormat);
  bad.index.resize(10);
  EXPECT_EQ(open_pair(bad)->rc, kErrFormat) << "under 11 bytes";
}

TEST(SectorIndexSectors, NotStoredReadsAsItsFillByte) {
  const Bytes flat = pattern_floppy({{4, 0xE5}, {5, 0x00}, {700, 0xF6}});
  const auto o = open_pair(test::sector_index_files(flat, test::kShape2dd8));
  ASSERT_EQ(o->rc, kOk);
  Bytes all(flat.size());
  ASSERT_EQ(o->state.read(0, static_cast<std::uint32_t>(all.size()), all.data()), kOk);
  EXPECT_TRUE(all == flat);
  Bytes piece(1000);
  // Starts 300 bytes before sector 4, so one read joins 300 stored bytes of sector 3, the 512 fill
  // bytes of sector 4 and 188 fill bytes of sector 5.
  ASSERT_EQ(o->state.read(4 * 512 - 300, 1000, piece.data()), kOk);
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), flat.begin() + 4 * 512 - 300));
  EXPECT_EQ(o->state.read(1280 * 512, 512, piece.data()), kErrUnsupported);
}

TEST(SectorIndexSectors, WritingASectorStoresItBetweenItsNeighbours) {
  Bytes flat = pattern_floppy({{4, 0xE5}, {1000, 0xE5}, {1279, 0xE5}});
  const auto o = open_pair(test::sector_index_files(flat, test::kShape2dd8));
  ASSERT_EQ(o->rc, kOk);
  const std::size_t index_size = o->files["disk.2dd"].bytes.size();
  Bytes data(512, 0x42);
  data[0] = 0x43;  // not one byte repeated: the generator stores it too
  ASSERT_EQ(o->state.write(4 * 512, 512, data.data()), kOk);
  std::copy(data.begin(), data.end(), flat.begin() + 4 * 512);
  // Sector 4 now stored: the generator of the new floppy writes the same pair.
  test::SectorIndexFiles expected = test::sector_index_files(flat, test::kShape2dd8);
  const std::size_t record4 = 11 + 2 + 4 * 8;
  expected.index[record4] = 0;
  expected.index[record4 + 1] = 0;
  EXPECT_TRUE(o->files["disk.2dd"].bytes == expected.index);
  EXPECT_EQ(o->files["disk.2dd"].bytes.size(), index_size);
  EXPECT_TRUE(o->files["disk.DAT"].bytes == expected.data);
  // Written anew: on stable storage before the record, the record before
  // the rename, and nothing left beside the pair.
  EXPECT_EQ(o->files.by_name.size(), 2u);
  EXPECT_GE(o->files["disk.DAT"].syncs, 1u);
  EXPECT_GE(o->files.index_syncs_at_replace, 1u);
  EXPECT_FALSE(o->files.index_written_since_sync);

  // The last sector: stored at the end; a part of sector 1000: the rest of
  // it keeps its fill byte.
  ASSERT_EQ(o->state.write(1279 * 512, 512, data.data()), kOk);
  ASSERT_EQ(o->state.write(1000 * 512 + 100, 50, data.data()), kOk);
  std::copy(data.begin(), data.end(), flat.begin() + 1279 * 512);
  std::copy_n(data.begin(), 50, flat.begin() + 1000 * 512 + 100);
  EXPECT_TRUE(test::sector_index_flat({o->files["disk.2dd"].bytes, o->files["disk.DAT"].bytes}) == flat);
  Bytes all(flat.size());
  ASSERT_EQ(o->state.read(0, static_cast<std::uint32_t>(all.size()), all.data()), kOk);
  EXPECT_TRUE(all == flat);
}

// Through an opener that cannot make files, sectors are moved in place. A
// sector stored above every stored one, or the highest of those it moves
// up, is first written past the stored sectors, where nothing names it: a
// recoverable failure. The write that moves the rest, and the record, may
// have landed: reported as possibly damaged. Stopped at any write but the
// record (the pair cannot change both files at once), it reads as before.
TEST(SectorIndexSectors, FailedWritesInPlace) {
  struct Case {
    const char* name;
    const char* file;
    std::uint64_t fail_at;
    std::uint32_t sector;
    ResultCode rc;
  };
  const Case cases[] = {
      {"a stored sector", "disk.DAT", 1, 3, kErrWrite},
      {"the highest sector past the end", "disk.DAT", 1, 4, kErrWrite},
      {"the new sector and the ones moved", "disk.DAT", 2, 4, kErrGrowFatal},
      {"appending the last sector", "disk.DAT", 1, 1279, kErrWrite},
      {"its record", "disk.2dd", 1, 4, kErrGrowFatal},
  };
  for (const Case& c : cases) {
    const Bytes flat = pattern_floppy({{4, 0xE5}, {1279, 0xE5}});
    const auto o = open_pair(test::sector_index_files(flat, test::kShape2dd8), "disk.DAT", false);
    ASSERT_EQ(o->rc, kOk);
    o->files[c.file].fail_write_at = c.fail_at;
    o->files[c.file].fail_sticky = true;
    const Bytes data(512, 0x42);
    EXPECT_EQ(o->state.write(std::uint64_t{c.sector} * 512, 512, data.data()), c.rc) << c.name;
    const auto again =
        open_pair(test::SectorIndexFiles{.index = o->files["disk.2dd"].bytes, .data = o->files["disk.DAT"].bytes});
    ASSERT_EQ(again->rc, kOk) << c.name;
    if (std::string(c.file) != "disk.DAT") continue;
    Bytes all(flat.size());
    ASSERT_EQ(again->state.read(0, static_cast<std::uint32_t>(all.size()), all.data()), kOk);
    EXPECT_TRUE(all == flat) << c.name << ": reads as before";
    // The index never names more stored sectors than the data file holds.
    std::uint32_t stored = 0;
    for (std::size_t at = 13, n = 0; n < 1280; ++n, at += 8 + (n % 8 == 0 ? 2 : 0))
      stored += o->files["disk.2dd"].bytes[at] == 0;
    EXPECT_LE(std::uint64_t{stored} * 512, o->files["disk.DAT"].bytes.size()) << c.name;
  }
}

// The pair's files as they are, opened again.
std::unique_ptr<Opened> reopen(const Files& from, bool read_only, bool maker = true, bool fail_remove = false) {
  auto o = std::make_unique<Opened>();
  o->files.maker = maker;
  o->files.fail_remove = fail_remove;
  for (const auto& [name, m] : from.by_name) o->files.add(name, m->bytes);
  o->rc = open_sector_index(o->state, o->files.context(), "disk.2dd", read_only);
  return o;
}

Bytes read_all(SectorIndexState& state) {
  Bytes all(std::size_t{1280} * 512);
  EXPECT_EQ(state.read(0, static_cast<std::uint32_t>(all.size()), all.data()), kOk);
  return all;
}

// A sector put below stored ones, stopped at each step of writing the data
// file anew: the pair reads as before the write up to the record, as after
// it from then on, whether opened read-only (files left as they are) or for
// writing (which leaves the pair alone, the data file exactly its sectors).
TEST(SectorIndexNewData, EveryStopReadsAsBeforeOrAfter) {
  struct Case {
    const char* name;
    void (*fail)(Opened&);
    ResultCode rc;
    bool after;     // reads as after the write
    bool left;      // the new data file is left beside the pair
    bool refusing;  // later writes are refused
  };
  const Case cases[] = {
      {"making the new file", [](Opened& o) { o.files.fail_create = true; }, kErrWrite, false, false, false},
      {"writing it", [](Opened& o) { o.files.fail_new_writes = true; }, kErrWrite, false, false, false},
      {"writing it, and removing it",
       [](Opened& o) {
         o.files.fail_new_writes = true;
         o.files.fail_remove = true;
       },
       kErrWrite, false, true, true},
      {"the record",
       [](Opened& o) {
         o.files["disk.2dd"].fail_write_at = 1;
         o.files["disk.2dd"].fail_sticky = true;
       },
       kErrGrowFatal, false, true, true},
      {"the index's sync, the record landed", [](Opened& o) { o.files["disk.2dd"].fail_sync = true; }, kErrGrowFatal,
       true, true, true},
      {"the rename", [](Opened& o) { o.files.fail_replace = true; }, kErrGrowFatal, true, true, true},
      {"cutting the mark", [](Opened& o) { o.files.fail_cut = true; }, kErrWrite, true, false, false},
  };
  Bytes before = pattern_floppy({{4, 0xE5}});
  Bytes after = before;
  Bytes data(512, 0x42);
  data[0] = 0x43;
  std::copy(data.begin(), data.end(), after.begin() + 4 * 512);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = open_pair(test::sector_index_files(before, test::kShape2dd8));
    ASSERT_EQ(o->rc, kOk);
    c.fail(*o);
    EXPECT_EQ(o->state.write(4 * 512, 512, data.data()), c.rc);
    EXPECT_EQ(o->files.by_name.count("disk.DAT.new"), c.left ? 1u : 0u);
    Bytes stored(512, 0x17);
    stored[0] = 0x18;
    EXPECT_EQ(o->state.write(3 * 512, 512, stored.data()) != kOk, c.refusing) << "a later write";
    const Bytes& expected = c.after ? after : before;
    Bytes expected_now = expected;
    if (!c.refusing) std::copy(stored.begin(), stored.end(), expected_now.begin() + 3 * 512);

    const auto read_only = reopen(o->files, true);
    ASSERT_EQ(read_only->rc, kOk);
    EXPECT_TRUE(read_all(read_only->state) == expected_now) << "read-only";
    EXPECT_EQ(read_only->files.by_name.size(), o->files.by_name.size()) << "read-only leaves the files";
    const auto writable = reopen(o->files, false);
    ASSERT_EQ(writable->rc, kOk);
    EXPECT_TRUE(read_all(writable->state) == expected_now) << "for writing";
    EXPECT_EQ(writable->files.by_name.size(), 2u) << "for writing, the new data file is settled";
    EXPECT_TRUE(writable->files["disk.DAT"].bytes == test::sector_index_files(expected_now, test::kShape2dd8).data);
  }
}

// A stale new data file says it holds one sector more than the index
// counts: one sector stored after it would make that true, so an open for
// writing never goes on beside it.
TEST(SectorIndexNewData, StaleNewFileNeverOutlivesAnOpenForWriting) {
  const Bytes flat = pattern_floppy({{4, 0xE5}, {1279, 0xE5}});
  const test::SectorIndexFiles pair = test::sector_index_files(flat, test::kShape2dd8);
  // What an insert stopped before its record leaves: the sectors with a new
  // one at slot 0 and the mark of one sector more.
  Bytes stale(512, 0x99);
  stale.insert(stale.end(), pair.data.begin(), pair.data.end());
  stale.resize(stale.size() + kSectorIndexNewDataMarkBytes);
  const std::uint32_t one_more = 1279;
  std::copy_n("SECTNEW\x1a", 8, stale.end() - 16);
  store_le32(&*(stale.end() - 8), one_more);
  store_le32(&*(stale.end() - 4), ~one_more);
  ASSERT_TRUE(sector_index_new_data_holds({stale.end() - 16, stale.end()}, one_more));

  Files files;
  files.add("disk.2dd", pair.index);
  files.add("disk.DAT", pair.data);
  files.add("disk.DAT.new", stale);
  const auto read_only = reopen(files, true);
  ASSERT_EQ(read_only->rc, kOk);
  EXPECT_TRUE(read_all(read_only->state) == flat);
  EXPECT_EQ(reopen(files, true, false)->rc, kOk) << "read-only, no maker";
  EXPECT_EQ(reopen(files, false, false)->rc, kErrOpen) << "for writing, it cannot be removed";
  EXPECT_EQ(reopen(files, false, true, true)->rc, kErrOpen) << "for writing, its removal fails";

  const auto writable = reopen(files, false);
  ASSERT_EQ(writable->rc, kOk);
  EXPECT_EQ(writable->files.by_name.count("disk.DAT.new"), 0u);
  Bytes last(512, 0x5A);
  last[0] = 0;
  ASSERT_EQ(writable->state.write(1279 * 512, 512, last.data()), kOk);  // the count now matches the mark
  Bytes expected = flat;
  std::copy(last.begin(), last.end(), expected.begin() + 1279 * 512);
  const auto again = reopen(writable->files, true);
  ASSERT_EQ(again->rc, kOk);
  EXPECT_TRUE(read_all(again->state) == expected);
}

// Host files: the new data file is made beside the data file (beside its
// target when it is a link, which stays a link), with its permissions; a
// name in the way that is not a file stops an open for writing only.
TEST(SectorIndexNewData, HostFiles) {
  test::TempDir dir;
  const Bytes flat = pattern_floppy({{4, 0xE5}});
  const test::SectorIndexFiles pair = test::sector_index_files(flat, test::kShape2dd8);
  const std::string index = dir.file("disk.2dd");
  std::filesystem::create_directory(dir.file("store"));
  const std::string real = dir.file("store/real.DAT");
  test::write_file(index, pair.index);
  test::write_file(real, pair.data);
  std::filesystem::create_symlink("store/real.DAT", dir.file("disk.DAT"));
  std::filesystem::permissions(real, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read);
  Bytes data(512, 0x42);
  data[0] = 0x43;
  {
    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, index.c_str(), false), kOk);
    ASSERT_EQ(image_write(handle, 4 * 512, 512, data.data()), kOk);
    image_close(handle);
  }
  Bytes expected = flat;
  std::copy(data.begin(), data.end(), expected.begin() + 4 * 512);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("disk.DAT")));
  EXPECT_TRUE(test::read_file(real) == test::sector_index_files(expected, test::kShape2dd8).data);
  EXPECT_EQ(
      std::filesystem::status(real).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);
  EXPECT_FALSE(std::filesystem::exists(real + ".new"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("disk.DAT.new")));

  std::filesystem::create_directory(real + ".new");
  ImageHandle handle;
  EXPECT_EQ(detect_and_open(handle, index.c_str(), false), kErrOpen) << "a folder in the way";
  ASSERT_EQ(detect_and_open(handle, index.c_str(), true), kOk);
  Bytes all(flat.size());
  ASSERT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(all.size()), all.data()), kOk);
  EXPECT_TRUE(all == expected);
  image_close(handle);
}

TEST(SectorIndexSectors, FlushSyncsTheDataFileThenTheIndex) {
  const auto o = open_pair(test::sector_index_files(pattern_floppy({{1279, 0xE5}}), test::kShape2dd8));
  ASSERT_EQ(o->rc, kOk);
  Bytes data(512, 0x42);
  data[0] = 0x43;
  ASSERT_EQ(o->state.write(1279 * 512, 512, data.data()), kOk);
  ASSERT_EQ(o->state.flush(), kOk);
  EXPECT_EQ(o->files["disk.DAT"].syncs, 1u);
  EXPECT_EQ(o->files["disk.2dd"].syncs, 1u);
  for (const char* failing : {"disk.DAT", "disk.2dd"}) {
    o->files[failing].fail_sync = true;
    EXPECT_EQ(o->state.flush(), kErrWrite) << failing;
    o->files[failing].fail_sync = false;
  }
}

TEST(SectorIndexOpen, DetectedWithItsDataFileBeside) {
  test::TempDir dir;
  const test::SectorIndexFiles pair = test::sector_index_files(pattern_floppy({{4, 0xE5}}), test::kShape2dd8);
  for (const char* name : {"disk.2dd", "DISK.2HD", "disk.2d", "bare"}) {
    SCOPED_TRACE(name);
    const std::string index = dir.file(name);
    std::string data;
    ASSERT_TRUE(sector_index_data_name(index, ".DAT", data));
    test::write_file(index, pair.index);
    test::write_file(data, pair.data);
    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, index.c_str(), true), kOk);
    EXPECT_EQ(handle.type, kImageSectorIndex);
  }
}

}  // namespace
}  // namespace rvx
