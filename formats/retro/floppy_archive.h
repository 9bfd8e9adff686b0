// Compressed floppy archives (magic "FICT"): up to 32 floppies one after
// another, each an entry of a 117-byte header, its cylinders as blocks
// (stored raw, LZHUF-compressed, or as one fill byte) and a table of the
// blocks' offsets at the entry's end. The archive is only ever read; it has
// no geometry until one floppy is selected.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "formats/retro/lzhuf.h"
#include "image/byte_stream.h"
#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

constexpr std::uint32_t kArchiveHeaderBytes = 94;
constexpr std::uint32_t kArchiveEntryHeaderBytes = 117;
constexpr std::uint32_t kArchiveMaxEntries = 32;
constexpr std::uint32_t kArchiveBlockHeaderBytes = 5;
constexpr std::uint32_t kArchiveNameBytes = 80;

// Entry header fields.
constexpr std::size_t kArchiveEntrySize = 0;
constexpr std::size_t kArchiveEntryName = 5;
constexpr std::size_t kArchiveSectorBytes = 86;
constexpr std::size_t kArchiveTotalSectors = 94;
constexpr std::size_t kArchiveSectorsPerTrack = 99;
constexpr std::size_t kArchiveHeads = 101;

// Block kinds.
constexpr std::uint8_t kArchiveBlockRaw = 0;
constexpr std::uint8_t kArchiveBlockLzhuf = 1;
constexpr std::uint8_t kArchiveBlockFilled = 3;

// Why a selected entry or one of its block headers is refused (-206).
enum class ArchiveRefusal : std::uint8_t {
  None,
  NoTrackShape,     // heads, sectors per track or bytes per sector of 0
  PartialCylinder,  // total sectors not a whole number of cylinders
  BlockMarks,       // a block header's bytes 0 or 3 are not zero
  BlockLength,      // a block header's length is not the cylinder's size
  BlockKind,        // a kind other than raw, compressed or filled
};

// The floppy's shape from its entry header: cylinders and the bytes of one.
struct ArchiveShape {
  std::uint32_t cylinders = 0;
  std::uint32_t cylinder_bytes = 0;
};
ArchiveRefusal decode_archive_shape(std::span<const std::uint8_t, kArchiveEntryHeaderBytes> header, ArchiveShape& out);
ArchiveRefusal check_archive_block(std::span<const std::uint8_t, kArchiveBlockHeaderBytes> block,
                                   std::uint32_t cylinder_bytes);
// The floppy-list text of an entry: its start and its name up to the first
// zero byte.
std::string archive_slot_text(std::uint64_t entry_start,
                              std::span<const std::uint8_t, kArchiveEntryHeaderBytes> header);

struct FloppyArchiveState {
  StreamPtr stream;
  DiskGeometry geometry;  // all zero until a floppy is selected
  std::array<std::uint8_t, kArchiveEntryHeaderBytes> header{};
  std::int32_t selected = -1;
  std::uint32_t entry_count = 0;
  std::array<std::uint64_t, kArchiveMaxEntries> entry_starts{};
  std::uint64_t entry_bytes = 0;
  std::uint32_t cylinder_bytes = 0;
  std::vector<std::uint8_t> kinds;
  std::vector<std::uint32_t> block_offsets;  // from the entry's start
  std::int64_t cached = -1;                  // the cylinder in `cache`
  std::vector<std::uint8_t> cache;
  std::vector<std::uint8_t> payload;
  std::unique_ptr<LzhufDecoder> decoder;
  std::uint64_t decoded = 0;  // cylinders decompressed so far

  void disk_geometry(DiskGeometry& out) const { out = geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode write(std::uint64_t, std::uint32_t, const std::uint8_t*) const { return kErrReadOnlyFormat; }
  [[nodiscard]] ResultCode select_floppy(std::uint32_t index);
  [[nodiscard]] ResultCode describe_floppies(std::vector<std::string>& slots) const;

 private:
  [[nodiscard]] ResultCode read_piece(std::uint32_t cylinder, std::uint32_t within, std::uint32_t length,
                                      std::uint8_t* buffer);
  [[nodiscard]] ResultCode load_cylinder(std::uint32_t cylinder);
};

// Opens the archive; whatever `read_only` says, it is never written.
[[nodiscard]] ResultCode open_floppy_archive(FloppyArchiveState& state, const OpenContext& context, const char* path,
                                             bool read_only);

}  // namespace rvx
