/*
 * Exercises the host file, path and time functions on real files in temporary directories. The
 * file tests open one file through several handles, and through qemu processes, to pin down who
 * may share it, and check that a refused open or create leaves the contents alone. Locks last as
 * long as the handle, so the order of opens and closes, and the scope of each HostFile, are part
 * of what is tested. The path tests cover the purely textual functions as well as those that look
 * at the disk. The time tests compare conversions with known weekdays and with mktime, and the
 * last one changes the process's time zone while it runs.
 */
#include "image/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "image/byte_stream.h"
#include "support/test_support.h"

namespace rvx {
namespace {

using test::TempDir;
using test::write_file;

// Opening never creates, in either mode. The lookup after the four attempts would find a file that
// any of them had left behind.
TEST(HostFile, MissingFilesNeverOpenNorAppear) {
  TempDir dir;
  const std::string path = dir.file("absent.img");
  HostFile file;
  EXPECT_FALSE(host_open(true, path.c_str(), file));
  EXPECT_FALSE(host_open(false, path.c_str(), file));
  StreamPtr stream;
  EXPECT_EQ(open_host_stream(path.c_str(), true, stream, nullptr), -1);
  EXPECT_EQ(open_host_stream(path.c_str(), false, stream, nullptr), -1);
  // Both failed opens must leave the pointer empty, so a caller can test it as well as the return
  // value.
  EXPECT_FALSE(stream);
  EXPECT_EQ(host_lookup(path.c_str()).kind, HostKind::Missing);
  EXPECT_FALSE(host_open(true, dir.path().c_str(), file)) << "a folder is not an image";

  // The cause of each refusal.
  HostOpenError why = HostOpenError::None;
  EXPECT_FALSE(host_open(false, path.c_str(), file, &why));
  EXPECT_EQ(why, HostOpenError::Missing);
  EXPECT_FALSE(host_open(true, dir.path().c_str(), file, &why));
  EXPECT_EQ(why, HostOpenError::Folder);
  // Reset because the call before left Folder here, and a stale value would satisfy the next
  // check. The system itself tells the modes apart, opening a folder for reading but not for
  // writing, yet both must give the same cause.
  why = HostOpenError::None;
  EXPECT_FALSE(host_open(false, dir.path().c_str(), file, &why));
  EXPECT_EQ(why, HostOpenError::Folder);
}

// Covers the sharing rule within one process: many readers or one writer. The locks must therefore
// conflict between two handles of the same process, not just between processes.
TEST(HostFile, ReadersShareAndWritersShareNothing) {
  TempDir dir;
  const std::string path = dir.file("disk.img");
  write_file(path, std::string(1024, 'x'));

  HostFile reader1, reader2, writer;
  ASSERT_TRUE(host_open(true, path.c_str(), reader1));
  EXPECT_TRUE(host_open(true, path.c_str(), reader2)) << "readers share the file";
  EXPECT_FALSE(host_open(false, path.c_str(), writer)) << "no writer while readers hold it";
  // Both readers have to go before the writer can open, as a single one left would still refuse
  // it.
  reader1.close();
  reader2.close();

  ASSERT_TRUE(host_open(false, path.c_str(), writer));
  HostFile other;
  HostOpenError why = HostOpenError::None;
  EXPECT_FALSE(host_open(false, path.c_str(), other, &why)) << "a second writer is refused";
  EXPECT_EQ(why, HostOpenError::InUse);
  why = HostOpenError::None;
  EXPECT_FALSE(host_open(true, path.c_str(), other, &why)) << "no reader while a writer holds it";
  EXPECT_EQ(why, HostOpenError::InUse);
  EXPECT_FALSE(host_create(path.c_str(), other));
  // Measured through the writer's own handle, since another open is refused while it holds the
  // file.
  std::uint64_t size = 0;
  ASSERT_TRUE(host_size(writer, size));
  EXPECT_EQ(size, 1024u) << "a refused create must not empty the locked file";
  writer.close();

  EXPECT_TRUE(host_open(false, path.c_str(), writer)) << "the lock goes with the file";
}

// qemu and rvx see each other's opens: readers of either share the image,
// a writer of either keeps every other user out, and a refused qemu leaves
// the image as it was.
TEST(HostFile, QemuAndRvxRefuseEachOthersConflictingOpens) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("qemu-io");
  TempDir dir;
  const std::string image = dir.file("disk.qcow2");
  ASSERT_EQ(test::run({"qemu-img", "create", "-q", "-f", "qcow2", image, "1M"}).exit_code, 0);
  // Kept to compare the whole image after the loop, which shows that none of the refused commands
  // changed a byte.
  const std::vector<std::uint8_t> before = test::read_file(image);
  // One row pairs the lock rvx holds with a qemu command and tells whether that command may
  // succeed.
  struct Case {
    HostLock rvx;
    std::vector<std::string> qemu;
    bool qemu_opens;
  };
  const std::vector<std::string> info = {"qemu-img", "info", "-f", "qcow2", image};
  const std::vector<std::string> check = {"qemu-img", "check", "-f", "qcow2", image};
  // With -r qemu-io opens the image read-only, so it counts as a reader. The write command below
  // lacks it and asks for write access.
  const std::vector<std::string> read = {"qemu-io", "-r", "-f", "qcow2", "-c", "read 0 512", image};
  const std::vector<std::string> write = {"qemu-io", "-f", "qcow2", "-c", "write -P 0x55 0 512", image};
  const std::vector<std::string> convert = {"qemu-img", "convert", "-f", "qcow2", "-O", "raw", image, dir.file("c")};
  // Beside an rvx reader all but the write command succeed. Beside an rvx writer all five fail,
  // including those that merely read.
  const Case cases[] = {
      {HostLock::Read, info, true},      {HostLock::Read, check, true},  {HostLock::Read, read, true},
      {HostLock::Read, convert, true},   {HostLock::Read, write, false}, {HostLock::Write, info, false},
      {HostLock::Write, check, false},   {HostLock::Write, read, false}, {HostLock::Write, write, false},
      {HostLock::Write, convert, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qemu[0] + " " + c.qemu[1] +
                 (c.rvx == HostLock::Read ? " beside an rvx reader" : " beside an rvx writer"));
    // Lives for one pass of the loop, so its lock is gone before the next case opens the image in
    // its own mode.
    HostFile held;
    ASSERT_TRUE(host_open(c.rvx == HostLock::Read, image.c_str(), held));
    const auto r = test::run(c.qemu);
    EXPECT_EQ(r.exit_code == 0, c.qemu_opens) << r.out << r.err;
    if (!c.qemu_opens) {
      // A non-zero exit code could have another cause, such as a bad argument, so qemu's message
      // has to mention the lock too.
      EXPECT_NE((r.out + r.err).find("lock"), std::string::npos) << r.out << r.err;
    }
  }
  // Must come before the write below, which does change the image.
  EXPECT_EQ(test::read_file(image), before);
  // Also serves as a control: the same command that was refused in the loop works once nobody
  // holds the image, so the lock was what stopped it.
  EXPECT_EQ(test::run(write).exit_code, 0) << "the locks go with the file";

