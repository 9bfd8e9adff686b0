// COWD sparse disks: header rules, multi-file names, reads against the raw
// disk and against qemu-img's reading of the same files, writes, split disks
// and children with their parents.
#include "formats/vm/cowd.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "formats/cowd_builder.h"
#include "image/format_table.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// With no data the builder stores no tables or grains, so its output is the header and an empty
// directory; the resize cuts the directory off, since the rules are checked on the header bytes
// alone.
Bytes header_of(const test::CowdPlan& plan) {
  Bytes file = test::build_cowd(plan, {}, plan.sectors);
  file.resize(kCowdHeaderBytes);
  return file;
}

// Most checks start from a header that passes and change one 32-bit word, so the rule that comes
// back can be blamed on that word. The kind is passed in by the caller, not read from the header:
// the same bytes can be valid as one kind and break a rule as another.
TEST(CowdHeader, RulesInOrder) {
  struct Case {
    const char* name;
    CowdKind kind;
    std::size_t offset;
    std::uint32_t value;
    CowdRule rule;
  };
  // The same 32768 sectors laid out for SCSI: 16 cylinders of 64 heads of 32 sectors, where the
  // IDE plan has 64 cylinders of 16 heads. The file's own geometry and the whole disk's are
  // changed together so that they still agree.
  test::CowdPlan scsi = test::cowd3_plan(32768);
  scsi.adapter = "scsi";
  scsi.heads = scsi.disk_heads = 64;
  scsi.cylinders = scsi.disk_cylinders = 16;
  // The adapter value is stored low byte first, so 0x00787978 puts the text "xyx" and a zero where
  // "ide" was. With 15 heads the geometry gives 64 * 15 * 32 = 30720 sectors instead of 32768. A
  // child's header keeps its parent's path from the cylinders word on, so the word at the heads
  // offset is path text there and must not be checked as geometry.
  const Case cases[] = {
      {"magic", CowdKind::Split3Base, 0, 0x44574F44, CowdRule::Magic},
      {"version", CowdKind::Split3Base, kCowdVersion, 1, CowdRule::Version},
      {"grain", CowdKind::Split3Base, kCowdGrainSectors, 64, CowdRule::GrainSize},
      {"directory", CowdKind::Split3Base, kCowdDirectoryOffset, 5, CowdRule::DirectoryOffset},
      {"limit", CowdKind::Split3Base, kCowdFileLimitWord, 0x400000, CowdRule::FileLimit},
      {"reserved 1056", CowdKind::Split3Base, 1056, 1, CowdRule::ReservedWords},
      {"reserved 1060", CowdKind::Split3Base, 1060, 1, CowdRule::ReservedWords},
      {"adapter", CowdKind::Split3Base, kCowdAdapter, 0x00787978, CowdRule::Adapter},
      {"ide count", CowdKind::Split3Base, kCowdFileCount, 2, CowdRule::FileCount},
      {"ide chs", CowdKind::Split3Base, kCowdHeads, 15, CowdRule::IdeGeometry},
      {"ide disk sectors", CowdKind::Split3Base, kCowdDiskSectors, 32767, CowdRule::IdeGeometry},
      {"child ignores geometry", CowdKind::Split3Child, kCowdHeads, 15, CowdRule::Valid},
      {"child limit", CowdKind::Split3Child, kCowdFileLimitWord, 0, CowdRule::FileLimit},
  };
  // Both starting headers have to pass first; otherwise a case below could fail for a reason other
  // than the word it changes.
  const Bytes base = header_of(test::cowd3_plan(32768));
  EXPECT_EQ(check_cowd_header(base, CowdKind::Split3Base), CowdRule::Valid);
  EXPECT_EQ(check_cowd_header(header_of(scsi), CowdKind::Split3Base), CowdRule::Valid);
  for (const Case& c : cases) {
    // A fresh copy for each case, so that the changes do not add up.
    Bytes h = base;
    store_le32(&h[c.offset], c.value);
    EXPECT_EQ(check_cowd_header(h, c.kind), c.rule) << c.name;
  }
  // 64 cylinders of 16 heads of 32 sectors still make 32768, and the file's and the disk's words
  // agree, so the head count is the one thing left to object to.
  Bytes h = header_of(scsi);
  store_le32(&h[kCowdDiskHeads], 16);
  store_le32(&h[kCowdHeads], 16);
  store_le32(&h[kCowdDiskCylinders], 64);
  store_le32(&h[kCowdCylinders], 64);
  EXPECT_EQ(check_cowd_header(h, CowdKind::Split3Base), CowdRule::ScsiGeometry) << "small SCSI disks use 64 heads";
  // Version 1: any power-of-two grain for a base disk, 128 for a child.
  Bytes v1 = header_of(test::cowd1_plan(32768, 8));
  EXPECT_EQ(check_cowd_header(v1, CowdKind::Single1Base), CowdRule::Valid);
  EXPECT_EQ(check_cowd_header(v1, CowdKind::Single1Child), CowdRule::GrainSize);
  // Zero needs its own refusal: the usual test for one set bit, n & (n - 1), lets it through, and
  // a grain of no sectors cannot divide a disk.
  store_le32(&v1[kCowdGrainSectors], 0);
  EXPECT_EQ(check_cowd_header(v1, CowdKind::Single1Base), CowdRule::GrainSize);
  // A power of two, yet 2^31 sectors of 512 bytes are 2^40 bytes, which a 32-bit grain size cannot
  // hold.
  store_le32(&v1[kCowdGrainSectors], 0x80000000u);
  EXPECT_EQ(check_cowd_header(v1, CowdKind::Single1Base), CowdRule::GrainSize);
}

