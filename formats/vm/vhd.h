// VHD images: the footer that ends every VHD file, and the fixed image (the
// emulated disk's bytes followed by the footer). All fields are stored most
// significant byte first.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "image/flat_image.h"

namespace rvx {

constexpr std::size_t kVhdFooterBytes = 512;
// Some producers drop the footer's last (reserved) byte.
constexpr std::size_t kVhdShortFooterBytes = 511;
constexpr std::uint32_t kVhdVersion = 0x00010000;
constexpr std::uint64_t kVhdNoDataOffset = 0xFFFFFFFFFFFFFFFFull;
constexpr std::uint32_t kVhdDiskFixed = 2;
constexpr std::uint32_t kVhdDiskDynamic = 3;
constexpr std::uint32_t kVhdDiskDifferencing = 4;
constexpr std::uint32_t kVhdSectorBytes = 512;

// The footer in host byte order.
struct VhdFooter {
  std::array<std::uint8_t, 8> cookie{};
  std::uint32_t features = 0;
  std::uint32_t version = 0;
  std::uint64_t data_offset = 0;
  std::uint32_t time_stamp = 0;
  std::uint32_t creator_application = 0;
  std::uint32_t creator_version = 0;
  std::uint32_t creator_host_os = 0;
  std::uint64_t original_size = 0;
  std::uint64_t current_size = 0;
  std::uint16_t cylinders = 0;
  std::uint8_t heads = 0;
  std::uint8_t sectors_per_track = 0;
  std::uint32_t disk_type = 0;
  std::uint32_t checksum = 0;
  std::array<std::uint8_t, 16> unique_id{};
  std::uint8_t saved_state = 0;
  bool reserved_clear = false;    // the 427 reserved bytes are all zero
  bool checksum_matches = false;  // the stored checksum equals the computed one
};

// The one's complement of the 32-bit sum of every byte of the structure but
// the four checksum bytes at `checksum_offset`.
std::uint32_t vhd_checksum(std::span<const std::uint8_t> bytes, std::size_t checksum_offset);

// Decodes a 512-byte footer buffer (a 511-byte footer read into a
// zero-filled buffer of 512). No I/O; false only when fewer than 512 bytes are
// given.
[[nodiscard]] bool decode_vhd_footer(std::span<const std::uint8_t> bytes, VhdFooter& out);

// The footer rules of a fixed image, given the file size and the footer's
// length: -206 when any fails, else the geometry of the disk.
[[nodiscard]] ResultCode check_fixed_vhd_footer(const VhdFooter& footer, std::uint64_t file_size,
                                                std::size_t footer_bytes, DiskGeometry& out);

[[nodiscard]] ResultCode open_vhd_fixed(FlatImageState& state, const OpenContext& context, const char* path,
                                        bool read_only);

}  // namespace rvx