  // qemu holding the image: qcow2 and raw (a raw writer shares everything
  // with qemu's own users, and still holds the write permission).
  const std::string raw = dir.file("disk.raw");
  write_file(raw, std::string(65536, '\0'));
  struct Holder {
    const std::string* path;
    const char* format;
    bool writing;
  };
  for (const Holder& h : {Holder{&image, "qcow2", true}, Holder{&image, "qcow2", false}, Holder{&raw, "raw", true},
                          Holder{&raw, "raw", false}}) {
    SCOPED_TRACE(std::string(h.format) + (h.writing ? " held by a qemu writer" : " held by a qemu reader"));
    // Owns the background command for one pass of the loop. It has to outlive the opens below,
    // which are meant to meet qemu's locks.
    std::unique_ptr<test::BackgroundCommand> qemu;
    ASSERT_TRUE(test::hold_with_qemu_io(*h.path, h.format, h.writing, qemu));
    HostFile reader, writer;
    HostOpenError why = HostOpenError::None;
    // Reading is allowed beside a qemu reader alone. The cause is checked just for the refused
    // case.
    EXPECT_EQ(host_open(true, h.path->c_str(), reader, &why), !h.writing);
    if (h.writing) {
      EXPECT_EQ(why, HostOpenError::InUse);
    }
    why = HostOpenError::None;
    EXPECT_FALSE(host_open(false, h.path->c_str(), writer, &why));
    EXPECT_EQ(why, HostOpenError::InUse);
    // Taken by path just before the create, so the comparison needs no open of its own and depends
    // on neither side's locks.
    const auto size = std::filesystem::file_size(*h.path);
    EXPECT_FALSE(host_create(h.path->c_str(), writer));
    EXPECT_EQ(std::filesystem::file_size(*h.path), size) << "a refused create must not empty the file qemu holds";
  }
}

// A created file is held as a writer holds it, so even a read-only open is refused while it is
// open.
TEST(HostFile, CreateReplacesAndLocks) {
  TempDir dir;
  const std::string path = dir.file("out.bin");
  write_file(path, std::string(100, 'a'));
  HostFile file;
  ASSERT_TRUE(host_create(path.c_str(), file));
  std::uint64_t size = 99;
  ASSERT_TRUE(host_size(file, size));
  EXPECT_EQ(size, 0u);
  HostFile other;
  EXPECT_FALSE(host_open(true, path.c_str(), other));
  const std::uint8_t bytes[3] = {1, 2, 3};
  // Writing past the end extends the file: 3 bytes at offset 10 of an empty file make it 10 + 3 =
  // 13 bytes long.
  EXPECT_TRUE(host_write_at(10, bytes, file, 3));
  ASSERT_TRUE(host_size(file, size));
  EXPECT_EQ(size, 13u);
}

// Creating a file that is new, or already empty, must not truncate it: on
// ext4 a truncate to zero makes close() write the file's data back, which
// costs a flat copy of a partition most of its time. A truncate would show
// as a new write time.
TEST(HostFile, CreateTruncatesOnlyWhatHoldsBytes) {
  TempDir dir;
  const std::string fresh = dir.file("fresh.bin");
  const std::string empty = dir.file("empty.bin");
  const std::string full = dir.file("full.bin");
  write_file(empty, std::string());
  write_file(full, std::string(4096, 'b'));
  // 946684800 is the start of the year 2000 in UTC, far from the present, so a truncate during the
  // test cannot leave the same write time. The times are set after the files are written, as
  // writing would move them again.
  const struct timespec old_times[2] = {{.tv_sec = 946684800, .tv_nsec = 0}, {.tv_sec = 946684800, .tv_nsec = 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, empty.c_str(), old_times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, full.c_str(), old_times, 0), 0);

  // "fresh" does not exist yet, "empty" has no bytes and "full" has 4096. All three must end up
  // empty and locked, by whichever way the create gets there.
  for (const std::string& path : {fresh, empty, full}) {
    HostFile file;
    ASSERT_TRUE(host_create(path.c_str(), file)) << path;
    std::uint64_t size = 99;
    ASSERT_TRUE(host_size(file, size));
    EXPECT_EQ(size, 0u) << path;
    HostFile other;
    EXPECT_FALSE(host_create(path.c_str(), other)) << "the created file is locked: " << path;
  }
  // Looked at after the loop, when the created files have been closed, so a change of time caused
  // by closing would show as well.
  struct stat st {};
  ASSERT_EQ(stat(empty.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 946684800) << "an empty file is left as it is";
  ASSERT_EQ(stat(full.c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, 946684800) << "a file with bytes is emptied";
  HostFile folder;
  EXPECT_FALSE(host_create(dir.path().c_str(), folder)) << "a folder is never created over";
}

TEST(HostFile, LookupWithTimesTellsKindSizeAndTimes) {
  TempDir dir;
  const std::string file = dir.file("f.bin");
  const std::string fifo = dir.file("pipe");
  write_file(file, std::string(300, 'x'));
  // Seconds and nanoseconds differ between the two times, so a swap of access and write time, or a
  // loss of the part below a second, cannot pass.
  const struct timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 5}, {.tv_sec = 1200000000, .tv_nsec = 7}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  HostEntry entry;
  HostFileTimes got;
  ASSERT_TRUE(host_lookup_with_times(file.c_str(), entry, got));
  EXPECT_EQ(entry.kind, HostKind::File);
  EXPECT_EQ(entry.size, 300u);
  EXPECT_EQ(got.accessed.seconds, 1000000000);
  EXPECT_EQ(got.accessed.nanoseconds, 5u);
  EXPECT_EQ(got.written.seconds, 1200000000);
  EXPECT_EQ(got.written.nanoseconds, 7u);
  ASSERT_TRUE(host_lookup_with_times(dir.path().c_str(), entry, got));
  EXPECT_EQ(entry.kind, HostKind::Folder);
  // Nobody writes to this pipe, so an ordinary blocking open for reading would wait here forever.
  // The lookup has to tell the kind without doing that.
  ASSERT_TRUE(host_lookup_with_times(fifo.c_str(), entry, got));
  EXPECT_EQ(entry.kind, HostKind::Other);
  EXPECT_FALSE(host_lookup_with_times(dir.file("absent").c_str(), entry, got));
}

// Checks that offsets keep all 64 bits from the caller down to the system call, first by writing
// through a HostFile and then by reading through a stream.
TEST(HostFile, TransfersAreExactAndPositionedBeyond4GiB) {
  TempDir dir;
  const std::string path = dir.file("sparse.img");
  // The low 32 bits of this offset are all zero, so an offset cut to 32 bits would land at the
  // start of the file, where the hole reads as zeros.
  constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
  write_file(path, std::string());
  // Extends the empty file without writing data. Where holes are supported, the 4 GiB cost almost
  // no disk space.
  std::filesystem::resize_file(path, k4GiB + 512);

  HostFile file;
  ASSERT_TRUE(host_open(false, path.c_str(), file));
  std::vector<std::uint8_t> sector(512);
  // A changing pattern shows shifted data as well as missing data. Values wrap at 256: byte 37 is
  // 259 - 256 = 3.
  for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(host_write_at(k4GiB, sector.data(), file, 512));
  // Needed before the stream is opened, because the writer's lock would refuse a reader.
  file.close();

  StreamPtr stream;
  ASSERT_EQ(open_host_stream(path.c_str(), true, stream, nullptr), 0);
  std::uint64_t size = 0;
  ASSERT_TRUE(stream->size(size));
  EXPECT_EQ(size, k4GiB + 512);
  std::vector<std::uint8_t> back(512);
  ASSERT_TRUE(stream->read(k4GiB, 512, back.data()));
  EXPECT_EQ(back, sector);
  ASSERT_TRUE(stream->read(0, 512, back.data()));
  EXPECT_EQ(back, std::vector<std::uint8_t>(512, 0)) << "the low word alone would have read this";
  // The file ends at 4 GiB + 512, so 512 bytes from 4 GiB + 1 run one byte past the end. The whole
  // read fails, and the 511 bytes that exist do not count as success.
  EXPECT_FALSE(stream->read(k4GiB + 1, 512, back.data())) << "a short count at the end fails";
  EXPECT_FALSE(stream->read(k4GiB + 4096, 1, back.data()));
  EXPECT_FALSE(stream->write(0, 512, back.data())) << "read-only stream";
  // The holes of the sparse file are known to hold nothing where the file
  // system says so (ext4, tmpfs, xfs, btrfs); the data never reads as a hole.
  EXPECT_TRUE(stream->may_hold_data(k4GiB, 512));
  EXPECT_TRUE(stream->may_hold_data(k4GiB - 4096, 8192)) << "a range that reaches the data";
  // An empty range gets the cautious answer, even though it lies in a hole.
  EXPECT_TRUE(stream->may_hold_data(0, 0));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. Less than 1 MiB allocated for a file of over 4 GiB means
  // that the holes are real. On a file system that fills them in, the negative answers cannot be
  // expected and are left out.
  if (st.st_blocks * 512 < 1 << 20) {
    EXPECT_FALSE(stream->may_hold_data(0, 1 << 20));
    EXPECT_FALSE(stream->may_hold_data(k4GiB + 4096, 4096)) << "past the end";
  }
  // release() gives up the smart pointer's ownership first, so the stream is not freed a second
  // time at the end of the test. The call after it shows that null is accepted.
  release_stream(stream.release());
  release_stream(nullptr);
}

// The result comes from the text alone: ".." drops the component before it without a look at the
// disk. That is why "/not/there/../x.img" resolves although no such folder is needed. Above the
// root ".." has no effect, and relative paths start at the current folder.
TEST(HostPaths, FullPathIsLexical) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/a/b/c", "/a/b/c"},
      {"/a/./b//c/", "/a/b/c"},
      {"/a/b/../../../c", "/c"},
      {"/..", "/"},
      {"//", "/"},
      {"/not/there/../x.img", "/not/x.img"},
      {"x.img", cwd + "/x.img"},
      {"./d/../x.img", cwd + "/x.img"},
      {"/home/jos\xC3\xA9/disk.hdi", "/home/jos\xC3\xA9/disk.hdi"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(host_full_path(c.in, out)) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string out = "unchanged";
  EXPECT_FALSE(host_full_path("", out));
  // The slash and kHostPathMax - 2 letters make kHostPathMax - 1 bytes, which leaves room for the
  // terminating zero. One more letter is refused.
  const std::string longest = "/" + std::string(kHostPathMax - 2, 'a');  // 4095 bytes + the zero
  EXPECT_TRUE(host_full_path(longest, out));
  EXPECT_FALSE(host_full_path(longest + "b", out));
  EXPECT_FALSE(host_full_path("/" + std::string(5000, 'a'), out));
  EXPECT_TRUE(host_full_path("/" + std::string(5000, 'a') + "/..", out)) << "the result counts, not the input";
  EXPECT_EQ(out, "/");
}

TEST(HostPaths, FoldersNamesAndLookups) {
  TempDir dir;
  const std::string sub = host_join(dir.path(), "sub");
  EXPECT_TRUE(host_make_folder(sub.c_str()));
  // Making a folder twice succeeds, but a file in its place is an error, as the call on "b" shows
  // further down.
  EXPECT_TRUE(host_make_folder(sub.c_str())) << "an existing folder is fine";
  write_file(host_join(sub, "b"), "12345");
  write_file(host_join(sub, "B"), "");
  write_file(host_join(sub, "\xE3\x81\x82"), "");
  write_file(host_join(sub, "a"), "");
  EXPECT_FALSE(host_make_folder(host_join(sub, "b").c_str())) << "a file of that name";

  std::vector<std::string> names;
  ASSERT_TRUE(host_list_folder(sub.c_str(), names));
  // The order is by unsigned byte value, not by locale or by creation: B is 0x42, a is 0x61, b is
  // 0x62 and the last name starts with 0xE3. Compared as signed bytes, that last name would come
  // first.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "\xE3\x81\x82"}));
  EXPECT_FALSE(host_list_folder(host_join(sub, "missing").c_str(), names));

  const HostEntry file = host_lookup(host_join(sub, "b").c_str());
  EXPECT_EQ(file.kind, HostKind::File);
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(host_lookup(sub.c_str()).kind, HostKind::Folder);
  // A device is neither a file nor a folder, so it is reported as Other, not as a file of size
  // zero.
  EXPECT_EQ(host_lookup("/dev/null").kind, HostKind::Other);

  EXPECT_EQ(host_join("/x", "y"), "/x/y");
  EXPECT_EQ(host_join("/x/", "y"), "/x/y");
  EXPECT_EQ(host_last_component("/a/b.hdi"), "b.hdi");
  EXPECT_EQ(host_last_component("b.hdi"), "b.hdi");
  // Nothing follows the final slash, so the result is empty. The function does not step back to
  // "a".
  EXPECT_EQ(host_last_component("/a/"), "");
}

TEST(HostPaths, FolderListingTellsRecordedKinds) {
  TempDir dir;
  const std::string sub = host_join(dir.path(), "sub");
  ASSERT_TRUE(host_make_folder(sub.c_str()));
  write_file(host_join(sub, "f"), "1");
  ASSERT_TRUE(host_make_folder(host_join(sub, "d").c_str()));
  ASSERT_EQ(mkfifo(host_join(sub, "p").c_str(), 0600), 0);
  // The target is relative to the folder that holds the link, so "l" leads to the folder "d". The
  // listing must still not call it a Folder.
  ASSERT_EQ(symlink("d", host_join(sub, "l").c_str()), 0);

  std::vector<HostFolderItem> items;
  ASSERT_TRUE(host_list_folder(sub.c_str(), items));
  ASSERT_EQ(items.size(), 4u);
  // Listed in the order the names sort in, since the loop below compares by position.
  const std::pair<const char*, HostKind> expected[] = {
      {"d", HostKind::Folder}, {"f", HostKind::File}, {"l", HostKind::Missing}, {"p", HostKind::Other}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].name, expected[i].first);
    // A file system may record no kinds at all; then every kind is Missing.
    if (items[i].kind != HostKind::Missing) {
      EXPECT_EQ(items[i].kind, expected[i].second) << items[i].name;
    }
  }
  EXPECT_EQ(items[2].kind, HostKind::Missing) << "a link is looked up, not taken as it is recorded";
  EXPECT_FALSE(host_list_folder(host_join(sub, "missing").c_str(), items));
}

