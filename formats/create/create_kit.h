// What the creators of blank containers share: the new file they write,
// the checks of a disk's shape with their refusal texts, and the fixed
// floppy media they know.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/host.h"
#include "image/image_handle.h"
#include "image/new_disk.h"
#include "image/result_code.h"

namespace rvx {

// A file being made: created only where no file is (an existing image is
// never overwritten), listed in `made` as soon as it exists, written at
// given offsets, sized (extended with a hole that reads as zeros) and
// synced. Every call answers a ResultCode.
class NewFile {
 public:
  [[nodiscard]] ResultCode create(const std::string& path, std::vector<std::string>& made);
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Zeros over [offset, offset + length), written out (not a hole).
  [[nodiscard]] ResultCode write_zeros(std::uint64_t offset, std::uint64_t length);
  // Sets the file's size; the bytes past what was written are a hole.
  [[nodiscard]] ResultCode set_size(std::uint64_t size);
  // Brings the file and its name in its folder to stable storage and
  // closes it.
  [[nodiscard]] ResultCode finish();
  const HostFile& host() const { return file_; }

 private:
  HostFile file_;
  std::string path_;
};

// Writes one file of `size` bytes whose first bytes are `head` and whose
// rest is a hole: the whole of most blank containers.
[[nodiscard]] ResultCode write_head_and_hole(const std::string& path, std::span<const std::uint8_t> head,
                                             std::uint64_t size, std::vector<std::string>& made);

// Shape checks: true when the disk passes; otherwise false with `refusal`
// naming the container's limit.
bool require_sector_bytes(const NewDisk& disk, std::uint32_t bytes, const char* container, std::string& refusal);
bool require_whole_cylinders(const NewDisk& disk, const char* container, std::string& refusal);
bool require_hard_disk(const NewDisk& disk, const char* container, std::string& refusal);
bool require_capacity_at_most(const NewDisk& disk, std::uint64_t limit, const char* limit_text, const char* container,
                              std::string& refusal);
bool require_no_base(const ContainerOptions& options, const char* container, std::string& refusal);
std::uint64_t disk_cylinders(const NewDisk& disk);

// The standard floppies the floppy containers record: a shape's geometry,
// its media byte, and the byte of each container's header that stands for
// it (0xFF where the container has none).
struct FloppyMedia {
  const char* shape;  // NewDisk::floppy_shape
  std::uint32_t cylinders;
  std::uint32_t sectors_per_track;
  std::uint32_t bytes_per_sector;
  std::uint8_t media_descriptor;  // the FAT media byte of the shape
  std::uint8_t d88_media;         // 0x00 2D, 0x10 2DD, 0x20 2HD
  std::uint8_t dcp_media;         // 1-5
  std::uint8_t dim_media;         // 0, 1, 2, 9
  std::uint8_t fdi_type;          // the FDI header's floppy type word
};

// The floppy medium of the disk: by its shape name where the disk has one
// that the table knows, else by its geometry; null (with `refusal`) when no
// standard floppy has this shape.
const FloppyMedia* find_floppy_media(const NewDisk& disk, const char* container, std::string& refusal);

// A random (version 4) UUID into 16 bytes, in the byte order given: the
// fields as stored big-endian, or the first three little-endian.
void random_uuid(std::span<std::uint8_t, 16> out, bool mixed_endian = false);
// Seconds since 2000-01-01 00:00 UTC, as VHD records times.
std::uint32_t vhd_time_now();

// Opens the base (read-only) as an image rvx knows whose disk is the size
// of `disk`; false with `refusal` (naming `container`) when it is not one.
bool open_base_image(const ContainerOptions& options, const NewDisk& disk, const char* container, ImageHandle& base,
                     std::string& refusal);

// The path of `target` relative to the folder of `image` (both absolute
// host paths): "name", "sub/name" or "../other/name".
std::string path_relative_to_image(const std::string& target, const std::string& image);

// `text` stored at `at`, without its zero.
void put_text(std::span<std::uint8_t> bytes, std::size_t at, std::string_view text);

}  // namespace rvx
