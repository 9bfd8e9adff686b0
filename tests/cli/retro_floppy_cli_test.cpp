// NFD, DCP/DCU and sector-index floppies through the command line: volumes
// made by mkfs.fat and filled by mtools, wrapped by the tests' generators,
// listed, read and written by rvx, and checked against floptool's reading of
// the same files (NFD and full DCP/DCU files) or the generators' own
// readers (packed DCP files, sector-index pairs), fsck.fat and mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "formats/retro_floppy_files.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Kept in UTF-8 here; it is compared only after sjis_line has turned it into the Shift_JIS line
// that rvx prints.
constexpr const char* kDone = "正常に終了しました。";

// Since 512 * 13 is a multiple of 256, the i * 13 term alone would make all 512-byte sectors
// alike, and swapped sectors would go unnoticed. The i / 509 term shifts the values from one
// sector to the next: with seed 3, bytes 0, 512 and 1024 are 3, 4 and 5.
Bytes pattern(std::size_t length, std::uint8_t seed) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + seed + i / 509);
  return bytes;
}

// One container under test: how its files are made from a flat floppy,
// the floptool format that reads it (null: none does), and how the floppy
// it holds is read back after rvx wrote it.
struct Container {
  const char* name;
  // Two entries may share a name, because the fixture makes a new folder for each test.
  const char* file_name;
  FloppyShape shape;
  std::function<void(const TempDir&, const std::string& image, const Bytes& flat)> make;
  const char* floptool_format;
  // Must be set where floptool_format is null: held_floppy then calls it unchecked, and an empty
  // std::function throws.
  std::function<Bytes(const std::string& image)> flat_of;
};

// Cuts at the last dot of the whole path, so "disk.2hd" gives "disk.DAT". Without a dot rfind
// returns npos, substr keeps everything, and "disk" gives "disk.DAT"; this relies on no folder in
// the path having a dot.
std::string data_name_of(const std::string& index) { return index.substr(0, index.rfind('.')) + ".DAT"; }

// The position in this list is the test parameter, so the list and the Range at the suite's
// instantiation must change together. The static vector is built on the first call and lives until
// the program ends, which keeps the references handed out by container() valid.
const std::vector<Container>& containers() {
  static const std::vector<Container> all = {
      {"NFD r0, PC-98 2HD", "disk.nfd", kShape2hd1024,
       [](const TempDir&, const std::string& image, const Bytes& flat) {
         write_file(image, nfd0_file(flat, kShape2hd1024, 0x90));
       },
       "nfd", nullptr},
      {"NFD r1, 1.2 MB of 15 sectors", "disk.nfd", kShape2hd15,
       [](const TempDir&, const std::string& image, const Bytes& flat) {
         write_file(image, nfd1_file(flat, kShape2hd15, 0x90));
       },
       "nfd", nullptr},
      {"DCP full, PC-98 2HD", "disk.dcp", kShape2hd1024,
       [](const TempDir&, const std::string& image, const Bytes& flat) { write_file(image, dcp_file(1, flat, true)); },
       "dcx", nullptr},
      {"DCU full, 1.2 MB of 15 sectors", "disk.dcu", kShape2hd15,
       [](const TempDir&, const std::string& image, const Bytes& flat) { write_file(image, dcp_file(2, flat, true)); },
       "dcx", nullptr},
      // floptool reads no 1.44 MB floppy out of these containers.
      {"DCU full, 1.44 MB", "disk.dcu", kShape2hd18,
       [](const TempDir&, const std::string& image, const Bytes& flat) { write_file(image, dcp_file(3, flat, true)); },
       nullptr, [](const std::string& image) { return dcp_flat(read_file(image)); }},
      {"DCP packed, PC-98 2HD, no extension", "disk", kShape2hd1024,
       [](const TempDir&, const std::string& image, const Bytes& flat) { write_file(image, dcp_file(1, flat, false)); },
       nullptr, [](const std::string& image) { return dcp_flat(read_file(image)); }},
      {"sector index, PC-98 2HD", "disk.2hd", kShape2hd1024,
       [](const TempDir&, const std::string& image, const Bytes& flat) {
         // The floppy is split over two files; rvx is given only the path of the index and has to
         // find the data file beside it.
         const SectorIndexFiles files = sector_index_files(flat, kShape2hd1024);
         write_file(image, files.index);
         write_file(data_name_of(image), files.data);
       },
       nullptr,
       [](const std::string& image) {
         // Both files are read afresh, so the result shows what rvx left in the pair and not what
         // the generator made.
         return sector_index_flat({read_file(image), read_file(data_name_of(image))});
       }},
      {"sector index, 720 KB", "disk.2dd", kShape2dd9,
       [](const TempDir&, const std::string& image, const Bytes& flat) {
         const SectorIndexFiles files = sector_index_files(flat, kShape2dd9, "2DD ver1.0");
         write_file(image, files.index);
         write_file(data_name_of(image), files.data);
       },
       nullptr,
       [](const std::string& image) {
         return sector_index_flat({read_file(image), read_file(data_name_of(image))});
       }},
  };
  return all;
}

