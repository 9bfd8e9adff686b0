// D88 floppy sets: the disk chain, the selection of one floppy, and its
// sectors read and written in place. Writes touch sector data only: disk
// headers, sector headers and the file size never change.
#include "formats/retro/d88.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "image/checked_math.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

// Disk header.
constexpr std::size_t kOffDiskName = 0;
constexpr std::size_t kDiskNameBytes = 16;
constexpr std::size_t kOffMediaType = 27;
constexpr std::size_t kOffDiskSize = 28;
constexpr std::size_t kOffTrackTable = 32;

// Sector header.
constexpr std::size_t kOffSectorId = 2;  // R: the sector's number on its track
constexpr std::size_t kOffTrackSectors = 4;
constexpr std::size_t kOffSectorBytes = 14;

constexpr std::uint8_t kMedia2D = 0x00;
constexpr std::uint8_t kMedia2DD = 0x10;
constexpr std::uint8_t kMedia2HD = 0x20;

constexpr std::uint32_t kHeads = 2;

struct D88Shape {
  std::uint8_t media_type;
  std::uint32_t tracks;
  std::uint32_t sectors_per_track;
  std::uint32_t sector_bytes;
};

// Every shape a disk may take: 2D and 2DD floppies of 8 or 9 sectors of 512
// bytes, the PC-98 2HD floppy of 8 sectors of 1024 bytes on 77 cylinders,
// and 2HD floppies of 15 or 18 sectors of 512 bytes on 80 cylinders.
constexpr D88Shape kShapes[] = {
    {kMedia2D, 80, 8, 512},    {kMedia2D, 80, 9, 512},    {kMedia2DD, 160, 8, 512},  {kMedia2DD, 160, 9, 512},
    {kMedia2HD, 154, 8, 1024}, {kMedia2HD, 160, 15, 512}, {kMedia2HD, 160, 18, 512},
};

bool known_media(std::uint8_t media_type) {
  return media_type == kMedia2D || media_type == kMedia2DD || media_type == kMedia2HD;
}

bool known_shape(std::uint8_t media_type, std::uint32_t tracks, std::uint32_t sectors, std::uint32_t sector_bytes) {
  return std::any_of(std::begin(kShapes), std::end(kShapes), [&](const D88Shape& s) {
    return s.media_type == media_type && s.tracks == tracks && s.sectors_per_track == sectors &&
           s.sector_bytes == sector_bytes;
  });
}

std::uint32_t track_entry(std::span<const std::uint8_t, kD88HeaderBytes> header, std::uint32_t track) {
  return load_le32(&header[kOffTrackTable + 4 * std::size_t{track}]);
}

// The records of every track lie after the part of the track table in use,
// within the disk, and apart from each other: then no sector's data covers a
// header of any kind.
D88Refusal check_track_placement(std::span<const D88TrackHead> tracks, std::uint64_t track_bytes,
                                 std::uint64_t disk_bytes) {
  const std::uint64_t table_end = kOffTrackTable + 4 * std::uint64_t{tracks.size()};
  std::vector<std::uint64_t> starts;
  starts.reserve(tracks.size());
  for (const D88TrackHead& track : tracks) {
    if (track.offset < table_end || !range_fits(track.offset, track_bytes, disk_bytes)) return D88Refusal::TrackOutside;
    starts.push_back(track.offset);
  }
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 1; i < starts.size(); ++i) {
    if (starts[i] - starts[i - 1] < track_bytes) return D88Refusal::TracksOverlap;
  }
  return D88Refusal::None;
}

struct HeaderBuffer {
  std::array<std::uint8_t, kD88HeaderBytes> bytes{};
  std::span<const std::uint8_t, kD88HeaderBytes> view() const { return bytes; }
};

}  // namespace

std::uint32_t d88_track_count(std::span<const std::uint8_t, kD88HeaderBytes> header) {
  std::uint32_t count = 0;
  while (count < kD88MaxTracks && track_entry(header, count) != 0) ++count;
  return count;
}

D88Refusal check_d88_shape(std::uint8_t media_type, std::span<const D88TrackHead> tracks, std::uint64_t disk_bytes,
                           D88DiskShape& out) {
  if (!known_media(media_type)) return D88Refusal::MediaType;
  if (tracks.empty()) return D88Refusal::Shape;
  const std::uint32_t sectors = tracks[0].sectors;
  const std::uint32_t sector_bytes = tracks[0].sector_bytes;
  const auto count = static_cast<std::uint32_t>(tracks.size());
  if (!known_shape(media_type, count, sectors, sector_bytes)) return D88Refusal::Shape;
  for (const D88TrackHead& track : tracks) {
    if (track.sectors != sectors || track.sector_bytes != sector_bytes) return D88Refusal::TracksDiffer;
  }
  const std::uint64_t track_bytes = std::uint64_t{sectors} * (sector_bytes + kD88SectorHeaderBytes);
  if (const D88Refusal placement = check_track_placement(tracks, track_bytes, disk_bytes);
      placement != D88Refusal::None)
    return placement;
  out = {.tracks = count, .sectors_per_track = sectors, .sector_bytes = sector_bytes};
  return D88Refusal::None;
}

