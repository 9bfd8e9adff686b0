// Shared pieces of the fuzz harnesses: the packed input form, a scratch
// folder per process, and a read-only byte stream over the fuzz input.
//
// Packed input: one selector byte, a 32-bit little-endian disk length, then
// the leading bytes of the disk. The disk is those bytes followed by zeros up
// to the length (or the bytes alone when the length is smaller), so a seed of
// a few KiB can stand for a volume of many MiB whose tail is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "image/byte_stream.h"
#include "image/image_handle.h"

namespace rvx::fuzz {

// The largest disk a packed input may describe. Files made from packed
// inputs are sparse, so this costs no disk space.
constexpr std::uint64_t kMaxPackedLength = 256ull << 20;
constexpr std::size_t kPackedHeaderSize = 5;

struct PackedInput {
  std::uint8_t selector = 0;
  std::uint64_t length = 0;             // disk length: max(declared, data), capped
  std::span<const std::uint8_t> data;   // leading bytes; zeros follow up to length
};

// False when the input is shorter than its header.
bool unpack(const std::uint8_t* bytes, std::size_t size, PackedInput& out);

// A folder of this process, created on first use and removed at exit.
const std::string& scratch_folder();
// Removes everything inside `folder` (the folder itself stays).
void clear_folder(const std::string& folder);
// Writes the packed disk as a host file (sparse tail); false on a host error.
bool write_packed_file(const std::string& path, const PackedInput& input);

// What identifies a file's content for the "read-only runs change nothing"
// check: identity, size, modification time and the leading bytes.
struct FileSnapshot {
  bool exists = false;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string head;  // the first bytes, up to 1 MiB
};
FileSnapshot snapshot_file(const std::string& path);
// Empty when equal, else what differs.
std::string compare_snapshots(const FileSnapshot& before, const FileSnapshot& after);
// Names in a folder, sorted, joined by '\n'.
std::string folder_listing(const std::string& folder);

// A disk held in memory that refuses (and counts) every write: the stream of
// read-only runs. Reads past the data and below the length give zeros.
struct ViewDisk {
  std::span<const std::uint8_t> data;
  std::uint64_t length = 0;
  std::uint32_t write_attempts = 0;
};
// A StreamOpener over the ViewDisk passed as user data.
int open_view_stream(const char* name, bool read_only, StreamPtr& out, void* user_data);

// Opens the ViewDisk as a flat image of `bytes_per_sector` sectors (two
// heads, sixteen sectors per track); the tail that is not a whole sector is
// left out. A disk shorter than one sector is refused.
ResultCode open_view_image(ImageHandle& handle, ViewDisk& disk, std::uint32_t bytes_per_sector);

// Makes standard output go to /dev/null: the commands print their messages
// and listings there, which would only slow the fuzzer down.
void silence_stdout();

}  // namespace rvx::fuzz
