#include "cli/open_image.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "image/flat_image.h"
#include "image/format_table.h"
#include "image/host.h"
#include "image/open_refusal.h"
#include "ops/messages.h"
#include "partition/partition_table.h"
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

// A file that no container took and whose first sector holds a PC/AT
// table (a copy of a whole drive, a raw virtual disk) opens as a flat disk
// of 512-byte sectors, whatever its name. A file of a standard floppy's size
// is left to the floppy fallback.
constexpr std::uint32_t kRawDiskSectorBytes = 512;
constexpr std::uint32_t kRawDiskHeads = 16;
constexpr std::uint32_t kRawDiskSectorsPerTrack = 63;

bool open_raw_pcat_disk(bool read_only, OpenedImageInfo& info, ImageHandle& handle, const char* full_path,
                        const OpenContext& context, ResultCode& rc) {
  std::uint64_t size = 0;
  if (context.file == nullptr || context.file->open(context) != kOk || !context.file->size(size)) return false;
  DiskGeometry geometry;
  if (find_standard_floppy_geometry(geometry, size)) return false;
  const std::uint64_t sectors = size / kRawDiskSectorBytes;
  if (sectors < 2) return false;
  std::array<std::uint8_t, 2 * kRawDiskSectorBytes> head{};
  if (!context.file->read(0, static_cast<std::uint32_t>(head.size()), head.data())) return false;
  if (!looks_like_pcat_disk(head, sectors)) return false;
  geometry = DiskGeometry{};
  geometry.total_sectors = sectors;
  geometry.heads = kRawDiskHeads;
  geometry.sectors_per_track = kRawDiskSectorsPerTrack;
  geometry.bytes_per_sector = kRawDiskSectorBytes;
  info.disk_kind = DiskKind::Partitioned;
  info.scheme = PartitionScheme::PcAt;
  rc = open_flat_with_geometry(handle, full_path, read_only, 0, geometry, context);
  return true;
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

// One line on standard error that says why the image is not used: the
// file, the format that refused it (or "no format") and the rule that
// failed, and the file it names that could not be opened. Paths are shown as
// the host spells them.
void explain_refusal(const char* full_path, const char* format, const std::string& rule, const std::string& companion) {
  std::fprintf(stderr, "rvx: %s: %s: %s", full_path, format != nullptr ? format : "no format", rule.c_str());
  if (!companion.empty()) std::fprintf(stderr, ": %s", companion.c_str());
  std::fputc('\n', stderr);
}

// The detection found no format for the file: the refusal its probes noted,
// else the format whose signature the file carries, else none.
void explain_detection(const char* full_path, DetectionFile& file, const OpenContext& context,
                       const RefusalLog& refusals, const char* fallback_rule) {
  const OpenRefusal& last = refusals.last();
  if (last.format != nullptr) {
    explain_refusal(full_path, last.format, last.rule, last.companion == full_path ? std::string() : last.companion);
    return;
  }
  if (const char* format = signature_format(file, context); format != nullptr) {
    explain_refusal(full_path, format, "its header breaks a rule of the format", {});
    return;
  }
  explain_refusal(full_path, nullptr, fallback_rule, {});
}

const char* type_name(ImageType type) {
  const ImageFormat* format = image_format_for(type);
  return format != nullptr ? format->name : "unknown type";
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

ResultCode open_image(bool read_only, OpenedImageInfo& info, ImageHandle& handle, const char* full_path,
                      OpenChain* files) {
  // The detection's open of the file serves the floppy fallback too.
  DetectionFile file(full_path, read_only);
  OpenChain own_chain;  // says which file was refused, if one was
  OpenChain& chain = files != nullptr ? *files : own_chain;
  RefusalLog refusals;
  const OpenContext context{.chain = &chain, .file = &file, .refusals = &refusals};
  const ResultCode rc = detect_and_open(handle, full_path, read_only, context);
  if (rc == kErrNeedKey) {
    explain_refusal(full_path, type_name(handle.type), "encrypted, and no key is given", {});
    return rc;
  }
  // A file of the image that exists but may not be used (not a regular
  // file, outside the image's folder, a loop) is named.
  if (rc != kOk && report_refused_file(chain)) return rc;
  if (rc == kErrOpen) {
    // The image file itself cannot be opened: the user is told why. A file
    // it names that cannot be opened leaves it to the steps below.
    HostFile own;
    HostOpenError cause = HostOpenError::None;
    if (!host_open(read_only, full_path, own, &cause, HostFileKinds::RegularOrBlockDevice)) {
      print_image_open_failure(host_path_for_display(full_path).c_str(), cause);
      return kErrOpen;
    }
  }
  if (rc == kOk) {
    // An undoable redo log opens, but is not a disk to work on.
    if (image_refused_as_disk(handle)) {
      explain_refusal(full_path, type_name(handle.type), "a redo log, not a disk", {});
      return kErrFormat;
    }
    const ResultCode classified = classify_image(handle.type, image_inner_type(handle), info);
    if (classified != kOk) {
      const bool overlay = image_traits(handle.type).use == ImageUse::ByInnerType;
      explain_refusal(full_path, type_name(handle.type),
                      overlay ? "its base is no disk an overlay may lie over" : "not usable as a disk", {});
    }
    return classified;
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
  // A file that a format recognised and refused is never taken as a raw
  // disk or as a bare floppy by its size.
  const bool claimed = file_claimed(file, context);
  if (ResultCode raw = kOk; !claimed && open_raw_pcat_disk(read_only, info, handle, full_path, context, raw)) {
    return raw == kErrOpen ? report_open_failure(read_only, full_path, chain) : raw;
  }
  if (!is_floppy_dump_extension(full_path)) {
    explain_detection(full_path, file, context, refusals, "no format's signature or layout matches");
    return kOk;
  }
  if (claimed) {
    explain_detection(full_path, file, context, refusals, "");
    return kErrFormat;
  }
  const ResultCode dump = open_floppy_dump(read_only, info, handle, full_path, context);
  if (dump == kErrOpen) return report_open_failure(read_only, full_path, chain);
  if (dump != kOk) explain_refusal(full_path, nullptr, "no format matches, nor the size of a standard floppy", {});
  return dump;
}

}  // namespace rvx
