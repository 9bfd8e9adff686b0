#include "ops/disk_layout.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "text/host_text.h"
#include "text/path_extension.h"

namespace rvx {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// The DOS layouts of the standard floppies (one reserved sector, two table
// copies) and the PC-98 / X68000 2HD of 1024-byte sectors, which Human68k
// formats with the same numbers.
constexpr FloppyShape kShapes[] = {
    {"2HD",
     "1232K",
     {.total_sectors = 1232, .heads = 2, .sectors_per_track = 8, .bytes_per_sector = 1024},
     0xFE,
     1,
     192,
     2},
    {"1440K",
     "2HQ 1.44M",
     {.total_sectors = 2880, .heads = 2, .sectors_per_track = 18, .bytes_per_sector = 512},
     0xF0,
     1,
     224,
     9},
    {"1200K",
     "2HC",
     {.total_sectors = 2400, .heads = 2, .sectors_per_track = 15, .bytes_per_sector = 512},
     0xF9,
     1,
     224,
     7},
    {"720K", "", {.total_sectors = 1440, .heads = 2, .sectors_per_track = 9, .bytes_per_sector = 512}, 0xF9, 2, 112, 3},
    {"640K",
     "2DD",
     {.total_sectors = 1280, .heads = 2, .sectors_per_track = 8, .bytes_per_sector = 512},
     0xFB,
     2,
     112,
     2},
    {"2880K",
     "2ED",
     {.total_sectors = 5760, .heads = 2, .sectors_per_track = 36, .bytes_per_sector = 512},
     0xF0,
     2,
     240,
     9},
};

bool word_in(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    if (extension_equals(word, list.substr(0, space))) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

std::string shape_names() {
  std::string names;
  for (const FloppyShape& s : kShapes) {
    if (!names.empty()) names += ", ";
    names += s.name;
    if (!s.aliases.empty()) names += " (" + std::string(s.aliases) + ")";
  }
  return names;
}

std::string bytes_text(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

std::uint32_t new_serial() {
  std::random_device device;
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return device() ^ static_cast<std::uint32_t>(now);
}

// Where partitions may lie in a table, in its own units.
struct TableSpan {
  std::uint64_t unit_bytes = 512;
  std::uint64_t first = 0;  // first unit a partition may start at
  std::uint64_t align = 1;  // starts are multiples of this
  std::uint64_t end = 0;    // first unit past the usable area
  std::uint64_t max_count = UINT32_MAX;
  std::uint64_t max_start = UINT32_MAX;
  std::size_t max_partitions = 4;
  std::size_t name_bytes = 0;  // 0: the table keeps no names
  const char* name = "";
};

bool table_span(NewTable table, const DiskGeometry& g, TableSpan& span, std::string& refusal) {
  const std::uint64_t sectors512 = g.capacity() / 512;
  switch (table) {
    case NewTable::Mbr:
      span = {.first = 2048, .align = 2048, .end = sectors512, .name = "an MBR"};
      if (sectors512 > UINT32_MAX) {
        refusal = "an MBR addresses at most 2 TiB (4294967295 sectors); --table gpt for a larger disk";
        return false;
      }
      return true;
    case NewTable::Gpt:
      if (g.bytes_per_sector != 512) {
        refusal = "--table gpt: a GUID table is written on disks of 512-byte sectors only";
        return false;
      }
      span = {.first = 2048,
              .align = 2048,
              .end = sectors512 > kGptBackSectors ? sectors512 - kGptBackSectors : 0,
              .max_count = UINT64_MAX,
              .max_start = UINT64_MAX,
              .max_partitions = kGptEntries,
              .name_bytes = 72,
              .name = "a GUID table"};
      return true;
    case NewTable::Pc98: {
      const std::uint64_t per_cylinder = std::uint64_t{g.heads} * g.sectors_per_track;
      span = {.unit_bytes = per_cylinder * g.bytes_per_sector,
              .first = 1,
              .end = std::min<std::uint64_t>(g.total_sectors / per_cylinder, 0x10000),
              .max_count = 0xFFFF,
              .max_start = 0xFFFF,
              .max_partitions = kPc98MaxPartitions,
              .name_bytes = kPc98NameBytes,
              .name = "a PC-98 table"};
      return true;
    }
    case NewTable::FmTowns:
      span = {.first = 2048,
              .end = sectors512,
              .max_partitions = kTownsMaxPartitions,
              .name_bytes = kTownsNameBytes,
              .name = "an FM-Towns table"};
      return true;
    case NewTable::X68kScsi:
    case NewTable::X68kSasi:
      span = {.unit_bytes = g.bytes_per_sector,
              .first = 32768 / g.bytes_per_sector,
              .end = std::min<std::uint64_t>(g.total_sectors, UINT32_MAX),
              .max_start = kX68kMaxStart,
              .max_partitions = kX68kMaxPartitions,
              .name = "an X68000 table"};
      return true;
    case NewTable::None:
      break;
  }
  return false;
}

struct PartitionAsk {
  std::uint64_t bytes = 0;  // 0: the rest of the disk
  std::string name;         // host text
};

bool parse_partition_asks(const LayoutRequest& request, std::vector<PartitionAsk>& asks, std::string& refusal) {
  if (request.partitions.empty()) {
    asks.push_back({});
    return true;
  }
  for (const std::string& text : request.partitions) {
    const std::size_t colon = text.find(':');
    PartitionAsk ask;
    if (!parse_byte_size(std::string_view(text).substr(0, colon), ask.bytes) || ask.bytes == 0) {
      refusal = "--partition " + text + ": SIZE is a byte count with K, M, G or T";
      return false;
    }
    if (colon != std::string::npos) ask.name = text.substr(colon + 1);
    asks.push_back(ask);
  }
  return true;
}

// The name as the table stores it: Shift_JIS within the table's bytes.
bool table_name(const TableSpan& span, NewTable table, const PartitionAsk& ask, std::string& out,
                std::string& refusal) {
  out.clear();
  if (ask.name.empty()) return true;
  const std::string option = "--partition ...:" + ask.name + ": ";
  if (span.name_bytes == 0) {
    refusal = option + std::string(span.name) + " keeps no partition names";
    return false;
  }
  if (table == NewTable::Gpt) {
    std::u16string wide;
    if (!utf8_to_utf16(ask.name, wide) || wide.size() > 36) {
      refusal = option + "a GUID partition name is at most 36 characters";
      return false;
    }
    out = ask.name;
    return true;
  }
  if (!utf8_to_cp932(ask.name, out) || out.size() > span.name_bytes) {
    refusal = option + "the name is at most " + std::to_string(span.name_bytes) + " bytes of Shift_JIS";
    return false;
  }
  return true;
}

bool place_partitions(NewTable table, const TableSpan& span, const LayoutRequest& request,
                      std::vector<NewPartition>& out, std::string& refusal) {
  std::vector<PartitionAsk> asks;
  if (!parse_partition_asks(request, asks, refusal)) return false;
  if (asks.size() > span.max_partitions) {
    refusal = std::string(span.name) + " holds at most " + std::to_string(span.max_partitions) + " partitions";
    return false;
  }
  std::uint64_t at = span.first;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    at = (at + span.align - 1) / span.align * span.align;
    if (at >= span.end) {
      refusal = i == 0 ? "the disk is too small for " + std::string(span.name) + " and a partition"
                       : "--partition: the partitions do not fit in the disk";
      return false;
    }
    std::uint64_t count = span.end - at;
    if (asks[i].bytes != 0) {
      const std::uint64_t asked = asks[i].bytes / span.unit_bytes;
      // Whole units, and for an aligned table a size that keeps the next
      // start aligned.
      const std::uint64_t aligned = i + 1 < asks.size() ? asked / span.align * span.align : asked;
      if (aligned == 0 || aligned > count) {
        refusal =
            "--partition " + request.partitions[i] + ": " +
            (aligned == 0 ? "smaller than one unit of the table (" + bytes_text(span.unit_bytes * span.align) + ")"
                          : "larger than the room left on the disk (" + bytes_text(count * span.unit_bytes) + ")");
        return false;
      }
      count = aligned;
    }
    if (at > span.max_start || count > span.max_count) {
      refusal = std::string(span.name) + " cannot address a partition that far or that large";
      return false;
    }
    NewPartition p{.start = at, .count = count, .type = 0, .name = {}};
    if (!table_name(span, table, asks[i], p.name, refusal)) return false;
    out.push_back(p);
    at += count;
  }
  return true;
}

bool label_bytes(const std::string& label, std::array<std::uint8_t, 11>& out, std::string& refusal) {
  std::string sjis;
  if (!utf8_to_cp932(label, sjis)) {
    refusal = "--label " + label + ": not text that Shift_JIS can hold";
    return false;
  }
  if (sjis.size() > out.size()) {
    refusal = "--label " + label + ": a volume label is at most 11 bytes of Shift_JIS";
    return false;
  }
  bool lead = false;  // the byte after a Shift_JIS lead byte is its trail, never a letter
  for (char& c : sjis) {
    const auto b = static_cast<std::uint8_t>(c);
    if (lead) {
      lead = false;
      continue;
    }
    lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    if (lead) continue;
    if (b < 0x20 || std::string_view("\"*+,./:;<=>?[\\]|").find(c) != std::string_view::npos) {
      refusal = "--label " + label + ": a volume label cannot hold \"" + std::string(1, c) + "\"";
      return false;
    }
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');  // labels are upper case, as DOS writes them
  }
  std::fill(out.begin(), out.end(), ' ');
  std::copy(sjis.begin(), sjis.end(), out.begin());
  return true;
}

bool parse_fat_option(const std::string& fat, std::optional<FatVariant>& width, bool& human68k, std::string& refusal) {
  if (fat.empty()) return true;
  if (fat == "12") {
    width = FatVariant::Fat12;
  } else if (fat == "16") {
    width = FatVariant::Fat16;
  } else if (fat == "32") {
    width = FatVariant::Fat32;
  } else if (fat == "human68k") {
    human68k = true;
  } else {
    refusal = "--fat " + fat + ": the widths are 12, 16, 32 and human68k";
    return false;
  }
  return true;
}

std::uint8_t mbr_type(const FatVolumeParams& p) {
  if (p.variant == FatVariant::Fat12) return 0x01;
  if (p.variant == FatVariant::Fat32) return 0x0C;
  return std::uint64_t{p.total_sectors} * p.bytes_per_sector / 512 < 65536 ? 0x04 : 0x06;
}

// PC-98 system bytes, with bit 7 (active) set.
std::uint8_t pc98_type(const FatVolumeParams& p) {
  if (p.variant == FatVariant::Fat12) return 0x81;
  if (p.variant == FatVariant::Fat32) return 0xE1;
  return std::uint64_t{p.total_sectors} * p.bytes_per_sector < 32 * kMiB ? 0x91 : 0xA1;
}

struct VolumeChoice {
  std::optional<FatVariant> width;
  bool human68k = false;
  std::uint32_t cluster_bytes = 0;
  std::array<std::uint8_t, 11> label{};
  std::uint32_t serial = 0;
};

bool plan_volume(const VolumeChoice& choice, const DiskGeometry& g, std::uint64_t offset, std::uint64_t bytes,
                 std::uint32_t bytes_per_sector, NewVolume& out, std::string& refusal) {
  FatVolumeParams p;
  p.sectors_per_track = static_cast<std::uint16_t>(std::min<std::uint32_t>(g.sectors_per_track, 0xFFFF));
  p.heads = static_cast<std::uint16_t>(std::min<std::uint32_t>(g.heads, 0xFFFF));
  p.hidden_sectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(offset / bytes_per_sector, UINT32_MAX));
  p.label = choice.label;
  p.serial = choice.serial;
  const FatPlanRequest plan{.volume_bytes = bytes,
                            .bytes_per_sector = bytes_per_sector,
                            .variant = choice.width,
                            .cluster_bytes = choice.cluster_bytes,
                            .human68k = choice.human68k};
  if (!plan_fat_volume(plan, p, refusal)) return false;
  out = {.offset = offset, .params = p};
  return true;
}

bool choose_floppy_layout(const CreatableFormat& format, const NewDisk& disk, const LayoutRequest& request,
                          VolumeChoice choice, DiskLayout& out, std::string& refusal) {
  if (!request.table.empty() && request.table != "none") {
    refusal = "--table " + request.table + ": a floppy holds one volume and no partition table";
    return false;
  }
  if (!request.partitions.empty()) {
    refusal = "--partition: a floppy holds one volume and no partitions";
    return false;
  }
  out.table = NewTable::None;
  if (request.empty) return true;
  if (format.family == NewDiskFamily::X68kFloppy && request.fat.empty()) choice.human68k = true;
  const FloppyShape* shape = floppy_shape_named(disk.floppy_shape);
  if (shape == nullptr) shape = floppy_shape_of_size(disk.geometry.capacity());
  const bool standard =
      shape != nullptr && choice.cluster_bytes == 0 && (!choice.width || *choice.width == FatVariant::Fat12);
  if (!standard) {
    NewVolume v;
    if (!plan_volume(choice, disk.geometry, 0, disk.geometry.capacity(), disk.geometry.bytes_per_sector, v, refusal))
      return false;
    v.params.drive_number = 0x00;
    if (shape != nullptr) v.params.media = shape->media;
    out.volumes.push_back(v);
    return true;
  }
  FatVolumeParams p;
  p.variant = FatVariant::Fat12;
  p.human68k = choice.human68k;
  p.bytes_per_sector = shape->geometry.bytes_per_sector;
  p.sectors_per_cluster = shape->sectors_per_cluster;
  p.reserved_sectors = 1;
  p.table_copies = 2;
  p.root_entries = shape->root_entries;
  p.total_sectors = static_cast<std::uint32_t>(shape->geometry.total_sectors);
  p.table_sectors = shape->table_sectors;
  p.media = shape->media;
  p.sectors_per_track = static_cast<std::uint16_t>(shape->geometry.sectors_per_track);
  p.heads = static_cast<std::uint16_t>(shape->geometry.heads);
  p.drive_number = 0x00;
  p.serial = choice.serial;
  p.label = choice.label;
  out.volumes.push_back({.offset = 0, .params = p});
  return true;
}

bool choose_table(const CreatableFormat& format, const LayoutRequest& request, NewTable& table, std::string& refusal) {
  NewTable own = NewTable::Mbr;
  const char* own_name = "mbr";
  switch (format.family) {
    case NewDiskFamily::Pc98:
      own = NewTable::Pc98;
      own_name = "pc98";
      break;
    case NewDiskFamily::FmTowns:
      own = NewTable::FmTowns;
      own_name = "towns";
      break;
    case NewDiskFamily::X68kScsi:
      own = NewTable::X68kScsi;
      own_name = "x68k";
      break;
    case NewDiskFamily::X68kSasi:
      own = NewTable::X68kSasi;
      own_name = "x68k";
      break;
    default:
      break;
  }
  table = own;
  if (request.table.empty() || request.table == own_name) return true;
  if (own == NewTable::Mbr && request.table == "gpt") {
    table = NewTable::Gpt;
    return true;
  }
  if (own == NewTable::Mbr && request.table == "none") {
    if (format.found_by_table) {
      refusal = "--table none: a headerless ." + std::string(format.name) +
                " disk is found by its partition table, so a whole-disk volume in it would not open";
      return false;
    }
    table = NewTable::None;
    return true;
  }
  const bool known = request.table == "mbr" || request.table == "gpt" || request.table == "none" ||
                     request.table == "pc98" || request.table == "towns" || request.table == "x68k";
  refusal = "--table " + request.table + ": " +
            (known ? "a disk of format " + std::string(format.name) + " carries a " + own_name + " table"
                   : std::string("the tables are mbr, gpt, none, pc98, towns and x68k"));
  return false;
}

std::uint32_t volume_sector_bytes(NewTable table, const DiskGeometry& g) {
  if (table == NewTable::X68kScsi || table == NewTable::X68kSasi) return 1024;  // Human68k's sector
  return g.bytes_per_sector >= 512 && g.bytes_per_sector <= 4096 ? g.bytes_per_sector : 512;
}

bool choose_hard_disk_layout(const CreatableFormat& format, const NewDisk& disk, const LayoutRequest& request,
                             VolumeChoice choice, DiskLayout& out, std::string& refusal) {
  const bool x68k = format.family == NewDiskFamily::X68kScsi || format.family == NewDiskFamily::X68kSasi;
  if (choice.human68k && !x68k) {
    refusal = "--fat human68k: Human68k volumes are made on X68000 disks and floppies";
    return false;
  }
  choice.human68k = x68k;
  if (!choose_table(format, request, out.table, refusal)) return false;
  const DiskGeometry& g = disk.geometry;
  const std::uint32_t bps = volume_sector_bytes(out.table, g);
  if (out.table == NewTable::None) {
    if (!request.partitions.empty()) {
      refusal = "--partition: --table none makes one volume of the whole disk";
      return false;
    }
    NewVolume v;
    if (!plan_volume(choice, g, 0, g.capacity(), bps, v, refusal)) return false;
    out.volumes.push_back(v);
    return true;
  }
  TableSpan span;
  if (!table_span(out.table, g, span, refusal)) return false;
  if (!place_partitions(out.table, span, request, out.partitions, refusal)) return false;
  for (NewPartition& p : out.partitions) {
    NewVolume v;
    const std::uint64_t offset = p.start * span.unit_bytes;
    if (!plan_volume(choice, g, offset, p.count * span.unit_bytes, bps, v, refusal)) return false;
    if (out.table == NewTable::Mbr) p.type = mbr_type(v.params);
    if (out.table == NewTable::Pc98) p.type = pc98_type(v.params);
    if (out.table == NewTable::FmTowns) p.type = 0x01;  // a DOS partition
    out.volumes.push_back(v);
  }
  return true;
}

}  // namespace

