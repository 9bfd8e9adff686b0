// Shared pieces of the fuzz harnesses: the packed input form, a scratch
// folder per process, and a read-only byte stream over the fuzz input.
//
// Packed input: one selector byte, a 32-bit little-endian disk length, then
// records of a 32-bit little-endian offset, a 16-bit little-endian count and
// that many bytes. The disk is zeros with every record laid over it at its
// offset (later records over earlier ones); it is as long as the declared
// length or the end of the last record, whichever is larger. A seed of a few
// KiB can so stand for a volume of many MiB, most of which is empty. Any
// byte string is a valid input: a record cut short by the end of the input
// keeps the bytes that are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "image/byte_stream.h"
#include "image/image_handle.h"

namespace rvx::fuzz {

// The largest disk a packed input may describe. Files made from packed
// inputs are sparse, so this costs no disk space.
constexpr std::uint64_t kMaxPackedLength = 256ull << 20;
constexpr std::size_t kPackedHeaderSize = 5;
constexpr std::size_t kRecordHeaderSize = 6;
constexpr std::size_t kMaxRecordBytes = 0xFFFF;

struct PackedRecord {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;  // cut to end at the disk's length
};

struct PackedInput {
  std::uint8_t selector = 0;
  std::uint64_t length = 0;
  std::vector<PackedRecord> records;
};

// False when the input is shorter than its header.
bool unpack(const std::uint8_t* bytes, std::size_t size, PackedInput& out);
// The disk's bytes in [offset, offset + length) into `buffer` (false when the
// range passes the disk's length).
bool read_packed(const PackedInput& input, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);

// Folders of this process, created on first use and removed at exit: one
// for the images under test, one for what commands write out.
const std::string& scratch_folder();
const std::string& output_folder();
// A third folder, for host files that the harnesses put into images.
const std::string& input_folder();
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

// A packed disk in memory that refuses (and counts) every write: the stream
// of read-only runs.
struct ViewDisk {
  const PackedInput* input = nullptr;
  std::uint32_t write_attempts = 0;
};
// A StreamOpener over the ViewDisk passed as user data.
int open_view_stream(const char* name, bool read_only, StreamPtr& out, void* user_data);

// Opens the ViewDisk as a flat image of `bytes_per_sector` sectors (two
// heads, sixteen sectors per track); the tail that is not a whole sector is
// left out. A disk shorter than one sector is refused.
ResultCode open_view_image(ImageHandle& handle, ViewDisk& disk, std::uint32_t bytes_per_sector);

// A packed disk in memory that takes writes: written 512-byte blocks are
// kept beside the input, which stays as it is.
struct OverlayDisk {
  const PackedInput* input = nullptr;
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> blocks;
};
// Opens the OverlayDisk read-write as a flat image, like open_view_image.
ResultCode open_overlay_image(ImageHandle& handle, OverlayDisk& disk, std::uint32_t bytes_per_sector);

// Makes standard output go to /dev/null: the commands print their messages
// and listings there, which would only slow the fuzzer down.
void silence_stdout();

}  // namespace rvx::fuzz
