#include "image/container_create.h"

#include "image/host.h"
#include "text/path_extension.h"

namespace rvx {
namespace {

// A headerless disk: the disk's bytes and nothing else, made as a file of
// that size that reads as zeros (a hole where the file system keeps them).
ResultCode create_flat(const char* path, std::uint64_t file_bytes, std::string& refusal) {
  HostFile file;
  if (!host_create(path, file)) {
    refusal = "cannot create the file";
    return kErrOpen;
  }
  if (!host_set_size(file, file_bytes)) {
    refusal = "the host file system does not take a file of " + std::to_string(file_bytes) + " bytes";
    return kErrWrite;
  }
  return kOk;
}

ResultCode create_raw_disk(const char* path, const NewDisk& disk, const ContainerOptions&, std::string& refusal) {
  return create_flat(path, disk.geometry.capacity(), refusal);
}

constexpr std::uint64_t kMiB = 1024 * 1024;
// The headerless PC-98 disk of 128,000 sectors in a file of 66 MiB.
constexpr std::uint64_t kRaw66MDiskBytes = 128000 * 512;
constexpr std::uint64_t kRaw66MFileBytes = 66 * kMiB;

ResultCode create_raw66m(const char* path, const NewDisk&, const ContainerOptions&, std::string& refusal) {
  return create_flat(path, kRaw66MFileBytes, refusal);
}

constexpr CreatableFormat kFormats[] = {
    {.name = "img",
     .extensions = "img raw",
     .media = NewDiskMedia::HardDisk,
     .family = NewDiskFamily::PcAt,
     .heads = 16,
     .sectors_per_track = 63,
     .found_by_table = true,
     .create = create_raw_disk},
    {.name = "ima",
     .extensions = "ima flp vfd tfd bin hdm",
     .media = NewDiskMedia::Floppy,
     .family = NewDiskFamily::PcFloppy,
     .create = create_raw_disk},
    {.name = "xdf",
     .extensions = "xdf",
     .media = NewDiskMedia::Floppy,
     .family = NewDiskFamily::X68kFloppy,
     .create = create_raw_disk},
    {.name = "h0",
     .extensions = "h0 h1 h2 h3 h4",
     .media = NewDiskMedia::HardDisk,
     .family = NewDiskFamily::FmTowns,
     .heads = 64,
     .sectors_per_track = 32,
     .size_unit = kMiB,
     .create = create_raw_disk},
    {.name = "hds",
     .extensions = "hds",
     .media = NewDiskMedia::HardDisk,
     .family = NewDiskFamily::X68kScsi,
     .bytes_per_sector = 1024,
     .heads = 16,
     .sectors_per_track = 63,
     .size_unit = 1024,
     .create = create_raw_disk},
    {.name = "hdf",
     .extensions = "hdf",
     .media = NewDiskMedia::HardDisk,
     .family = NewDiskFamily::X68kSasi,
     .bytes_per_sector = 256,
     .heads = 16,
     .sectors_per_track = 63,
     .size_unit = 1024,
     .create = create_raw_disk},
    {.name = "raw66m",
     .extensions = "",
     .media = NewDiskMedia::HardDisk,
     .family = NewDiskFamily::Pc98,
     .heads = 8,
     .sectors_per_track = 20,
     .fixed_disk_bytes = kRaw66MDiskBytes,
     .fixed_file_bytes = kRaw66MFileBytes,
     .create = create_raw66m},
};

bool lists_extension(std::string_view list, std::string_view extension) {
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    const std::string_view word = list.substr(0, space);
    if (!word.empty() && extension_equals(extension, word)) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace

std::span<const CreatableFormat> creatable_formats() { return kFormats; }

const CreatableFormat* creatable_format_named(std::string_view name) {
  for (const CreatableFormat& format : kFormats) {
    if (extension_equals(name, format.name)) return &format;
  }
  return nullptr;
}

const CreatableFormat* creatable_format_for_path(std::string_view path) {
  const std::string_view extension = path_extension(path);
  if (extension.empty()) return nullptr;
  for (const CreatableFormat& format : kFormats) {
    if (lists_extension(format.extensions, extension)) return &format;
  }
  return nullptr;
}

ResultCode create_blank_container(std::string_view format, const char* path, const NewDisk& disk,
                                  const ContainerOptions& options, std::string& refusal) {
  const CreatableFormat* row = creatable_format_named(format);
  if (row == nullptr || row->create == nullptr) {
    refusal = "cannot create a container of format \"" + std::string(format) + "\"";
    return kErrUnsupported;
  }
  return row->create(path, disk, options, refusal);
}

}  // namespace rvx