TEST(HostTimes, LocalCalendarRoundTrips) {
  struct Case {
    SystemTime local;
    std::uint16_t day_of_week;
  };
  // Weekdays count from 0 for Sunday: the first two dates are Tuesdays, the last a Saturday. The
  // last one also lies beyond 2^32 seconds after 1970, a limit reached in February 2106, so the
  // seconds need more than 32 bits.
  const Case cases[] = {
      {{.year = 1980, .month = 1, .day = 1, .hour = 0, .minute = 0, .second = 0}, 2},
      {{.year = 2000, .month = 2, .day = 29, .hour = 12, .minute = 34, .second = 56, .millisecond = 789}, 2},
      {{.year = 2107, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 58}, 6},
  };
  for (const Case& c : cases) {
    HostFileTime t;
    ASSERT_TRUE(local_to_host_time(c.local, t)) << c.local.year;
    SystemTime back;
    ASSERT_TRUE(host_time_to_local(t, back));
    EXPECT_EQ(back.year, c.local.year);
    EXPECT_EQ(back.month, c.local.month);
    EXPECT_EQ(back.day, c.local.day);
    EXPECT_EQ(back.hour, c.local.hour);
    EXPECT_EQ(back.minute, c.local.minute);
    EXPECT_EQ(back.second, c.local.second);
    EXPECT_EQ(back.millisecond, c.local.millisecond);
    // The weekday is not set in the input, so the value can come from the conversion back alone.
    EXPECT_EQ(back.day_of_week, c.day_of_week) << c.local.year;
  }
  // Each entry has one field out of range. mktime would quietly carry the excess over, turning 29
  // February 2001 into 1 March, so the conversion has to refuse such dates itself.
  const SystemTime impossible[] = {
      {.year = 2001, .month = 2, .day = 29},
      {.year = 2000, .month = 13, .day = 1},
      {.year = 2000, .month = 1, .day = 0},
      {.year = 2000, .month = 1, .day = 1, .hour = 24},
      {.year = 2000, .month = 1, .day = 1, .minute = 60},
  };
  for (const SystemTime& s : impossible) {
    HostFileTime t;
    EXPECT_FALSE(local_to_host_time(s, t)) << s.month << "/" << s.day;
  }
  SystemTime now;
  host_local_now(now);
  EXPECT_GE(now.year, 2020);
  EXPECT_LE(now.day_of_week, 6);
}

