#include "image/container_create.h"

#include <vector>

#include "formats/create/container_creators.h"
#include "text/path_extension.h"

namespace rvx {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// What the layout needs to know of the disk a container holds, by the
// creator's name. A creator not named here holds a PC/AT disk (a hard
// disk) or a PC floppy, chosen by the extensions its row lists.
struct DiskFacts {
  std::string_view name = {};
  std::string_view creator = {};  // the creator's row (the name itself unless an older name)
  // The extensions that choose the format; null: the creator's row's.
  const char* extensions = nullptr;
  NewDiskFamily family = NewDiskFamily::PcAt;
  std::uint32_t bytes_per_sector = 512;
  std::uint32_t heads = 16;
  std::uint32_t sectors_per_track = 63;
  std::uint64_t size_unit = 512;
  std::uint64_t fixed_disk_bytes = 0;
  std::uint64_t fixed_file_bytes = 0;
  bool found_by_table = false;
  bool named_in_place = false;
  bool alias = false;
};

// PC-98 hard disks: 8 heads of 32 sectors, cylinders of 128 KiB, so that a
// size in whole mebibytes is whole cylinders (HDI, NHD, SLH and VHD1.00
// record the cylinders).
constexpr DiskFacts kPc98 = {
    .family = NewDiskFamily::Pc98, .heads = 8, .sectors_per_track = 32, .size_unit = 128 * 1024};

constexpr DiskFacts with_name(DiskFacts facts, std::string_view name, std::string_view creator) {
  facts.name = name;
  facts.creator = creator;
  return facts;
}

constexpr DiskFacts kFacts[] = {
    {.name = "raw", .creator = "raw", .extensions = "img raw", .found_by_table = true},
    with_name(kPc98, "hdi", "hdi"),
    with_name(kPc98, "nhd", "nhd"),
    with_name(kPc98, "slh", "slh"),
    with_name(kPc98, "vhd100", "vhd100"),
    {.name = "thd",
     .creator = "thd",
     .family = NewDiskFamily::Pc98,
     .bytes_per_sector = 256,
     .heads = 8,
     .sectors_per_track = 33,
     .size_unit = 8 * 33 * 256},
    // The headerless PC-98 disk of 128,000 sectors in a file of 66 MiB.
    {.name = "raw66m",
     .creator = "raw66m",
     .extensions = "",
     .family = NewDiskFamily::Pc98,
     .heads = 8,
     .sectors_per_track = 20,
     .fixed_disk_bytes = 128000 * 512,
     .fixed_file_bytes = 66 * kMiB},
    {.name = "towns",
     .creator = "towns",
     .family = NewDiskFamily::FmTowns,
     .heads = 64,
     .sectors_per_track = 32,
     .size_unit = kMiB},
    {.name = "x68k-scsi",
     .creator = "x68k-scsi",
     .family = NewDiskFamily::X68kScsi,
     .bytes_per_sector = 1024,
     .size_unit = 1024},
    {.name = "x68k-sasi",
     .creator = "x68k-sasi",
     .family = NewDiskFamily::X68kSasi,
     .bytes_per_sector = 256,
     .size_unit = 1024},
    {.name = "flat", .creator = "flat", .extensions = "ima flp vfd tfd bin hdm", .family = NewDiskFamily::PcFloppy},
    // Sized-header and Bochs images share .img with the headerless disk.
    {.name = "sized-header", .creator = "sized-header", .extensions = "", .family = NewDiskFamily::PcFloppy},
    {.name = "bochs", .creator = "bochs", .extensions = ""},
    // A VHD up to about 127 GB records its cylinders: 64 heads of 32
    // sectors make a cylinder of 1 MiB.
    {.name = "vhd", .creator = "vhd", .heads = 64, .sectors_per_track = 32, .size_unit = kMiB},
    {.name = "vmdk", .creator = "vmdk", .named_in_place = true},
    {.name = "vmdk-flat", .creator = "vmdk-flat", .named_in_place = true},
    {.name = "vmdk-split", .creator = "vmdk-split", .named_in_place = true},
    {.name = "vmdk-split-flat", .creator = "vmdk-split-flat", .named_in_place = true},
    {.name = "parallels-bundle", .creator = "parallels-bundle", .named_in_place = true},
    {.name = "chained-sparse", .creator = "chained-sparse", .named_in_place = true},
    {.name = "sector-index", .creator = "sector-index", .family = NewDiskFamily::PcFloppy, .named_in_place = true},
    {.name = "imz", .creator = "imz", .family = NewDiskFamily::PcFloppy, .named_in_place = true},
    // Older names: the X68000 floppy is a flat floppy laid out for Human68k.
    {.name = "xdf", .creator = "flat", .extensions = "xdf", .family = NewDiskFamily::X68kFloppy, .alias = true},
};

// The older names of creators whose disk is the same.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"img", "raw"}, {"ima", "flat"}, {"h0", "towns"}, {"hds", "x68k-scsi"}, {"hdf", "x68k-sasi"},
};

