/*
 * Holds the table of container kinds a disk can be converted to, and answers which one a name or a
 * path's extension means and whether it can take a given disk. A row states the limits of its
 * container; extensions come from the container creators unless the row gives its own. Choosing by
 * path only prefers a row of the right media and may return one that cannot hold the disk, so
 * target_holds has to be asked as well before anything is written. The table is constant, so
 * pointers and spans into it stay valid for the whole run.
 */
#include "ops/convert_targets.h"

#include <algorithm>
#include <array>

#include "formats/create/container_creators.h"

namespace rvx {
namespace {

// The type makes every product below 64 bits wide: 4 * kGiB is 2^32, which would wrap to 0 in 32
// unsigned bits.
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * kKiB;
// Limits with a header leave room for it in a 32-bit file size: hdi's 4 GiB - 4096 - 1 is
// 4,294,963,199 bytes, and with the 4096-byte header the file comes to 2^32 - 1.
constexpr std::uint64_t kGiB = kMiB * kKiB;
constexpr std::uint64_t kTiB = kGiB * kKiB;
// A PC-98 hard-disk container below this size is taken as a floppy by the
// emulators, so its floppy twin holds everything smaller.
constexpr std::uint64_t kSmallestHardDisk = 4121440;

// The rows in the order an extension that several share chooses among
// them: the first that holds the disk's media. Names and extensions come
// from the container creators; a row here says what the container holds.
// The creators check the finer shape limits themselves (the floppy media a
// track container knows, a header's fields) and refuse with their reason.
constexpr std::array kTargets = {
    // A flat floppy file holds the standard shapes only; a floppy of any
    // other shape goes to `raw` when asked for by name.
    ConvertTarget{.name = "flat", .media = TargetMedia::Floppy, .standard_floppies_only = true, .sparse = true},
    // The disk's bytes and nothing else: any disk.
    ConvertTarget{.name = "raw", .own_extensions = "img raw", .media = TargetMedia::Either, .sparse = true},
    ConvertTarget{.name = "qcow2",
                  .sector_bytes = 512,
                  .max_bytes = 2048 * kTiB,
                  .max_text = "2 PiB (an L1 table of 32 MiB)",
                  .sparse = true},
    ConvertTarget{
        .name = "qcow", .sector_bytes = 512, .max_bytes = 2 * kTiB, .max_text = "2 TiB (2^32 sectors)", .sparse = true},
    ConvertTarget{.name = "vdi",
                  .sector_bytes = 512,
                  .max_bytes = 4096 * kTiB,
                  .max_text = "4 PiB (2^32 blocks of 1 MiB)",
                  .sparse = true},
    ConvertTarget{.name = "vhd", .sector_bytes = 512, .max_bytes = 2040 * kGiB, .max_text = "2040 GiB", .sparse = true},
    ConvertTarget{.name = "vmdk",
                  .sector_bytes = 512,
                  .max_bytes = 2 * kTiB,
                  .max_text = "2 TiB (grain offsets of 32 bits)",
                  .sparse = true},
    // A descriptor and one flat extent; a descriptor and extents of at most
    // 2047 MiB each, sparse or flat.
    ConvertTarget{.name = "vmdk-flat",
                  .sector_bytes = 512,
                  .max_bytes = 2 * kTiB - 512,
                  .max_text = "2 TiB (2^32 - 1 sectors in its extent line)",
                  .sparse = true},
    ConvertTarget{.name = "vmdk-split",
                  .sector_bytes = 512,
                  .max_bytes = 1000 * 2047 * kMiB,
                  .max_text = "1000 extents of 2047 MiB",
                  .sparse = true},
    ConvertTarget{.name = "vmdk-split-flat",
                  .sector_bytes = 512,
                  .max_bytes = 1000 * 2047 * kMiB,
                  .max_text = "1000 extents of 2047 MiB",
                  .sparse = true},
    ConvertTarget{.name = "parallels",
                  .sector_bytes = 512,
                  .max_bytes = 2 * kTiB,
                  .max_text = "2 TiB (2^32 sectors)",
                  .sparse = true},
    // A folder of a descriptor and one storage file.
    ConvertTarget{.name = "parallels-bundle",
                  .sector_bytes = 512,
                  .max_bytes = 2 * kTiB - 512,
                  .max_text = "2 TiB (2^32 - 1 sectors)",
                  .sparse = true},
    ConvertTarget{.name = "cowd", .sector_bytes = 512, .sparse = true},
    ConvertTarget{.name = "bochs", .media = TargetMedia::HardDisk, .sector_bytes = 512, .sparse = true},
    ConvertTarget{.name = "hdi",
                  .media = TargetMedia::HardDisk,
                  .whole_cylinders = true,
                  .min_bytes = kSmallestHardDisk,
                  .max_bytes = 4 * kGiB - 4096 - 1,
                  .max_text = "4 GiB less its 4096-byte header"},
    ConvertTarget{.name = "nhd",
                  .media = TargetMedia::HardDisk,
                  .whole_cylinders = true,
                  .max_bytes = 4 * kGiB - 512 - 1,
                  .max_text = "4 GiB less its 512-byte header"},
    ConvertTarget{.name = "thd",
                  .media = TargetMedia::HardDisk,
                  .sector_bytes = 256,
                  .whole_cylinders = true,
                  .heads = 8,
                  .sectors_per_track = 33},
    ConvertTarget{.name = "slh", .media = TargetMedia::HardDisk, .whole_cylinders = true},
    ConvertTarget{.name = "vhd100", .media = TargetMedia::HardDisk, .whole_cylinders = true},
    ConvertTarget{.name = "raw66m", .media = TargetMedia::HardDisk},
    ConvertTarget{.name = "towns", .media = TargetMedia::HardDisk},
    ConvertTarget{.name = "x68k-sasi", .media = TargetMedia::HardDisk},
    ConvertTarget{.name = "x68k-scsi", .media = TargetMedia::HardDisk},
    ConvertTarget{.name = "fdi",
                  .media = TargetMedia::Floppy,
                  .whole_cylinders = true,
                  .max_bytes = kSmallestHardDisk - 1,
                  .max_text = "4,121,439 bytes (a larger FDI is a hard disk)"},
    // D88 records every sector's own size and position.
    ConvertTarget{.name = "d88",
                  .media = TargetMedia::Floppy,
                  .max_bytes = 4 * kGiB - 1,
                  .max_text = "4 GiB (a 32-bit disk size)"},
    ConvertTarget{.name = "nfd", .media = TargetMedia::Floppy},
    ConvertTarget{.name = "dcp", .media = TargetMedia::Floppy},
    ConvertTarget{.name = "dim", .media = TargetMedia::Floppy},
    ConvertTarget{.name = "imz", .media = TargetMedia::Floppy},
    // The index and its data file beside it.
    ConvertTarget{.name = "sector-index", .media = TargetMedia::Floppy},
    ConvertTarget{.name = "sized-header", .media = TargetMedia::Floppy},
};

// Folds A to Z only, whatever the locale; other bytes must match exactly. The sizes are compared
// first because std::equal reads as many characters of `b` as `a` has.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Looks for `extension` as a whole word in a list separated by single spaces. In "img raw", "RAW"
// fails against "img", four characters are dropped, and it then matches "raw"; "im" matches
// neither. An empty list matches nothing.
bool has_extension(std::string_view extensions, std::string_view extension) {
  while (!extensions.empty()) {
    const std::size_t space = extensions.find(' ');
    if (equal_ignoring_case(extensions.substr(0, space), extension)) return true;
    // The last word has no space after it. Without this stop, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (space == std::string_view::npos) break;
    extensions.remove_prefix(space + 1);
  }
  return false;
}

std::string_view extension_of(std::string_view path) {
  // The folders are cut off first, so that a dot in one of them is not taken for the extension's:
  // "/a.b/disk" has none.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // "disk.img.RAW" gives "RAW". A name whose only dot comes first, such as ".img", counts as
  // having no extension, and "disk." gives an empty one too.
  return dot == std::string_view::npos || dot == 0 ? std::string_view{} : name.substr(dot + 1);
}

bool holds_media(const ConvertTarget& target, bool floppy) {
  // Once Either is ruled out, a row is for floppies or for hard disks, so comparing the two truths
  // covers both: a hard-disk row with `floppy` false compares false with false and holds the disk.
  return target.media == TargetMedia::Either || (target.media == TargetMedia::Floppy) == floppy;
}

std::string shape_text(const DiskGeometry& geometry) {
  return std::to_string(geometry.total_sectors) + " sectors of " + std::to_string(geometry.bytes_per_sector) + " bytes";
}

bool standard_floppy(std::uint64_t bytes) {
  DiskGeometry standard;
  // Judged by the total size alone. The geometry found is dropped; only whether one exists
  // matters.
  return find_standard_floppy_geometry(standard, bytes);
}

}  // namespace

std::span<const ConvertTarget> convert_targets() { return kTargets; }

// The whole name must match, so "vhd" does not find "vhd100". Null when no row has the name.
const ConvertTarget* find_convert_target(std::string_view name) {
  for (const ConvertTarget& target : kTargets) {
    if (equal_ignoring_case(target.name, name)) return &target;
  }
  return nullptr;
}

std::string_view target_extensions(const ConvertTarget& target) {
  // A row's own list replaces the creator's rather than adding to it.
  if (!target.own_extensions.empty()) return target.own_extensions;
  const ContainerCreator* creator = find_container_creator(target.name);
  // A row with neither list can still be found by name, but no path leads to it.
  return creator == nullptr ? std::string_view{} : creator->extensions;
}

const ConvertTarget* convert_target_for_path(std::string_view path, bool floppy) {
  const std::string_view extension = extension_of(path);
  // Null here and at the end both mean that the path does not tell the format, so the caller needs
  // a name instead.
  if (extension.empty()) return nullptr;
  // The first row that holds the disk's media, else the first with the
  // extension (the media check then refuses it with its reason).
  const ConvertTarget* any = nullptr;
  for (const ConvertTarget& target : kTargets) {
    if (!has_extension(target_extensions(target), extension)) continue;
    // The order of the rows decides here: moving a row past another with the same extension and
    // media changes what that extension creates.
    if (holds_media(target, floppy)) return &target;
    // Kept only from the first match, so the refusal that follows names the earliest row with this
    // extension.
    if (any == nullptr) any = &target;
  }
  return any;
}

// The tests run from the broadest mismatch to the finest and stop at the first that fails, so
// `refusal` gives one reason even when several apply. It is left untouched when the disk fits. A
// zero in a row's sector size, heads or upper limit switches that test off.
bool target_holds(const ConvertTarget& target, const NewDisk& disk, std::string& refusal) {
  const DiskGeometry& geometry = disk.geometry;
  const std::string name(target.name);
  const std::uint64_t bytes = geometry.capacity();
  if (!holds_media(target, disk.floppy)) {
    refusal = name + (disk.floppy ? " holds hard disks, not a floppy" : " holds floppies, not a hard disk");
  } else if (target.sector_bytes != 0 && geometry.bytes_per_sector != target.sector_bytes) {
    // The sizes must be equal, not merely divide: 256-byte sectors are refused by a 512-byte row
    // even when the total is a multiple of 512.
    refusal = name + " holds sectors of " + std::to_string(target.sector_bytes) + " bytes only, not of " +
              std::to_string(geometry.bytes_per_sector);
  } else if (target.standard_floppies_only && !standard_floppy(bytes)) {
    // The test saw only the byte count; the message gives sectors and their size so the user can
    // tell which disk was meant.
    refusal = name + " holds the standard floppies only (640 KiB, 720 KiB, 1.2 MB, 1.25 MB, 1.44 MB, 2.88 MB), not " +
              shape_text(geometry);
  } else if (target.heads != 0 &&
             (geometry.heads != target.heads || geometry.sectors_per_track != target.sectors_per_track)) {
    // Both numbers must match the row, so a row that sets heads must set sectors_per_track as
    // well.
    refusal = name + " holds " + std::to_string(target.heads) + " heads of " +
              std::to_string(target.sectors_per_track) + " sectors only, not " + std::to_string(geometry.heads) +
              " of " + std::to_string(geometry.sectors_per_track);
  } else if (target.whole_cylinders &&
             (geometry.heads == 0 || geometry.sectors_per_track == 0 ||
              geometry.total_sectors % (std::uint64_t{geometry.heads} * geometry.sectors_per_track) != 0)) {
    // Zero heads or sectors are caught before the remainder is taken, which would otherwise divide
    // by zero. With 8 heads of 33 sectors a cylinder is 264 sectors: 26,400 sectors make 100
    // cylinders and pass, 26,500 are refused.
    refusal = name + " records whole cylinders: " + shape_text(geometry) + " are not cylinders of " +
              std::to_string(geometry.heads) + " heads x " + std::to_string(geometry.sectors_per_track) + " sectors";
  } else if (bytes < target.min_bytes) {
    // The bound itself is accepted: hdi refuses 4,121,439 bytes and takes 4,121,440, exactly where
    // fdi's upper limit ends. A min_bytes of 0 refuses nothing, as the size is unsigned.
    refusal =
        name + " holds disks of at least " + std::to_string(target.min_bytes) + " bytes, not " + std::to_string(bytes);
  } else if (target.max_bytes != 0 && bytes > target.max_bytes) {
    // The limit is shown through max_text, not computed from max_bytes, so a row that sets or
    // changes one needs the other to agree. A disk of exactly max_bytes passes.
    refusal = name + " holds at most " + std::string(target.max_text) + ", not " + std::to_string(bytes) + " bytes";
  } else {
    return true;
  }
  return false;
}

}  // namespace rvx
