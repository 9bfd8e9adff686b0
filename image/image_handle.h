// The image handle: a type code and the format's state record, on which four
// operations work by dispatch through one table indexed by the type code.
// Everything above the image layer sees an emulated disk only through this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/open_context.h"
#include "image/result_code.h"

namespace rvx {

// ImageType codes. 0-33 index the central format table (15 is unused).
using ImageType = std::int32_t;
constexpr ImageType kImageVmdk = 0;
constexpr ImageType kImageCowd3Base = 1;
constexpr ImageType kImageCowd3Child = 2;
constexpr ImageType kImageCowd1Base = 3;
constexpr ImageType kImageCowd1Child = 4;
constexpr ImageType kImageVhdx = 5;
constexpr ImageType kImageVhdDynamic = 6;
constexpr ImageType kImageVhdFixed = 7;
constexpr ImageType kImageParallels = 8;
constexpr ImageType kImageParallelsBundle = 9;
constexpr ImageType kImageBochs = 10;
constexpr ImageType kImageChainedSparse = 11;
constexpr ImageType kImageQcow = 12;
constexpr ImageType kImageQcow2 = 13;
constexpr ImageType kImageVdi = 14;
constexpr ImageType kImageHdi = 16;
constexpr ImageType kImageThd = 17;
constexpr ImageType kImageNhd = 18;
constexpr ImageType kImageVhd100 = 19;
constexpr ImageType kImageRaw66M = 20;
constexpr ImageType kImageSlh = 21;
constexpr ImageType kImageRawMiB = 22;
constexpr ImageType kImageFdi = 23;
constexpr ImageType kImageD88 = 24;
constexpr ImageType kImageNfd0 = 25;
constexpr ImageType kImageNfd1 = 26;
constexpr ImageType kImageDcp = 27;
constexpr ImageType kImageSectorIndex = 28;
constexpr ImageType kImageFloppyArchive = 29;
constexpr ImageType kImageImz = 30;
constexpr ImageType kImageDim = 31;
constexpr ImageType kImageSizedHeader = 32;
constexpr ImageType kImageRomDisk = 33;
constexpr ImageType kImageNone = 34;     // a handle before any open
constexpr ImageType kImageClosed = 0;    // the type a handle has after image_close
constexpr ImageType kImageFlat = -1;     // sectors at a data offset of one stream
constexpr ImageType kImageOverlay = -2;  // "NVT " overlay over a base image
constexpr int kImageTableSize = 34;

// Total sectors are 64-bit: a virtual disk of today passes 2^32 sectors of
// 512 bytes. Every format keeps total sectors x bytes per sector within 64
// bits, so the capacity is exact.
struct DiskGeometry {
  std::uint64_t total_sectors = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectors_per_track = 0;
  std::uint32_t bytes_per_sector = 0;

