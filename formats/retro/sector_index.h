// Sector-index floppy images: an index file with one record per sector
// (stored, or not stored and read as a fill byte) and a data file beside it,
// named like the index file with the extension ".DAT", holding the stored
// sectors in ascending order. Writing a sector not yet stored stores it,
// growing the data file and moving the sectors above it up; the data file
// with a sector put between stored ones is written anew beside the old one
// (the data file's name and kSectorIndexNewDataSuffix) and takes its place
// once the index names the new sector.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/byte_stream.h"
#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

constexpr std::uint32_t kSectorIndexHeadBytes = 11;  // signature and cylinder count
constexpr std::uint32_t kSectorIndexTrackHeadBytes = 2;
constexpr std::uint32_t kSectorIndexRecordBytes = 8;
// The largest index a file can describe: 255 cylinders of two tracks of 255
// sectors; bytes after it are never read.
constexpr std::uint32_t kSectorIndexMaxBytes =
    kSectorIndexHeadBytes + 2 * 255 * (kSectorIndexTrackHeadBytes + 255 * kSectorIndexRecordBytes);

// The data file written anew, while a sector is put between stored ones.
constexpr const char* kSectorIndexNewDataSuffix = ".new";
// The mark after the sectors of a new data file: its signature, then the
// sectors it holds (LE32) and that count's complement.
constexpr std::uint32_t kSectorIndexNewDataMarkBytes = 16;

constexpr std::uint8_t kSectorStored = 0;
constexpr std::uint8_t kSectorNotStored = 1;

// Why an index was refused (all -206 to the caller).
enum class SectorIndexRefusal : std::uint8_t {
  None,
  Short,         // under 11 bytes, or too short for its track headers
  Signature,     // none of the three signatures
  NoTracks,      // a cylinder count of 0
  TrackOutside,  // a track header or sector record runs past the file's end
  TrackSectors,  // a track of 0 sectors, or of another count than the first
  TrackMark,     // a track header's second byte is not 1
  SizeCode,      // a size code above 4, or another than the first sector's
  Kind,          // a sector kind other than 0 (stored) or 1 (not stored)
};

struct SectorEntry {
  std::uint8_t kind = kSectorNotStored;
  std::uint8_t fill = 0;
  std::uint32_t slot = 0;    // in the data file, when stored
  std::uint32_t record = 0;  // offset of the sector's record in the index file
};

struct SectorIndexLayout {
  DiskGeometry geometry;
  std::vector<SectorEntry> sectors;  // in logical order
  std::uint32_t stored = 0;
};

// The pure check of the index file's bytes (the whole file, or its first
// kSectorIndexMaxBytes) -> the layout.
SectorIndexRefusal decode_sector_index(std::span<const std::uint8_t> index, SectorIndexLayout& out);

// The data file's name: the index file's name with the extension of its last
// component replaced by `extension` (appended when there is none). False
// when the result would not fit a host path.
bool sector_index_data_name(const std::string& index_path, const char* extension, std::string& out);

struct SectorIndexState {
  StreamPtr index;
  StreamPtr data;
  SectorIndexLayout layout;
  std::vector<std::uint8_t> sector_buffer;
  std::vector<std::uint8_t> move_buffer;
  // How a new data file is made; its name and the data file's, links
  // resolved for host files so that a link stays a link.
  FileMaker maker;
  std::string data_path;
  std::string new_data_path;
  // Not kOk once a write may have left the files for the next open to
  // settle: every later write gives it.
  ResultCode stopped = kOk;

  void disk_geometry(DiskGeometry& out) const { out = layout.geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  [[nodiscard]] ResultCode flush() const;

 private:
  [[nodiscard]] ResultCode store_sector(std::uint32_t sector, std::uint32_t in_sector, std::uint32_t length,
                                        const std::uint8_t* data);
  [[nodiscard]] ResultCode store_by_new_data(std::uint32_t sector, std::uint32_t slot);
  void mark_stored(std::uint32_t sector, std::uint32_t slot);
};

// True when `mark`, the bytes after `stored` sectors of a new data file,
// says that the file holds `stored` sectors.
bool sector_index_new_data_holds(std::span<const std::uint8_t> mark, std::uint32_t stored);

[[nodiscard]] ResultCode open_sector_index(SectorIndexState& state, const OpenContext& context, const char* path,
                                           bool read_only);

}  // namespace rvx
