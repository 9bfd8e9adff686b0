// DIM floppy images: the header check, the load of every stored track into
// memory, reads and writes of the memory copy, and the file written anew
// from it.
#include "formats/retro/dim.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "image/checked_math.h"
#include "image/host.h"
#include "image/whole_file_rewrite.h"

namespace rvx {

namespace {

// 13 characters, the last two spaces, then two zero bytes.
constexpr std::string_view kSignature{"DIFC HEADER  \0\0", 15};

constexpr std::uint32_t kHeads = 2;

struct MediaRow {
  std::uint8_t media_type;
  std::uint32_t total_sectors;
  std::uint32_t sectors_per_track;
  std::uint32_t bytes_per_sector;
};

// 2HD (8 x 1024 on 77 cylinders), 2HS and 2HDE (9 x 1024), 2HC (15 x 512)
// and 2HQ (18 x 512). A track is always stored whole.
constexpr MediaRow kMedia[] = {
    {0, 1232, 8, 1024}, {1, 1440, 9, 1024}, {2, 2400, 15, 512}, {3, 1440, 9, 1024}, {9, 2880, 18, 512},
};

const MediaRow* media_row(std::uint8_t media_type) {
  for (const MediaRow& row : kMedia)
    if (row.media_type == media_type) return &row;
  return nullptr;
}

}  // namespace

DimRefusal decode_dim_header(std::span<const std::uint8_t, kDimHeaderBytes> header, DimLayout& out) {
  if (!std::equal(kSignature.begin(), kSignature.end(), header.begin() + kDimOffSignature,
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
    return DimRefusal::Signature;
  const MediaRow* row = media_row(header[kDimOffMediaType]);
  if (row == nullptr) return DimRefusal::MediaType;
  std::uint32_t stored = 0;
  for (std::uint32_t t = 0; t < kDimTracks; ++t) {
    const std::uint8_t flag = header[kDimOffTrackFlags + t];
    if (flag != kDimTrackAbsent && flag != kDimTrackStored) return DimRefusal::TrackFlag;
    stored += flag;
  }
  out = DimLayout{.media_type = row->media_type,
                  .total_sectors = row->total_sectors,
                  .sectors_per_track = row->sectors_per_track,
                  .bytes_per_sector = row->bytes_per_sector,
                  .track_bytes = row->sectors_per_track * row->bytes_per_sector,
                  .stored_tracks = stored};
  return DimRefusal::None;
}

ResultCode open_dim(DimState& state, const OpenContext& context, const char* path, bool read_only) {
  // The name is kept to write the file anew; one the host cannot take is
  // refused rather than cut.
  if (std::strlen(path) >= kHostPathMax) return kErrUnsupported;
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  DimHeader header{};
  if (!stream.read(0, kDimHeaderBytes, header.data())) return kErrRead;
  DimLayout layout;
  if (decode_dim_header(header, layout) != DimRefusal::None) return kErrFormat;
  std::vector<std::uint8_t> disk;
  try {
    disk.assign(std::size_t{kDimTracks} * layout.track_bytes, 0);
    state.path = path;
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  // The stored tracks follow the header one after another; bytes after the
  // last of them are not looked at.
  std::uint64_t position = kDimHeaderBytes;
  for (std::uint32_t t = 0; t < kDimTracks; ++t) {
    if (header[kDimOffTrackFlags + t] != kDimTrackStored) continue;
    if (!stream.read(position, layout.track_bytes, &disk[std::size_t{t} * layout.track_bytes])) return kErrRead;
    position += layout.track_bytes;
  }
  state.layout = layout;
  state.geometry = DiskGeometry{.total_sectors = layout.total_sectors,
                                .heads = kHeads,
                                .sectors_per_track = layout.sectors_per_track,
                                .bytes_per_sector = layout.bytes_per_sector};
  state.header = header;
  state.disk = std::move(disk);
  state.read_only = read_only;
  state.host_file = context.opener == open_host_stream;
  state.modified = false;
  state.stream = stream.take();
  return kOk;
}

ResultCode DimState::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const {
  if (!range_fits(offset, length, geometry.capacity())) return kErrUnsupported;
  std::memcpy(buffer, disk.data() + offset, length);
  return kOk;
}

ResultCode DimState::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  if (read_only) return kErrWrite;
  if (!range_fits(offset, length, geometry.capacity())) return kErrUnsupported;
  if (length == 0) return kOk;
  // Every track the write touches is stored from now on.
  const std::uint64_t first = offset / layout.track_bytes;
  const std::uint64_t last = (offset + length - 1) / layout.track_bytes;
  for (std::uint64_t t = first; t <= last; ++t) header[kDimOffTrackFlags + t] = kDimTrackStored;
  std::memcpy(disk.data() + offset, buffer, length);
  modified = true;
  return kOk;
}

ResultCode DimState::flush() {
  if (!modified) return kOk;
  if (read_only || !host_file) return kErrWrite;
  // Until the commit the old file is untouched: a failure on the way keeps
  // it, and the unfinished new one goes with the rewrite.
  WholeFileRewrite rewrite;
  if (rewrite.begin(path.c_str()) != kOk) return kErrRewriteKeptOld;
  if (!host_write_at(0, header.data(), rewrite.file(), kDimHeaderBytes)) return kErrRewriteKeptOld;
  std::uint64_t position = kDimHeaderBytes;
  for (std::uint32_t t = 0; t < kDimTracks; ++t) {
    if (header[kDimOffTrackFlags + t] != kDimTrackStored) continue;
    if (!host_write_at(position, &disk[std::size_t{t} * layout.track_bytes], rewrite.file(), layout.track_bytes))
      return kErrRewriteKeptOld;
    position += layout.track_bytes;
  }
  if (const ResultCode rc = rewrite.commit(); rc < 0) return rc;
  modified = false;
  return kOk;
}

}  // namespace rvx