TEST(CowdHeader, FileNames) {
  struct Case {
    const char* first;
    std::uint32_t k;
    const char* name;
  };
  // File k carries the number k + 1, padded to two digits but free to grow: 1 gives 02 and 99
  // gives 100. The number goes before the last dot of the file name. A dot in a folder name, as in
  // d.x, does not count, and a name without an extension still gets a dot at its end.
  const Case cases[] = {
      {"dir/disk.vmdk", 1, "dir/disk-02.vmdk"}, {"a.b.vmdk", 2, "a.b-03.vmdk"},           {"disk", 2, "disk-03."},
      {"d.x/disk", 1, "d.x/disk-02."},          {"/d/disk.vmdk", 99, "/d/disk-100.vmdk"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(cowd_file_name(c.first, c.k, out)) << c.first;
    EXPECT_EQ(out, c.name);
  }
}

// disk.img: 16 MiB (one grain table's span of 128-sector grains) with a
// FAT16 partition at sector 2048 holding files and a folder.
std::string make_disk(const test::TempDir& dir) {
  // Only the script's text is made here; the caller runs it. The 15000 KiB volume is exactly the
  // partition's 30000 sectors, and conv=notrunc keeps dd from cutting the disk off behind it.
  // GONE.TXT is there to be deleted, new.bin and the file with the long name to be put.
  return "set -e; cd " + test::shell_quote(dir.path()) +
         "; truncate -s 16M disk.img"
         "; echo 'start=2048, size=30000, type=6' | sfdisk -q disk.img"
         "; mkfs.fat -C -F 16 vol.img 15000 >/dev/null"
         "; head -c 300000 /dev/urandom > big.bin; echo hello > hello.txt"
         "; export MTOOLS_SKIP_CHECK=1; mmd -i vol.img ::DOCS"
         "; mcopy -i vol.img big.bin ::BIG.BIN; mcopy -i vol.img hello.txt ::DOCS/HELLO.TXT"
         "; mcopy -i vol.img hello.txt ::DOCS/GONE.TXT"
         "; dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"
         "; head -c 1000000 /dev/urandom > new.bin; cp hello.txt 'Long name file.text'";
}

// Reads the whole disk in one call, whose length is 32 bits, so it suits disks under 4 GiB. The
// checks are EXPECTs because gtest's ASSERTs cannot be used in a function that returns a value.
Bytes read_all(const std::string& path, ImageType expected) {
  ImageHandle handle;
  EXPECT_EQ(detect_and_open(handle, path.c_str(), true), kOk) << path;
  EXPECT_EQ(handle.type, expected);
  DiskGeometry g;
  image_geometry(handle, g);
  Bytes disk(g.capacity());
  EXPECT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
  image_close(handle);
  return disk;
}

// The format is named, so qemu-img does not guess it from the contents. Each call writes over the
// same qemu.raw, which is why the bytes are returned and not the path.
Bytes qemu_raw(const test::TempDir& dir, const std::string& path) {
  const std::string out = dir.file("qemu.raw");
  const auto converted = test::run({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", path, out});
  EXPECT_EQ(converted.exit_code, 0) << converted.err;
  return test::read_file(out);
}

struct Variant {
  const char* file;
  test::CowdPlan plan;
  ImageType type;
};

std::vector<Variant> variants() {
  // With 16-sector grains a table of 512 entries spans 8192 sectors, so this disk needs four
  // tables; the 128-sector variants need just one.
  test::CowdPlan small_grain = test::cowd1_plan(32768, 16);
  return {{"v3.vmdk", test::cowd3_plan(32768), kImageCowd3Base},
          {"v1.dsk", test::cowd1_plan(32768), kImageCowd1Base},
          {"g16.dsk", small_grain, kImageCowd1Base}};
}

#define RVX_REQUIRE_PEERS()     \
  RVX_REQUIRE_TOOL("qemu-img"); \
  RVX_REQUIRE_TOOL("sfdisk");   \
  RVX_REQUIRE_TOOL("mkfs.fat"); \
  RVX_REQUIRE_TOOL("fsck.fat"); \
  RVX_REQUIRE_TOOL("mcopy")

// Each variant is built from the same raw disk and has to give it back by several routes: the
// image layer, qemu-img where the table layouts agree, and the command line, which lists the disk,
// takes its files out and takes the whole volume out.
TEST(CowdPeers, ReadsLikeQemuAndTheRawDisk) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disk(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Bytes raw = test::read_file(dir.file("disk.img"));
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.file);
    const std::string path = dir.file(v.file);
    test::write_file(path, test::build_cowd(v.plan, raw, 32768));
    const Bytes original = test::read_file(path);
    EXPECT_EQ(read_all(path, v.type), raw);
    // qemu-img's tables hold 4096 grains, ours 512: they agree while the
    // disk fits one of ours.
    if (v.plan.grain_sectors == 128) {
      EXPECT_EQ(qemu_raw(dir, path), raw);
    }
    const auto listed = test::run_rvx({path});
    EXPECT_EQ(listed.exit_code, 0) << listed.out;
    const std::string got = dir.file(std::string("got-") + v.file);
    ASSERT_EQ(test::run({"mkdir", "-p", got}).exit_code, 0);
    const auto g = test::run_rvx({"G", path, "0", got});
    EXPECT_EQ(g.exit_code, 0) << g.out;
    EXPECT_EQ(test::read_file(got + "/BIG.BIN"), test::read_file(dir.file("big.bin")));
    EXPECT_EQ(test::read_file(got + "/DOCS/HELLO.TXT"), test::read_file(dir.file("hello.txt")));
    const auto bg = test::run_rvx({"BG", path, "0", got + ".vol"});
    EXPECT_EQ(bg.exit_code, 0);
    // The volume was copied unchanged to the partition's start and fills it, so the two must match
    // in length as well as in content.
    EXPECT_EQ(test::read_file(got + ".vol"), test::read_file(dir.file("vol.img")));
    EXPECT_EQ(test::read_file(path), original) << "read-only commands leave the file as it was";
  }
}

// Changes each variant through separate command runs, then has other tools judge the result:
// qemu-img must read the same disk as the image layer, fsck.fat must accept the volume, and mtools
// must find the new files and miss the deleted one.
TEST(CowdPeers, ChangedDiskPassesTheirChecks) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disk(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Bytes raw = test::read_file(dir.file("disk.img"));
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.file);
    const std::string path = dir.file(v.file);
    test::write_file(path, test::build_cowd(v.plan, raw, 32768));
    const std::size_t size_before = test::read_file(path).size();
    EXPECT_EQ(test::run_rvx({"P", path, "0", dir.file("new.bin")}).exit_code, 0);
    EXPECT_EQ(test::run_rvx({"PL", path, "0", dir.file("Long name file.text"), "\\DOCS"}).exit_code, 0);
    EXPECT_EQ(test::run_rvx({"D", path, "0", "\\DOCS\\GONE.TXT"}).exit_code, 0);
    // The builder left all-zero grains out, and the 1000000 bytes put need more than 15 grains of
    // 64 KiB, so free space that had no place in the file must have gained one.
    EXPECT_GT(test::read_file(path).size(), size_before) << "the put stored new grains";
    const Bytes ours = read_all(path, v.type);
    if (v.plan.grain_sectors == 128) {
      EXPECT_EQ(qemu_raw(dir, path), ours);
    }
    test::write_file(dir.file("out.raw"), ours);
    // The partition is cut out first, as fsck.fat and mtools are given a bare volume. fsck.fat -n
    // only checks, and mcopy -n replaces the copies left by the variant before without asking. The
    // negated mdir has to stay last: set -e does not stop on a command behind "!", so its result
    // counts only as the script's own exit status.
    const std::string script = "set -e; cd " + test::shell_quote(dir.path()) +
                               "; dd if=out.raw of=out.vol bs=512 skip=2048 count=30000 status=none"
                               "; fsck.fat -n out.vol"
                               "; export MTOOLS_SKIP_CHECK=1; mcopy -n -i out.vol ::NEW.BIN m_new.bin"
                               "; mcopy -n -i out.vol ::DOCS/HELLO.TXT m_hello.txt"
                               "; mdir -i out.vol ::DOCS | grep -q 'Long name file.text'"
                               "; ! mdir -i out.vol ::DOCS/GONE.TXT";
    const auto peer = test::run_shell(script);
    ASSERT_EQ(peer.exit_code, 0) << peer.out << peer.err;
    EXPECT_EQ(test::read_file(dir.file("m_new.bin")), test::read_file(dir.file("new.bin")));
  }
}