const DiskFacts* facts_named(std::string_view name) {
  for (const DiskFacts& f : kFacts) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

CreatableFormat format_of(const ContainerCreator& creator, const DiskFacts* facts) {
  const DiskFacts defaults = {.family = creator.floppy ? NewDiskFamily::PcFloppy : NewDiskFamily::PcAt};
  const DiskFacts& f = facts != nullptr ? *facts : defaults;
  return CreatableFormat{.name = facts != nullptr ? f.name : creator.name,
                         .extensions = f.extensions != nullptr ? std::string_view(f.extensions) : creator.extensions,
                         .media = creator.floppy ? NewDiskMedia::Floppy : NewDiskMedia::HardDisk,
                         .family = f.family,
                         .bytes_per_sector = f.bytes_per_sector,
                         .heads = f.heads,
                         .sectors_per_track = f.sectors_per_track,
                         .size_unit = f.size_unit,
                         .fixed_disk_bytes = f.fixed_disk_bytes,
                         .fixed_file_bytes = f.fixed_file_bytes,
                         .found_by_table = f.found_by_table,
                         .opened_as = creator.opened_as,
                         .creator = &creator,
                         .named_in_place = f.named_in_place,
                         .alias = f.alias};
}

std::vector<CreatableFormat> gather() {
  std::vector<CreatableFormat> all;
  for (const ContainerCreator& creator : container_creators()) {
    if (creator.create != nullptr) all.push_back(format_of(creator, facts_named(creator.name)));
  }
  for (const DiskFacts& f : kFacts) {
    if (f.alias) all.push_back(format_of(*find_container_creator(f.creator), &f));
  }
  for (const auto& [alias, name] : kAliases) {
    const std::size_t size = all.size();
    for (std::size_t i = 0; i < size; ++i) {
      if (all[i].name != name) continue;
      CreatableFormat older = all[i];
      older.name = alias;
      older.extensions = "";
      older.alias = true;
      all.push_back(older);
      break;
    }
  }
  return all;
}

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

std::span<const CreatableFormat> creatable_formats() {
  static const std::vector<CreatableFormat> table = gather();
  return table;
}

const CreatableFormat* creatable_format_named(std::string_view name) {
  for (const CreatableFormat& format : creatable_formats()) {
    if (extension_equals(name, format.name)) return &format;
  }
  return nullptr;
}

const CreatableFormat* creatable_format_for_path(std::string_view path) {
  const std::string_view extension = path_extension(path);
  if (extension.empty()) return nullptr;
  for (const CreatableFormat& format : creatable_formats()) {
    if (lists_extension(format.extensions, extension)) return &format;
  }
  return nullptr;
}

std::string_view read_only_container_reason(std::string_view name) {
  const ContainerCreator* row = find_container_creator(name);
  return row != nullptr && row->create == nullptr ? row->read_only_reason : std::string_view();
}

ResultCode create_blank_container(std::string_view format, const char* path, const NewDisk& disk,
                                  const ContainerOptions& options, std::vector<std::string>& made,
                                  std::string& refusal) {
  const CreatableFormat* row = creatable_format_named(format);
  if (row == nullptr || row->creator == nullptr || row->creator->create == nullptr) {
    const std::string_view reason = read_only_container_reason(format);
    refusal =
        reason.empty() ? "cannot create a container of format \"" + std::string(format) + "\"" : std::string(reason);
    return kErrUnsupported;
  }
  return row->creator->create(path, disk, options, made, refusal);
}

}  // namespace rvx
