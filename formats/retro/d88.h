// D88: one or more floppy disks one after another in one file. Each disk is a
// 688-byte disk header with a table of track offsets, then its tracks; each
// track is a run of sector records, a 16-byte sector header before each
// sector's data. The open finds where the disks begin; the emulated disk has
// no geometry until one floppy is selected by its number.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/byte_stream.h"
#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

constexpr std::uint32_t kD88MaxDisks = 32;
constexpr std::uint32_t kD88HeaderBytes = 688;
constexpr std::uint32_t kD88MaxTracks = 164;
constexpr std::uint32_t kD88SectorHeaderBytes = 16;
constexpr std::uint32_t kD88MaxSectorsPerTrack = 18;

// Why a selected disk's shape was refused (all -206 to the caller).
enum class D88Refusal : std::uint8_t {
  None,
  MediaType,      // not 2D, 2DD or 2HD
  Shape,          // track count, sectors per track or sector length not one this media type has
  TracksDiffer,   // a track's sector count or length differs from track 0's
  TrackOutside,   // a track's records run outside the disk, or into its header
  TracksOverlap,  // two tracks share bytes
};

// What the first sector header of a track says.
struct D88TrackHead {
  std::uint64_t offset = 0;  // from the disk's start
  std::uint32_t sectors = 0;
  std::uint32_t sector_bytes = 0;
};

// The layout of one disk, checked: `tracks` tracks of `sectors_per_track`
// sectors of `sector_bytes` bytes.
struct D88DiskShape {
  std::uint32_t tracks = 0;
  std::uint32_t sectors_per_track = 0;
  std::uint32_t sector_bytes = 0;
};

// The number of leading non-zero entries of the header's track table.
std::uint32_t d88_track_count(std::span<const std::uint8_t, kD88HeaderBytes> header);
// Checks the disk's media type and its tracks' first sector headers against
// the shapes a D88 disk may take, and that every track lies within the
// disk's `disk_bytes` bytes, after its header, apart from every other track.
D88Refusal check_d88_shape(std::uint8_t media_type, std::span<const D88TrackHead> tracks, std::uint64_t disk_bytes,
                           D88DiskShape& out);
// The record that holds each logical sector of one track, from the sector
// IDs (R) of the track's records in file order: by ascending ID when the IDs
// are distinct, in file order otherwise.
void d88_sector_order(std::span<const std::uint8_t> ids, std::span<std::uint8_t> order);
// The text of one floppy-list slot: the disk's start (its low 32 bits, modulo
// 10^8, right-aligned in eight places) and the disk name as stored.
std::string d88_slot_text(std::uint64_t disk_start, std::span<const std::uint8_t, kD88HeaderBytes> header);

struct D88State {
  StreamPtr stream;
  DiskGeometry geometry;  // all zero until a floppy is selected
  std::int32_t selected = -1;
  std::uint32_t disk_count = 0;
  std::array<std::uint64_t, kD88MaxDisks> disk_starts{};
  // Of the selected disk: each track's offset in the file, and for each
  // logical sector (track by track) the index of its record in the track,
  // known for the tracks marked ordered (those accessed so far).
  std::vector<std::uint64_t> track_starts;
  std::vector<std::uint8_t> sector_records;
  std::vector<bool> track_ordered;
  std::vector<std::uint8_t> track_buffer;  // the records of the track last read, at their places

  void disk_geometry(DiskGeometry& out) const { out = geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  [[nodiscard]] ResultCode flush() const;
  [[nodiscard]] ResultCode select_floppy(std::uint32_t index);
  [[nodiscard]] ResultCode describe_floppies(std::vector<std::string>& slots) const;

 private:
  // Reads the records of `track` that logical sectors first..last lie in
  // into the track buffer, and the track's sector order if not yet known.
  [[nodiscard]] ResultCode load_track(std::uint32_t track, std::uint32_t first, std::uint32_t last);
};

[[nodiscard]] ResultCode open_d88(D88State& state, const OpenContext& context, const char* path, bool read_only);

}  // namespace rvx