TEST(HostTimes, SetAndGetFileTimes) {
  TempDir dir;
  const std::string path = dir.file("f");
  write_file(path, "x");
  const HostFileTime accessed{.seconds = 315532800, .nanoseconds = 0};  // 1980-01-01 UTC
  // Half a second, to show that the part below a second survives setting and reading back.
  const HostFileTime written{.seconds = 946684800, .nanoseconds = 500000000};
  ASSERT_TRUE(host_set_times(path.c_str(), accessed, written));
  HostFileTimes times;
  ASSERT_TRUE(host_get_times(path.c_str(), times));
  EXPECT_EQ(times.accessed.seconds, accessed.seconds);
  EXPECT_EQ(times.written.seconds, written.seconds);
  EXPECT_EQ(times.written.nanoseconds, written.nanoseconds);

  HostFile file;
  ASSERT_TRUE(host_open(false, path.c_str(), file));
  // Sets the times through the open handle with the two values exchanged, so the write time read
  // by path must change from 946684800 to 315532800. A call that did nothing would leave the old
  // value.
  ASSERT_TRUE(host_set_times(file, written, accessed));
  ASSERT_TRUE(host_get_times(path.c_str(), times));
  EXPECT_EQ(times.written.seconds, accessed.seconds);
  EXPECT_FALSE(host_get_times(dir.file("missing").c_str(), times));
}

