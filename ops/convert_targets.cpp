#include "ops/convert_targets.h"

#include <algorithm>
#include <array>

namespace rvx {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kGiB = kKiB * kKiB * kKiB;
constexpr std::uint64_t kTiB = kGiB * kKiB;
// A PC-98 hard-disk container below this size is taken as a floppy by the
// emulators, so its floppy twin holds everything smaller.
constexpr std::uint64_t kSmallestHardDisk = 4121440;

constexpr std::array kTargets = {
    // The disk's bytes and nothing else: any disk, a floppy of any shape
    // too when asked for by name (.img of a floppy chooses `flat`).
    ConvertTarget{.name = "raw", .extensions = "img raw", .media = TargetMedia::Either, .sparse = true},
    ConvertTarget{.name = "flat",
                  .extensions = "img ima xdf flp vfd hdm tfd",
                  .media = TargetMedia::Floppy,
                  .standard_floppies_only = true,
                  .sparse = true},
    ConvertTarget{.name = "qcow2",
                  .extensions = "qcow2",
                  .sector_bytes = 512,
                  .max_bytes = 2048 * kTiB,
                  .max_text = "2 PiB (an L1 table of 32 MiB)",
                  .sparse = true},
    ConvertTarget{.name = "qcow",
                  .extensions = "qcow",
                  .sector_bytes = 512,
                  .max_bytes = 2 * kTiB,
                  .max_text = "2 TiB (2^32 sectors)",
                  .sparse = true},
    ConvertTarget{.name = "vdi",
                  .extensions = "vdi",
                  .sector_bytes = 512,
                  .max_bytes = 4096 * kTiB,
                  .max_text = "4 PiB (2^32 blocks of 1 MiB)",
                  .sparse = true},
    ConvertTarget{.name = "vhd",
                  .extensions = "vhd",
                  .sector_bytes = 512,
                  .max_bytes = 2040 * kGiB,
                  .max_text = "2040 GiB",
                  .sparse = true},
    ConvertTarget{.name = "vmdk",
                  .extensions = "vmdk",
                  .sector_bytes = 512,
                  .max_bytes = 2 * kTiB,
                  .max_text = "2 TiB (grain offsets of 32 bits)",
                  .sparse = true},
    ConvertTarget{.name = "parallels",
                  .extensions = "hdd",
                  .sector_bytes = 512,
                  .max_bytes = 2 * kTiB,
                  .max_text = "2 TiB (2^32 sectors)",
                  .sparse = true},
    ConvertTarget{.name = "hdi",
                  .extensions = "hdi",
                  .media = TargetMedia::HardDisk,
                  .whole_cylinders = true,
                  .min_bytes = kSmallestHardDisk,
                  .max_bytes = 4 * kGiB - 4096 - 1,
                  .max_text = "4 GiB less its 4096-byte header"},
    ConvertTarget{.name = "nhd",
                  .extensions = "nhd",
                  .media = TargetMedia::HardDisk,
                  .whole_cylinders = true,
                  .max_bytes = 4 * kGiB - 512 - 1,
                  .max_text = "4 GiB less its 512-byte header"},
    ConvertTarget{.name = "thd",
                  .extensions = "thd",
                  .media = TargetMedia::HardDisk,
                  .sector_bytes = 256,
                  .whole_cylinders = true,
                  .heads = 8,
                  .sectors_per_track = 33},
    ConvertTarget{.name = "fdi",
                  .extensions = "fdi",
                  .media = TargetMedia::Floppy,
                  .whole_cylinders = true,
                  .max_bytes = kSmallestHardDisk - 1,
                  .max_text = "4,121,439 bytes (a larger FDI is a hard disk)"},
    // D88 records every sector's own size and position: any floppy shape.
    ConvertTarget{.name = "d88",
                  .extensions = "d88",
                  .media = TargetMedia::Floppy,
                  .max_bytes = 4 * kGiB - 1,
                  .max_text = "4 GiB (a 32-bit disk size)"},
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool has_extension(std::string_view extensions, std::string_view extension) {
  while (!extensions.empty()) {
    const std::size_t space = extensions.find(' ');
    if (equal_ignoring_case(extensions.substr(0, space), extension)) return true;
    if (space == std::string_view::npos) break;
    extensions.remove_prefix(space + 1);
  }
  return false;
}

std::string_view extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view{} : name.substr(dot + 1);
}

bool holds_media(const ConvertTarget& target, bool floppy) {
  return target.media == TargetMedia::Either || (target.media == TargetMedia::Floppy) == floppy;
}

std::string shape_text(const DiskGeometry& geometry) {
  return std::to_string(geometry.total_sectors) + " sectors of " + std::to_string(geometry.bytes_per_sector) +
         " bytes";
}

bool standard_floppy(std::uint64_t bytes) {
  DiskGeometry standard;
  return find_standard_floppy_geometry(standard, bytes);
}

}  // namespace

