// Mount, listing and get on a FAT volume held in memory. The volume's stream
// refuses writes, so any write attempt of these read-only operations shows.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fat/fat_api.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/harnesses.h"
#include "ops/file_command.h"
#include "partition/x68k_disk.h"

namespace rvx::fuzz {
namespace {

constexpr std::uint32_t kSectorSizes[] = {512, 256, 1024, 2048};
constexpr std::uint8_t kHuman68kBit = 0x01;
constexpr std::uint8_t kCommandsBit = 0x08;
constexpr std::uint8_t kWriteBit = 0x10;
// The volume's partition ends halfway through the disk: nothing past its end
// may be written.
constexpr std::uint8_t kHalfRangeBit = 0x20;
constexpr std::uint64_t kOverlayBlockBytes = 512;  // the unit an OverlayDisk keeps written bytes in
// Volumes up to 64 MiB: room for FAT32's 65525 clusters of 512 bytes. A
// table on the disk is loaded whole, so the allocation limit of the runs
// (96 MiB) then tells a real table from a size taken unchecked.
constexpr std::uint64_t kMaxVolume = 64u << 20;
constexpr std::uint8_t kFolderAttribute = 0x10;

// Bounds of the walk, so that a folder tree with cycles ends.
constexpr std::size_t kMaxDepth = 6;
constexpr std::uint32_t kMaxListings = 64;
constexpr std::uint32_t kMaxGets = 128;

struct Walk {
  MountedVolume& volume;
  std::string out_folder;
  HostFolder out;  // out_folder, opened once
  std::uint32_t listings = 0;
  std::uint32_t gets = 0;
};

bool is_dot_entry(const ListingRecord& record) {
  return std::strcmp(record.short_name, ".") == 0 || std::strcmp(record.short_name, "..") == 0 ||
         std::strcmp(record.human68k_name, ".") == 0 || std::strcmp(record.human68k_name, "..") == 0;
}

void walk_folder(Walk& walk, EntryPath& path) {
  if (walk.listings >= kMaxListings) return;
  ++walk.listings;
  std::vector<ListingRecord> records;
  if (fat_list_folder(walk.volume, path, records) != kOk) return;
  for (const ListingRecord& record : records) {
    if ((record.attributes & kFolderAttribute) != 0) {
      if (is_dot_entry(record) || path.size() >= kMaxDepth) continue;
      path.push_back(record.index);
      walk_folder(walk, path);
      path.pop_back();
    } else if (walk.gets < kMaxGets) {
      ++walk.gets;
      (void)fat_get_file(walk.volume, path, walk.out, record.index);
      clear_folder(walk.out_folder);
    }
  }
  // Indexes that name no folder: past the end, and a file's when there is one.
  std::vector<ListingRecord> ignored;
  path.push_back(static_cast<std::uint32_t>(records.size()) + 1);
  (void)fat_list_folder(walk.volume, path, ignored);
  path.pop_back();
}

void run_commands(MountedVolume& volume, const std::string& out_folder) {
  const std::vector<TextSlice> root;
  (void)run_file_command(CommandAction::ListFolder, volume, root, nullptr, false);
  (void)run_file_command(CommandAction::Get, volume, root, out_folder.c_str(), false);
  clear_folder(out_folder);
}

// Host items to put: a file with a long name and a small folder tree.
const std::string& put_sources() {
  static const std::string folder = [] {
    const std::string& base = input_folder();
    std::filesystem::create_directories(base + "/tree/inner");
    const std::string text(1500, 'p');
    for (const char* name : {"/Put Me.txt", "/tree/a.txt", "/tree/b.txt", "/tree/inner/c.txt"})
      std::ofstream(base + name, std::ios::binary) << text;
    return base;
  }();
  return folder;
}

// Put and delete on the volume, then the read-only commands over what they
// left.
void run_writes(MountedVolume& volume, const std::string& out_folder) {
  const std::vector<TextSlice> root;
  const std::string file = put_sources() + "/Put Me.txt";
  const std::string tree = put_sources() + "/tree";
  (void)run_file_command(CommandAction::Put, volume, root, file.c_str(), true);
  (void)run_file_command(CommandAction::Put, volume, root, tree.c_str(), false);
  const std::string name = "TREE";
  const std::vector<TextSlice> tree_path{TextSlice(name)};
  (void)run_file_command(CommandAction::Put, volume, tree_path, file.c_str(), false);
  std::vector<ListingRecord> records;
  if (fat_list_folder(volume, {}, records) == kOk && !records.empty())
    (void)fat_delete_entry(volume, {}, records.front().index);
  run_commands(volume, out_folder);
  (void)run_file_command(CommandAction::Delete, volume, root, nullptr, false);
  run_commands(volume, out_folder);
}

}  // namespace

std::string check_mount(const std::uint8_t* bytes, std::size_t size) {
  PackedInput input;
  if (!unpack(bytes, size, input)) return {};
  input.length = std::min(input.length, kMaxVolume);
  ViewDisk disk;
  disk.input = &input;
  OverlayDisk overlay;
  overlay.input = &input;
  const bool human68k = (input.selector & kHuman68kBit) != 0;
  const bool writes = (input.selector & kWriteBit) != 0;
  const std::uint32_t bytes_per_sector = kSectorSizes[(input.selector >> 1) & 3];
  ImageHandle handle;
  if ((writes ? open_overlay_image(handle, overlay, bytes_per_sector)
              : open_view_image(handle, disk, bytes_per_sector)) != kOk)
    return {};
  DiskGeometry geometry;
  image_geometry(handle, geometry);
  std::uint64_t range = geometry.capacity();
  if ((input.selector & kHalfRangeBit) != 0) range = range / 2 / bytes_per_sector * bytes_per_sector;
  const std::string out_folder = scratch_folder();
  clear_folder(out_folder);
  {
    MountedVolume volume;
    // Human68k volumes go through the boot examination as the front end
    // mounts them: a boot sector of a known kind becomes a prepared record.
    X68kBootRecord record{};
    const bool prepared = human68k && prepare_x68k_boot_record(handle, 0, record) == X68kBootExamination::Prepared;
    if (fat_mount(volume, handle, 0, range, prepared ? &record : nullptr, human68k) == kOk) {
      if (writes) {
        run_writes(volume, out_folder);
      } else if ((input.selector & kCommandsBit) != 0) {
        run_commands(volume, out_folder);
      } else {
        Walk walk{.volume = volume, .out_folder = out_folder, .out = {}};
        (void)host_open_folder(out_folder.c_str(), walk.out);
        EntryPath path;
        walk_folder(walk, path);
      }
      fat_unmount(volume);
    }
  }
  clear_folder(out_folder);
  if (disk.write_attempts != 0) return "a read-only command wrote to the volume";
  for (const auto& written : overlay.blocks) {
    if (written.first * kOverlayBlockBytes >= range) return "a write left the volume's partition";
  }
  return {};
}

}  // namespace rvx::fuzz
