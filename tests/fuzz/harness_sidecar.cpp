// The geometry sidecar: the fuzz input is the .rvi text beside a fixed image.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/harnesses.h"
#include "image/flat_image.h"

namespace rvx::fuzz {
namespace {

// Writes an all-zero image of fixed size and puts the input beside it as the sidecar, then opens
// the image through the sidecar probe. If that succeeds, the geometry is checked for zero words
// and against the image size, and reads are tried at and past its end. Snapshots taken around the
// open show whether the image itself was changed, also when the sidecar was refused.
constexpr std::uint64_t kImageSize = (1u << 20) + 512;
// Sidecars are at most 256 bytes; somewhat longer ones test the refusal.
constexpr std::size_t kMaxSidecar = 1024;

// With size 0 no record is added, so bytes may be null and the file is just length bytes of zeros.
bool write_bytes(const std::string& path, const std::uint8_t* bytes, std::size_t size, std::uint64_t length) {
  PackedInput input;
  input.length = length;
  if (size != 0) input.records.push_back({0, {bytes, size}});
  return write_packed_file(path, input);
}

std::string check_opened(const ImageHandle& handle) {
  DiskGeometry geometry;
  image_geometry(handle, geometry);
  if (geometry.total_sectors == 0 || geometry.heads == 0 || geometry.sectors_per_track == 0 ||
      geometry.bytes_per_sector == 0)
    return "a sidecar with a zero geometry word opened";
  if (geometry.capacity() > kImageSize) return "a sidecar larger than its image opened";
  // The sector size comes from the input, so this bounds the allocation below; larger sectors skip
  // the read checks.
  if (geometry.bytes_per_sector > (1u << 20)) return {};
  std::vector<std::uint8_t> sector(geometry.bytes_per_sector);
  if (image_read(handle, geometry.capacity() - sector.size(), geometry.bytes_per_sector, sector.data()) != kOk)
    return "the last sector of a sidecar image cannot be read";
  if (image_read(handle, geometry.capacity(), geometry.bytes_per_sector, sector.data()) == kOk)
    return "a read past a sidecar image's capacity reported success";
  return {};
}

}  // namespace

std::string check_sidecar(const std::uint8_t* bytes, std::size_t size) {
  if (size > kMaxSidecar) return {};
  const std::string& folder = scratch_folder();
  const std::string image = folder + "/disk.img";
  const std::string sidecar = folder + "/disk.rvi";
  if (!write_bytes(image, nullptr, 0, kImageSize) || !write_bytes(sidecar, bytes, size, size)) return {};
  // Must come after the image is written and before the open, or the comparison would miss or
  // misreport a change.
  const FileSnapshot before = snapshot_file(image);
  std::string broken;
  {
    ImageHandle handle;
    if (probe_geometry_sidecar(handle, image.c_str(), true) == kOk) broken = check_opened(handle);
  }
  // A geometry finding takes precedence over a changed image.
  if (broken.empty()) {
    if (std::string changed = compare_snapshots(before, snapshot_file(image)); !changed.empty())
      broken = "sidecar open: " + changed;
  }
  return broken;
}

}  // namespace rvx::fuzz