bool parse_byte_size(std::string_view text, std::uint64_t& bytes) {
  if (text.empty()) return false;
  unsigned shift = 0;
  switch (text.back()) {
    case 'K':
    case 'k':
      shift = 10;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
    case 'T':
    case 't':
      shift = 40;
      break;
    default:
      break;
  }
  if (shift != 0) text.remove_suffix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (shift != 0 && value > (UINT64_MAX >> shift)) return false;
  bytes = value << shift;
  return true;
}

std::span<const FloppyShape> floppy_shapes() { return kShapes; }

const FloppyShape* floppy_shape_named(std::string_view name) {
  for (const FloppyShape& s : kShapes) {
    if (extension_equals(name, s.name) || word_in(s.aliases, name)) return &s;
  }
  return nullptr;
}

const FloppyShape* floppy_shape_of_size(std::uint64_t bytes) {
  for (const FloppyShape& s : kShapes) {
    if (s.geometry.capacity() == bytes) return &s;
  }
  return nullptr;
}

bool describe_new_disk(const CreatableFormat& format, std::string_view size_text, NewDisk& out, std::string& refusal) {
  const std::string size_arg = "SIZE " + std::string(size_text) + ": ";
  const FloppyShape* named = floppy_shape_named(size_text);
  std::uint64_t bytes = 0;
  if (named == nullptr && !parse_byte_size(size_text, bytes)) {
    refusal = size_arg + "a byte count with K, M, G or T, or a floppy: " + shape_names();
    return false;
  }
  if (format.media == NewDiskMedia::Floppy) {
    const FloppyShape* shape = named != nullptr ? named : floppy_shape_of_size(bytes);
    if (shape == nullptr) {
      refusal = size_arg + "a ." + std::string(format.name) + " file holds a floppy: " + shape_names();
      return false;
    }
    out = NewDisk{.geometry = shape->geometry, .floppy = true, .floppy_shape = std::string(shape->name)};
    return true;
  }
  if (named != nullptr) {
    refusal = size_arg + "a floppy, and a ." + std::string(format.name) + " file holds a hard disk";
    return false;
  }
  if (format.fixed_disk_bytes != 0) {
    if (bytes != format.fixed_disk_bytes && bytes != format.fixed_file_bytes) {
      refusal =
          size_arg + "a ." + std::string(format.name) + " disk is " + bytes_text(format.fixed_file_bytes) + " exactly";
      return false;
    }
    bytes = format.fixed_disk_bytes;
  }
  const std::uint64_t unit = std::max<std::uint64_t>(format.size_unit, format.bytes_per_sector);
  if (bytes == 0 || bytes % unit != 0) {
    refusal = size_arg + "a ." + std::string(format.name) + " disk is a whole number of " + bytes_text(unit);
    return false;
  }
  // A headerless disk is opened by its size where another headerless
  // container has that size alone.
  for (const CreatableFormat& other : creatable_formats()) {
    if (&other != &format && !other.alias && format.opened_as == kImageFlat && other.fixed_file_bytes == bytes) {
      refusal = size_arg + "a headerless disk of " + bytes_text(bytes) + " is taken for a ." + std::string(other.name) +
                " disk; --format " + std::string(other.name) + " makes one";
      return false;
    }
  }
  if (format.found_by_table && floppy_shape_of_size(bytes) != nullptr) {
    refusal = size_arg + "a headerless disk of a floppy's size is taken for that floppy; a floppy goes in a .ima file";
    return false;
  }
  out = NewDisk{};
  out.geometry = DiskGeometry{.total_sectors = bytes / format.bytes_per_sector,
                              .heads = format.heads,
                              .sectors_per_track = format.sectors_per_track,
                              .bytes_per_sector = format.bytes_per_sector};
  return true;
}