// The FAT volume of a shape: the PC-98 2HD floppy with its usual
// parameters, the others as mkfs.fat makes them for their size.
std::string make_volume(const TempDir& dir, const FloppyShape& shape, const std::string& name) {
  // mkfs.fat -C creates the file itself and refuses one that exists, so a second volume in the
  // same folder needs another name.
  const std::string volume = dir.file(name);
  std::vector<std::string> mkfs = {"mkfs.fat", "-C"};
  if (shape.sector_bytes == 1024) {
    // 1024-byte sectors, one per cluster, two FATs, 192 root entries (192 * 32 bytes fill 6
    // sectors), 2 heads of 8 sectors, media byte 0xFE and FAT12.
    for (const char* a : {"-S", "1024", "-s", "1", "-f", "2", "-r", "192", "-g", "2/8", "-M", "0xFE", "-F", "12"})
      mkfs.push_back(a);
  }
  mkfs.push_back(volume);
  // mkfs.fat counts in blocks of 1024 bytes: the PC-98 floppy with 154 tracks of 8 such sectors
  // comes to 1232.
  mkfs.push_back(std::to_string(shape.bytes() / 1024));
  // EXPECT and not ASSERT, here and below: ASSERT returns without a value, which a function
  // returning a string cannot do.
  EXPECT_EQ(run(mkfs).exit_code, 0);
  write_file(dir.file("small.txt"), std::string("small file\r\n"));
  // Long enough to run over many tracks: 150000 bytes take 19 tracks of 8192 bytes on the PC-98
  // floppy. The host copy stays in the folder for later comparison.
  write_file(dir.file("big.bin"), pattern(150000, 3));
  write_file(dir.file("inner.txt"), std::string("inside the folder\r\n"));
  EXPECT_EQ(run({"mcopy", "-i", volume, dir.file("small.txt"), "::SMALL.TXT"}).exit_code, 0);
  EXPECT_EQ(run({"mcopy", "-i", volume, dir.file("big.bin"), "::BIG.BIN"}).exit_code, 0);
  EXPECT_EQ(run({"mmd", "-i", volume, "::SUB"}).exit_code, 0);
  EXPECT_EQ(run({"mcopy", "-i", volume, dir.file("inner.txt"), "::SUB/INNER.TXT"}).exit_code, 0);
  return volume;
}