ResultCode open_path(ImageHandle& handle, const std::string& path, bool read_only = false) {
  return detect_and_open(handle, path.c_str(), read_only);
}

TEST(CowdWrite, ZerosStoreNothingAndWritesReadBack) {
  test::TempDir dir;
  const std::string path = dir.file("d.vmdk");
  test::write_file(path, test::build_cowd(test::cowd3_plan(65536), {}, 65536));
  const Bytes empty = test::read_file(path);
  ImageHandle handle;
  ASSERT_EQ(open_path(handle, path), kOk);
  Bytes chunk(200000, 0);
  // Neither end lies on a sector boundary: 1000000 is 64 bytes into sector 1953. The range touches
  // grains 15 to 18, the first and last in part, so partly covered sectors and grains of zeros
  // must leave holes too.
  ASSERT_EQ(image_write(handle, 1000000, static_cast<std::uint32_t>(chunk.size()), chunk.data()), kOk);
  image_close(handle);
  EXPECT_EQ(test::read_file(path), empty) << "zeros into holes store nothing";

  // One write into the second table's span: a table and two grains.
  ASSERT_EQ(open_path(handle, path), kOk);
  Bytes pattern = test::sector_pattern(128);
  // This sector is the only part of the write that falls into the first of the two grains. Left as
  // zeros it would store nothing there, and the file would grow by one grain instead of two.
  std::fill_n(pattern.begin(), 512, 0xEE);  // sector 0 of the pattern is zeros
  // Byte 32768 * 512 starts grain 256, and the rest of the sum moves to that grain's last sector.
  // The 128 sectors written therefore put one into grain 256 and 127 into grain 257.
  const std::uint64_t at = 32768ull * 512 + 65536 - 512;
  ASSERT_EQ(image_write(handle, at, static_cast<std::uint32_t>(pattern.size()), pattern.data()), kOk);
  image_close(handle);
  const Bytes grown = test::read_file(path);
  // A table is 512 entries of 4 bytes, hence the 2048. The file goes from 2560 to 135680 bytes,
  // and the next free sector in the header must follow to 265, its new end.
  EXPECT_EQ(grown.size(), empty.size() + 2048 + 2 * 65536);
  EXPECT_EQ(load_le32(&grown[kCowdNextFree]), grown.size() / 512);
  ASSERT_EQ(open_path(handle, path, true), kOk);
  // The read starts one sector early, inside grain 256 but before the written bytes: the part of a
  // new grain that no write covered has to read as zeros.
  Bytes back(pattern.size() + 1024);
  ASSERT_EQ(image_read(handle, at - 512, static_cast<std::uint32_t>(back.size()), back.data()), kOk);
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 512, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), back.begin() + 512));
  // The last sector exists and the one after it does not; a read that runs over the end is refused
  // as a whole.
  EXPECT_EQ(image_read(handle, 65536ull * 512 - 512, 1024, back.data()), kErrUnsupported);
  image_close(handle);
}