bool choose_disk_layout(const CreatableFormat& format, const NewDisk& disk, const LayoutRequest& request,
                        DiskLayout& out, std::string& refusal) {
  out = DiskLayout{};
  if (request.empty) {
    if (!request.table.empty() || !request.fat.empty() || !request.label.empty() || !request.partitions.empty() ||
        request.cluster_bytes != 0) {
      refusal = "--empty makes a disk of zeros: it takes no --table, --fat, --label, --partition or --cluster";
      return false;
    }
    return true;
  }
  VolumeChoice choice;
  if (!parse_fat_option(request.fat, choice.width, choice.human68k, refusal)) return false;
  choice.cluster_bytes = request.cluster_bytes;
  std::fill(choice.label.begin(), choice.label.end(), ' ');
  if (!request.label.empty() && !label_bytes(request.label, choice.label, refusal)) return false;
  choice.serial = new_serial();
  if (disk.floppy) return choose_floppy_layout(format, disk, request, choice, out, refusal);
  return choose_hard_disk_layout(format, disk, request, choice, out, refusal);
}

ResultCode write_disk_layout(const ImageHandle& image, const DiskLayout& layout) {
  for (const NewVolume& v : layout.volumes) {
    if (const ResultCode rc = format_fat_volume(image, v.offset, v.params); rc < 0) return rc;
  }
  switch (layout.table) {
    case NewTable::None:
      return kOk;
    case NewTable::Mbr:
      return write_mbr(image, layout.partitions);
    case NewTable::Gpt:
      return write_gpt(image, layout.partitions);
    case NewTable::Pc98:
      return write_pc98_table(image, layout.partitions);
    case NewTable::FmTowns:
      return write_towns_table(image, layout.partitions);
    case NewTable::X68kScsi:
      return write_x68k_table(image, true, layout.partitions);
    case NewTable::X68kSasi:
      return write_x68k_table(image, false, layout.partitions);
  }
  return kErrUnsupported;
}

}  // namespace rvx
