// The detector and the format opens, on an image file of every extension
// group, read-only and read-write.
#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <vector>

#include "cli/open_image.h"
#include "cli/run_command.h"
#include "formats/vm/vhd.h"
#include "formats/vm/vhdx.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/harnesses.h"
#include "image/image_handle.h"
#include "text/byte_order.h"

namespace rvx::fuzz {
namespace {

// Every extension the detector knows, the floppy-dump extensions of the
// front end, one unknown extension and none.
constexpr std::array<const char*, 37> kExtensions = {
    "vmdk", "dsk", "vhdx", "vhd", "qcow", "qcow2", "hdd", "vdi", "hdi", "thd", "nhd", "slh", "h0",
    "h1",   "h2",  "h3",   "h4",  "fdi",  "d88",   "nfd", "dcu", "dcp", "2hd", "2dd", "2d",  "imz",
    "dim",  "rom", "flp",  "vfd", "tfd",  "xdf",   "bin", "hdm", "ima", "img", "",
};
constexpr std::uint8_t kReadWriteBit = 0x40;
constexpr std::uint8_t kFrontEndBit = 0x80;
constexpr std::uint32_t kLargestSector = 65536;
constexpr std::uint32_t kMaxFloppies = 32;

std::string image_path_for(std::uint8_t selector) {
  const std::string ext = detect_extension(selector);
  return scratch_folder() + "/image" + (ext.empty() ? "" : "." + ext);
}

std::uint32_t transfer_length(const DiskGeometry& geometry) {
  const std::uint32_t bps = geometry.bytes_per_sector;
  return bps != 0 && bps <= kLargestSector ? bps : 512;
}

// Sector-aligned offsets spread over the disk: start, second sector, middle,
// last sector.
std::vector<std::uint64_t> probe_offsets(const DiskGeometry& geometry, std::uint32_t length) {
  std::vector<std::uint64_t> offsets;
  const std::uint64_t capacity = geometry.capacity();
  if (capacity < length) return offsets;
  const std::uint64_t sectors = capacity / length;
  for (const std::uint64_t sector : {std::uint64_t{0}, std::uint64_t{1}, sectors / 2, sectors - 1})
    if (sector < sectors && std::find(offsets.begin(), offsets.end(), sector * length) == offsets.end())
      offsets.push_back(sector * length);
  return offsets;
}

// A range picked by the input's own bytes: any offset below the capacity,
// any length up to two sectors, not necessarily aligned.
void read_picked_range(const ImageHandle& handle, const DiskGeometry& geometry, std::uint32_t length,
                       std::uint64_t pick) {
  const std::uint64_t capacity = geometry.capacity();
  if (capacity == 0) return;
  const std::uint64_t offset = pick % capacity;
  const auto picked = static_cast<std::uint32_t>((pick >> 40) % (2 * std::uint64_t{length}) + 1);
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(picked, capacity - offset));
  std::vector<std::uint8_t> buffer(count);
  (void)image_read(handle, offset, count, buffer.data());
}

std::string read_everywhere(const ImageHandle& handle, std::uint64_t pick) {
  DiskGeometry geometry;
  image_geometry(handle, geometry);
  const std::uint32_t length = transfer_length(geometry);
  std::vector<std::uint8_t> buffer(length);
  for (const std::uint64_t offset : probe_offsets(geometry, length))
    (void)image_read(handle, offset, length, buffer.data());
  read_picked_range(handle, geometry, length, pick);
  const std::uint64_t capacity = geometry.capacity();
  if (image_read(handle, capacity, length, buffer.data()) == kOk) return "a read past the capacity reported success";
  if (image_read(handle, UINT64_MAX - length / 2, length, buffer.data()) == kOk)
    return "a read at an overflowing offset reported success";
  return {};
}

std::string visit_floppies(ImageHandle& handle, std::uint64_t pick) {
  std::vector<std::string> slots;
  if (describe_floppies(handle, slots) != kOk) return {};
  if (slots.size() > kMaxFloppies) return "more than 32 floppy descriptions";
  for (std::uint32_t number = 0; number < slots.size(); ++number) {
    if (select_floppy(handle, number) != kOk) continue;
    if (std::string broken = read_everywhere(handle, pick); !broken.empty()) return broken;
  }
  (void)select_floppy(handle, static_cast<std::uint32_t>(slots.size()));
  return {};
}

std::vector<std::uint8_t> pattern_for(std::uint64_t offset, std::uint32_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(0xA5 ^ (offset >> 9) ^ (i * 7));
  return bytes;
}

struct WrittenSector {
  std::uint64_t offset;
  std::uint32_t length;
};

// Writes a pattern at a few offsets; what a write accepted must read back.
std::string write_and_read_back(const ImageHandle& handle, std::vector<WrittenSector>& written) {
  DiskGeometry geometry;
  image_geometry(handle, geometry);
  const std::uint32_t length = transfer_length(geometry);
  std::vector<std::uint8_t> back(length);
  for (const std::uint64_t offset : probe_offsets(geometry, length)) {
    const std::vector<std::uint8_t> pattern = pattern_for(offset, length);
    if (image_write(handle, offset, length, pattern.data()) != kOk) continue;
    written.push_back({offset, length});
    if (image_read(handle, offset, length, back.data()) != kOk) return "a written sector could not be read back";
    if (back != pattern) return "a written sector read back different";
  }
  const std::vector<std::uint8_t> pattern = pattern_for(0, length);
  if (image_write(handle, geometry.capacity(), length, pattern.data()) == kOk)
    return "a write past the capacity reported success";
  return {};
}

constexpr std::uint32_t kNoFloppy = UINT32_MAX;

// In a floppy set, one floppy picked by the input's bytes is written; the
// number of the floppy selected, or kNoFloppy.
std::uint32_t select_picked_floppy(ImageHandle& handle, std::uint64_t pick) {
  std::vector<std::string> slots;
  if (describe_floppies(handle, slots) != kOk || slots.empty()) return kNoFloppy;
  const auto number = static_cast<std::uint32_t>(pick % slots.size());
  return select_floppy(handle, number) == kOk ? number : kNoFloppy;
}

// After a close, the written sectors must be on the file: the image opens
// again (as the same type and geometry, the same floppy of a set) and reads
// them back.
std::string check_persisted(const std::string& path, ImageType type, const DiskGeometry& geometry,
                            const std::vector<WrittenSector>& written, std::uint32_t floppy) {
  ImageHandle again;
  OpenedImageInfo info;
  if (open_image(true, info, again, path.c_str()) != kOk) return "the written image no longer opens";
  if (floppy != kNoFloppy && again.type == type && select_floppy(again, floppy) != kOk)
    return "the written floppy can no longer be selected";
  DiskGeometry now;
  image_geometry(again, now);
  // Headerless images can be taken for another type once their data changed.
  if (again.type != type || now.capacity() != geometry.capacity()) return {};
  for (const WrittenSector& sector : written) {
    std::vector<std::uint8_t> back(sector.length);
    if (image_read(again, sector.offset, sector.length, back.data()) != kOk)
      return "a written sector could not be read after reopening";
    if (back != pattern_for(sector.offset, sector.length)) return "a written sector was lost when the image closed";
  }
  return {};
}

// Disks up to this size are also copied out whole (G and BG), which writes
// up to their size to the output folder.
constexpr std::uint64_t kMaxCopiedDisk = 8u << 20;

// The read-only commands as the command line runs them: the partition list,
// the root listings of the first two partitions, and on small disks a get of
// everything and a raw get of the first partition.
void run_front_end(ImageHandle& handle, const OpenedImageInfo& info) {
  const std::vector<TextSlice> root;
  const std::string flat_file = output_folder() + "/flat.bin";
  struct Run {
    CommandAction action;
    std::uint32_t partition;
    const char* target;
  };
  std::vector<Run> runs = {{CommandAction::PartitionList, 0, nullptr},
                           {CommandAction::ListFolder, 0, nullptr},
                           {CommandAction::ListFolder, 1, nullptr}};
  DiskGeometry geometry;
  image_geometry(handle, geometry);
  if (geometry.capacity() <= kMaxCopiedDisk) {
    runs.push_back({CommandAction::Get, 0, output_folder().c_str()});
    runs.push_back({CommandAction::RawGet, 0, flat_file.c_str()});
  }
  for (const Run& run : runs) {
    const CommandRequest request{
        .action = run.action, .partition = run.partition, .components = &root, .target = run.target};
    (void)run_command(handle, info, request);
    clear_folder(output_folder());
  }
}

// Eight bytes of the input's first record pick the odd range.
std::uint64_t pick_of(const PackedInput& input) {
  std::uint64_t pick = 0x9E3779B97F4A7C15ull;
  if (input.records.empty()) return pick;
  for (const std::uint8_t byte :
       input.records.front().bytes.first(std::min<std::size_t>(8, input.records.front().bytes.size())))
    pick = (pick ^ byte) * 0x100000001B3ull;
  return pick;
}

// Sector-index images come with a data file beside them: for their
// extensions the packed disk's first 64 KiB are the index file and the rest
// is the data file, named like the image with the extension ".DAT".
constexpr std::uint64_t kIndexFileBytes = 65536;

bool has_data_file(std::uint8_t selector) {
  const std::string ext = detect_extension(selector);
  return ext == "2hd" || ext == "2dd" || ext == "2d";
}

std::string data_file_of(const std::string& path) { return path.substr(0, path.rfind('.')) + ".DAT"; }

// The bytes [from, to) of a packed disk as a packed disk of their own.
PackedInput packed_slice(const PackedInput& input, std::uint64_t from, std::uint64_t to) {
  PackedInput slice;
  slice.selector = input.selector;
  slice.length = input.length > from ? std::min(input.length, to) - from : 0;
  for (const PackedRecord& record : input.records) {
    const std::uint64_t begin = std::max(record.offset, from);
    const std::uint64_t end = std::min(record.offset + record.bytes.size(), to);
    if (begin >= end) continue;
    slice.records.push_back({begin - from, record.bytes.subspan(begin - record.offset, end - begin)});
  }
  return slice;
}

bool write_image_files(const std::string& path, const PackedInput& input) {
  if (!has_data_file(input.selector)) return write_packed_file(path, input);
  return write_packed_file(path, packed_slice(input, 0, kIndexFileBytes)) &&
         write_packed_file(data_file_of(path), packed_slice(input, kIndexFileBytes, UINT64_MAX));
}

std::string check_read_only(const std::string& path, bool front_end, std::uint64_t pick) {
  const std::string folder_before = folder_listing(scratch_folder());
  const FileSnapshot before = snapshot_file(path);
  const FileSnapshot data_before = snapshot_file(data_file_of(path));
  {
    ImageHandle handle;
    OpenedImageInfo info;
    if (open_image(true, info, handle, path.c_str()) == kOk) {
      if (std::string broken = read_everywhere(handle, pick); !broken.empty()) return broken;
      if (std::string broken = visit_floppies(handle, pick); !broken.empty()) return broken;
      if (front_end) run_front_end(handle, info);
    }
    image_close(handle);
  }
  if (std::string changed = compare_snapshots(before, snapshot_file(path)); !changed.empty())
    return "read-only open: " + changed;
  if (std::string changed = compare_snapshots(data_before, snapshot_file(data_file_of(path))); !changed.empty())
    return "read-only open, the data file: " + changed;
  if (folder_listing(scratch_folder()) != folder_before) return "read-only open: files appeared beside the image";
  return {};
}

std::string check_read_write(const std::string& path, std::uint64_t pick) {
  std::vector<WrittenSector> written;
  ImageType type = kImageNone;
  DiskGeometry geometry;
  std::uint32_t floppy = kNoFloppy;
  {
    ImageHandle handle;
    OpenedImageInfo info;
    if (open_image(false, info, handle, path.c_str()) != kOk) return {};
    type = handle.type;
    floppy = select_picked_floppy(handle, pick);
    image_geometry(handle, geometry);
    if (std::string broken = write_and_read_back(handle, written); !broken.empty()) return broken;
    // As a writing command does before its success: images held in memory
    // reach their file here, and what is not flushed is not kept.
    if (image_flush(handle) != kOk) written.clear();
    image_close(handle);
  }
  if (written.empty()) return {};
  return check_persisted(path, type, geometry, written, floppy);
}

// A parent for differencing VHD inputs, which name it as "parent.vhd" in
// the image's folder: a fixed VHD of 128 sectors (1 x 4 x 32), each sector
// holding its number, shorter than most children.
bool write_companion_parent() {
  constexpr std::uint32_t kSectors = 128;
  std::vector<std::uint8_t> bytes(kSectors * 512 + 512);
  for (std::uint32_t s = 0; s < kSectors; ++s) store_le32(&bytes[s * 512], s + 1);
  std::uint8_t* f = &bytes[kSectors * 512];
  std::copy_n("conectix", 8, f);
  store_be32(f + 12, kVhdVersion);
  store_be64(f + 16, kVhdNoDataOffset);
  store_be64(f + 40, kSectors * 512);
  store_be64(f + 48, kSectors * 512);
  store_be16(f + 56, 1);
  f[58] = 4;
  f[59] = 32;
  store_be32(f + 60, kVhdDiskFixed);
  store_be32(f + 64, vhd_checksum(std::span<const std::uint8_t>(f, 512), 64));
  PackedInput parent;
  parent.length = bytes.size();
  parent.records.push_back({.offset = 0, .bytes = bytes});
  return write_packed_file(scratch_folder() + "/parent.vhd", parent);
}

// A parent for differencing VHDX inputs, "parent.vhdx" in the image's
// folder: a 2 MiB disk of 1 MiB blocks, block 0 stored at 3 MiB (its
// first sectors holding their numbers), block 1 a zero block. Built once.
struct VhdxParentPieces {
  PackedInput parent;
  std::vector<std::vector<std::uint8_t>> pieces;
};

VhdxParentPieces make_vhdx_parent() {
  constexpr std::uint32_t kMiB = 1u << 20;
  VhdxParentPieces made;
  made.parent.length = 4 * std::uint64_t{kMiB};
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> records;
  const auto add = [&records](std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    records.emplace_back(offset, std::move(bytes));
  };
  add(0, {'v', 'h', 'd', 'x', 'f', 'i', 'l', 'e'});
  for (int i = 0; i < 2; ++i) {
    std::vector<std::uint8_t> h(kVhdxHeaderBytes, 0);
    std::copy_n("head", 4, h.begin());
    store_le64(&h[8], static_cast<std::uint64_t>(i + 1));
    store_le16(&h[66], 1);
    store_le32(&h[4], vhdx_crc32c(h, 4));
    add(kVhdxHeaderAt[i], std::move(h));
  }
  // BAT at 1 MiB, metadata at 2 MiB, each 1 MiB long.
  constexpr std::uint8_t kBat[16] = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                                     0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
  constexpr std::uint8_t kMetadata[16] = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                          0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
  std::vector<std::uint8_t> regions(kVhdxRegionTableBytes, 0);
  std::copy_n("regi", 4, regions.begin());
  store_le32(&regions[8], 2);
  std::copy_n(kBat, 16, &regions[16]);
  store_le64(&regions[32], kMiB);
  store_le32(&regions[40], kMiB);
  std::copy_n(kMetadata, 16, &regions[48]);
  store_le64(&regions[64], 2 * std::uint64_t{kMiB});
  store_le32(&regions[72], kMiB);
  store_le32(&regions[4], vhdx_crc32c(regions, 4));
  add(kVhdxRegionTableAt[0], regions);
  add(kVhdxRegionTableAt[1], regions);
  std::vector<std::uint8_t> bat(16, 0);
  store_le64(&bat[0], 3 * std::uint64_t{kMiB} | 6);
  store_le64(&bat[8], 2);
  add(kMiB, std::move(bat));
  // File parameters, disk size, logical and physical sector sizes.
  constexpr std::uint8_t kItems[4][16] = {
      {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D, 0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B},
      {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48, 0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8},
      {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47, 0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F},
      {0xC7, 0x48, 0xA3, 0xCD, 0x5D, 0x44, 0x71, 0x44, 0x9C, 0xC9, 0xE9, 0x88, 0x52, 0x51, 0xC5, 0x56}};
  std::vector<std::uint8_t> metadata(kVhdxMetadataTableBytes + 32, 0);
  std::copy_n("metadata", 8, metadata.begin());
  store_le16(&metadata[10], 4);
  const std::uint32_t item_offsets[4] = {0, 8, 16, 20};
  const std::uint32_t item_lengths[4] = {8, 8, 4, 4};
  for (int i = 0; i < 4; ++i) {
    std::copy_n(kItems[i], 16, &metadata[32 + 32 * i]);
    store_le32(&metadata[48 + 32 * i], kVhdxMetadataTableBytes + item_offsets[i]);
    store_le32(&metadata[52 + 32 * i], item_lengths[i]);
  }
  std::uint8_t* items = &metadata[kVhdxMetadataTableBytes];
  store_le32(items, kMiB);
  store_le64(items + 8, 2 * std::uint64_t{kMiB});
  store_le32(items + 16, 512);
  store_le32(items + 20, 512);
  add(2 * std::uint64_t{kMiB}, std::move(metadata));
  std::vector<std::uint8_t> block(8 * 512);
  for (std::uint32_t s = 0; s < 8; ++s) store_le32(&block[s * 512], s + 1);
  add(3 * std::uint64_t{kMiB}, std::move(block));
  for (auto& [offset, bytes] : records) {
    made.pieces.push_back(std::move(bytes));
    made.parent.records.push_back({.offset = offset, .bytes = made.pieces.back()});
  }
  return made;
}

bool write_companion_vhdx_parent() {
  static const VhdxParentPieces made = make_vhdx_parent();
  return write_packed_file(scratch_folder() + "/parent.vhdx", made.parent);
}

}  // namespace

const char* detect_extension(std::uint8_t selector) { return kExtensions[(selector & 0x3F) % kExtensions.size()]; }

std::string check_detect(const std::uint8_t* bytes, std::size_t size) {
  PackedInput input;
  if (!unpack(bytes, size, input)) return {};
  clear_folder(scratch_folder());
  const std::string path = image_path_for(input.selector);
  if (!write_companion_parent() || !write_companion_vhdx_parent() || !write_image_files(path, input)) return {};
  std::string broken = (input.selector & kReadWriteBit) != 0
                           ? check_read_write(path, pick_of(input))
                           : check_read_only(path, (input.selector & kFrontEndBit) != 0, pick_of(input));
  clear_folder(scratch_folder());
  return broken;
}

}  // namespace rvx::fuzz
