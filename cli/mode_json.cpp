// `rvx --json IMAGE` and `rvx --json IMAGE PART [PATH] [--recursive]`.
//
// The documents say what the listing forms print, with the fields those
// lines leave out: every number in full, names converted to UTF-8 (bytes that
// do not convert escaped, never dropped), and what each table holds beyond
// its range. Nothing else is printed on success; a failure prints the
// message the listing form would print, and no document.
#include "cli/mode_json.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/mode_volume.h"
#include "cli/run_command.h"
#include "ops/command_steps.h"
#include "ops/file_command.h"
#include "ops/listing.h"
#include "ops/name_match.h"
#include "ops/path_walk.h"

namespace rvx {
namespace {

constexpr ModeOption kJsonOptions[] = {{.name = "recursive", .short_name = 'r', .takes_value = false}};

std::string_view origin_name(EntryOrigin origin) {
  switch (origin) {
    case EntryOrigin::Gpt:
      return "gpt";
    case EntryOrigin::Lvm2:
      return "lvm2";
    case EntryOrigin::Mbr:
      break;
  }
  return "mbr";
}

// The table a partition's entry stands in: the scheme's own, and on PC/AT
// disks the MBR, the GUID table or an LVM2 group.
std::string_view table_name(PartitionScheme scheme, const PartitionSlot& slot) {
  return scheme == PartitionScheme::PcAt ? origin_name(slot.details.origin) : scheme_report_name(scheme);
}

// A GUID in its text form: the first three groups are stored least
// significant byte first, the last two as they stand.
std::string guid_text(const std::array<std::uint8_t, 16>& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

void write_name(JsonWriter& json, PartitionScheme scheme, const PartitionSlot& slot) {
  json.key("name");
  if (scheme != PartitionScheme::PcAt) {
    json.image_text(slot.name);
  } else if (slot.details.origin == EntryOrigin::Gpt) {
    json.utf16_text(slot.details.gpt_name);
  } else if (slot.details.origin == EntryOrigin::Lvm2) {
    json.image_text(slot.details.volume);
  } else {
    json.null();
  }
}

void write_type(JsonWriter& json, PartitionScheme scheme, const PartitionSlot& slot) {
  json.key("type");
  if (slot.type < 0) {
    json.null();
  } else {
    json.number(static_cast<std::uint64_t>(slot.type));
  }
  if (scheme == PartitionScheme::PcAt) {
    json.key("type_name").string(partition_type_name(static_cast<std::uint8_t>(slot.type)));
  }
  if (slot.details.origin == EntryOrigin::Gpt) {
    json.key("type_guid").string(guid_text(slot.details.type_guid));
    json.key("partition_guid").string(guid_text(slot.details.partition_guid));
  }
  if (slot.details.origin == EntryOrigin::Lvm2) {
    json.key("group").image_text(slot.details.group);
    json.key("volume").image_text(slot.details.volume);
  }
}

// `value` in decimal, at least `width` digits.
void append_digits(std::string& out, unsigned value, int width) {
  char digits[8];
  int length = 0;
  do {
    digits[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && length < 8);
  for (int pad = length; pad < width; ++pad) out += '0';
  while (length > 0) out += digits[--length];
}

// "YYYY-MM-DDTHH:MM:SS" as the entry stores it (local time, no zone), or
// null for a date or time that is none (an unset field). Written by hand:
// a tree of many thousand entries has three of these each.
void write_time(JsonWriter& json, std::string_view key, const SystemTime& t) {
  json.key(key);
  if (!is_calendar_date(t) || !is_clock_time(t)) {
    json.null();
    return;
  }
  std::string text;
  text.reserve(20);
  append_digits(text, t.year, 4);
  text += '-';
  append_digits(text, t.month, 2);
  text += '-';
  append_digits(text, t.day, 2);
  text += 'T';
  append_digits(text, t.hour, 2);
  text += ':';
  append_digits(text, t.minute, 2);
  text += ':';
  append_digits(text, t.second, 2);
  json.string(text);
}

std::string_view entry_kind(const ListingRecord& record) {
  if (is_volume_label(record)) return "volume_label";
  if (is_folder(record)) return "folder";
  return "file";
}

void write_entry_members(JsonWriter& json, const ListingRecord& record, bool human68k) {
  json.key("name");
  if (!human68k && !record.unicode_long_name.empty()) {
    json.utf16_text(record.unicode_long_name);
  } else {
    json.image_text(display_name(record, human68k));
  }
  json.key("short_name").image_text({record.short_name, strnlen(record.short_name, sizeof record.short_name)});
  json.key("kind").string(entry_kind(record));
  json.key("attributes").number(record.attributes);
  json.key("size").number(record.size);
  write_time(json, "written", record.written);
  if (!human68k) {
    write_time(json, "created", record.created);
    write_time(json, "accessed", record.accessed);
  }
  json.key("first_cluster").number(record.first_cluster);
}

bool is_dot_record(const ListingRecord& record) {
  return is_dot_name({record.short_name, strnlen(record.short_name, sizeof record.short_name)});
}

// The entries of the folder at `path` (listed in `top`) as an array; with
// `recursive` each folder's object holds its own entries, walked with a
// stack of its own so that no depth of folders can exhaust the program's.
int write_entries(JsonWriter& json, MountedVolume& volume, EntryPath& path, std::vector<ListingRecord> top,
                  bool recursive) {
  struct Level {
    std::vector<ListingRecord> records;
    std::size_t next = 0;
  };
  const bool human68k = fat_human68k_names(volume);
  std::vector<Level> levels;
  levels.push_back(Level{.records = std::move(top)});
  json.begin_array();
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.records.size()) {
      levels.pop_back();
      json.end_array();
      if (!levels.empty()) {
        json.end_object();
        path.pop_back();
      }
      continue;
    }
    const ListingRecord& record = level.records[level.next++];
    json.begin_object();
    write_entry_members(json, record, human68k);
    if (!recursive || !is_folder(record) || is_volume_label(record) || is_dot_record(record)) {
      json.end_object();
      continue;
    }
    path.push_back(record.index);
    std::vector<ListingRecord> inner;
    if (const ResultCode rc = fat_list_folder(volume, path, inner); rc < 0) {
      print_message(kMsgFolderInfoFailed, code_text(rc));
      return kCommandFailed;
    }
    json.key("entries");
    json.begin_array();
    levels.push_back(Level{.records = std::move(inner)});
  }
  return kCommandOk;
}

// The path walked as the listing walks it: each component names an entry
// of the folder reached; a file ends the walk there (the listing then shows
// that one entry).
int json_of_folder(VolumeSession& session, const std::vector<TextSlice>& components, bool recursive, JsonWriter& json) {
  MountedVolume& volume = session.volume;
  const bool human68k = fat_human68k_names(volume);
  EntryPath path;
  std::vector<ListingRecord> records;
  for (std::size_t level = 0;; ++level) {
    records.clear();
    if (const ResultCode rc = fat_list_folder(volume, path, records); rc < 0) {
      print_message(kMsgFolderInfoFailed, code_text(rc));
      return kCommandFailed;
    }
    if (level == components.size()) break;
    const ListingRecord* match = find_component(records, components[level], human68k);
    if (match == nullptr) {
      print_message(kMsgFolderNotFound);
      return kCommandFailed;
    }
    if (!is_folder(*match)) {
      records = {*match};
      recursive = false;
      break;
    }
    if (is_dot_name(components[level].view())) {
      print_message(kMsgFolderNotFound);
      return kCommandFailed;
    }
    path.push_back(match->index);
  }
  json.key("dialect").string(human68k ? "human68k" : "fat");
  json.key("fat_bits").number(static_cast<std::uint64_t>(fat_table_bits(volume)));
  json.key("entries");
  return write_entries(json, volume, path, std::move(records), recursive);
}

void write_floppies(JsonWriter& json, const std::vector<std::string>& descriptions) {
  json.key("floppies").begin_array();
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    json.begin_object().key("number").number(i).key("description").image_text(descriptions[i]).end_object();
  }
  json.end_array();
}

// The whole disk of a single floppy: the one "partition" every number
// selects.
void write_single_floppy(JsonWriter& json, const ImageHandle& handle) {
  const DiskGeometry geometry = front_end_geometry(handle);
  json.key("floppies").begin_array().begin_object();
  json.key("number").number(0);
  json.key("size").number(geometry.capacity());
  json.key("sector_count").number(geometry.total_sectors);
  json.key("sector_bytes").number(geometry.bytes_per_sector);
  json.end_object().end_array();
}

int json_of_disk(const ModeArguments& arguments) {
  ModeImage image;
  if (!open_mode_image(arguments.positional[0], true, image)) return 1;
  JsonWriter json;
  json.begin_object();
  switch (image.info.disk_kind) {
    case DiskKind::FloppySet: {
      std::vector<std::string> descriptions;
      if (!read_listed_floppies(image.handle, descriptions)) return 1;
      json.key("kind").string("floppy-set");
      write_floppies(json, descriptions);
      break;
    }
    case DiskKind::SingleFloppy:
      json.key("kind").string("floppy");
      write_single_floppy(json, image.handle);
      break;
    case DiskKind::Partitioned: {
      std::vector<PartitionSlot> slots;
      if (!read_listed_partitions(image.handle, image.info, slots)) return 1;
      json.key("kind").string("partitioned");
      json.key("scheme").string(scheme_report_name(image.info.scheme));
      json.key("partitions").begin_array();
      for (std::size_t i = 0; i < slots.size(); ++i) {
        json.begin_object();
        write_partition_members(json, i, image.info.scheme, slots[i]);
        json.end_object();
      }
      json.end_array();
      break;
    }
  }
  json.end_object();
  return json.print() ? 0 : 1;
}

int run_json(const ModeArguments& arguments) {
  const std::vector<std::string>& positional = arguments.positional;
  if (positional.size() == 1) {
    if (arguments.has("recursive")) {
      print_mode_failure(kJsonMode, "--recursive lists a folder: give a partition number");
      return 1;
    }
    return json_of_disk(arguments);
  }
  std::string sjis;
  std::vector<TextSlice> components;
  if (positional.size() == 3 && !parse_mode_image_path(positional[2], sjis, components)) return 1;
  JsonWriter json;
  const int result = run_on_volume(positional[0], positional[1], true, false, [&](VolumeSession& session) {
    json.begin_object();
    std::uint32_t number = 0;
    (void)parse_partition_number(positional[1], number);  // checked before the volume was chosen
    json.key("partition").number(number);
    json.key("path").image_text(sjis);
    const int listed = json_of_folder(session, components, arguments.has("recursive"), json);
    json.end_object();
    return listed;
  });
  if (result != 0) return result;
  return json.print() ? 0 : 1;
}

}  // namespace

