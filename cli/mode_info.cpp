// `rvx --info IMAGE [--json]`: what the image is and what it is made of.
//
// The image is opened as a survey of a writing open: every file the gate
// admits is opened to be read only, while the formats ask for what a
// writing command would ask for, so the list of files says which of them
// a writing command would write. Nothing is written, and the report reads
// the disk as the listing does.
#include "cli/mode_info.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/mode_json.h"
#include "cli/mode_volume.h"
#include "cli/mount_and_run.h"
#include "cli/run_command.h"
#include "image/format_table.h"
#include "image/host.h"
#include "text/terminal_text.h"

namespace rvx {
namespace {

constexpr ModeOption kInfoOptions[] = {{.name = "json", .short_name = '\0', .takes_value = false}};

const char* format_name(ImageType type) {
  const ImageFormat* format = image_format_for(type);
  return format != nullptr ? format->name : "unknown";
}

// The last component of a path: a bundle's descriptor is told from its
// storages by the name the bundle gives it.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// What an image the chain reads through is to the image that opened it.
std::string_view parent_role(ImageType opener) {
  switch (image_traits(opener).parent_role) {
    case ParentRole::BackingFile:
      return "backing file";
    case ParentRole::Base:
      return "base";
    case ParentRole::Parent:
      break;
  }
  return "parent";
}

// What a file an image names is to that image.
std::string_view companion_role(ImageType owner, std::string_view path) {
  switch (image_traits(owner).companion_role) {
    case CompanionRole::Extent:
      return "extent";
    case CompanionRole::SplitPart:
      return "split part";
    case CompanionRole::DataFile:
      return "data file";
    case CompanionRole::BundleFile:
      return last_component(path) == "DiskDescriptor.xml" ? "descriptor" : "bundle storage";
    case CompanionRole::Companion:
      break;
  }
  return "companion";
}

// The type of the image at `depth` of the chain: the handle's for the
// image named, which may have opened by a fallback outside any detection.
ImageType type_at(const OpenChain& chain, std::uint32_t depth, const ImageHandle& handle) {
  if (depth <= 1) return handle.type;
  for (const ChainFile& file : chain.files)
    if (file.depth == depth && file.kind == ChainFileKind::Image) return file.image_type;
  return kImageNone;
}

struct FileReport {
  std::string path;
  std::string role;
  std::uint32_t depth = 1;
  std::string format;  // for images: their container
  bool written = false;
};

std::vector<FileReport> file_reports(const OpenChain& chain, const ImageHandle& handle) {
  std::vector<FileReport> out;
  for (const ChainFile& file : chain.files) {
    FileReport report;
    report.path = file.path;
    report.depth = file.depth;
    const ImageType own = type_at(chain, file.depth, handle);
    switch (file.kind) {
      case ChainFileKind::Image:
        report.role = file.depth <= 1 ? "image" : parent_role(type_at(chain, file.depth - 1, handle));
        report.format = format_name(own);
        break;
      case ChainFileKind::Companion:
        report.role = companion_role(own, file.path);
        break;
      case ChainFileKind::Sidecar:
        report.role = "geometry sidecar";
        break;
    }
    // Only the image named and its own files are ever written; what it
    // reads through is opened to be read.
    const ImageType top = type_at(chain, 1, handle);
    report.written =
        file.for_writing && file.depth <= 1 && !image_traits(top).read_only_format && !image_never_written(handle);
    out.push_back(std::move(report));
  }
  return out;
}

std::string_view kind_name(DiskKind kind) {
  switch (kind) {
    case DiskKind::SingleFloppy:
      return "floppy";
    case DiskKind::FloppySet:
      return "floppy-set";
    case DiskKind::Partitioned:
      break;
  }
  return "partitioned";
}

// The file-system dialect the mount takes the volume in `range` for.
std::string dialect_of(const ImageHandle& handle, const OpenedImageInfo& info, const DiskRange& range) {
  MountedVolume volume;
  if (try_mount_volume(handle, info, range, volume) != kOk) return "unknown";
  std::string dialect = fat_human68k_names(volume) ? "Human68k" : "FAT" + std::to_string(fat_table_bits(volume));
  fat_unmount(volume);
  return dialect;
}

struct VolumeReport {
  std::size_t number = 0;
  PartitionSlot slot;  // partitions
  std::string floppy;  // floppies of a set: the description
  std::string dialect;
};

// Every partition or floppy with the dialect of its volume. False after the
// listing form's message when the table or the set cannot be read.
bool volume_reports(ModeImage& image, std::vector<VolumeReport>& out) {
  switch (image.info.disk_kind) {
    case DiskKind::SingleFloppy: {
      const DiskRange whole{.offset = 0, .size = front_end_geometry(image.handle).capacity()};
      VolumeReport report;
      report.dialect = dialect_of(image.handle, image.info, whole);
      out.push_back(std::move(report));
      return true;
    }
    case DiskKind::FloppySet: {
      std::vector<std::string> descriptions;
      if (!read_listed_floppies(image.handle, descriptions)) return false;
      for (std::size_t i = 0; i < descriptions.size(); ++i) {
        VolumeReport report;
        report.number = i;
        report.floppy = descriptions[i];
        report.dialect = "unknown";
        if (select_floppy(image.handle, static_cast<std::uint32_t>(i)) >= 0) {
          const DiskRange whole{.offset = 0, .size = front_end_geometry(image.handle).capacity()};
          report.dialect = dialect_of(image.handle, image.info, whole);
        }
        out.push_back(std::move(report));
      }
      return true;
    }
    case DiskKind::Partitioned:
      break;
  }
  std::vector<PartitionSlot> slots;
  if (!read_listed_partitions(image.handle, image.info, slots)) return false;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    VolumeReport report;
    report.number = i;
    report.slot = slots[i];
    report.dialect = "unknown";
    if (slots[i].selectable) {
      report.dialect = dialect_of(image.handle, image.info, {.offset = slots[i].offset, .size = slots[i].size});
    }
    out.push_back(std::move(report));
  }
  return true;
}

struct InfoReport {
  std::string container;
  std::string variant;
  DiskGeometry geometry;
  DiskKind kind = DiskKind::Partitioned;
  PartitionScheme scheme = PartitionScheme::PcAt;
  std::vector<VolumeReport> volumes;
  std::vector<FileReport> files;
};

// The variant of a container the type code does not tell: the image it
// reads through (a child of it), and the files of its own beside it (a
// split or flat disk's extents, a data file); "single file" when neither.
std::string variant_of(const std::vector<FileReport>& files) {
  std::string variant;
  for (const FileReport& file : files)
    if (file.depth == 2) variant = "child of " + file.format;
  std::vector<std::pair<std::string, int>> own;  // role, count, in the order first seen
  for (const FileReport& file : files) {
    if (file.depth != 1 || file.role == "image") continue;
    auto it = std::find_if(own.begin(), own.end(), [&](const auto& seen) { return seen.first == file.role; });
    if (it == own.end()) it = own.insert(own.end(), {file.role, 0});
    ++it->second;
  }
  for (const auto& [role, count] : own) {
    if (!variant.empty()) variant += ", ";
    variant += std::to_string(count) + " " + role + (count == 1 ? "" : "s");
  }
  return variant.empty() ? "single file" : variant;
}

bool print_json(const InfoReport& report) {
  JsonWriter json;
  json.begin_object();
  json.key("container").string(report.container);
  json.key("variant").string(report.variant);
  json.key("geometry").begin_object();
  json.key("sectors").number(report.geometry.total_sectors);
  json.key("heads").number(report.geometry.heads);
  json.key("sectors_per_track").number(report.geometry.sectors_per_track);
  json.key("sector_bytes").number(report.geometry.bytes_per_sector);
  json.end_object();
  json.key("size").number(report.geometry.capacity());
  json.key("kind").string(kind_name(report.kind));
  json.key("scheme");
  if (report.kind == DiskKind::Partitioned) {
    json.string(scheme_report_name(report.scheme));
  } else {
    json.null();
  }
  json.key(report.kind == DiskKind::Partitioned ? "partitions" : "floppies").begin_array();
  for (const VolumeReport& volume : report.volumes) {
    json.begin_object();
    if (report.kind == DiskKind::Partitioned) {
      write_partition_members(json, volume.number, report.scheme, volume.slot);
    } else {
      json.key("number").number(volume.number);
      if (report.kind == DiskKind::FloppySet) json.key("description").image_text(volume.floppy);
    }
    json.key("dialect").string(volume.dialect);
    json.end_object();
  }
  json.end_array();
  json.key("files").begin_array();
  for (const FileReport& file : report.files) {
    json.begin_object();
    json.key("path").string(file.path);
    json.key("role").string(file.role);
    json.key("depth").number(file.depth);
    if (!file.format.empty()) json.key("format").string(file.format);
    json.key("written").boolean(file.written);
    json.end_object();
  }
  json.end_array();
  json.end_object();
  return json.print();
}

void print_volume_line(const InfoReport& report, const VolumeReport& volume) {
  if (report.kind != DiskKind::Partitioned) {
    std::printf("floppy %zu:", volume.number);
    if (report.kind == DiskKind::FloppySet) std::printf(" [%s]", shown_image_text(volume.floppy).c_str());
    std::printf(" %s\n", volume.dialect.c_str());
    return;
  }
  std::printf("partition %zu:%s, %" PRIu64 " bytes at %" PRIu64 ", %s\n", volume.number,
              shown_image_text(volume.slot.listed).c_str(), volume.slot.size, volume.slot.offset,
              volume.dialect.c_str());
}

bool print_text(const InfoReport& report) {
  const DiskGeometry& g = report.geometry;
  std::printf("container: %s (%s)\n", report.container.c_str(), report.variant.c_str());
  std::printf("geometry: %" PRIu64 " sectors of %u bytes, %u heads, %u sectors per track\n", g.total_sectors,
              g.bytes_per_sector, g.heads, g.sectors_per_track);
  std::printf("size: %" PRIu64 " bytes\n", g.capacity());
  if (report.kind == DiskKind::Partitioned) {
    std::printf("disk: partitioned, %s\n", std::string(scheme_report_name(report.scheme)).c_str());
  } else {
    std::printf("disk: %s\n", std::string(kind_name(report.kind)).c_str());
  }
  for (const VolumeReport& volume : report.volumes) print_volume_line(report, volume);
  for (const FileReport& file : report.files) {
    // The path is the host's bytes, as the user typed it.
    std::printf("file: %s, %s: %s\n", file.role.c_str(), file.written ? "written" : "read only", file.path.c_str());
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

int run_info(const ModeArguments& arguments) {
  OpenChain chain;
  chain.survey = true;
  ModeImage image;
  if (!open_mode_image(arguments.positional[0], false, image, &chain)) return 1;
  InfoReport report;
  report.container = format_name(image.handle.type);
  if (image_traits(image.handle.type).use == ImageUse::ByInnerType) {
    report.container += std::string(" over ") + format_name(image_inner_type(image.handle));
  }
  report.geometry = front_end_geometry(image.handle);
  report.kind = image.info.disk_kind;
  report.scheme = image.info.scheme;
  report.files = file_reports(chain, image.handle);
  report.variant = variant_of(report.files);
  if (!volume_reports(image, report.volumes)) return 1;
  return (arguments.has("json") ? print_json(report) : print_text(report)) ? 0 : 1;
}

}  // namespace

const Mode kInfoMode{
    .name = "info",
    .summary = "the container, geometry, partitions and files of an image",
    .usage =
        "usage: rvx --info IMAGE [--json]\n"
        "The container of the image, the disk's geometry and size, its partitions\n"
        "(or floppies) with the file system of each, and every file the image\n"
        "consists of or reads through, with its role and whether a writing command\n"
        "would write it. Nothing is written.\n"
        "  --json   the same as one JSON document in UTF-8\n",
    .options = kInfoOptions,
    .min_positional = 1,
    .max_positional = 1,
    .run = run_info,
};

}  // namespace rvx