// A child over a base disk: holes read the parent; zeros over a parent's
// non-zero bytes store the parent's grain with the zeros in; bytes equal to
// the parent's store nothing; the parent is never written.
TEST(CowdChild, ReadsAndWritesOverItsParent) {
  test::TempDir dir;
  const Bytes pattern = test::sector_pattern(32768);
  test::write_file(dir.file("base.dsk"), test::build_cowd(test::cowd1_plan(32768), pattern, 32768));
  const Bytes parent_before = test::read_file(dir.file("base.dsk"));
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "version 3" : "version 1");
    // Both children use the version 1 base, so a version 3 child is also tried over a parent of
    // the other version. The parent is named without a folder and has to be found beside the
    // child.
    test::CowdPlan plan = split ? test::cowd3_plan(32768) : test::cowd1_plan(32768);
    plan.flags = 18;
    plan.parent = "base.dsk";
    const std::string path = dir.file(split ? "child.vmdk" : "child.dsk");
    // Grain 0 is all zeros, so the builder leaves it a hole that reads through to the parent.
    // Storing grain 1 also gives the child its table, which the size check below relies on.
    Bytes own(65536 * 2, 0);
    std::fill(own.begin() + 65536, own.end(), 0x5A);  // grain 1 stored
    test::write_file(path, test::build_cowd(plan, own, 32768));
    const Bytes created = test::read_file(path);
    ImageHandle handle;
    ASSERT_EQ(open_path(handle, path), kOk);
    EXPECT_EQ(handle.type, split ? kImageCowd3Child : kImageCowd1Child);
    Bytes disk(32768 * 512);
    ASSERT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
    Bytes expected = pattern;
    std::fill(expected.begin() + 65536, expected.begin() + 131072, 0x5A);
    EXPECT_EQ(disk, expected);
    // The parent's own bytes: nothing stored.
    ASSERT_EQ(image_write(handle, 4 * 65536, 4096, pattern.data() + 4 * 65536), kOk);
    Bytes zeros(512, 0);
    // Sector 1 of grain 3, a hole in the child. Skipping these zeros, as a base disk may, would
    // let the parent's bytes show through, so the child has to take the whole grain.
    ASSERT_EQ(image_write(handle, 3 * 65536 + 512, 512, zeros.data()), kOk);
    image_close(handle);
    const Bytes after = test::read_file(path);
    EXPECT_EQ(after.size(), created.size() + 65536) << "one grain, in the table there was";
    ASSERT_EQ(open_path(handle, path, true), kOk);
    ASSERT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
    // Only the 512 bytes written change; the rest of grain 3, now stored in the child, must still
    // equal the parent's.
    std::fill(expected.begin() + 3 * 65536 + 512, expected.begin() + 3 * 65536 + 1024, 0);
    EXPECT_EQ(disk, expected);
    image_close(handle);
  }
  EXPECT_EQ(test::read_file(dir.file("base.dsk")), parent_before);
}

