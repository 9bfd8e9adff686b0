// IMZ archives made by zip from mkfs.fat floppies: both member methods open,
// hostile archives are refused by their rule with the file unchanged, and a
// write makes the archive anew with its member's name, time and attributes
// and its comment, checked by unzip, fsck.fat and mtools.
#include "formats/retro/imz.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// The first local header, the first central header and the end record.
struct ZipPlaces {
  // Byte offsets into the archive. One whose signature is not found stays at npos, and the
  // patching helpers index with it unchecked, so they need a real zip.
  std::size_t local = 0;
  std::size_t central = 0;
  std::size_t end = 0;
};

// Tries every byte offset, since zip records are not aligned. With last set, the scan goes on and
// each later match replaces the one before. Input under 4 bytes skips the loop and gives npos.
std::size_t find_signature(const Bytes& zip, std::uint32_t signature, bool last) {
  std::size_t found = std::string::npos;
  for (std::size_t i = 0; i + 4 <= zip.size(); ++i) {
    if (load_le32(&zip[i]) != signature) continue;
    found = i;
    if (!last) break;
  }
  return found;
}

ZipPlaces places_of(const Bytes& zip) {
  // In the order of the fields. The end record closes the archive, so its last match is taken; an
  // equal run of bytes inside the member's data would come earlier.
  return {find_signature(zip, 0x04034B50, false), find_signature(zip, 0x02014B50, false),
          find_signature(zip, 0x06054B50, true)};
}

// Sets the first member's sizes (compressed and uncompressed) in its local
// and central headers.
void set_member_sizes(Bytes& zip, std::uint32_t compressed, std::uint32_t uncompressed) {
  // The central header has one more 2-byte field ahead of the sizes, hence 20 and 24 against 18
  // and 22. Both headers get the same values, so they still agree with each other.
  const ZipPlaces at = places_of(zip);
  store_le32(&zip[at.local + 18], compressed);
  store_le32(&zip[at.local + 22], uncompressed);
  store_le32(&zip[at.central + 20], compressed);
  store_le32(&zip[at.central + 24], uncompressed);
}

// The name follows the fixed part of each header, 30 bytes in the local one and 46 in the central
// one. For "disk.im_" the length is 8, so the byte at local + 37 changes. The name must not be
// empty.
void set_last_name_byte(Bytes& zip, char c) {
  const ZipPlaces at = places_of(zip);
  const std::uint16_t length = load_le16(&zip[at.local + 26]);
  zip[at.local + 30 + length - 1] = static_cast<std::uint8_t>(c);
  zip[at.central + 46 + length - 1] = static_cast<std::uint8_t>(c);
}

struct Archives {
  TempDir dir;
  // The bytes of disk.img as zipped, which an opened archive must give back.
  Bytes floppy;
  // A failed EXPECT in the constructor does not stop a test, so each test asserts this flag before
  // it uses the files.
  bool ready = false;

