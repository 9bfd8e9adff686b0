/*
 * Turns a packed fuzz input into a disk that can be used in three ways: as a host file, as a
 * read-only stream, or as a stream whose writes stay in memory. unpack comes first, and the
 * records it yields feed read_packed, which both streams use for their base bytes, and
 * write_packed_file. The stream openers pass the caller's disk object through as the stream state,
 * so that object and its input must outlive the image handle. Separate helpers manage per-process
 * folders and compare file snapshots taken before and after a run.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "image/flat_image.h"
#include "text/byte_order.h"

namespace rvx::fuzz {

// The records point into `bytes` instead of copying it, so the caller's buffer must live as long
// as `out`. With a declared length of 0 and one record of 24 bytes at offset 1000, the disk
// becomes 1024 bytes long.
bool unpack(const std::uint8_t* bytes, std::size_t size, PackedInput& out) {
  if (size < kPackedHeaderSize) return false;
  out.selector = bytes[0];
  out.length = load_le32(bytes + 1);
  out.records.clear();
  std::size_t at = kPackedHeaderSize;
  while (at + kRecordHeaderSize <= size) {
    const std::uint64_t offset = load_le32(bytes + at);
    // A count larger than what is left of the input is cut to the remainder, which also keeps `at`
    // from passing `size`.
    const std::size_t count = std::min<std::size_t>(load_le16(bytes + at + 4), size - at - kRecordHeaderSize);
    at += kRecordHeaderSize;
    // A record starting at or past the limit is dropped, but its bytes are still skipped below so
    // that the next header is found.
    if (offset < kMaxPackedLength) {
      const std::size_t kept = std::min<std::uint64_t>(count, kMaxPackedLength - offset);
      out.records.push_back({offset, {bytes + at, kept}});
      out.length = std::max<std::uint64_t>(out.length, offset + kept);
    }
    at += count;
  }
  // Kept records already end within the limit; only the declared length can still exceed it here.
  out.length = std::min(out.length, kMaxPackedLength);
  return true;
}

bool read_packed(const PackedInput& input, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  // Subtracting after the first test avoids the overflow that offset + length could have.
  if (offset > input.length || length > input.length - offset) return false;
  std::memset(buffer, 0, length);
  const std::uint64_t end = offset + length;
  // Records are copied in input order, so where two overlap the later one wins. Reading 512 bytes
  // at 512 with a 100-byte record at 1000 copies 1000 to 1024, that is 24 bytes to buffer + 488.
  for (const PackedRecord& record : input.records) {
    const std::uint64_t record_end = record.offset + record.bytes.size();
    if (record_end <= offset || record.offset >= end) continue;
    const std::uint64_t from = std::max(offset, record.offset);
    const std::uint64_t to = std::min(end, record_end);
    std::memcpy(buffer + (from - offset), record.bytes.data() + (from - record.offset), to - from);
  }
  return true;
}

namespace {

// Allocated on first use and never freed, so the list is still valid when the exit handler walks
// it.
std::vector<std::string>* g_folders = nullptr;

void remove_folders() {
  if (g_folders == nullptr) return;
  for (const std::string& folder : *g_folders) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
}

std::string* make_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rvx-fuzz-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  // The exit handler is registered once, together with the list; later folders are only appended.
  if (g_folders == nullptr) {
    g_folders = new std::vector<std::string>;
    std::atexit(remove_folders);
  }
  g_folders->push_back(buffer.data());
  return new std::string(buffer.data());
}

}  // namespace

const std::string& scratch_folder() {
  // The static runs make_folder on the first call only, so later calls return the same folder.
  static const std::string* folder = make_folder();
  return *folder;
}

const std::string& output_folder() {
  static const std::string* folder = make_folder();
  return *folder;
}

const std::string& input_folder() {
  static const std::string* folder = make_folder();
  return *folder;
}

void clear_folder(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

bool write_packed_file(const std::string& path, const PackedInput& input) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  // Extending the just emptied file makes every byte outside the records read as zero.
  bool ok = ::ftruncate(fd, static_cast<off_t>(input.length)) == 0;
  for (const PackedRecord& record : input.records) {
    if (!ok) break;
    const auto written = ::pwrite(fd, record.bytes.data(), record.bytes.size(), static_cast<off_t>(record.offset));
    ok = written == static_cast<ssize_t>(record.bytes.size());
  }
  // close comes first in the test so that the descriptor is released even after a failed write,
  // and its own error counts as a failure too.
  return ::close(fd) == 0 && ok;
}

// A missing file gives the default snapshot, and one that cannot be opened keeps its stat data
// with an empty head.
FileSnapshot snapshot_file(const std::string& path) {
  FileSnapshot snap;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return snap;
  snap.exists = true;
  snap.inode = st.st_ino;
  snap.size = static_cast<std::uint64_t>(st.st_size);
  snap.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return snap;
  snap.head.resize(std::min<std::uint64_t>(snap.size, 1u << 20));
  std::size_t done = 0;
  while (done < snap.head.size()) {
    const ssize_t n = ::pread(fd, snap.head.data() + done, snap.head.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A short read or an error leaves only the bytes that were really read.
  snap.head.resize(done);
  ::close(fd);
  return snap;
}

// Two missing files compare equal. A change past the first 1 MiB shows only through the inode,
// size or time.
std::string compare_snapshots(const FileSnapshot& before, const FileSnapshot& after) {
  if (before.exists != after.exists) return "the file appeared or vanished";
  if (before.inode != after.inode) return "the file was replaced";
  if (before.size != after.size) return "the file size changed";
  if (before.mtime_ns != after.mtime_ns) return "the file was written";
  if (before.head != after.head) return "the file content changed";
  return {};
}

std::string folder_listing(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  // Directory order is unspecified, so sorting is what makes two listings comparable.
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) joined += name + "\n";
  return joined;
}

namespace {

ViewDisk& disk_of(void* state) { return *static_cast<ViewDisk*>(state); }

bool view_read(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  return read_packed(*disk_of(state).input, offset, length, buffer);
}

// The attempt is counted before the refusal, so a caller can detect it even if the failure is
// swallowed on the way.
bool view_write(void* state, std::uint64_t, std::uint32_t, const std::uint8_t*) {
  ++disk_of(state).write_attempts;
  return false;
}

// The disk belongs to the harness; closing the stream leaves it alone.
void view_close(void*) {}

bool view_size(void* state, std::uint64_t& size) {
  size = disk_of(state).input->length;
  return true;
}

const ByteStreamOps kViewStreamOps = {
    .read = view_read,
    .write = view_write,
    .close = view_close,
    .size = view_size,
};

}  // namespace

int open_view_stream(const char*, bool, StreamPtr& out, void* user_data) {
  auto* stream = new (std::nothrow) ByteStream{.state = user_data, .ops = &kViewStreamOps};
  if (stream == nullptr) return -1;
  out.reset(stream);
  return 0;
}

ResultCode open_view_image(ImageHandle& handle, ViewDisk& disk, std::uint32_t bytes_per_sector) {
  // `bytes_per_sector` must not be zero. A disk of 1300 bytes with 512-byte sectors gives 2
  // sectors and leaves out 276 bytes.
  const std::uint64_t sectors = disk.input->length / bytes_per_sector;
  if (sectors == 0) return kErrFormat;
  const DiskGeometry geometry{
      .total_sectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, UINT32_MAX)),
      .heads = 2,
      .sectors_per_track = 16,
      .bytes_per_sector = bytes_per_sector,
  };
  return open_flat_with_geometry(handle, "fuzz-disk", true, 0, geometry, open_view_stream, &disk);
}

namespace {

constexpr std::uint32_t kOverlayBlock = 512;

OverlayDisk& overlay_of(void* state) { return *static_cast<OverlayDisk*>(state); }

// Visits the blocks of [offset, offset + length): block number, offset in
// the block, bytes in the block, offset in the caller's buffer.
template <typename Visit>
void for_each_block(std::uint64_t offset, std::uint32_t length, Visit visit) {
  std::uint32_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    // Only the first block can start part way in. Offset 500 and length 600 give 12 bytes in block
    // 0, 512 in block 1 and 76 in block 2.
    const std::uint32_t within = static_cast<std::uint32_t>(at % kOverlayBlock);
    const std::uint32_t count = std::min(kOverlayBlock - within, length - done);
    visit(at / kOverlayBlock, within, count, done);
    done += count;
  }
}

bool overlay_read(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  OverlayDisk& disk = overlay_of(state);
  // The untouched input is read first, which also checks the range; written blocks are then laid
  // over it.
  if (!read_packed(*disk.input, offset, length, buffer)) return false;
  for_each_block(offset, length,
                 [&](std::uint64_t block, std::uint32_t within, std::uint32_t count, std::uint32_t done) {
                   const auto found = disk.blocks.find(block);
                   if (found != disk.blocks.end()) std::memcpy(buffer + done, found->second.data() + within, count);
                 });
  return true;
}

bool overlay_write(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  OverlayDisk& disk = overlay_of(state);
  // Writes cannot grow the disk, so overlay_size can keep reporting the input's length.
  if (offset > disk.input->length || length > disk.input->length - offset) return false;
  for_each_block(offset, length,
                 [&](std::uint64_t block, std::uint32_t within, std::uint32_t count, std::uint32_t done) {
                   auto [slot, added] = disk.blocks.try_emplace(block);
                   // A block's first write fills it from the input, so that a partial write keeps
                   // the bytes around it.
                   if (added) {
                     slot->second.resize(kOverlayBlock);
                     // The last block may be short: with 1300 bytes, block 2 starts at 1024 and
                     // has 276 available, and the rest stays zero from resize. The range check
                     // above guarantees that `start` lies inside the disk.
                     const std::uint64_t start = block * kOverlayBlock;
                     const auto available =
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(kOverlayBlock, disk.input->length - start));
                     (void)read_packed(*disk.input, start, available, slot->second.data());
                   }
                   std::memcpy(slot->second.data() + within, buffer + done, count);
                 });
  return true;
}

bool overlay_size(void* state, std::uint64_t& size) {
  size = overlay_of(state).input->length;
  return true;
}

const ByteStreamOps kOverlayStreamOps = {
    .read = overlay_read,
    .write = overlay_write,
    .close = view_close,
    .size = overlay_size,
};

int open_overlay_stream(const char*, bool, StreamPtr& out, void* user_data) {
  auto* stream = new (std::nothrow) ByteStream{.state = user_data, .ops = &kOverlayStreamOps};
  if (stream == nullptr) return -1;
  out.reset(stream);
  return 0;
}

DiskGeometry geometry_for(std::uint64_t length, std::uint32_t bytes_per_sector) {
  const std::uint64_t sectors = length / bytes_per_sector;
  return DiskGeometry{
      .total_sectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, UINT32_MAX)),
      .heads = 2,
      .sectors_per_track = 16,
      .bytes_per_sector = bytes_per_sector,
  };
}

}  // namespace

ResultCode open_overlay_image(ImageHandle& handle, OverlayDisk& disk, std::uint32_t bytes_per_sector) {
  if (disk.input->length / bytes_per_sector == 0) return kErrFormat;
  // The name is only a label, since the opener ignores it and finds the disk through the user
  // data.
  return open_flat_with_geometry(handle, "fuzz-disk", false, 0, geometry_for(disk.input->length, bytes_per_sector),
                                 open_overlay_stream, &disk);
}

void silence_stdout() {
  // Flushing first sends text already buffered to the old destination. Standard error is left
  // alone, so reports still show.
  std::fflush(stdout);
  const int fd = ::open("/dev/null", O_WRONLY);
  if (fd < 0) return;
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

}  // namespace rvx::fuzz
