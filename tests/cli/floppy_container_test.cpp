// FDI, sized-header and ROM-disk floppies through the command line: volumes
// made by mkfs.fat and filled by mtools, wrapped in the container (FDI read
// back by floptool, the others by a small generator), read and written by
// rvx and checked again by floptool, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "formats/floppy_container_files.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDone = "正常に終了しました。";

Bytes pattern(std::size_t length, std::uint8_t seed) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
  return bytes;
}

// Fills a volume with a small file, a file of many clusters and a folder
// holding one more file, through mtools.
void fill_volume(const TempDir& dir, const std::string& volume) {
  write_file(dir.file("small.txt"), std::string("small file\r\n"));
  write_file(dir.file("big.bin"), pattern(150000, 3));
  write_file(dir.file("inner.txt"), std::string("inside the folder\r\n"));
  ASSERT_EQ(run({"mcopy", "-i", volume, dir.file("small.txt"), "::SMALL.TXT"}).exit_code, 0);
  ASSERT_EQ(run({"mcopy", "-i", volume, dir.file("big.bin"), "::BIG.BIN"}).exit_code, 0);
  ASSERT_EQ(run({"mmd", "-i", volume, "::SUB"}).exit_code, 0);
  ASSERT_EQ(run({"mcopy", "-i", volume, dir.file("inner.txt"), "::SUB/INNER.TXT"}).exit_code, 0);
}

// Every file and folder of a volume, copied out by mtools.
void mtools_extract(const std::string& volume, const std::string& dest) {
  std::filesystem::create_directories(dest);
  const CommandResult r = run_shell("mcopy -s -n -m -i " + shell_quote(volume) + " '::*' " + shell_quote(dest));
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

void expect_same_tree(const std::string& ours, const std::string& theirs) {
  const CommandResult r = run({"diff", "-r", ours, theirs});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

void expect_fsck_clean(const std::string& volume) {
  const CommandResult r = run({"fsck.fat", "-n", volume});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Runs the read-only commands and checks that none changes the file.
void expect_reads_leave_file(const std::string& image, const std::string& dest, const std::string& flat) {
  const Bytes before = read_file(image);
  const CommandResult list = run_rvx({image, "1"});
  EXPECT_EQ(list.exit_code, 0) << list.out;
  EXPECT_NE(list.out.find("BIG"), std::string::npos) << list.out;
  EXPECT_TRUE(list.out.ends_with(sjis_line(kDone))) << list.out;
  EXPECT_EQ(run_rvx({image}).exit_code, 0);
  std::filesystem::create_directories(dest);
  const CommandResult get = run_rvx({"G", image, "1", dest});
  EXPECT_EQ(get.exit_code, 0) << get.out;
  const CommandResult raw = run_rvx({"BG", image, "1", flat});
  EXPECT_EQ(raw.exit_code, 0) << raw.out;
  EXPECT_TRUE(read_file(image) == before) << "a read-only command changed the image";
}

// Puts a file of many clusters, a long-named file and a folder, and deletes
// a file and the folder made by mtools.
void write_through_rvx(const TempDir& dir, const std::string& image) {
  write_file(dir.file("NEW.BIN"), pattern(70000, 11));
  write_file(dir.file("A long name.txt"), std::string("long name\r\n"));
  std::filesystem::create_directories(dir.file("put/TREE"));
  write_file(dir.file("put/TREE/LEAF.TXT"), std::string("leaf\r\n"));
  EXPECT_EQ(run_rvx({"P", image, "1", dir.file("NEW.BIN")}).exit_code, 0);
  EXPECT_EQ(run_rvx({"PL", image, "1", dir.file("A long name.txt")}).exit_code, 0);
  EXPECT_EQ(run_rvx({"P", image, "1", dir.file("put/TREE")}).exit_code, 0);
  EXPECT_EQ(run_rvx({"D", image, "1", "SMALL.TXT"}).exit_code, 0);
  EXPECT_EQ(run_rvx({"D", image, "1", "SUB"}).exit_code, 0);
}

// What the writes above leave, as mtools sees the volume.
void expect_written_volume(const TempDir& dir, const std::string& volume, const std::string& name) {
  expect_fsck_clean(volume);
  const std::string out = dir.file(name);
  mtools_extract(volume, out);
  EXPECT_EQ(read_file(out + "/NEW.BIN"), read_file(dir.file("NEW.BIN")));
  EXPECT_EQ(read_file(out + "/A long name.txt"), read_file(dir.file("A long name.txt")));
  EXPECT_EQ(read_file(out + "/TREE/LEAF.TXT"), read_file(dir.file("put/TREE/LEAF.TXT")));
  EXPECT_EQ(read_file(out + "/BIG.BIN"), read_file(dir.file("big.bin")));
  EXPECT_FALSE(std::filesystem::exists(out + "/SMALL.TXT"));
  EXPECT_FALSE(std::filesystem::exists(out + "/SUB"));
}

// A 2HD floppy of 77 cylinders, 2 heads and 8 sectors of 1024 bytes, the
// common PC-98 shape, which floptool reads and writes as PC-98 images.
std::string make_2hd_volume(const TempDir& dir, const std::string& name) {
  const std::string volume = dir.file(name);
  EXPECT_EQ(run({"mkfs.fat", "-C", "-S", "1024", "-s", "1", "-f", "2", "-r", "192", "-g", "2/8", "-M", "0xFE", "-F",
                 "12", volume, "1232"})
                .exit_code,
            0);
  fill_volume(dir, volume);
  return volume;
}

TEST(FdiFloppy, ReadsAgreeWithFloptool) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  RVX_REQUIRE_TOOL("floptool");
  TempDir dir;
  const std::string fdi = dir.file("disk.fdi");
  write_file(fdi, fdi_file(read_file(make_2hd_volume(dir, "vol.img")), 77, 2, 8, 1024));
  const std::string peer = dir.file("peer.img");
  ASSERT_EQ(run({"floptool", "flopconvert", "pc98_fdi", "pc98", fdi, peer}).exit_code, 0);
  mtools_extract(peer, dir.file("theirs"));

  expect_reads_leave_file(fdi, dir.file("ours"), dir.file("flat.img"));
  expect_same_tree(dir.file("ours"), dir.file("theirs"));
  EXPECT_TRUE(read_file(dir.file("flat.img")) == read_file(peer)) << "BG gives the floppy floptool reads";

  // Without its extension the file is found by the fallback order.
  const std::string bare = dir.file("disk");
  std::filesystem::copy_file(fdi, bare);
  const CommandResult list = run_rvx({bare, "1"});
  EXPECT_EQ(list.exit_code, 0) << list.out;
  EXPECT_NE(list.out.find("BIG"), std::string::npos) << list.out;
}

TEST(FdiFloppy, WritesReadBackByFloptool) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  RVX_REQUIRE_TOOL("floptool");
  RVX_REQUIRE_TOOL("fsck.fat");
  TempDir dir;
  const std::string fdi = dir.file("disk.fdi");
  write_file(fdi, fdi_file(read_file(make_2hd_volume(dir, "vol.img")), 77, 2, 8, 1024));
  const Bytes header = file_range(fdi, 0, 4096);

  write_through_rvx(dir, fdi);
  EXPECT_EQ(std::filesystem::file_size(fdi), 1265664u) << "writes go in place";
  EXPECT_EQ(file_range(fdi, 0, 4096), header);
  const std::string back = dir.file("back.img");
  ASSERT_EQ(run({"floptool", "flopconvert", "pc98_fdi", "pc98", fdi, back}).exit_code, 0);
  expect_written_volume(dir, back, "after_put");

  // BP lays a whole floppy over the disk; floptool reads it back unchanged.
  const std::string other = make_2hd_volume(dir, "other.img");
  ASSERT_EQ(run_rvx({"BP", fdi, "1", other}).exit_code, 0);
  ASSERT_EQ(run({"floptool", "flopconvert", "pc98_fdi", "pc98", fdi, back}).exit_code, 0);
  EXPECT_TRUE(read_file(back) == read_file(other));
  EXPECT_EQ(file_range(fdi, 0, 4096), header);
}

TEST(SizedHeaderFloppy, ReadsAndWrites) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  RVX_REQUIRE_TOOL("fsck.fat");
  TempDir dir;
  const std::string volume = dir.file("vol.img");
  ASSERT_EQ(run({"mkfs.fat", "-C", "-F", "12", volume, "1440"}).exit_code, 0);
  fill_volume(dir, volume);
  mtools_extract(volume, dir.file("theirs"));

  // Found by the fallback order only: the image has no extension of its own.
  constexpr std::uint32_t kHeader = 512;
  const Bytes data = read_file(volume);
  const Bytes file = sized_header_file(data, kHeader);
  const std::string image = dir.file("disk.img");
  write_file(image, file);

  expect_reads_leave_file(image, dir.file("ours"), dir.file("flat.img"));
  expect_same_tree(dir.file("ours"), dir.file("theirs"));
  EXPECT_TRUE(read_file(dir.file("flat.img")) == data);

  write_through_rvx(dir, image);
  EXPECT_EQ(file_range(image, 0, kHeader), Bytes(file.begin(), file.begin() + kHeader));
  const Bytes after = read_file(image);
  ASSERT_EQ(after.size(), file.size());
  const std::string back = dir.file("back.img");
  write_file(back, Bytes(after.begin() + kHeader, after.end()));
  expect_written_volume(dir, back, "after_put");
}