  Archives() {
    const auto made = test::run_shell(
        "set -e; cd " + test::shell_quote(dir.path()) +
        "; mkfs.fat -C disk.img 1440 >/dev/null; head -c 40000 /dev/urandom > random.bin"
        "; export MTOOLS_SKIP_CHECK=1; mcopy -i disk.img random.bin ::RANDOM.BIN"
        "; mkdir out put; head -c 90000 /dev/urandom > put/new.bin"
        "; chmod 0640 disk.img; touch -d '2001-02-03 04:05:06' disk.img"
        "; echo 'kept comment' | zip -q -z deflated.imz disk.img"
        "; zip -q -0 stored.imz disk.img"
        "; cp disk.img disk.im_; zip -q folder.imz disk.im_"
        "; cp random.bin second.bin; zip -q two.imz disk.img second.bin"
        "; cp two.imz counted-one.imz"
        "; mkfs.fat -C small.img 720 >/dev/null; zip -q small.imz small.img"
        "; cp small.imz lying.imz; cp deflated.imz lying-compressed.imz; cp stored.imz stored-short.imz"
        "; head -c 64M /dev/zero > zeros.img; zip -q bomb.imz zeros.img; cp bomb.imz bomb-declared-floppy.imz"
        "; zip -q -P secret encrypted.imz disk.img"
        "; head -c 3000 /dev/urandom > notzip.imz");
    EXPECT_EQ(made.exit_code, 0) << made.err;
    floppy = test::read_file(dir.file("disk.img"));
    ready = made.exit_code == 0;
    if (!ready) return;
    patch("folder.imz", [](Bytes& z) { set_last_name_byte(z, '/'); });
    patch("counted-one.imz", [](Bytes& z) {
      const ZipPlaces at = places_of(z);
      store_le16(&z[at.end + 8], 1);
      store_le16(&z[at.end + 10], 1);
    });
    // A 720 KB member that claims the 1.44 MB size: its data stops short.
    patch("lying.imz", [](Bytes& z) {
      const ZipPlaces at = places_of(z);
      set_member_sizes(z, load_le32(&z[at.central + 20]), kImzImageBytes);
    });
    // Compressed data said to run far past the end of the file.
    patch("lying-compressed.imz", [](Bytes& z) { set_member_sizes(z, 0x7FFFFFFF, kImzImageBytes); });
    // A stored member said to hold less than a floppy.
    patch("stored-short.imz", [](Bytes& z) { set_member_sizes(z, kImzImageBytes - 4096, kImzImageBytes); });
    // 64 MiB of zeros declared as a floppy: the inflation stops at the
    // floppy's size.
    patch("bomb-declared-floppy.imz", [](Bytes& z) {
      const ZipPlaces at = places_of(z);
      set_member_sizes(z, load_le32(&z[at.central + 20]), kImzImageBytes);
    });
  }

  void patch(const std::string& name, const std::function<void(Bytes&)>& change) const {
    Bytes bytes = test::read_file(dir.file(name));
    change(bytes);
    test::write_file(dir.file(name), bytes);
  }
};

// The first call runs the whole script, so the tests check for zip before they call this.
Archives& archives() {
  static Archives a;
  return a;
}

// An open archive that closes when it leaves its scope; the blocks in the tests rely on this. The
// state stays readable after a failed open, so the refusal can be checked.
struct OpenedImz {
  std::unique_ptr<ImzState> state = std::make_unique<ImzState>();
  ResultCode rc = kErrUnsupported;
  OpenedImz(const std::string& path, bool read_only) { rc = open_imz(*state, OpenContext{}, path.c_str(), read_only); }
};

TEST(ImzArchive, DeflatedAndStoredMembersOpen) {
  RVX_REQUIRE_TOOL("zip");
  const Archives& a = archives();
  ASSERT_TRUE(a.ready);
  // The reader keeps one processor while a member inflates, and gets all of
  // its own back once the image is closed.
  cpu_set_t processors_before;
  ASSERT_EQ(sched_getaffinity(0, sizeof processors_before, &processors_before), 0);
  for (const char* name : {"deflated.imz", "stored.imz"}) {
    SCOPED_TRACE(name);
    OpenedImz opened(a.dir.file(name), true);
    ASSERT_EQ(opened.rc, kOk);
    DiskGeometry g;
    opened.state->disk_geometry(g);
    EXPECT_EQ(g.total_sectors, 2880u);
    EXPECT_EQ(g.heads, 2u);
    EXPECT_EQ(g.sectors_per_track, 18u);
    EXPECT_EQ(g.bytes_per_sector, 512u);
    Bytes disk(kImzImageBytes);
    ASSERT_EQ(opened.state->read(0, kImzImageBytes, disk.data()), kOk);
    EXPECT_EQ(disk, a.floppy);
    EXPECT_EQ(opened.state->read(kImzImageBytes, 512, disk.data()), kErrUnsupported);
    EXPECT_EQ(opened.state->member.name, "disk.img");

    // Read a sector at a time while the member inflates, and closed before
    // it is all there.
    OpenedImz piecewise(a.dir.file(name), true);
    ASSERT_EQ(piecewise.rc, kOk);
    Bytes pieces(kImzImageBytes);
    for (std::uint32_t at = 0; at < kImzImageBytes; at += 512)
      ASSERT_EQ(piecewise.state->read(at, 512, pieces.data() + at), kOk) << at;
    EXPECT_EQ(pieces, a.floppy);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(OpenedImz(a.dir.file(name), true).rc, kOk);
  }
  cpu_set_t processors_after;
  ASSERT_EQ(sched_getaffinity(0, sizeof processors_after, &processors_after), 0);
  EXPECT_TRUE(CPU_EQUAL(&processors_before, &processors_after));
  OpenedImz commented(a.dir.file("deflated.imz"), true);
  EXPECT_TRUE(commented.state->has_comment);
  EXPECT_EQ(commented.state->comment, "kept comment");

  const auto g = test::run_rvx({"G", a.dir.file("stored.imz"), "0", a.dir.file("out")});
  EXPECT_EQ(g.exit_code, 0) << g.out;
  EXPECT_EQ(test::read_file(a.dir.file("out/RANDOM.BIN")), test::read_file(a.dir.file("random.bin")));

  // Without its extension the archive is found by the fallback order.
  TempDir other;
  test::write_file(other.file("archive"), test::read_file(a.dir.file("deflated.imz")));
  const auto listed = test::run_rvx({other.file("archive"), "0"});
  EXPECT_EQ(listed.exit_code, 0) << listed.out;
  EXPECT_NE(listed.out.find("RANDOM.BIN"), std::string::npos) << listed.out;
}