// Unpacks the whole volume, folders included. The quotes keep the shell from expanding the
// asterisk, which mtools matches inside the image. A failed ASSERT leaves only this helper; the
// calling test goes on.
void mtools_extract(const std::string& volume, const std::string& dest) {
  std::filesystem::create_directories(dest);
  const CommandResult r = run_shell("mcopy -s -n -m -i " + shell_quote(volume) + " '::*' " + shell_quote(dest));
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The flat floppy floptool reads from an image (floptool reads the
// containers' tracks as 360 rpm ones, so its PC-98 flat format takes both
// the 1024-byte and the 15-sector floppies).
Bytes floptool_flat(const TempDir& dir, const Container& c, const std::string& image) {
  const std::string out = dir.file("floptool.img");
  // The write test converts twice in one folder; with the old output gone, a failed second
  // conversion cannot pass off the first result as its own.
  std::filesystem::remove(out);
  const CommandResult r = run({"floptool", "flopconvert", c.floptool_format, "pc98", image, out});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return read_file(out);
}

// Gives the floppy inside the container without any help from rvx, so an error that rvx makes
// alike in reading and writing still shows.
Bytes held_floppy(const TempDir& dir, const Container& c, const std::string& image) {
  return c.floptool_format != nullptr ? floptool_flat(dir, c, image) : c.flat_of(image);
}

// The image comes first, then its data file if one exists. Comparing two such lists also catches a
// data file that appeared or vanished, since their lengths then differ.
std::vector<Bytes> files_of(const std::string& image) {
  std::vector<Bytes> files = {read_file(image)};
  if (std::filesystem::exists(data_name_of(image))) files.push_back(read_file(data_name_of(image)));
  return files;
}

// GTEST_SKIP returns from this function alone, so the caller must look at IsSkipped() before it
// goes on.
void require_tools(bool floptool) {
  for (const char* tool : {"mkfs.fat", "mcopy", "fsck.fat"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  if (floptool && !tool_available("floptool")) GTEST_SKIP() << "floptool missing";
}

// The parameter is an index into containers(). SetUp makes a FAT volume and wraps it; volume_ then
// stays as it was made, the record of what the container held at the start, while the commands
// work on image_.
class RetroFloppy : public ::testing::TestWithParam<std::size_t> {
 protected:
  const Container& container() const { return containers()[GetParam()]; }
  void SetUp() override {
    require_tools(container().floptool_format != nullptr);
    if (IsSkipped()) return;
    volume_ = make_volume(dir_, container().shape, "vol.img");
    image_ = dir_.file(container().file_name);
    container().make(dir_, image_, read_file(volume_));
  }

  TempDir dir_;
  std::string volume_;
  std::string image_;
};

TEST_P(RetroFloppy, ReadsAgreeWithThePeer) {
  // Taken before rvx runs, so a fault in the generator or the peer is told apart from one in rvx.
  const Bytes peer = held_floppy(dir_, container(), image_);
  EXPECT_TRUE(peer == read_file(volume_)) << "the peer reads the floppy the file was made from";
  const std::string peer_volume = dir_.file("peer.img");
  write_file(peer_volume, peer);
  mtools_extract(peer_volume, dir_.file("theirs"));

  // The snapshot has to come before the first rvx command; it is compared once the listing, G and
  // BG have all run.
  const std::vector<Bytes> before = files_of(image_);
  const CommandResult list = run_rvx({image_, "0"});
  EXPECT_EQ(list.exit_code, 0) << list.out;
  EXPECT_NE(list.out.find("BIG"), std::string::npos) << list.out;
  EXPECT_TRUE(list.out.ends_with(sjis_line(kDone))) << list.out;
  std::filesystem::create_directories(dir_.file("ours"));
  EXPECT_EQ(run_rvx({"G", image_, "0", dir_.file("ours")}).exit_code, 0);
  EXPECT_EQ(run_rvx({"BG", image_, "0", dir_.file("flat.img")}).exit_code, 0);
  EXPECT_TRUE(files_of(image_) == before) << "a read-only command changed the image";
  // diff -r also fails on a file found on one side only, so missing and surplus files count as
  // well as differing contents.
  const CommandResult diff = run({"diff", "-r", dir_.file("ours"), dir_.file("theirs")});
  EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
  EXPECT_TRUE(read_file(dir_.file("flat.img")) == peer) << "BG gives the floppy the peer reads";
}

// Adds and deletes through rvx, then unwraps the floppy without it and checks three things: the
// file system's structure, the contents as mtools reads them, and that rvx's own G agrees.
TEST_P(RetroFloppy, WritesReadBackByThePeer) {
  write_file(dir_.file("NEW.BIN"), pattern(70000, 11));
  write_file(dir_.file("A long name.txt"), std::string("long name\r\n"));
  std::filesystem::create_directories(dir_.file("put/TREE"));
  write_file(dir_.file("put/TREE/LEAF.TXT"), std::string("leaf\r\n"));
  EXPECT_EQ(run_rvx({"P", image_, "0", dir_.file("NEW.BIN")}).exit_code, 0);
  EXPECT_EQ(run_rvx({"PL", image_, "0", dir_.file("A long name.txt")}).exit_code, 0);
  // The folder goes in under its last name, TREE; "put" is not stored.
  EXPECT_EQ(run_rvx({"P", image_, "0", dir_.file("put/TREE")}).exit_code, 0);
  EXPECT_EQ(run_rvx({"D", image_, "0", "SMALL.TXT"}).exit_code, 0);
  // SUB still holds INNER.TXT, so this deletes a folder that is not empty.
  EXPECT_EQ(run_rvx({"D", image_, "0", "SUB"}).exit_code, 0);

  const std::string back = dir_.file("back.img");
  write_file(back, held_floppy(dir_, container(), image_));
  // With -n fsck.fat only reports. Its exit code is not 0 if the deletes left lost clusters or the
  // FAT copies differ.
  const CommandResult fsck = run({"fsck.fat", "-n", back});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
  const std::string out = dir_.file("after");
  mtools_extract(back, out);
  EXPECT_EQ(read_file(out + "/NEW.BIN"), read_file(dir_.file("NEW.BIN")));
  EXPECT_EQ(read_file(out + "/A long name.txt"), read_file(dir_.file("A long name.txt")));
  EXPECT_EQ(read_file(out + "/TREE/LEAF.TXT"), read_file(dir_.file("put/TREE/LEAF.TXT")));
  // BIG.BIN was never addressed by a command, so a difference here means that a write or delete
  // hit clusters belonging to another file.
  EXPECT_EQ(read_file(out + "/BIG.BIN"), read_file(dir_.file("big.bin")));
  EXPECT_FALSE(std::filesystem::exists(out + "/SMALL.TXT"));
  EXPECT_FALSE(std::filesystem::exists(out + "/SUB"));
  std::filesystem::create_directories(dir_.file("ours"));
  EXPECT_EQ(run_rvx({"G", image_, "0", dir_.file("ours")}).exit_code, 0);
  const CommandResult diff = run({"diff", "-r", dir_.file("ours"), out});
  EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;

  // BP lays another whole floppy over the disk.
  const std::string other = make_volume(dir_, container().shape, "other.img");
  ASSERT_EQ(run_rvx({"BP", image_, "0", other}).exit_code, 0);
  // The new volume has SMALL.TXT and SUB again, which were deleted above, so an image that BP left
  // unchanged cannot pass.
  EXPECT_TRUE(held_floppy(dir_, container(), image_) == read_file(other));
}

// The end of Range is exclusive: 0 to 7 for the eight entries of containers(). A larger end would
// index past the vector.
INSTANTIATE_TEST_SUITE_P(Containers, RetroFloppy, ::testing::Range<std::size_t>(0, 8),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = containers()[info.param].name;
                           // Test names may hold only letters, digits and underscores: "NFD r0,
                           // PC-98 2HD" becomes "NFD_r0__PC_98_2HD". Names must still differ after
                           // this, as gtest rejects duplicates.
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Damaged files of each container: nothing opens them, every command
// fails with exit code 1, and no file changes (nor appears).
TEST(RetroFloppyHostile, RefusedAndLeftAlone) {
  // No floptool is needed: the files come from the generators, and nothing reads them back.
  require_tools(false);
  if (IsSkipped()) return;
  TempDir dir;
  const Bytes flat = read_file(make_volume(dir, kShape2hd1024, "vol.img"));
  const SectorIndexFiles pair = sector_index_files(flat, kShape2hd1024);
  struct Case {
    const char* name;
    const char* file_name;
    Bytes file;
    Bytes data;  // the sector-index data file, when there is one
  };
  Bytes dcp_flag = dcp_file(1, flat, false);
  // One of the flag bytes that start at offset 1 gets a value other than those the generator
  // writes.
  dcp_flag[1 + 30] = 2;
  Bytes dcp_long = dcp_file(1, flat, false);
  dcp_long.push_back(0);
  Bytes nfd_header = nfd0_file(flat, kShape2hd1024, 0x90);
  // The header length becomes almost 4 GiB, far beyond the end of the file.
  store_le32(&nfd_header[272], 0xFFFFFFF0u);
  Bytes nfd_small = nfd1_file(flat, kShape2hd1024, 0x90);
  // A header length of 16 would end before the length field itself, which lies at offset 272.
  store_le32(&nfd_small[272], 16);
  Bytes index_outside = pair.index;
  index_outside[10] = 200;  // 400 tracks in an index of 154
  Bytes data_short = pair.data;
  data_short.pop_back();
  Bytes index_kind = pair.index;
  // Offset 607: 11 bytes, then 66 steps of 9, then 2 more.
  index_kind[11 + 66 * 9 + 2] = 7;
  // The cases share one folder, so their file names must differ; otherwise a data file left by one
  // case would lie beside the image of another.
  const Case cases[] = {
      {"DCP flag 2", "flag.dcp", dcp_flag, {}},
      {"packed DCP one byte longer", "long.dcu", dcp_long, {}},
      {"NFD header past the end", "header.nfd", nfd_header, {}},
      {"NFD data inside the header", "small.nfd", nfd_small, {}},
      {"index records past the end", "outside.2hd", index_outside, pair.data},
      {"data file one byte short", "short.2hd", pair.index, data_short},
      {"sector kind 7", "kind.2hd", index_kind, pair.data},
  };
  write_file(dir.file("NEW.TXT"), std::string("new\r\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.file(c.file_name);
    write_file(image, c.file);
    if (!c.data.empty()) write_file(data_name_of(image), c.data);
    const std::vector<Bytes> before = files_of(image);
    const auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path());
      // directory_iterator promises no order, so two listings compare equal only once sorted.
      std::sort(names.begin(), names.end());
      return names;
    };
    // Taken after the case's own files are written, so a difference later can come only from the
    // commands.
    const std::vector<std::string> names = listing();
    EXPECT_EQ(run_rvx({image, "0"}).exit_code, 1);
    EXPECT_EQ(run_rvx({"P", image, "0", dir.file("NEW.TXT")}).exit_code, 1);
    // vol.img is the intact floppy that the containers were built from, so the refusal is due to
    // the image and not to the input.
    EXPECT_EQ(run_rvx({"BP", image, "0", dir.file("vol.img")}).exit_code, 1);
    EXPECT_TRUE(files_of(image) == before);
    // files_of sees only the image and its data file; this catches any other file left in the
    // folder.
    EXPECT_EQ(listing(), names);
  }
}

}  // namespace
}  // namespace rvx::test
