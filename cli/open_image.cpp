#include "cli/open_image.h"

#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

#include "image/flat_image.h"
#include "image/host.h"
#include "ops/messages.h"
#include "text/host_text.h"

namespace rvx {
namespace {

constexpr std::array<std::string_view, 7> kFloppyDumpExtensions = {"flp", "vfd", "tfd", "xdf", "bin", "hdm", "ima"};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool in_range(ImageType t, ImageType low, ImageType high) { return t >= low && t <= high; }

void set(OpenedImageInfo& info, DiskKind kind, PartitionScheme scheme) {
  info.disk_kind = kind;
  info.scheme = scheme;
}

// The type of the image under an overlay decides how the overlay is used.
ResultCode classify_overlay(ImageType inner, OpenedImageInfo& info) {
  if (in_range(inner, 1, 5) || in_range(inner, 7, 14))
    set(info, DiskKind::Partitioned, PartitionScheme::PcAt);
  else if (in_range(inner, 16, 21))
    set(info, DiskKind::Partitioned, PartitionScheme::Pc98);
  else if (inner == kImageRawMiB)
    set(info, DiskKind::Partitioned, PartitionScheme::FmTowns);
  else if (in_range(inner, 23, 30) || inner == kImageRomDisk)
    info.disk_kind = DiskKind::SingleFloppy;
  else
    return kErrFormat;
  return kOk;
}

// A file whose size matches a standard floppy exactly opens as a flat image
// of that floppy's geometry.
ResultCode open_floppy_dump(bool read_only, OpenedImageInfo& info, ImageHandle& handle, const char* full_path,
                            const OpenContext& context) {
  const HostEntry entry = host_lookup(full_path);
  if (entry.kind == HostKind::Missing) return kErrFormat;
  DiskGeometry geometry;
  if (!find_standard_floppy_geometry(geometry, entry.size)) return kErrFormat;
  info.geometry = geometry;
  info.disk_kind = DiskKind::SingleFloppy;
  return open_flat_with_geometry(handle, full_path, read_only, 0, geometry, context);
}

// The detector (or the floppy fallback) could not open the file. When the
// image file itself is what fails to open, the user is told why; a file
// that opens (a file it names failed) ends the run as any other refusal.
ResultCode report_open_failure(bool read_only, const char* full_path) {
  HostFile file;
  HostOpenError cause = HostOpenError::None;
  if (!host_open(read_only, full_path, file, &cause)) {
    print_image_open_failure(host_path_for_display(full_path).c_str(), cause);
  }
  return kErrOpen;
}

}  // namespace

ResultCode classify_image(ImageType type, ImageType inner_type, OpenedImageInfo& info) {
  if (type == kImageOverlay) return classify_overlay(inner_type, info);
  if (type == kImageFlat) return kErrFormat;
  if (in_range(type, 16, 21))
    set(info, DiskKind::Partitioned, PartitionScheme::Pc98);
  else if (type == kImageRawMiB)
    set(info, DiskKind::Partitioned, PartitionScheme::FmTowns);
  else if (type == kImageD88 || type == kImageFloppyArchive)
    info.disk_kind = DiskKind::FloppySet;
  else if (type == kImageDim)
    set(info, DiskKind::SingleFloppy, PartitionScheme::X68000);
  else if (in_range(type, 23, 33))
    info.disk_kind = DiskKind::SingleFloppy;
  else
    set(info, DiskKind::Partitioned, PartitionScheme::PcAt);  // virtual-machine formats, Bochs, others
  return kOk;
}

bool is_floppy_dump_extension(const char* full_path) {
  const char* dot = std::strrchr(full_path, '.');
  if (dot == nullptr) return false;
  const std::string_view extension(dot + 1);
  for (std::string_view known : kFloppyDumpExtensions)
    if (equal_ignoring_ascii_case(extension, known)) return true;
  return false;
}

ResultCode open_image(bool read_only, OpenedImageInfo& info, ImageHandle& handle, const char* full_path) {
  // The detection's open of the file serves the floppy fallback too.
  DetectionFile file(full_path, read_only);
  const OpenContext context{.file = &file};
  const ResultCode rc = detect_and_open(handle, full_path, read_only, context);
  if (rc == kErrNeedKey) return rc;
  if (rc == kErrOpen) return report_open_failure(read_only, full_path);
  if (rc == kOk) {
    // An overlay's inner type is not reachable from here; it is refused
    // until the image layer offers it.
    return classify_image(handle.type, kImageNone, info);
  }
  if (!is_floppy_dump_extension(full_path)) return kOk;
  const ResultCode dump = open_floppy_dump(read_only, info, handle, full_path, context);
  return dump == kErrOpen ? report_open_failure(read_only, full_path) : dump;
}

}  // namespace rvx