// The end record is looked for in the file's last 65,557 bytes, piece by
// piece: found near the first byte searched (65,513 bytes of comment, the
// most the archive reader looks back over), with its signature across the
// seams between pieces, and at the very end.
TEST(ImzArchive, EndRecordIsFoundWhereverItsCommentPutsIt) {
  RVX_REQUIRE_TOOL("zip");
  const Archives& a = archives();
  ASSERT_TRUE(a.ready);
  const Bytes stored = test::read_file(a.dir.file("stored.imz"));
  const std::size_t end = places_of(stored).end;
  ASSERT_NE(end, std::string::npos);
  constexpr std::size_t kEndRecord = 22;
  for (const std::uint16_t comment : {0, 1, 49156, 57344, 57345, 57346, 65513}) {
    SCOPED_TRACE(comment);
    Bytes zip(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(end + kEndRecord));
    store_le16(&zip[end + 20], comment);
    zip.insert(zip.end(), comment, 'c');
    const std::string path = a.dir.file("comment-" + std::to_string(comment) + ".imz");
    test::write_file(path, zip);
    OpenedImz opened(path, true);
    ASSERT_EQ(opened.rc, kOk);
    EXPECT_EQ(opened.state->has_comment, comment != 0);
    EXPECT_EQ(opened.state->comment, std::string(comment, 'c'));
  }
}