// A disk of two full files, named from the first; a child over it whose
// second file reads its holes from the parent's second file.
TEST(CowdSplit, TwoFilesAndAChild) {
  test::TempDir dir;
  constexpr std::uint32_t kDisk = 2 * kCowdFileLimit;
  test::CowdPlan plan = test::cowd3_plan(kCowdFileLimit);
  plan.flags = 27;
  plan.file_count = 2;
  plan.disk_sectors = kDisk;
  plan.disk_cylinders = 16383;
  const Bytes tail(65536, 0x33);  // the last grain of file 0
  // The builder's data starts at the file's last grain, so this file stores just the grain before
  // the seam and the next one just the grain after it. Both stay small although each describes a
  // full file.
  test::write_file(dir.file("a.b.vmdk"), test::build_cowd(plan, tail, kCowdFileLimit, kCowdFileLimit / 128 - 1));
  plan.file_index = 1;
  test::write_file(dir.file("a.b-02.vmdk"), test::build_cowd(plan, Bytes(65536, 0x44), kCowdFileLimit));

  ImageHandle handle;
  ASSERT_EQ(open_path(handle, dir.file("a.b.vmdk")), kOk);
  EXPECT_EQ(handle.type, kImageCowd3Base);
  DiskGeometry g;
  image_geometry(handle, g);
  EXPECT_EQ(g.total_sectors, kDisk);
  const std::uint64_t seam = std::uint64_t{kCowdFileLimit} * 512;
  Bytes across(2048);
  // Two sectors from each file in one read: the request has to be split at the seam, and the
  // second part must start at offset 0 of the second file.
  ASSERT_EQ(image_read(handle, seam - 1024, 2048, across.data()), kOk);
  EXPECT_TRUE(std::all_of(across.begin(), across.begin() + 1024, [](std::uint8_t b) { return b == 0x33; }));
  EXPECT_TRUE(std::all_of(across.begin() + 1024, across.end(), [](std::uint8_t b) { return b == 0x44; }));
  // A write over the seam lands in both files.
  std::fill(across.begin(), across.end(), 0x77);
  ASSERT_EQ(image_write(handle, seam - 1024, 2048, across.data()), kOk);
  // The disk's last sector lies in a grain the second file does not store yet, so this write has
  // to add one there.
  Bytes last(512, 0x99);
  ASSERT_EQ(image_write(handle, std::uint64_t{kDisk} * 512 - 512, 512, last.data()), kOk);
  image_close(handle);
  ASSERT_EQ(open_path(handle, dir.file("a.b.vmdk"), true), kOk);
  Bytes back(2048);
  ASSERT_EQ(image_read(handle, seam - 1024, 2048, back.data()), kOk);
  EXPECT_EQ(back, across);
  ASSERT_EQ(image_read(handle, std::uint64_t{kDisk} * 512 - 512, 512, back.data()), kOk);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), back.begin()));
  image_close(handle);

  // Both child files name the parent's first file. The plan was last used for file 1, so the index
  // is set back to 0 before the first child file is built.
  test::CowdPlan child = plan;
  child.flags = 26;
  child.parent = "a.b.vmdk";
  child.file_index = 0;
  test::write_file(dir.file("c.vmdk"), test::build_cowd(child, {}, kCowdFileLimit));
  child.file_index = 1;
  test::write_file(dir.file("c-02.vmdk"), test::build_cowd(child, Bytes(512, 0x11), kCowdFileLimit));
  ASSERT_EQ(open_path(handle, dir.file("c.vmdk"), true), kOk);
  EXPECT_EQ(handle.type, kImageCowd3Child);
  // One read, two sources: the child's first file is empty, so the 0x77 sectors come from the
  // parent, while the 0x11 sector is in the child's own second file.
  ASSERT_EQ(image_read(handle, seam - 1024, 2048, back.data()), kOk);
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 1024, [](std::uint8_t b) { return b == 0x77; }));
  EXPECT_TRUE(std::all_of(back.begin() + 1024, back.begin() + 1536, [](std::uint8_t b) { return b == 0x11; }));
  // A hole in the child's second file must be looked up at the same place in the parent's second
  // file, which holds the 0x99 sector written earlier.
  ASSERT_EQ(image_read(handle, std::uint64_t{kDisk} * 512 - 512, 512, back.data()), kOk);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), back.begin())) << "the parent's second file";
  image_close(handle);
}

