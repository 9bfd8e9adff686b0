#include "formats/create/create_kit.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <random>

namespace rvx {

namespace {

constexpr std::uint32_t kZeroPieceBytes = 65536;

// 2D and 2DD floppies of 8 and 9 sectors, the 2HC, the PC-98 2HD of 77
// cylinders of 8 sectors of 1024 bytes, the 2HS of 9 such sectors, the
// 1.44 MB and the 2.88 MB floppy.
constexpr FloppyMedia kFloppyMedia[] = {
    {"2D", 40, 8, 512, 0xFF, 0x00, 0, 0xFF, 0xFF},     {"2D9", 40, 9, 512, 0xFD, 0x00, 0, 0xFF, 0xFF},
    {"2DD", 80, 8, 512, 0xFB, 0x10, 4, 0xFF, 0x10},    {"720K", 80, 9, 512, 0xF9, 0x10, 5, 0xFF, 0x10},
    {"2HC", 80, 15, 512, 0xF9, 0x20, 2, 2, 0x90},      {"2HD", 77, 8, 1024, 0xFE, 0x20, 1, 0, 0x90},
    {"2HS", 80, 9, 1024, 0xF9, 0xFF, 0, 1, 0xFF},      {"1440K", 80, 18, 512, 0xF0, 0x20, 3, 9, 0x30},
    {"2880K", 80, 36, 512, 0xF0, 0xFF, 0, 0xFF, 0xFF},
};

bool media_fits(const FloppyMedia& media, const DiskGeometry& g) {
  return g.bytes_per_sector == media.bytes_per_sector && g.sectors_per_track == media.sectors_per_track &&
         g.heads == 2 && g.total_sectors == std::uint64_t{media.cylinders} * 2 * media.sectors_per_track;
}

}  // namespace

ResultCode NewFile::create(const std::string& path, std::vector<std::string>& made) {
  if (!host_create_new(path.c_str(), nullptr, file_)) return kErrOpen;
  made.push_back(path);
  path_ = path;
  return kOk;
}

ResultCode NewFile::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!host_write_at(offset + done, bytes.data() + done, file_, piece)) return kErrWrite;
    done += piece;
  }
  return kOk;
}

ResultCode NewFile::write_zeros(std::uint64_t offset, std::uint64_t length) {
  static const std::array<std::uint8_t, kZeroPieceBytes> zeros{};
  while (length > 0) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, zeros.size()));
    if (!host_write_at(offset, zeros.data(), file_, piece)) return kErrWrite;
    offset += piece;
    length -= piece;
  }
  return kOk;
}

ResultCode NewFile::set_size(std::uint64_t size) { return host_set_size(file_, size) ? kOk : kErrWrite; }

ResultCode NewFile::finish() {
  const bool synced = host_sync(file_);
  file_.close();
  const std::size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path_.substr(0, slash + 1);
  return synced && host_sync_folder(folder.c_str()) ? kOk : kErrWrite;
}

ResultCode write_head_and_hole(const std::string& path, std::span<const std::uint8_t> head, std::uint64_t size,
                               std::vector<std::string>& made) {
  NewFile file;
  if (const ResultCode rc = file.create(path, made); rc != kOk) return rc;
  if (const ResultCode rc = file.set_size(size); rc != kOk) return rc;
  if (const ResultCode rc = file.write(0, head); rc != kOk) return rc;
  return file.finish();
}

bool require_sector_bytes(const NewDisk& disk, std::uint32_t bytes, const char* container, std::string& refusal) {
  if (disk.geometry.bytes_per_sector == bytes) return true;
  refusal = std::string(container) + " holds sectors of " + std::to_string(bytes) + " bytes only, not of " +
            std::to_string(disk.geometry.bytes_per_sector);
  return false;
}

std::uint64_t disk_cylinders(const NewDisk& disk) {
  const std::uint64_t per_cylinder = std::uint64_t{disk.geometry.heads} * disk.geometry.sectors_per_track;
  return per_cylinder == 0 ? 0 : disk.geometry.total_sectors / per_cylinder;
}

