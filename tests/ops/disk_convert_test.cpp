// The whole-disk copy: pieces the source's map calls holes are not read,
// zero blocks are not written into a blank target, every other byte lands at
// its own offset, and a failure says which side failed and where.
#include "ops/disk_convert.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/memory_image.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kMiB = 1024 * 1024;

void write_bytes_at(const std::string& path, std::uint64_t offset, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

Bytes bytes_at(const std::string& path, std::uint64_t offset, std::size_t length) {
  Bytes bytes(length);
  const int fd = ::open(path.c_str(), O_RDONLY);
  const ssize_t got = fd < 0 ? -1 : ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  if (fd >= 0) ::close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

void make_sparse(const std::string& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Whether the folder's file system reports holes: a file with data only at
// its end says where the data begins.
bool reports_holes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  const off_t data = ::lseek(fd, 0, SEEK_DATA);
  ::close(fd);
  return data > 0;
}

std::uint64_t allocated_bytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_blocks) * 512 : ~0ull;
}

Bytes filled(std::size_t length, std::uint8_t value) { return Bytes(length, value); }

// A 64 MiB disk holding data in three 4 MiB pieces only: a short run at
// 5 MiB, a MiB of stored zeros at 20 MiB, and the last sectors of the disk.
struct SparseSource {
  static constexpr std::uint64_t kBytes = 64 * kMiB;
  TempDir dir;
  std::string source = dir.file("source.img");
  std::string target = dir.file("target.img");

  SparseSource() {
    make_sparse(source, kBytes);
    write_bytes_at(source, 5 * kMiB + 4096, sector_pattern(16));
    write_bytes_at(source, 20 * kMiB, filled(kMiB, 0));
    write_bytes_at(source, kBytes - 1536, filled(1536, 0x5A));
    make_sparse(target, kBytes);
  }
};

TEST(DiskConvert, HolesAreNotReadAndZerosAreNotWritten) {
  for (const bool read_ahead : {true, false}) {
    SCOPED_TRACE(read_ahead ? "read-ahead" : "in line");
    const SparseSource files;
    if (!reports_holes(files.source)) GTEST_SKIP() << "the temporary folder's file system reports no holes";
    const DiskGeometry geometry = sector_geometry(SparseSource::kBytes / 512);
    ImageHandle source;
    ImageHandle target;
    ASSERT_EQ(open_file_image(source, files.source, geometry, 0, true), kOk);
    ASSERT_EQ(open_file_image(target, files.target, geometry), kOk);
    ConvertCounts counts;
    const ConvertOutcome outcome = convert_disk(source, target, ConvertSettings{.read_ahead = read_ahead}, &counts);
    image_close(target);
    ASSERT_TRUE(outcome.ok()) << static_cast<int>(outcome.failure);
    EXPECT_EQ(read_file(files.target), read_file(files.source));
    // Only the three pieces that hold anything are read; the stored zeros
    // are read but not written, so the target holds the two data runs only.
    EXPECT_EQ(counts.bytes_read, 3 * std::uint64_t{kConvertPieceBytes});
    EXPECT_EQ(counts.hole_bytes, SparseSource::kBytes - counts.bytes_read);
    EXPECT_EQ(counts.writes, 2u);
    EXPECT_EQ(counts.bytes_written, 3u * kConvertZeroBlockBytes);  // two blocks at 5 MiB, the last one
    EXPECT_LE(allocated_bytes(files.target), 64 * 1024u);
    EXPECT_EQ(counts.buffer_bytes, (read_ahead ? 2u : 1u) * std::uint64_t{kConvertPieceBytes});
  }
}

// A disk that is nearly all hole is crossed hole by hole, not piece by
// piece: 1 TiB with 64 KiB at 512 GiB and the last sector written.
TEST(DiskConvert, AHoleIsCrossedInOneSpan) {
  constexpr std::uint64_t kBytes = std::uint64_t{1} << 40;
  const TempDir dir;
  const std::string source_path = dir.file("source.img");
  const std::string target_path = dir.file("target.img");
  make_sparse(source_path, kBytes);
  write_bytes_at(source_path, kBytes / 2, sector_pattern(128));
  write_bytes_at(source_path, kBytes - 512, filled(512, 0x5A));
  if (!reports_holes(source_path)) GTEST_SKIP() << "the temporary folder's file system reports no holes";
  make_sparse(target_path, kBytes);
  for (const bool read_ahead : {true, false}) {
    SCOPED_TRACE(read_ahead ? "read-ahead" : "in line");
    const DiskGeometry geometry = sector_geometry(kBytes / 512);
    ImageHandle source;
    ImageHandle target;
    ASSERT_EQ(open_file_image(source, source_path, geometry, 0, true), kOk);
    ASSERT_EQ(open_file_image(target, target_path, geometry), kOk);
    ConvertCounts counts;
    ASSERT_TRUE(convert_disk(source, target, ConvertSettings{.read_ahead = read_ahead}, &counts).ok());
    image_close(target);
    EXPECT_EQ(counts.bytes_read, 2 * std::uint64_t{kConvertPieceBytes});
    EXPECT_EQ(counts.hole_bytes, kBytes - counts.bytes_read);
    // The hole before each data piece, and the one between them, in a few
    // spans of doubling length: some 2 x 18 of them, not 2^18 pieces.
    EXPECT_LE(counts.holes, 64u);
    for (const std::uint64_t at : {kBytes / 2 - 512, kBytes - 70000}) {
      EXPECT_EQ(bytes_at(target_path, at, 70000), bytes_at(source_path, at, 70000)) << at;
    }
  }
}