// Without their extensions the disks are found by the fallback order.
TEST(CowdOpen, FoundByTheFallbackOrder) {
  test::TempDir dir;
  const Bytes data = test::sector_pattern(256);
  const struct {
    const char* name;
    test::CowdPlan plan;
    ImageType type;
  } cases[] = {{"v3.xyz", test::cowd3_plan(32768), kImageCowd3Base}, {"v1", test::cowd1_plan(32768), kImageCowd1Base}};
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    test::write_file(path, test::build_cowd(c.plan, data, 32768));
    // The expected disk is the 256 sectors stored, with zeros up to its full 32768; the type has
    // to be told from the contents, as neither name helps.
    EXPECT_EQ(read_all(path, c.type), [&] {
      Bytes disk(32768 * 512, 0);
      std::copy(data.begin(), data.end(), disk.begin());
      return disk;
    }()) << c.name;
  }
}

TEST(CowdOpen, BadDisksAreRefused) {
  test::TempDir dir;
  // Calls the format's own probe instead of detect_and_open, so the code checked is that format's
  // answer and no other format gets to try the file. The name's ending picks the format.
  const auto refused = [&](const char* name, const Bytes& file, ResultCode rc) {
    const std::string path = dir.file(name);
    test::write_file(path, file);
    ImageHandle handle;
    const ImageType type = std::string(name).ends_with(".dsk") ? kImageCowd1Base : kImageCowd3Base;
    const ImageFormat* format = image_format_for(type);
    EXPECT_EQ(format->probe(handle, path.c_str(), true, OpenContext{}), rc) << name;
    EXPECT_EQ(test::read_file(path), file);
  };
  // 27 is the flags value of the two-file disk above; here it meets a file count of one and must
  // be refused.
  test::CowdPlan one = test::cowd3_plan(32768);
  one.flags = 27;
  refused("flags27.vmdk", test::build_cowd(one, {}, 32768), kErrFormat);
  test::CowdPlan split = test::cowd3_plan(kCowdFileLimit);
  split.flags = 27;
  split.file_count = 2;
  split.disk_sectors = 2 * kCowdFileLimit;
  // The header promises a second file that is not there, so the open fails on alone-02.vmdk.
  refused("alone.vmdk", test::build_cowd(split, {}, kCowdFileLimit), kErrOpen);
  // Now the second file exists, but it was built from the same plan and carries index 0 where 1 is
  // due.
  test::write_file(dir.file("index-02.vmdk"), test::build_cowd(split, {}, kCowdFileLimit));
  refused("index.vmdk", test::build_cowd(split, {}, kCowdFileLimit), kErrFormat);
  Bytes file = test::build_cowd(test::cowd1_plan(32768), test::sector_pattern(8), 32768);
  // The header is whole, but only two bytes of the first directory entry are left.
  refused("cut.dsk", Bytes(file.begin(), file.begin() + 2050), kErrRead);
  // A directory whose count runs past the file.
  Bytes huge = file;
  // Tables of 512 one-sector grains would need 8388608 directory entries for this disk, or 32 MiB,
  // in a file of about 70 KB.
  store_le32(&huge[kCowdSectors], 0xFFFFFFFF);
  store_le32(&huge[kCowdGrainSectors], 1);
  refused("huge.dsk", huge, kErrRead);
  // A table, then a grain, beyond the end of the file: reads fail, nothing crashes.
  Bytes far = file;
  // The first directory entry now places its table 512 MiB into the file. Tables are read while
  // opening, so the open itself fails.
  store_le32(&far[2048], 0x100000);
  refused("far.dsk", far, kErrRead);
  const std::string far_path = dir.file("far.dsk");
  ImageHandle handle;
  Bytes grain = file;
  // Here the table stays and its first entry is changed instead. A grain's place is not looked at
  // until it is read, so the disk opens and the read reports the damage.
  store_le32(&grain[load_le32(&file[2048]) * 512], 0x100000);
  test::write_file(far_path, grain);
  ASSERT_EQ(detect_and_open(handle, far_path.c_str(), true), kOk);
  Bytes sector(512);
  EXPECT_EQ(image_read(handle, 0, 512, sector.data()), kErrFormat);
  image_close(handle);
  // A next free sector inside the directory: the write is refused and
  // nothing changes.
  Bytes low = file;
  // Sector 4 is where the directory starts. The disk still opens; only a write that needs a new
  // grain uses this word, and grain 8 is a hole, so the write below does.
  store_le32(&low[kCowdNextFree], 4);
  test::write_file(far_path, low);
  ASSERT_EQ(detect_and_open(handle, far_path.c_str(), false), kOk);
  std::fill(sector.begin(), sector.end(), 0x12);
  EXPECT_EQ(image_write(handle, 8 * 65536, 512, sector.data()), kErrFormat);
  image_close(handle);
  EXPECT_EQ(test::read_file(far_path), low);
  // A child whose parent is itself.
  test::CowdPlan loop = test::cowd1_plan(32768);
  // Following the parent would open the same file again without end, so the chain has to be
  // refused while opening.
  loop.flags = 18;
  loop.parent = "loop.dsk";
  const std::string loop_path = dir.file("loop.dsk");
  test::write_file(loop_path, test::build_cowd(loop, {}, 32768));
  EXPECT_EQ(image_format_for(kImageCowd1Child)->probe(handle, loop_path.c_str(), true, OpenContext{}), kErrFormat);
}

}  // namespace
}  // namespace rvx