void d88_sector_order(std::span<const std::uint8_t> ids, std::span<std::uint8_t> order) {
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
  // Dumps of real disks keep a track's sectors in the order they passed the
  // head (IDs 1, 6, 2, 7, ... for an interleaved format); the sector numbers
  // say which is which. Repeated IDs (copy-protected tracks) leave the file
  // order, the only order such a track has.
  std::array<bool, 256> seen{};
  for (const std::uint8_t id : ids) {
    if (seen[id]) return;
    seen[id] = true;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::uint8_t a, std::uint8_t b) { return ids[a] < ids[b]; });
}

std::string d88_slot_text(std::uint64_t disk_start, std::span<const std::uint8_t, kD88HeaderBytes> header) {
  char offset[16];
  std::snprintf(offset, sizeof offset, "%8u",
                static_cast<unsigned>(static_cast<std::uint32_t>(disk_start) % 100000000u));
  std::string text = "OFFSET = ";
  text += offset;
  for (std::size_t i = 0; i < kDiskNameBytes && header[kOffDiskName + i] != 0; ++i)
    text += static_cast<char>(header[kOffDiskName + i]);
  return text;
}

ResultCode open_d88(D88State& state, const OpenContext& context, const char* path, bool read_only) {
  state = D88State{};
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  std::uint64_t file_size = 0;
  if (!stream.size(file_size)) return kErrSize;

  // The disks tile the file: each disk's size field leads to the next one,
  // and the last one ends where the file ends. An empty file holds no disk.
  std::uint64_t position = 0;
  std::uint32_t count = 0;
  while (position < file_size && count < kD88MaxDisks) {
    HeaderBuffer header;
    if (!stream.read(position, kD88HeaderBytes, header.bytes.data())) return kErrRead;
    const std::uint32_t disk_bytes = load_le32(&header.bytes[kOffDiskSize]);
    // A disk is at least its header; a smaller size would lay the next disk
    // over this one's header (a size of 0 never reaches the file's end).
    if (disk_bytes < kD88HeaderBytes) return kErrFormat;
    state.disk_starts[count++] = position;
    position += disk_bytes;
  }
  if (position != file_size) return kErrFormat;  // more than 32 disks, or a chain that overruns the file
  state.disk_count = count;
  state.stream = stream.take();
  return kOk;
}

ResultCode D88State::select_floppy(std::uint32_t index) {
  if (index >= disk_count) return kErrUnsupported;
  const std::uint64_t start = disk_starts[index];
  HeaderBuffer header;
  if (!stream->read(start, kD88HeaderBytes, header.bytes.data())) return kErrRead;
  try {
    const std::uint32_t track_count = d88_track_count(header.view());
    std::vector<D88TrackHead> tracks(track_count);
    for (std::uint32_t t = 0; t < track_count; ++t) {
      std::array<std::uint8_t, kD88SectorHeaderBytes> head{};
      tracks[t].offset = track_entry(header.view(), t);
      if (!stream->read(start + tracks[t].offset, kD88SectorHeaderBytes, head.data())) return kErrRead;
      tracks[t].sectors = load_le16(&head[kOffTrackSectors]);
      tracks[t].sector_bytes = load_le16(&head[kOffSectorBytes]);
    }
    D88DiskShape shape;
    if (check_d88_shape(header.bytes[kOffMediaType], tracks, load_le32(&header.bytes[kOffDiskSize]), shape) !=
        D88Refusal::None)
      return kErrFormat;

    // A track's sector order comes from its records' IDs, read with the
    // track's first access.
    std::vector<std::uint64_t> starts(track_count);
    for (std::uint32_t t = 0; t < track_count; ++t) starts[t] = start + tracks[t].offset;
    std::vector<std::uint8_t> records(std::size_t{track_count} * shape.sectors_per_track);
    std::vector<bool> ordered(track_count, false);
    track_starts = std::move(starts);
    sector_records = std::move(records);
    track_ordered = std::move(ordered);
    geometry = DiskGeometry{.total_sectors = track_count * shape.sectors_per_track,
                            .heads = kHeads,
                            .sectors_per_track = shape.sectors_per_track,
                            .bytes_per_sector = shape.sector_bytes};
    selected = static_cast<std::int32_t>(index);
    return kOk;
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
}

ResultCode D88State::describe_floppies(std::vector<std::string>& slots) const {
  slots.clear();
  for (std::uint32_t k = 0; k < disk_count; ++k) {
    HeaderBuffer header;
    if (!stream->read(disk_starts[k], kD88HeaderBytes, header.bytes.data())) return kErrRead;
    slots.push_back(d88_slot_text(disk_starts[k], header.view()));
  }
  return kOk;
}

namespace {

// One run of whole or part sectors within one track of the selected disk.
struct TrackPiece {
  std::uint32_t track;
  std::uint32_t in_track;  // byte offset of the piece within the track's logical data
  std::uint32_t length;
};

template <typename Visit>
ResultCode for_each_track_piece(const DiskGeometry& geometry, std::uint64_t offset, std::uint32_t length, Visit visit) {
  if (!range_fits(offset, length, geometry.capacity())) return kErrUnsupported;
  const std::uint64_t track_bytes = std::uint64_t{geometry.sectors_per_track} * geometry.bytes_per_sector;
  while (length > 0) {
    const auto track = static_cast<std::uint32_t>(offset / track_bytes);
    const auto in_track = static_cast<std::uint32_t>(offset % track_bytes);
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, track_bytes - in_track));
    if (const ResultCode rc = visit(TrackPiece{track, in_track, piece}); rc != kOk) return rc;
    offset += piece;
    length -= piece;
  }
  return kOk;
}

}  // namespace