TEST(RomDiskFloppy, MountedWithTheFixedBootRecord) {
  RVX_REQUIRE_TOOL("mcopy");
  RVX_REQUIRE_TOOL("fsck.fat");
  TempDir dir;
  const std::string volume = dir.file("vol.img");
  write_file(volume, rom_volume_with_boot_record());
  expect_fsck_clean(volume);
  fill_volume(dir, volume);
  mtools_extract(volume, dir.file("theirs"));

  Bytes file = read_file(volume);
  std::fill(file.begin(), file.begin() + 512, 0xE5);  // no boot record of its own
  file.resize(524288, 0xA5);                          // the half that is never addressed
  const std::string rom = dir.file("disk.rom");
  write_file(rom, file);

  expect_reads_leave_file(rom, dir.file("ours"), dir.file("flat.img"));
  expect_same_tree(dir.file("ours"), dir.file("theirs"));
  EXPECT_EQ(std::filesystem::file_size(dir.file("flat.img")), 262144u) << "BG writes the disk, not the file";

  write_through_rvx(dir, rom);
  const Bytes after = read_file(rom);
  ASSERT_EQ(after.size(), 524288u);
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 512, file.begin())) << "sector 0 is left as it was";
  EXPECT_TRUE(std::equal(after.begin() + 262144, after.end(), file.begin() + 262144));
  Bytes checked(after.begin(), after.begin() + 262144);
  const Bytes boot = rom_volume_with_boot_record();
  std::copy(boot.begin(), boot.begin() + 512, checked.begin());
  const std::string back = dir.file("back.img");
  write_file(back, checked);
  expect_written_volume(dir, back, "after_put");
}

}  // namespace
}  // namespace rvx::test