std::string_view scheme_report_name(PartitionScheme scheme) {
  switch (scheme) {
    case PartitionScheme::PcAt:
      return "pc-at";
    case PartitionScheme::Pc98:
      return "pc-98";
    case PartitionScheme::FmTowns:
      return "fm-towns";
    case PartitionScheme::X68000:
      return "x68000";
  }
  return "unknown";
}

void write_partition_members(JsonWriter& json, std::size_t number, PartitionScheme scheme, const PartitionSlot& slot) {
  json.key("number").number(number);
  json.key("scheme").string(table_name(scheme, slot));
  write_type(json, scheme, slot);
  write_name(json, scheme, slot);
  json.key("selectable").boolean(slot.selectable);
  json.key("start").number(slot.offset);
  json.key("size").number(slot.size);
  const std::uint64_t sector = slot.sector_bytes != 0 ? slot.sector_bytes : 1;
  json.key("start_sector").number(slot.offset / sector);
  json.key("sector_count").number(slot.size / sector);
  json.key("sector_bytes").number(slot.sector_bytes);
}

const Mode kJsonMode{
    .name = "json",
    .summary = "the partitions, or a folder's entries, as JSON",
    .usage =
        "usage: rvx --json IMAGE\n"
        "       rvx --json IMAGE PART [PATH] [--recursive]\n"
        "The partitions (or floppies) of the image, or the entries of a folder of\n"
        "partition PART (the root when PATH is not given), as one JSON document in\n"
        "UTF-8 on standard output.\n"
        "  -r, --recursive   each folder with its entries, to the bottom of the tree\n",
    .options = kJsonOptions,
    .min_positional = 1,
    .max_positional = 3,
    .run = run_json,
};

}  // namespace rvx