TEST(ImzArchive, HostileArchivesAreRefusedByTheirRule) {
  RVX_REQUIRE_TOOL("zip");
  const Archives& a = archives();
  ASSERT_TRUE(a.ready);
  struct Case {
    const char* file;
    ResultCode rc;
    ImzRefusal refusal;
    // Short of the floppy's size only once its data is inflated; a
    // read-only image opens, and is read as far as its data reaches.
    bool short_while_inflating = false;
  };
  const Case cases[] = {
      {"two.imz", kErrFormat, ImzRefusal::EntryCount},
      {"counted-one.imz", kErrFormat, ImzRefusal::EntryCount},
      {"folder.imz", kErrFormat, ImzRefusal::FolderEntry},
      {"small.imz", kErrFormat, ImzRefusal::MemberSize},
      {"lying.imz", kErrRead, ImzRefusal::MemberShort, true},
      {"lying-compressed.imz", kErrRead, ImzRefusal::MemberShort},
      {"stored-short.imz", kErrRead, ImzRefusal::MemberShort},
      {"bomb.imz", kErrFormat, ImzRefusal::MemberSize},
      {"bomb-declared-floppy.imz", kOk, ImzRefusal::None},
      {"encrypted.imz", kErrFormat, ImzRefusal::Encrypted},
      {"notzip.imz", kErrFormat, ImzRefusal::NotZip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = a.dir.file(c.file);
    const Bytes before = test::read_file(path);
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(read_only ? "read-only" : "read-write");
      OpenedImz opened(path, read_only);
      // A read-only image is read while its member inflates: a member that
      // stops short fails the read that reaches past what came out.
      if (c.short_while_inflating && read_only) {
        ASSERT_EQ(opened.rc, kOk);
        Bytes sector(512);
        EXPECT_EQ(opened.state->read(0, 512, sector.data()), kOk);
        EXPECT_EQ(opened.state->read(kImzImageBytes - 512, 512, sector.data()), kErrRead);
        EXPECT_EQ(opened.state->write(0, 512, sector.data()), kErrWrite);
        continue;
      }
      EXPECT_EQ(opened.rc, c.rc);
      EXPECT_EQ(opened.state->refusal, c.refusal);
      if (opened.rc == kOk) {
        Bytes sector(512, 0xFF);
        ASSERT_EQ(opened.state->read(kImzImageBytes - 512, 512, sector.data()), kOk);
        EXPECT_EQ(sector, Bytes(512, 0));
      }
    }
    // The command line changes nothing: a listing fails, and a copy of the
    // whole floppy out of a short member fails and leaves no file.
    if (c.short_while_inflating) {
      const std::string copy = a.dir.file("copy.bin");
      const auto copied = test::run_rvx({"BG", path, "0", copy});
      EXPECT_NE(copied.exit_code, 0) << copied.out;
      EXPECT_FALSE(std::filesystem::exists(copy));
    } else {
      const auto listed = test::run_rvx({path, "0"});
      EXPECT_NE(listed.exit_code, 0) << listed.out;
    }
    EXPECT_EQ(test::read_file(path), before);
  }
}

// Keeps only the lines that a rewrite must preserve. Sizes, checksum and method are left out
// because they may change. The exit code is grep's, so 0 means that at least one line matched.
std::string unzip_details(const std::string& path) {
  // The member's stored details as unzip reports them: system of origin,
  // DOS time, internal and external attributes.
  const auto r = test::run_shell("unzip -Z -v " + test::shell_quote(path) +
                                 " | grep -E 'of origin|\\(DOS date/time\\)|apparent file type|file attributes'");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(ImzArchive, AWriteMakesTheArchiveAnewKeepingItsDetails) {
  RVX_REQUIRE_TOOL("zip");
  RVX_REQUIRE_TOOL("unzip");
  RVX_REQUIRE_TOOL("fsck.fat");
  const Archives& a = archives();
  ASSERT_TRUE(a.ready);
  for (const char* name : {"deflated.imz", "stored.imz"}) {
    SCOPED_TRACE(name);
    TempDir work;
    const std::string path = work.file(name);
    test::write_file(path, test::read_file(a.dir.file(name)));
    const std::string details = unzip_details(path);
    // Makes sure the time is among the details, or the comparison after the write could pass
    // without it.
    ASSERT_NE(details.find("2001 Feb 3 04:05:06"), std::string::npos) << details;
    const auto p = test::run_rvx({"P", path, "0", a.dir.file("put/new.bin")});
    ASSERT_EQ(p.exit_code, 0) << p.out;

    const auto tested = test::run({"unzip", "-t", path});
    EXPECT_EQ(tested.exit_code, 0) << tested.out;
    EXPECT_EQ(unzip_details(path), details);
    const auto listed = test::run({"unzip", "-Z1", path});
    // An exact match also shows that the rewritten archive has a single member.
    EXPECT_EQ(listed.out, "disk.img\n");
    const auto method = test::run_shell("unzip -Z -v " + test::shell_quote(path) + " | grep 'compression method'");
    // Holds for stored.imz as well: a rewrite deflates the member whatever its method was.
    EXPECT_NE(method.out.find("deflated"), std::string::npos) << method.out;
    const auto comment = test::run({"unzip", "-z", path});
    // Compares two truths: the comment must survive in deflated.imz and must not appear in
    // stored.imz, which never had one.
    EXPECT_EQ(comment.out.find("kept comment") != std::string::npos, std::string(name) == "deflated.imz")
        << comment.out;

    // Tools independent of rvx check the file system and take out both files, the new one and the
    // one that was there before the write.
    const auto member =
        test::run_shell("set -e; cd " + test::shell_quote(work.path()) + "; unzip -q -p " + test::shell_quote(name) +
                        " disk.img > member.img; fsck.fat -n member.img >/dev/null"
                        "; MTOOLS_SKIP_CHECK=1 mcopy -n -i member.img ::new.bin ::RANDOM.BIN .");
    ASSERT_EQ(member.exit_code, 0) << member.out << member.err;
    EXPECT_EQ(test::read_file(work.file("new.bin")), test::read_file(a.dir.file("put/new.bin")));
    EXPECT_EQ(test::read_file(work.file("RANDOM.BIN")), test::read_file(a.dir.file("random.bin")));
  }
}

// The inode tells an untouched archive from one replaced by a new file with equal bytes.
struct FileFacts {
  Bytes bytes;
  ino_t inode = 0;
};
FileFacts facts_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {test::read_file(path), st.st_ino};
}