// Local times across the summer-time changes of zones with one-hour and
// half-hour shifts convert as mktime converts them, also when many times of
// one hour are converted in a row.
TEST(HostTimes, LocalTimesAcrossZoneTransitions) {
  // Berlin shifts by one hour and Lord Howe by half an hour. UTC has no transitions and is the
  // plain case.
  const char* zones[] = {"Europe/Berlin", "Australia/Lord_Howe", "UTC"};
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned. From here on "saved"
  // merely tells whether TZ was set at all.
  const std::string saved_zone = saved ? saved : "";
  for (const char* zone : zones) {
    // Without its zone file a name would not bring the transitions this test is about, so the zone
    // is skipped. UTC needs no file.
    if (std::string(zone) != "UTC" && ::access((std::string("/usr/share/zoneinfo/") + zone).c_str(), R_OK) != 0) {
      continue;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
    // Days with transitions in both hemispheres, every seven and a half minutes.
    const SystemTime days[] = {{.year = 2024, .month = 3, .day = 31},
                               {.year = 2024, .month = 10, .day = 27},
                               {.year = 2024, .month = 4, .day = 7},
                               {.year = 2024, .month = 10, .day = 6}};
    for (const SystemTime& day : days) {
      // The step puts several times into every hour of the day, so conversions within one hour
      // follow each other directly, on both sides of a transition.
      for (int m = 0; m < 24 * 60; m += 7) {
        SystemTime local = day;
        local.hour = static_cast<std::uint16_t>(m / 60);
        local.minute = static_cast<std::uint16_t>(m % 60);
        local.second = static_cast<std::uint16_t>(m % 60);
        struct tm tm {};
        // struct tm counts years from 1900 and months from 0, while SystemTime holds the calendar
        // numbers: March 2024 becomes 124 and 2.
        tm.tm_year = local.year - 1900;
        tm.tm_mon = local.month - 1;
        tm.tm_mday = local.day;
        tm.tm_hour = local.hour;
        tm.tm_min = local.minute;
        tm.tm_sec = local.second;
        // A negative value leaves it to mktime to find out whether summer time applies.
        tm.tm_isdst = -1;
        const time_t expected = mktime(&tm);
        HostFileTime t;
        ASSERT_TRUE(local_to_host_time(local, t));
        // Some local times do not exist or occur twice: in Berlin the clock skips from 2:00 to
        // 3:00 on 31 March 2024. For those, whatever mktime picks is the expected answer.
        EXPECT_EQ(t.seconds, static_cast<std::int64_t>(expected))
            << zone << " " << local.month << "/" << local.day << " " << local.hour << ":" << local.minute;
      }
    }
  }
  // An unset TZ must be unset again and not set to an empty string, because the C library treats
  // the two differently: unset means the system's own zone.
  if (saved) {
    ::setenv("TZ", saved_zone.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace rvx
