// Blank floppy containers that describe every track or sector: D88 (one or
// more floppies), DCP, DIM, the sector-index pair and IMZ. Every track and
// sector of the medium is present and zero-filled, with the medium's sector
// IDs (cylinder, head, sector 1 up, size code).
#include <minizip/zip.h>

#include <array>
#include <vector>

#include "formats/create/create_kit.h"
#include "formats/create/create_parts.h"
#include "formats/retro/d88.h"
#include "formats/retro/dcp.h"
#include "formats/retro/dim.h"
#include "formats/retro/imz.h"
#include "formats/retro/sector_index.h"
#include "image/zip_file_functions.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kHeads = 2;

std::uint8_t size_code(std::uint32_t sector_bytes) {
  std::uint8_t code = 0;
  while ((128u << code) < sector_bytes) ++code;
  return code;
}

std::uint32_t track_count(const FloppyMedia& media) { return media.cylinders * kHeads; }

// One D88 floppy: the 688-byte disk header with its track table, then each
// track's sector records, a 16-byte sector header before each sector.
std::vector<std::uint8_t> d88_disk(const FloppyMedia& media) {
  const std::uint32_t tracks = track_count(media);
  const std::uint32_t record = kD88SectorHeaderBytes + media.bytes_per_sector;
  const std::uint32_t track_bytes = record * media.sectors_per_track;
  std::vector<std::uint8_t> disk(kD88HeaderBytes + std::size_t{tracks} * track_bytes);
  disk[27] = media.d88_media;
  store_le32(&disk[28], static_cast<std::uint32_t>(disk.size()));
  for (std::uint32_t t = 0; t < tracks; ++t) {
    const std::uint32_t track_at = kD88HeaderBytes + t * track_bytes;
    store_le32(&disk[32 + 4 * std::size_t{t}], track_at);
    for (std::uint32_t s = 0; s < media.sectors_per_track; ++s) {
      std::uint8_t* h = &disk[track_at + std::size_t{s} * record];
      h[0] = static_cast<std::uint8_t>(t / kHeads);
      h[1] = static_cast<std::uint8_t>(t % kHeads);
      h[2] = static_cast<std::uint8_t>(s + 1);
      h[3] = size_code(media.bytes_per_sector);
      store_le16(&h[4], static_cast<std::uint16_t>(media.sectors_per_track));
      store_le16(&h[14], static_cast<std::uint16_t>(media.bytes_per_sector));
    }
  }
  return disk;
}

ResultCode create_d88(const char* path, const NewDisk& disk, const ContainerOptions& options,
                      std::vector<std::string>& made, std::string& refusal) {
  const FloppyMedia* media = find_floppy_media(disk, "D88", refusal);
  if (media == nullptr || !require_no_base(options, "D88", refusal)) return kErrUnsupported;
  if (media->d88_media == 0xFF) {
    refusal = "D88 holds 2D, 2DD and 2HD floppies only";
    return kErrUnsupported;
  }
  if (options.floppies == 0 || options.floppies > kD88MaxDisks) {
    refusal = "a D88 set holds 1 to 32 floppies";
    return kErrUnsupported;
  }
  const std::vector<std::uint8_t> one = d88_disk(*media);
  NewFile file;
  if (const ResultCode rc = file.create(path, made); rc != kOk) return rc;
  for (std::uint32_t i = 0; i < options.floppies; ++i) {
    if (const ResultCode rc = file.write(std::uint64_t{i} * one.size(), one); rc != kOk) return rc;
  }
  return file.finish();
}

// DCP: the media byte, a flag per track (all stored) and every track at its
// own place.
ResultCode create_dcp(const char* path, const NewDisk& disk, const ContainerOptions& options,
                      std::vector<std::string>& made, std::string& refusal) {
  const FloppyMedia* media = find_floppy_media(disk, "DCP", refusal);
  if (media == nullptr || !require_no_base(options, "DCP", refusal)) return kErrUnsupported;
  if (media->dcp_media == 0) {
    refusal = "DCP holds the 2HD, 2HC, 1.44 MB and 2DD floppies of 8 or 9 sectors only";
    return kErrUnsupported;
  }
  std::array<std::uint8_t, kDcpDataOffset> head{};
  head[0] = media->dcp_media;
  for (std::uint32_t t = 0; t < dcp_track_count(media->dcp_media); ++t) head[kDcpFlagsOffset + t] = 1;
  return write_head_and_hole(path, head, kDcpDataOffset + disk.geometry.capacity(), made);
}

// DIM: the 256-byte header, every track of the medium flagged stored, then
// the tracks.
ResultCode create_dim(const char* path, const NewDisk& disk, const ContainerOptions& options,
                      std::vector<std::string>& made, std::string& refusal) {
  const FloppyMedia* media = find_floppy_media(disk, "DIM", refusal);
  if (media == nullptr || !require_no_base(options, "DIM", refusal)) return kErrUnsupported;
  if (media->dim_media == 0xFF) {
    refusal = "DIM holds the 2HD, 2HS, 2HC and 2HQ floppies only";
    return kErrUnsupported;
  }
  std::array<std::uint8_t, kDimHeaderBytes> header{};
  header[kDimOffMediaType] = media->dim_media;
  for (std::uint32_t t = 0; t < track_count(*media); ++t) header[kDimOffTrackFlags + t] = kDimTrackStored;
  put_text(header, kDimOffSignature, "DIFC HEADER  ");
  return write_head_and_hole(path, header, kDimHeaderBytes + disk.geometry.capacity(), made);
}