// A target that is not known to be blank gets its zeros written too; a
// blank one keeps what it reads as where the source is zero.
TEST(DiskConvert, OnlyABlankTargetIsLeftUnwrittenWhereTheSourceIsZero) {
  const DiskGeometry geometry = sector_geometry(8 * 2048);
  Bytes disk = sector_pattern(8 * 2048);
  std::fill(disk.begin() + 3 * kMiB, disk.begin() + 5 * kMiB, 0);
  for (const bool blank : {true, false}) {
    SCOPED_TRACE(blank ? "blank" : "not blank");
    auto from = std::make_shared<MemoryStream>(disk);
    auto to = std::make_shared<MemoryStream>(filled(disk.size(), 0xEE));
    ImageHandle source;
    ImageHandle target;
    ASSERT_EQ(open_memory_image(source, from, geometry, 0, true), kOk);
    ASSERT_EQ(open_memory_image(target, to, geometry), kOk);
    ASSERT_TRUE(convert_disk(source, target, ConvertSettings{.target_blank = blank}).ok());
    Bytes expected = disk;
    if (blank) std::fill(expected.begin() + 3 * kMiB, expected.begin() + 5 * kMiB, 0xEE);
    EXPECT_EQ(to->bytes, expected);
    EXPECT_GT(to->syncs, 0u);  // the target is flushed at the end
  }
}

// 256-byte sectors move in pieces of whole sectors and land where they were.
TEST(DiskConvert, SmallSectorsAndAnOddEnd) {
  const DiskGeometry geometry = sector_geometry(33 * 8 * 153 + 7, 256, 8, 33);
  auto from = std::make_shared<MemoryStream>(sector_pattern(geometry.total_sectors, 256));
  auto to = std::make_shared<MemoryStream>(Bytes(geometry.capacity(), 0));
  ImageHandle source;
  ImageHandle target;
  ASSERT_EQ(open_memory_image(source, from, geometry, 0, true), kOk);
  ASSERT_EQ(open_memory_image(target, to, geometry), kOk);
  ASSERT_TRUE(convert_disk(source, target, ConvertSettings{.piece_bytes = 64 * 1024 + 100}).ok());
  EXPECT_EQ(to->bytes, from->bytes);
}

TEST(DiskConvert, AFailureNamesItsSideAndOffset) {
  const DiskGeometry geometry = sector_geometry(16 * 2048);
  const Bytes disk = sector_pattern(16 * 2048);
  struct Case {
    const char* name;
    std::uint64_t fail_read_at, fail_write_at;
    bool fail_sync;
    std::uint32_t target_sectors;
    ConvertFailure failure;
    std::uint64_t offset;
  };
  const Case cases[] = {
      {"the third read", 3, 0, false, 16 * 2048, ConvertFailure::SourceRead, 2 * kConvertPieceBytes},
      {"the second write", 0, 2, false, 16 * 2048, ConvertFailure::TargetWrite, kConvertPieceBytes},
      {"the sync", 0, 0, true, 16 * 2048, ConvertFailure::TargetFlush, 16 * kMiB},
      {"a smaller target", 0, 0, false, 16 * 2048 - 1, ConvertFailure::Shape, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto from = std::make_shared<MemoryStream>(disk);
    auto to = std::make_shared<MemoryStream>(Bytes(std::size_t{c.target_sectors} * 512, 0));
    from->fail_read_at = c.fail_read_at;
    to->fail_write_at = c.fail_write_at;
    to->fail_sync = c.fail_sync;
    ImageHandle source;
    ImageHandle target;
    ASSERT_EQ(open_memory_image(source, from, geometry, 0, true), kOk);
    ASSERT_EQ(open_memory_image(target, to, sector_geometry(c.target_sectors)), kOk);
    const ConvertOutcome outcome = convert_disk(source, target, ConvertSettings{});
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.offset, c.offset);
    EXPECT_LT(outcome.code, 0);
    // No read starts after the failed one.
    if (c.fail_read_at != 0) {
      EXPECT_EQ(from->reads, c.fail_read_at);
    }
  }
}

}  // namespace
}  // namespace rvx::test