std::span<const ConvertTarget> convert_targets() { return kTargets; }

const ConvertTarget* find_convert_target(std::string_view name) {
  for (const ConvertTarget& target : kTargets) {
    if (equal_ignoring_case(target.name, name)) return &target;
  }
  return nullptr;
}

const ConvertTarget* convert_target_for_path(std::string_view path, bool floppy) {
  const std::string_view extension = extension_of(path);
  if (extension.empty()) return nullptr;
  // A row made for the disk's media first, then one that holds either, then
  // any (the media check then refuses it with its reason).
  const TargetMedia media = floppy ? TargetMedia::Floppy : TargetMedia::HardDisk;
  const ConvertTarget* either = nullptr;
  const ConvertTarget* any = nullptr;
  for (const ConvertTarget& target : kTargets) {
    if (!has_extension(target.extensions, extension)) continue;
    if (target.media == media) return &target;
    if (target.media == TargetMedia::Either && either == nullptr) either = &target;
    if (any == nullptr) any = &target;
  }
  return either != nullptr ? either : any;
}

bool target_holds(const ConvertTarget& target, const NewDisk& disk, std::string& refusal) {
  const DiskGeometry& geometry = disk.geometry;
  const std::string name(target.name);
  const std::uint64_t bytes = geometry.capacity();
  if (!holds_media(target, disk.floppy)) {
    refusal = name + (disk.floppy ? " holds hard disks, not a floppy" : " holds floppies, not a hard disk");
  } else if (target.sector_bytes != 0 && geometry.bytes_per_sector != target.sector_bytes) {
    refusal = name + " holds sectors of " + std::to_string(target.sector_bytes) + " bytes only, not of " +
              std::to_string(geometry.bytes_per_sector);
  } else if (target.standard_floppies_only && !standard_floppy(bytes)) {
    refusal = name + " holds the standard floppies only (640 KiB, 720 KiB, 1.2 MB, 1.25 MB, 1.44 MB, 2.88 MB), not " +
              shape_text(geometry);
  } else if (target.heads != 0 &&
             (geometry.heads != target.heads || geometry.sectors_per_track != target.sectors_per_track)) {
    refusal = name + " holds " + std::to_string(target.heads) + " heads of " +
              std::to_string(target.sectors_per_track) + " sectors only, not " + std::to_string(geometry.heads) +
              " of " + std::to_string(geometry.sectors_per_track);
  } else if (target.whole_cylinders &&
             (geometry.heads == 0 || geometry.sectors_per_track == 0 ||
              geometry.total_sectors % (std::uint64_t{geometry.heads} * geometry.sectors_per_track) != 0)) {
    refusal = name + " records whole cylinders: " + shape_text(geometry) + " are not cylinders of " +
              std::to_string(geometry.heads) + " heads x " + std::to_string(geometry.sectors_per_track) + " sectors";
  } else if (bytes < target.min_bytes) {
    refusal = name + " holds disks of at least " + std::to_string(target.min_bytes) + " bytes, not " +
              std::to_string(bytes);
  } else if (target.max_bytes != 0 && bytes > target.max_bytes) {
    refusal = name + " holds at most " + std::string(target.max_text) + ", not " + std::to_string(bytes) + " bytes";
  } else {
    return true;
  }
  return false;
}

}  // namespace rvx