bool require_whole_cylinders(const NewDisk& disk, const char* container, std::string& refusal) {
  const std::uint64_t per_cylinder = std::uint64_t{disk.geometry.heads} * disk.geometry.sectors_per_track;
  if (per_cylinder != 0 && disk.geometry.total_sectors % per_cylinder == 0 && disk.geometry.total_sectors != 0) {
    return true;
  }
  refusal = std::string(container) + " records whole cylinders: " + std::to_string(disk.geometry.total_sectors) +
            " sectors are not a multiple of " + std::to_string(disk.geometry.heads) + " heads x " +
            std::to_string(disk.geometry.sectors_per_track) + " sectors";
  return false;
}

bool require_hard_disk(const NewDisk& disk, const char* container, std::string& refusal) {
  if (!disk.floppy) return true;
  refusal = std::string(container) + " holds a hard disk, not a floppy";
  return false;
}

bool require_capacity_at_most(const NewDisk& disk, std::uint64_t limit, const char* limit_text, const char* container,
                              std::string& refusal) {
  if (disk.geometry.capacity() <= limit && disk.geometry.total_sectors > 0) return true;
  refusal = std::string(container) + " holds at most " + limit_text;
  return false;
}

bool require_no_base(const ContainerOptions& options, const char* container, std::string& refusal) {
  if (options.base.empty()) return true;
  refusal = std::string(container) + " has no base image";
  return false;
}

const FloppyMedia* find_floppy_media(const NewDisk& disk, const char* container, std::string& refusal) {
  for (const FloppyMedia& media : kFloppyMedia) {
    if (media_fits(media, disk.geometry)) return &media;
  }
  refusal = std::string(container) + " holds standard floppies only, not " +
            std::to_string(disk.geometry.total_sectors) + " sectors of " +
            std::to_string(disk.geometry.bytes_per_sector) + " bytes";
  return nullptr;
}

void random_uuid(std::span<std::uint8_t, 16> out, bool mixed_endian) {
  if (getrandom(out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
    std::random_device device;
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(device());
  }
  // Version 4 in the top nibble of the time_hi field, variant 10 in byte 8.
  const std::size_t version_at = mixed_endian ? 7 : 6;
  out[version_at] = static_cast<std::uint8_t>((out[version_at] & 0x0F) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
}

std::uint32_t vhd_time_now() {
  constexpr std::time_t kVhdEpoch = 946684800;  // 2000-01-01 00:00 UTC
  const std::time_t now = std::time(nullptr);
  return now > kVhdEpoch ? static_cast<std::uint32_t>(now - kVhdEpoch) : 0;
}

bool open_base_image(const ContainerOptions& options, const NewDisk& disk, const char* container, ImageHandle& base,
                     std::string& refusal) {
  if (detect_and_open(base, options.base.c_str(), true) != kOk || image_refused_as_disk(base)) {
    refusal = std::string(container) + " is made over an image rvx opens";
    return false;
  }
  DiskGeometry g;
  image_geometry(base, g);
  if (g.capacity() == disk.geometry.capacity()) return true;
  refusal = std::string(container) + "'s disk is not the size of its base (" + std::to_string(g.capacity()) + " bytes)";
  return false;
}

std::string path_relative_to_image(const std::string& target, const std::string& image) {
  const std::size_t image_slash = image.rfind('/');
  const std::string folder = image_slash == std::string::npos ? std::string() : image.substr(0, image_slash + 1);
  // The longest common run of whole folder names.
  std::size_t common = 0;
  for (std::size_t i = 0; i < folder.size() && i < target.size() && folder[i] == target[i]; ++i) {
    if (folder[i] == '/') common = i + 1;
  }
  std::string relative;
  for (std::size_t i = common; i < folder.size(); ++i) {
    if (folder[i] == '/') relative += "../";
  }
  return relative + target.substr(common);
}

void put_text(std::span<std::uint8_t> bytes, std::size_t at, std::string_view text) {
  std::memcpy(bytes.data() + at, text.data(), text.size());
}

}  // namespace rvx