// The sector-index pair: the index with a record for every sector, all
// stored, and the data file beside it holding them.
ResultCode create_sector_index(const char* path, const NewDisk& disk, const ContainerOptions& options,
                               std::vector<std::string>& made, std::string& refusal) {
  const FloppyMedia* media = find_floppy_media(disk, "the sector-index image", refusal);
  if (media == nullptr || !require_no_base(options, "the sector-index image", refusal)) return kErrUnsupported;
  std::string data_path;
  if (!sector_index_data_name(path, ".DAT", data_path)) {
    refusal = "the data file's name would pass the longest host path";
    return kErrUnsupported;
  }
  const char* signature = media->cylinders == 40                                            ? "2D  ver1.0"
                          : media->bytes_per_sector == 512 && media->sectors_per_track <= 9 ? "2DD ver1.0"
                                                                                            : "ver 1.10  ";
  const std::uint32_t tracks = track_count(*media);
  std::vector<std::uint8_t> index(
      kSectorIndexHeadBytes +
      std::size_t{tracks} * (kSectorIndexTrackHeadBytes + media->sectors_per_track * kSectorIndexRecordBytes));
  put_text(index, 0, signature);
  index[10] = static_cast<std::uint8_t>(media->cylinders);
  std::size_t at = kSectorIndexHeadBytes;
  for (std::uint32_t t = 0; t < tracks; ++t) {
    index[at] = static_cast<std::uint8_t>(media->sectors_per_track);
    index[at + 1] = 1;
    at += kSectorIndexTrackHeadBytes;
    for (std::uint32_t s = 0; s < media->sectors_per_track; ++s, at += kSectorIndexRecordBytes) {
      index[at] = kSectorStored;
      index[at + 2] = static_cast<std::uint8_t>(t / kHeads);
      index[at + 3] = static_cast<std::uint8_t>(t % kHeads);
      index[at + 4] = static_cast<std::uint8_t>(s + 1);
      index[at + 5] = size_code(media->bytes_per_sector);
    }
  }
  // The index's name first: an existing image stops before the data file is made.
  NewFile index_file;
  if (const ResultCode rc = index_file.create(path, made); rc != kOk) return rc;
  if (const ResultCode rc = write_head_and_hole(data_path, {}, disk.geometry.capacity(), made); rc != kOk) return rc;
  if (const ResultCode rc = index_file.write(0, index); rc != kOk) return rc;
  return index_file.finish();
}

// The member's name: the archive's own name with the extension ".img".
std::string imz_member_name(const char* path) {
  std::string name(host_last_component(path));
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return (name.empty() ? std::string("disk") : name) + ".img";
}

// IMZ: a zip archive of one member, the 1.44 MB floppy, deflated.
ResultCode create_imz(const char* path, const NewDisk& disk, const ContainerOptions& options,
                      std::vector<std::string>& made, std::string& refusal) {
  if (disk.geometry.capacity() != kImzImageBytes || disk.geometry.bytes_per_sector != 512 ||
      disk.geometry.sectors_per_track != 18) {
    refusal = "IMZ holds the 1.44 MB floppy (2880 sectors of 512 bytes) only";
    return kErrUnsupported;
  }
  if (!require_no_base(options, "IMZ", refusal)) return kErrUnsupported;
  NewFile file;
  if (const ResultCode rc = file.create(path, made); rc != kOk) return rc;
  const ZipFileAccess access = zip_access_to(file.host());
  zlib_filefunc64_def functions{};
  fill_zip_file_functions(functions, &access);
  zipFile archive = zipOpen2_64(path, APPEND_STATUS_CREATE, nullptr, &functions);
  if (archive == nullptr) return kErrWrite;
  zip_fileinfo info{};
  info.tmz_date = tm_zip{0, 0, 0, 1, 0, 1990};
  const std::vector<std::uint8_t> zeros(kImzImageBytes);
  bool written = zipOpenNewFileInZip64(archive, imz_member_name(path).c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                       Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0) == ZIP_OK;
  written = written && zipWriteInFileInZip(archive, zeros.data(), kImzImageBytes) == ZIP_OK;
  written = written && zipCloseFileInZip(archive) == ZIP_OK;
  written = zipClose(archive, nullptr) == ZIP_OK && written;
  if (!written) return kErrWrite;
  return file.finish();
}

constexpr ContainerCreator kFloppyTrackCreators[] = {
    {"d88", "d88", "", create_d88, kImageD88, true, false},
    {"dcp", "dcp dcu", "", create_dcp, kImageDcp, true, false},
    {"dim", "dim", "", create_dim, kImageDim, true, false},
    {"sector-index", "2hd 2dd 2d", "", create_sector_index, kImageSectorIndex, true, false},
    {"imz", "imz", "", create_imz, kImageImz, true, false},
};

}  // namespace

std::span<const ContainerCreator> floppy_track_creators() { return kFloppyTrackCreators; }

}  // namespace rvx
