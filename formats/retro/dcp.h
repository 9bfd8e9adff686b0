// DCP/DCU floppy images: a media byte, one flag per track (stored or not),
// then the tracks' data, whole tracks each. A full file keeps every track at
// its own place; a packed one only the stored tracks, in ascending order.
// Writing a track not yet stored stores it, growing a packed file and moving
// the tracks above it up.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "image/byte_stream.h"
#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

constexpr std::uint32_t kDcpMaxTracks = 160;
constexpr std::uint32_t kDcpDataOffset = 162;
constexpr std::uint32_t kDcpFlagsOffset = 1;

// Why a file was refused: Size is -204 to the caller, the others -206.
enum class DcpRefusal : std::uint8_t {
  None,
  MediaType,  // not 1 to 5
  Flag,       // a track flag other than 0 or 1
  Size,       // neither the full size nor that of the stored tracks (and at most one more)
};

struct DcpLayout {
  DiskGeometry geometry;
  std::uint32_t track_count = 0;
  std::uint32_t track_bytes = 0;
  bool full = false;
  std::array<std::uint8_t, kDcpMaxTracks> flags{};
  // The slot of each stored track (of every track in a full file).
  std::array<std::uint32_t, kDcpMaxTracks> slots{};
  std::uint32_t slots_in_use = 0;
};

// The track count of a media type, 0 for a type that is not one of 1 to 5.
std::uint32_t dcp_track_count(std::uint8_t media_type);
// The pure check of the media byte followed by the track flags (at least
// dcp_track_count bytes of them) and the file size -> the layout.
DcpRefusal decode_dcp(std::span<const std::uint8_t> head, std::uint64_t file_size, DcpLayout& out);

struct DcpState {
  StreamPtr stream;
  DcpLayout layout;
  std::vector<std::uint8_t> track_buffer;
  std::vector<std::uint8_t> move_buffer;

  void disk_geometry(DiskGeometry& out) const { out = layout.geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  [[nodiscard]] ResultCode flush() const;

 private:
  [[nodiscard]] ResultCode store_track(std::uint32_t track, std::uint32_t in_track, std::uint32_t length,
                                       const std::uint8_t* data);
  [[nodiscard]] bool write_flags() const;
};

[[nodiscard]] ResultCode open_dcp(DcpState& state, const OpenContext& context, const char* path, bool read_only);

}  // namespace rvx