ResultCode D88State::load_track(std::uint32_t track, std::uint32_t first, std::uint32_t last) {
  const std::uint32_t spt = geometry.sectors_per_track;
  const std::uint32_t record_bytes = geometry.bytes_per_sector + kD88SectorHeaderBytes;
  std::uint8_t* records = &sector_records[std::size_t{track} * spt];
  // The first access of a track reads all of it, which gives its records'
  // IDs; later ones only the run of records they need.
  std::uint32_t low = 0;
  std::uint32_t high = spt - 1;
  if (track_ordered[track]) {
    low = *std::min_element(records + first, records + last + 1);
    high = *std::max_element(records + first, records + last + 1);
  }
  const std::uint32_t run_bytes = (high - low + 1) * record_bytes;
  try {
    track_buffer.resize(std::size_t{spt} * record_bytes);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  if (!stream->read(track_starts[track] + std::uint64_t{low} * record_bytes, run_bytes,
                    track_buffer.data() + std::size_t{low} * record_bytes))
    return kErrRead;
  if (!track_ordered[track]) {
    std::array<std::uint8_t, kD88MaxSectorsPerTrack> ids{};
    for (std::uint32_t i = 0; i < spt; ++i) ids[i] = track_buffer[std::size_t{i} * record_bytes + kOffSectorId];
    d88_sector_order(std::span(ids).first(spt), std::span(records, spt));
    track_ordered[track] = true;
  }
  return kOk;
}

ResultCode D88State::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  const std::uint32_t bps = geometry.bytes_per_sector;
  const std::uint32_t spt = geometry.sectors_per_track;
  const std::uint32_t record_bytes = bps + kD88SectorHeaderBytes;
  return for_each_track_piece(geometry, offset, length, [&](const TrackPiece& piece) -> ResultCode {
    const std::uint32_t first = piece.in_track / bps;
    const std::uint32_t last = (piece.in_track + piece.length - 1) / bps;
    if (const ResultCode rc = load_track(piece.track, first, last); rc != kOk) return rc;
    // The track buffer holds the records at their places in the track.
    const std::uint8_t* records = &sector_records[std::size_t{piece.track} * spt];
    std::uint32_t at = piece.in_track;
    for (std::uint32_t sector = first; sector <= last; ++sector) {
      const std::uint32_t in_sector = at % bps;
      const std::uint32_t count = std::min(bps - in_sector, piece.in_track + piece.length - at);
      const std::size_t from = std::size_t{records[sector]} * record_bytes + kD88SectorHeaderBytes + in_sector;
      std::copy_n(&track_buffer[from], count, buffer);
      buffer += count;
      at += count;
    }
    return kOk;
  });
}

ResultCode D88State::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  const std::uint32_t bps = geometry.bytes_per_sector;
  const std::uint32_t spt = geometry.sectors_per_track;
  const std::uint32_t record_bytes = bps + kD88SectorHeaderBytes;
  return for_each_track_piece(geometry, offset, length, [&](const TrackPiece& piece) -> ResultCode {
    // A track not yet read is read first, for its records' IDs.
    if (!track_ordered[piece.track]) {
      if (const ResultCode rc = load_track(piece.track, 0, spt - 1); rc != kOk) return rc == kErrRead ? kErrWrite : rc;
    }
    // Sector by sector, so that the sector headers between them are never
    // written, not even with their own bytes.
    std::uint32_t at = piece.in_track;
    const std::uint32_t end = piece.in_track + piece.length;
    while (at < end) {
      const std::uint32_t sector = at / bps;
      const std::uint32_t in_sector = at % bps;
      const std::uint32_t count = std::min(bps - in_sector, end - at);
      const std::uint8_t record = sector_records[std::size_t{piece.track} * spt + sector];
      const std::uint64_t position =
          track_starts[piece.track] + std::uint64_t{record} * record_bytes + kD88SectorHeaderBytes + in_sector;
      if (!stream->write(position, count, buffer)) return kErrWrite;
      buffer += count;
      at += count;
    }
    return kOk;
  });
}

ResultCode D88State::flush() const { return stream->sync() ? kOk : kErrWrite; }

}  // namespace rvx