TEST(ImzArchive, ReadOnlyAndUnwrittenOpensLeaveTheArchive) {
  RVX_REQUIRE_TOOL("zip");
  const Archives& a = archives();
  ASSERT_TRUE(a.ready);
  TempDir work;
  const std::string path = work.file("disk.imz");
  test::write_file(path, test::read_file(a.dir.file("deflated.imz")));
  const FileFacts before = facts_of(path);
  const Bytes sector(512, 0x42);
  {
    OpenedImz opened(path, true);
    ASSERT_EQ(opened.rc, kOk);
    EXPECT_EQ(opened.state->write(0, 512, sector.data()), kErrWrite);
    EXPECT_EQ(opened.state->write(kImzImageBytes, 512, sector.data()), kErrWrite) << "read-only comes first";
    EXPECT_EQ(opened.state->flush(), kOk);
  }
  {
    OpenedImz opened(path, false);
    ASSERT_EQ(opened.rc, kOk);
    // The same write that gave kErrWrite above now fails on its range. It leaves nothing pending,
    // so the flush succeeds without remaking the archive.
    EXPECT_EQ(opened.state->write(kImzImageBytes, 512, sector.data()), kErrUnsupported);
    EXPECT_EQ(opened.state->flush(), kOk);
  }
  {
    OpenedImz opened(path, false);
    ASSERT_EQ(opened.rc, kOk);
    ASSERT_EQ(opened.state->write(512, 512, sector.data()), kOk);
    // Closed without a flush: dropped.
  }
  // One comparison covers the three opens above: read-only, refused write and unflushed write.
  const FileFacts after = facts_of(path);
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.inode, before.inode);
  const auto g = test::run_rvx({"G", path, "0", work.path()});
  EXPECT_EQ(g.exit_code, 0) << g.out;
  EXPECT_EQ(facts_of(path).bytes, before.bytes);
  {
    OpenedImz opened(path, false);
    ASSERT_EQ(opened.rc, kOk);
    ASSERT_EQ(opened.state->write(512, 512, sector.data()), kOk);
    // The same write as the dropped one; the flush is what carries it into the file.
    ASSERT_EQ(opened.state->flush(), kOk);
  }
  // A new open reads from the file, not from the state that made the write.
  OpenedImz again(path, true);
  ASSERT_EQ(again.rc, kOk);
  Bytes back(1024);
  ASSERT_EQ(again.state->read(0, 1024, back.data()), kOk);
  // Sector 0 keeps its old content and only sector 1, at offset 512, holds the 0x42 bytes.
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 512, a.floppy.begin()));
  EXPECT_TRUE(std::equal(back.begin() + 512, back.end(), sector.begin()));
}

}  // namespace
}  // namespace rvx
