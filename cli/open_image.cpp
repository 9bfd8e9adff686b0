#include "cli/open_image.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "image/flat_image.h"
#include "image/host.h"
#include "ops/messages.h"
#include "partition/x68k_disk.h"
#include "text/host_text.h"
#include "text/path_extension.h"

namespace rvx {
namespace {

constexpr std::array<std::string_view, 7> kFloppyDumpExtensions = {"flp", "vfd", "tfd", "xdf", "bin", "hdm", "ima"};

// An overlay is used as the disk under it, a floppy set under it as a single
// floppy; a type that no overlay lies over refuses it.
ResultCode classify_overlay(ImageType inner, OpenedImageInfo& info) {
  const ImageTraits& traits = image_traits(inner);
  if (!traits.overlay_base) return kErrFormat;
  info.disk_kind = traits.disk_kind == DiskKind::FloppySet ? DiskKind::SingleFloppy : traits.disk_kind;
  info.scheme = traits.scheme;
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

// What standard error says of a file the image layer refused.
const char* refusal_text(FileRefusal why) {
  switch (why) {
    case FileRefusal::NotRegularFile:
      return "not a regular file";
    case FileRefusal::OutsideImageFolder:
      return "lies outside the image's folder and is not written";
    case FileRefusal::OutsideBundle:
      return "lies outside the bundle's folder";
    case FileRefusal::AlreadyInChain:
      return "is already open in this chain of images (a loop)";
    case FileRefusal::WrongSize:
      return "is not of the disk's size";
    case FileRefusal::None:
      break;
  }
  return "refused";
}

// A file of the image (or the image itself) that exists but was refused:
// message 60 names it, standard error says why.
bool report_refused_file(const OpenChain& chain) {
  if (chain.refusal == FileRefusal::None) return false;
  print_message_with_path(PathBrackets::Square, host_path_for_display(chain.refused_path.c_str()).c_str(),
                          kMsgImageOpenDetail);
  std::fflush(stdout);
  std::fprintf(stderr, "rvx: %s: %s\n", chain.refused_path.c_str(), refusal_text(chain.refusal));
  return true;
}

// The detector (or the floppy fallback) could not open the file. When the
// image file itself is what fails to open, the user is told why; a file
// that opens (a file it names failed) ends the run as any other refusal.
ResultCode report_open_failure(bool read_only, const char* full_path, const OpenChain& chain) {
  if (report_refused_file(chain)) return kErrOpen;
  HostFile file;
  HostOpenError cause = HostOpenError::None;
  if (!host_open(read_only, full_path, file, &cause, HostFileKinds::RegularOrBlockDevice)) {
    print_image_open_failure(host_path_for_display(full_path).c_str(), cause);
  }
  return kErrOpen;
}

}  // namespace

ResultCode classify_image(ImageType type, ImageType inner_type, OpenedImageInfo& info) {
  const ImageTraits& traits = image_traits(type);
  switch (traits.use) {
    case ImageUse::Refused:
      return kErrFormat;
    case ImageUse::ByInnerType:
      return classify_overlay(inner_type, info);
    case ImageUse::AsDisk:
      break;
  }
  info.disk_kind = traits.disk_kind;
  info.scheme = traits.scheme;
  return kOk;
}

bool is_floppy_dump_extension(const char* full_path) {
  const std::string_view extension = path_extension(full_path);
  return std::any_of(kFloppyDumpExtensions.begin(), kFloppyDumpExtensions.end(),
                     [extension](std::string_view known) { return extension_equals(extension, known); });
}

ResultCode open_image(bool read_only, OpenedImageInfo& info, ImageHandle& handle, const char* full_path) {
  // The detection's open of the file serves the floppy fallback too.
  DetectionFile file(full_path, read_only);
  OpenChain chain;  // says which file was refused, if one was
  const OpenContext context{.chain = &chain, .file = &file};
  const ResultCode rc = detect_and_open(handle, full_path, read_only, context);
  if (rc == kErrNeedKey) return rc;
  if (rc == kErrOpen) return report_open_failure(read_only, full_path, chain);
  if (rc != kOk && report_refused_file(chain)) return rc;
  if (rc == kOk) {
    // An undoable redo log opens, but is not a disk to work on.
    if (image_refused_as_disk(handle)) return kErrFormat;
    return classify_image(handle.type, image_inner_type(handle), info);
  }
  // No container took the file: an X68000 hard disk, then a plain X68000
  // disk holding one volume from its first byte.
  if (probe_x68k_hard_disk(handle, full_path, read_only, context) == kOk) {
    info.disk_kind = DiskKind::Partitioned;
    info.scheme = PartitionScheme::X68000;
    return kOk;
  }
  if (probe_x68k_plain_disk(handle, full_path, read_only, context) == kOk) {
    info.disk_kind = DiskKind::SingleFloppy;
    info.scheme = PartitionScheme::X68000;
    return kOk;
  }
  if (!is_floppy_dump_extension(full_path)) return kOk;
  const ResultCode dump = open_floppy_dump(read_only, info, handle, full_path, context);
  return dump == kErrOpen ? report_open_failure(read_only, full_path, chain) : dump;
}

}  // namespace rvx
