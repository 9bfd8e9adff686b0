// rvx --formats: every container rvx knows, with its extensions and what
// rvx does with it (read, write, create), from the detector's format table
// and the table of creators.
#include <cstdio>
#include <string>

#include "cli/mode.h"
#include "formats/create/container_creators.h"
#include "image/format_table.h"

namespace rvx {

namespace {

// The --format names that create a container the image layer opens as `type`.
std::string creator_names(ImageType type, bool& read_only) {
  std::string names;
  read_only = false;
  for (const ContainerCreator& row : container_creators()) {
    const bool fixed_kind = row.fixed_opened_as == type;
    if (row.opened_as != type && !fixed_kind) continue;
    if (row.create == nullptr) {
      read_only = true;
      continue;
    }
    if (!names.empty()) names += ',';
    names += row.name;
    if (fixed_kind) names += " --fixed";
  }
  if (!names.empty()) read_only = false;  // some of its kinds are written
  return names;
}

void print_row(const char* name, const std::string& extensions, ImageType type) {
  bool read_only = false;
  const std::string creators = creator_names(type, read_only);
  std::string does = read_only ? "read" : "read, write";
  if (!creators.empty()) does += ", create (--format " + creators + ")";
  std::printf("%-18s %-22s %s\n", name, extensions.empty() ? "-" : extensions.c_str(), does.c_str());
}

int run_formats(const ModeArguments&) {
  std::printf("%-18s %-22s %s\n", "Container", "Extensions", "rvx does");
  for (ImageType type = 0; type < kImageTableSize; ++type) {
    const ImageFormat* format = image_format_for(type);
    if (format == nullptr || format->ops == nullptr) continue;
    print_row(format->name, format_extensions(type), type);
  }
  print_row(image_format_for(kImageFlat)->name, "(any)", kImageFlat);
  print_row(image_format_for(kImageOverlay)->name, "", kImageOverlay);
  return 0;
}

constexpr const char kUsage[] =
    "Usage: rvx --formats\n"
    "Lists every container rvx knows: its extensions, and whether rvx reads it,\n"
    "writes it and creates it (with the --format name that --create takes).\n";

}  // namespace

extern const Mode kFormatsMode;
const Mode kFormatsMode = {
    .name = "formats",
    .summary = "list every container with its extensions and what rvx does with it",
    .usage = kUsage,
    .options = {},
    .min_positional = 0,
    .max_positional = 0,
    .run = run_formats,
};

}  // namespace rvx