  std::uint64_t capacity() const { return total_sectors * bytes_per_sector; }
};

// Where an image keeps its disk as the plain bytes of one host file: disk
// byte X is byte `offset` + X of the file open as `fd`, for X below
// `length`.
struct PlainBytes {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The four operations of one image type, the optional flush, and the two
// extra ones of images that hold several floppies (null elsewhere). `close`
// releases everything the state owns and deletes the state record. `flush`
// makes every write so far durable in the image's files (null: the type
// holds nothing that needs it). `media_type` answers the media byte of a
// container header that decides how the disk's boot sector is read (null:
// the type has none).
struct ImageOps {
  void (*close)(void* state);
  void (*geometry)(void* state, DiskGeometry& out);
  ResultCode (*read)(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  ResultCode (*write)(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  ResultCode (*flush)(void* state) = nullptr;
  ResultCode (*select_floppy)(void* state, std::uint32_t number) = nullptr;
  ResultCode (*describe_floppies)(void* state, std::vector<std::string>& slots) = nullptr;
  std::optional<std::uint8_t> (*media_type)(void* state) = nullptr;
  // Of an image over another (an overlay): the type of the image under it.
  ImageType (*inner_type)(const void* state) = nullptr;
  // An image that opens but is not to be used as a disk (null: every image
  // of the type is usable).
  bool (*refused_as_disk)(const void* state) = nullptr;
  // False when the disk's range is known to read as zeros without being
  // stored (null: may hold data).
  bool (*may_hold_data)(const void* state, std::uint64_t offset, std::uint64_t length) = nullptr;
  // True when this image refuses every write although its type may be
  // written in other variants (a VMDK of deflated grains; null: false).
  bool (*never_written)(const void* state) = nullptr;
  // True, with `out` filled, when the disk is the plain bytes of one host
  // file (null: never).
  bool (*plain_bytes)(const void* state, PlainBytes& out) = nullptr;
};

// Owns its state; the destructor closes it, so every path releases the image.
// A handle moved from is left unopened.
struct ImageHandle {
  ImageType type = kImageNone;
  void* state = nullptr;
  // Set by image_write once the image refused a write because its format
  // is never written (-216), so that a failed command can say why.
  mutable bool refused_read_only_write = false;

  ImageHandle() = default;
  ImageHandle(const ImageHandle&) = delete;
  ImageHandle& operator=(const ImageHandle&) = delete;
  ImageHandle(ImageHandle&& other) noexcept
      : type(other.type), state(other.state), refused_read_only_write(other.refused_read_only_write) {
    other.release();
  }
  ImageHandle& operator=(ImageHandle&& other) noexcept;
  ~ImageHandle();

  // Takes a format's state record (built by that format's probe) as an
  // image of `type`; whatever the handle held before is closed.
  void adopt(ImageType new_type, void* new_state);

 private:
  void release() {
    type = kImageNone;
    state = nullptr;
    refused_read_only_write = false;
  }
};

// The operations table of a type code, or null for a code outside the tables.
const ImageOps* image_ops_for(ImageType type);

void image_close(ImageHandle& handle);
void image_geometry(const ImageHandle& handle, DiskGeometry& out);
[[nodiscard]] ResultCode image_read(const ImageHandle& handle, std::uint64_t offset, std::uint32_t length,
                                    std::uint8_t* buffer);
[[nodiscard]] ResultCode image_write(const ImageHandle& handle, std::uint64_t offset, std::uint32_t length,
                                     const std::uint8_t* buffer);
// False when [offset, offset + length) of the disk is known to read as zeros
// without reading it (a hole of the file under a flat image); true when it
// may hold data or cannot be told.
[[nodiscard]] bool image_may_hold_data(const ImageHandle& handle, std::uint64_t offset, std::uint64_t length);
// Makes the image's writes durable: after the last write of a command and
// before its success is reported. 0 also for a type without a flush or an
// unopened handle; -203 when the data could not be brought to storage;
// -218 when an image written anew as a whole (DIM, IMZ) could not replace
// the old file, which then stands as it was.
[[nodiscard]] ResultCode image_flush(const ImageHandle& handle);
// The media byte of the image's container header where the container keeps
// one that the boot sector is read by (the X68000 floppies of DIM images);
// none for every other image.
std::optional<std::uint8_t> image_media_type(const ImageHandle& handle);

// A probe builds its format's state, runs the format's open and, on 0 only,
// stores the state and its type code in the handle. Any other result leaves
// the handle untouched and is passed up unchanged.
using ImageProbe = ResultCode (*)(ImageHandle& handle, const char* path, bool read_only, const OpenContext& context);

// The format detector: extension-first probes, then the fallback order. A
// probe that opens another image passes its own context on, so the chain's
// depth is counted here.
[[nodiscard]] ResultCode detect_and_open(ImageHandle& handle, const char* path, bool read_only,
                                         const OpenContext& context = {});
// True when the file under detection carries the signature of a format, or
// a probe has recognised it and refused it (as the context's refusal log
// says): the file is that format's, and no probe that looks only at a
// file's size or extension may take it.
[[nodiscard]] bool file_claimed(DetectionFile& file, const OpenContext& context);
// The name of the format whose signature the file carries; null for none.
const char* signature_format(DetectionFile& file, const OpenContext& context);
// One format's probe, run as one level of the chain of `context` (for an
// image whose type is known, such as the files of a bundle).
[[nodiscard]] ResultCode open_image_as(ImageHandle& handle, ImageProbe probe, const char* path, bool read_only,
                                       const OpenContext& context = {});

[[nodiscard]] ResultCode select_floppy(ImageHandle& handle, std::uint32_t number);
[[nodiscard]] ResultCode describe_floppies(ImageHandle& handle, std::vector<std::string>& slots);
// The type of the image under an overlay; kImageNone for any other image.
ImageType image_inner_type(const ImageHandle& handle);
// True for an opened image that the front end must not use as a disk.
bool image_refused_as_disk(const ImageHandle& handle);
// Whether the opened image refuses every write by its variant (see
// ImageOps::never_written).
bool image_never_written(const ImageHandle& handle);

// Whether the disk is the plain bytes of one host file (see PlainBytes),
// for a reader that moves them itself; false for every other image.
bool image_plain_bytes(const ImageHandle& handle, PlainBytes& out);

// The six standard floppy geometries, chosen by exact data size.
bool find_standard_floppy_geometry(DiskGeometry& out, std::uint64_t size);

// Compares `length` bytes of the disk at `offset` with `buffer`, 512 bytes at a
// time; order -1/0/+1 as the caller's bytes sort against the disk's.
[[nodiscard]] ResultCode image_compare(const std::uint8_t* buffer, const ImageHandle& handle, std::uint64_t offset,
                                       std::uint32_t length, int& order);

// A format-independent disk for images nested in other images.
struct DiskObjectOps {
  void (*close)(void* state);
  void (*geometry)(void* state, DiskGeometry& out);
  ResultCode (*read)(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  ResultCode (*write)(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
};
// Owns its state; the destructor closes it. A disk moved from is empty.
struct DiskObject {
  void* state = nullptr;
  const DiskObjectOps* ops = nullptr;

  DiskObject() = default;
  DiskObject(void* disk_state, const DiskObjectOps* disk_ops) : state(disk_state), ops(disk_ops) {}
  DiskObject(const DiskObject&) = delete;
  DiskObject& operator=(const DiskObject&) = delete;
  DiskObject(DiskObject&& other) noexcept : state(other.state), ops(other.ops) { other.state = nullptr; }
  DiskObject& operator=(DiskObject&& other) noexcept;
  ~DiskObject();
};

// Detects and opens `name` as an image nested in the one `context` belongs
// to. -201 and -210 are passed up; any other failure is -207.
[[nodiscard]] ResultCode open_image_disk(const char* name, bool read_only, const OpenContext& context, DiskObject& out);
// An opened image as a disk: the disk takes the handle (left unopened) and
// closes the image with itself. -205 when there is no memory (the handle
// then stays the caller's).
[[nodiscard]] ResultCode disk_from_image(ImageHandle& handle, DiskObject& out);
// A view of `inner` with its geometry but `total_sectors` sectors. Owning:
// on success the view takes `inner` (left empty) and closes it with itself;
// otherwise `inner` stays the caller's and must outlive the view. On failure
// `inner` stays with the caller, whatever the owning flag.
[[nodiscard]] ResultCode wrap_disk_window(DiskObject& inner, bool owning, std::uint64_t total_sectors, DiskObject& out);
void disk_close(DiskObject& disk);

}  // namespace rvx
