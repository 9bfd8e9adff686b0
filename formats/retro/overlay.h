// Overlay images ("NVT "): the changes to a base image, kept in 64 KiB blocks
// found through three levels of tables of 256 entries (4 GiB, 16 MiB and
// 64 KiB a step). A zero entry at any level leaves the range to the base,
// which is any image the detector knows or a flat file of given geometry,
// named relative to the overlay's folder. Entries count 512-byte units.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/block_map_engine.h"
#include "image/open_context.h"

namespace rvx {

constexpr std::uint32_t kOverlayHeaderBytes = 48;
constexpr std::uint32_t kOverlayMinFileBytes = 2048;
constexpr std::uint32_t kOverlayNameOffset = 512;
constexpr std::uint32_t kOverlayNameBytes = 512;
constexpr std::uint32_t kOverlayLevel1Offset = 1024;
constexpr std::uint32_t kOverlayTableEntries = 256;
constexpr std::uint32_t kOverlayTableBytes = kOverlayTableEntries * 4;
constexpr std::uint32_t kOverlayBlockBytes = 64 * 1024;
constexpr std::uint32_t kOverlayUnitBytes = 512;
// The level-1 table reaches 256 x 4 GiB.
constexpr std::uint64_t kOverlayMaxDiskBytes = std::uint64_t{1} << 40;

// Header fields.
constexpr std::size_t kOverlayZeroWord = 4;
constexpr std::size_t kOverlayBaseKind = 8;
constexpr std::size_t kOverlayFlatOffset = 16;
constexpr std::size_t kOverlayFlatSectors = 24;
constexpr std::size_t kOverlayFlatHeads = 32;
constexpr std::size_t kOverlayFlatSectorsPerTrack = 36;
constexpr std::size_t kOverlayFlatSectorBytes = 40;

enum class OverlayRule { Valid, Magic, ZeroWord, BaseName };

struct OverlayHeader {
  bool flat_base = false;
  std::uint32_t flat_offset = 0;
  DiskGeometry flat_geometry;
  std::string base_name;  // as stored, without its zero
};

// Checks the first 1024 bytes (header and base name) and decodes them. No I/O.
OverlayRule decode_overlay_header(std::span<const std::uint8_t, kOverlayLevel1Offset> bytes, OverlayHeader& out);

class OverlayState final : public BlockMapFileState {
 public:
  // The type of the image under the overlay.
  ImageType inner_type() const { return base_type; }
  // The base's media byte, where its container keeps one (a DIM's).
  std::optional<std::uint8_t> media_type() const { return base_media; }

  ResultCode locate(std::uint32_t block, BlockSlot& out) override;
  ResultCode place(std::uint32_t block, std::uint64_t& data_offset, bool& zeroed) override;
  ResultCode record(std::uint32_t block, std::uint64_t data_offset, std::uint32_t held_offset,
                    std::uint32_t held_length) override;
  std::uint64_t stored_limit() const override { return file_bytes; }

  ImageType base_type = kImageNone;
  std::optional<std::uint8_t> base_media;
  std::uint64_t file_bytes = 0;
  std::array<std::uint32_t, kOverlayTableEntries> level1{};
  // One level-2 table (of a level-1 index) and one level-3 table (of a
  // level-2 index counted over the whole disk) are kept.
  std::array<std::uint32_t, kOverlayTableEntries> level2{};
  std::uint32_t level2_index = kNone;
  std::array<std::uint32_t, kOverlayTableEntries> level3{};
  std::uint32_t level3_index = kNone;

  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

 private:
  [[nodiscard]] ResultCode load_table(std::uint32_t entry, std::array<std::uint32_t, kOverlayTableEntries>& out);
  [[nodiscard]] ResultCode level2_of(std::uint32_t index1);
  [[nodiscard]] ResultCode level3_of(std::uint32_t index2);
  [[nodiscard]] ResultCode append(std::uint32_t length, std::uint32_t& entry);
  [[nodiscard]] ResultCode write_table(std::uint64_t at, const std::array<std::uint32_t, kOverlayTableEntries>& table);
};

[[nodiscard]] ResultCode open_overlay(OverlayState& state, const OpenContext& context, const char* path,
                                      bool read_only);

}  // namespace rvx
