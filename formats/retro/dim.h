// DIM: X68000 floppy images. A 256-byte header (media type, one flag per
// track saying whether the track is stored, the "DIFC HEADER  " signature)
// is followed by the stored tracks in track order; tracks not stored read as
// zeros. The whole disk is held in memory; after a change the file is
// written anew from it when the image is flushed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/byte_stream.h"
#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

constexpr std::uint32_t kDimHeaderBytes = 256;
constexpr std::uint32_t kDimTracks = 170;
constexpr std::size_t kDimOffMediaType = 0;
constexpr std::size_t kDimOffTrackFlags = 1;
constexpr std::size_t kDimOffSignature = 171;
constexpr std::uint8_t kDimTrackAbsent = 0;
constexpr std::uint8_t kDimTrackStored = 1;

// Why a header was refused (all -206 to the caller).
enum class DimRefusal : std::uint8_t {
  None,
  Signature,  // not "DIFC HEADER  " followed by two zero bytes
  MediaType,  // not 0, 1, 2, 3 or 9
  TrackFlag,  // a track flag other than 0 or 1
};

// The disk a media type stands for.
struct DimLayout {
  std::uint8_t media_type = 0;
  std::uint32_t total_sectors = 0;
  std::uint32_t sectors_per_track = 0;
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t track_bytes = 0;
  std::uint32_t stored_tracks = 0;  // flags set to 1
};

using DimHeader = std::array<std::uint8_t, kDimHeaderBytes>;

// Checks a header, signature first, then the media type, then every flag.
DimRefusal decode_dim_header(std::span<const std::uint8_t, kDimHeaderBytes> header, DimLayout& out);

struct DimState {
  DimLayout layout;
  DiskGeometry geometry;
  DimHeader header{};              // its track flags kept current
  std::vector<std::uint8_t> disk;  // all 170 tracks, absent ones zero
  std::string path;                // the file, written anew from memory
  StreamPtr stream;                // held, with its lock, until the close
  bool read_only = false;
  bool host_file = false;  // opened by the host opener: the file can be written anew
  bool modified = false;   // written since the open or the last flush

  void disk_geometry(DiskGeometry& out) const { out = geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const;
  // Into memory only; -203 on an image opened read-only.
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  // Writes the file anew when something was written: header and stored
  // tracks into a new file beside the old one, put in its place only when
  // complete. -203 when that fails; the old file is then unchanged. What a
  // close finds unflushed is dropped.
  [[nodiscard]] ResultCode flush();
  std::optional<std::uint8_t> media_type() const { return layout.media_type; }
};

[[nodiscard]] ResultCode open_dim(DimState& state, const OpenContext& context, const char* path, bool read_only);

}  // namespace rvx
