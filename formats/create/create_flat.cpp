// Blank containers that hold the disk as one run of sectors behind a header
// (or none): the PC-98 and FM-Towns hard-disk containers, the X68000
// hard-disk dumps and the floppies stored in logical order. The header is
// written and the data is a hole of the file.
#include <algorithm>
#include <array>
#include <vector>

#include "formats/create/container_creators.h"
#include "formats/create/create_kit.h"
#include "formats/create/create_parts.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
constexpr std::uint32_t kHdiDataOffset = 4096;
constexpr std::uint64_t kHdiFloppyLimit = 4121440;  // below this an HDI layout is a floppy (FDI)

bool hdd_checks(const NewDisk& disk, const ContainerOptions& options, const char* name, std::string& refusal) {
  return require_hard_disk(disk, name, refusal) && require_no_base(options, name, refusal);
}

// The 32-byte HDI layout that FDI floppies share.
std::vector<std::uint8_t> hdi_header(const NewDisk& disk, std::uint32_t type_word) {
  std::vector<std::uint8_t> h(kHdiDataOffset);
  const DiskGeometry& g = disk.geometry;
  store_le32(&h[4], type_word);
  store_le32(&h[8], kHdiDataOffset);
  store_le32(&h[12], static_cast<std::uint32_t>(g.capacity()));
  store_le32(&h[16], g.bytes_per_sector);
  store_le32(&h[20], g.sectors_per_track);
  store_le32(&h[24], g.heads);
  store_le32(&h[28], static_cast<std::uint32_t>(disk_cylinders(disk)));
  return h;
}

ResultCode create_hdi(const char* path, const NewDisk& disk, const ContainerOptions& options,
                      std::vector<std::string>& made, std::string& refusal) {
  if (!hdd_checks(disk, options, "HDI", refusal) || !require_whole_cylinders(disk, "HDI", refusal) ||
      !require_capacity_at_most(disk, kFourGiB - kHdiDataOffset - 1, "4 GiB less its 4096-byte header", "HDI",
                                refusal)) {
    return kErrUnsupported;
  }
  if (disk.geometry.capacity() < kHdiFloppyLimit) {
    refusal = "HDI holds hard disks of at least 4,121,440 bytes; a smaller disk is an FDI floppy";
    return kErrUnsupported;
  }
  const std::vector<std::uint8_t> header = hdi_header(disk, 0);
  return write_head_and_hole(path, header, kHdiDataOffset + disk.geometry.capacity(), made);
}

ResultCode create_fdi(const char* path, const NewDisk& disk, const ContainerOptions& options,
                      std::vector<std::string>& made, std::string& refusal) {
  const FloppyMedia* media = find_floppy_media(disk, "FDI", refusal);
  if (media == nullptr || !require_no_base(options, "FDI", refusal)) return kErrUnsupported;
  if (disk.geometry.capacity() >= kHdiFloppyLimit) {
    refusal = "FDI holds floppies of under 4,121,440 bytes";
    return kErrUnsupported;
  }
  const std::vector<std::uint8_t> header = hdi_header(disk, media->fdi_type == 0xFF ? 0 : media->fdi_type);
  return write_head_and_hole(path, header, kHdiDataOffset + disk.geometry.capacity(), made);
}

// THD: 8 heads of 33 sectors of 256 bytes, the cylinder count at offset 0.
ResultCode create_thd(const char* path, const NewDisk& disk, const ContainerOptions& options,
                      std::vector<std::string>& made, std::string& refusal) {
  constexpr std::uint64_t kCylinderSectors = 8 * 33;
  if (!hdd_checks(disk, options, "THD", refusal) || !require_sector_bytes(disk, 256, "THD", refusal)) {
    return kErrUnsupported;
  }
  if (disk.geometry.total_sectors % kCylinderSectors != 0 || disk.geometry.total_sectors == 0 ||
      disk.geometry.total_sectors / kCylinderSectors > 0xFFFFFFFFu) {
    refusal = "THD holds whole cylinders of 8 heads x 33 sectors of 256 bytes";
    return kErrUnsupported;
  }
  std::array<std::uint8_t, 256> header{};
  store_le32(&header[0], static_cast<std::uint32_t>(disk.geometry.total_sectors / kCylinderSectors));
  return write_head_and_hole(path, header, 256 + disk.geometry.capacity(), made);
}

ResultCode create_nhd(const char* path, const NewDisk& disk, const ContainerOptions& options,
                      std::vector<std::string>& made, std::string& refusal) {
  constexpr std::uint32_t kHeaderBytes = 512;
  const DiskGeometry& g = disk.geometry;
  if (!hdd_checks(disk, options, "NHD", refusal) || !require_whole_cylinders(disk, "NHD", refusal)) {
    return kErrUnsupported;
  }
  if (g.heads > 0xFFFF || g.sectors_per_track > 0xFFFF || g.bytes_per_sector > 0xFFFF ||
      disk_cylinders(disk) > 0xFFFFFFFFu) {
    refusal = "NHD records heads, sectors per track and sector bytes in 16 bits";
    return kErrUnsupported;
  }
  std::array<std::uint8_t, kHeaderBytes> header{};
  put_text(header, 0, "T98HDDIMAGE.R0");
  store_le32(&header[272], kHeaderBytes);
  store_le32(&header[276], static_cast<std::uint32_t>(disk_cylinders(disk)));
  store_le16(&header[280], static_cast<std::uint16_t>(g.heads));
  store_le16(&header[282], static_cast<std::uint16_t>(g.sectors_per_track));
  store_le16(&header[284], static_cast<std::uint16_t>(g.bytes_per_sector));
  return write_head_and_hole(path, header, kHeaderBytes + g.capacity(), made);
}

ResultCode create_slh(const char* path, const NewDisk& disk, const ContainerOptions& options,
                      std::vector<std::string>& made, std::string& refusal) {
  constexpr std::uint32_t kHeaderBytes = 512;
  const DiskGeometry& g = disk.geometry;
  if (!hdd_checks(disk, options, "SLH", refusal) || !require_whole_cylinders(disk, "SLH", refusal)) {
    return kErrUnsupported;
  }
  std::array<std::uint8_t, kHeaderBytes> header{};
  put_text(header, 0, "HDIM");
  store_le64(&header[4], g.capacity());
  store_le32(&header[12], g.bytes_per_sector);
  store_le32(&header[16], static_cast<std::uint32_t>(disk_cylinders(disk)));
  store_le32(&header[20], g.heads);
  store_le32(&header[24], g.sectors_per_track);
  return write_head_and_hole(path, header, kHeaderBytes + g.capacity(), made);
}

ResultCode create_vhd100(const char* path, const NewDisk& disk, const ContainerOptions& options,
                         std::vector<std::string>& made, std::string& refusal) {
  constexpr std::uint32_t kHeaderBytes = 220;
  const DiskGeometry& g = disk.geometry;
  if (!hdd_checks(disk, options, "VHD1.00", refusal) || !require_whole_cylinders(disk, "VHD1.00", refusal)) {
    return kErrUnsupported;
  }
  if (g.heads > 255 || g.sectors_per_track > 255 || g.bytes_per_sector > 0xFFFF || disk_cylinders(disk) > 0xFFFF) {
    refusal = "VHD1.00 holds at most 255 heads, 255 sectors per track and 65535 cylinders";
    return kErrUnsupported;
  }
  std::array<std::uint8_t, kHeaderBytes> header{};
  put_text(header, 0, "VHD1.00");
  store_le16(&header[142], static_cast<std::uint16_t>(g.bytes_per_sector));
  header[144] = static_cast<std::uint8_t>(g.sectors_per_track);
  header[145] = static_cast<std::uint8_t>(g.heads);
  store_le16(&header[146], static_cast<std::uint16_t>(disk_cylinders(disk)));
  return write_head_and_hole(path, header, kHeaderBytes + g.capacity(), made);
}

// The headerless dumps: the file is the disk.
ResultCode create_raw66m(const char* path, const NewDisk& disk, const ContainerOptions& options,
                         std::vector<std::string>& made, std::string& refusal) {
  constexpr std::uint64_t kSectors = 128000;
  constexpr std::uint64_t kFileBytes = 69206016;
  if (!hdd_checks(disk, options, "raw 66 MiB", refusal) || !require_sector_bytes(disk, 512, "raw 66 MiB", refusal)) {
    return kErrUnsupported;
  }
  if (disk.geometry.total_sectors != kSectors) {
    refusal = "the raw 66 MiB disk holds exactly 128000 sectors of 512 bytes";
    return kErrUnsupported;
  }
  return write_head_and_hole(path, {}, kFileBytes, made);
}

ResultCode create_raw_mib(const char* path, const NewDisk& disk, const ContainerOptions& options,
                          std::vector<std::string>& made, std::string& refusal) {
  constexpr std::uint64_t kMiB = 1048576;
  if (!hdd_checks(disk, options, "FM-Towns raw", refusal) ||
      !require_sector_bytes(disk, 512, "FM-Towns raw", refusal) ||
      !require_capacity_at_most(disk, std::uint64_t{0xFFFFFFFFu} * 512, "2 TiB (2^32 sectors)", "FM-Towns raw",
                                refusal)) {
    return kErrUnsupported;
  }
  if (disk.geometry.capacity() % kMiB != 0) {
    refusal = "FM-Towns raw holds whole mebibytes";
    return kErrUnsupported;
  }
  return write_head_and_hole(path, {}, disk.geometry.capacity(), made);
}

// X68000 hard-disk dumps: SASI disks of 256-byte sectors, SCSI disks
// addressed in 1024-byte units; both whole kibibytes. The disk identifier
// and the partition table belong to the layout written onto the disk.
ResultCode create_x68k(const char* path, const NewDisk& disk, const ContainerOptions& options,
                       std::vector<std::string>& made, std::string& refusal, const char* name,
                       std::uint32_t sector_bytes) {
  if (!hdd_checks(disk, options, name, refusal) || !require_sector_bytes(disk, sector_bytes, name, refusal)) {
    return kErrUnsupported;
  }
  if (disk.geometry.capacity() % 1024 != 0 || disk.geometry.total_sectors == 0) {
    refusal = std::string(name) + " holds whole kibibytes";
    return kErrUnsupported;
  }
  return write_head_and_hole(path, {}, disk.geometry.capacity(), made);
}

ResultCode create_x68k_sasi(const char* path, const NewDisk& disk, const ContainerOptions& options,
                            std::vector<std::string>& made, std::string& refusal) {
  return create_x68k(path, disk, options, made, refusal, "X68000 SASI", 256);
}

ResultCode create_x68k_scsi(const char* path, const NewDisk& disk, const ContainerOptions& options,
                            std::vector<std::string>& made, std::string& refusal) {
  return create_x68k(path, disk, options, made, refusal, "X68000 SCSI", 1024);
}

// A headerless PC/AT hard disk: the sectors and nothing else, found by its
// partition table.
ResultCode create_raw_disk(const char* path, const NewDisk& disk, const ContainerOptions& options,
                           std::vector<std::string>& made, std::string& refusal) {
  if (!hdd_checks(disk, options, "a raw disk", refusal) || !require_sector_bytes(disk, 512, "a raw disk", refusal)) {
    return kErrUnsupported;
  }
  return write_head_and_hole(path, {}, disk.geometry.capacity(), made);
}

ResultCode create_flat_floppy(const char* path, const NewDisk& disk, const ContainerOptions& options,
                              std::vector<std::string>& made, std::string& refusal) {
  // A headerless floppy is known by its size alone: the standard sizes.
  DiskGeometry standard;
  if (!require_no_base(options, "a flat floppy", refusal)) return kErrUnsupported;
  if (!find_standard_floppy_geometry(standard, disk.geometry.capacity()) ||
      standard.sectors_per_track != disk.geometry.sectors_per_track ||
      standard.bytes_per_sector != disk.geometry.bytes_per_sector) {
    refusal = "a flat floppy is known by its size: standard floppies only";
    return kErrUnsupported;
  }
  return write_head_and_hole(path, {}, disk.geometry.capacity(), made);
}

// The sized-header image: magic 0x0108, the file size and the header size,
// big-endian, then the floppy.
ResultCode create_sized_header(const char* path, const NewDisk& disk, const ContainerOptions& options,
                               std::vector<std::string>& made, std::string& refusal) {
  constexpr std::uint16_t kHeaderBytes = 16;
  DiskGeometry standard;
  if (!require_no_base(options, "the sized-header image", refusal)) return kErrUnsupported;
  if (!find_standard_floppy_geometry(standard, disk.geometry.capacity()) ||
      standard.sectors_per_track != disk.geometry.sectors_per_track ||
      standard.bytes_per_sector != disk.geometry.bytes_per_sector) {
    refusal = "the sized-header image holds standard floppies only";
    return kErrUnsupported;
  }
  std::array<std::uint8_t, kHeaderBytes> header{};
  const std::uint64_t size = kHeaderBytes + disk.geometry.capacity();
  store_be16(&header[0], 0x0108);
  store_be32(&header[2], static_cast<std::uint32_t>(size));
  store_be16(&header[6], kHeaderBytes);
  return write_head_and_hole(path, header, size, made);
}

// NFD revision 0: the identification, the header size, the head count and
// a record for each of 26 sectors of 163 tracks (C, H, R, N, MFM flag,
// deleted-mark flag, status, three status bytes, retries, the PDA byte of
// the medium); the records of sectors a track does not have are all 0xFF.
ResultCode create_nfd(const char* path, const NewDisk& disk, const ContainerOptions& options,
                      std::vector<std::string>& made, std::string& refusal) {
  constexpr std::uint32_t kHeaderBytes = 68112;
  constexpr std::uint32_t kRecords = 288;
  constexpr std::uint32_t kTrackSlots = 26;
  const FloppyMedia* media = find_floppy_media(disk, "NFD", refusal);
  if (media == nullptr || !require_no_base(options, "NFD", refusal)) return kErrUnsupported;
  DiskGeometry standard;
  if (!find_standard_floppy_geometry(standard, disk.geometry.capacity()) || media->cylinders * 2 > 163) {
    refusal = "NFD holds the standard floppies of at most 163 tracks only";
    return kErrUnsupported;
  }
  std::vector<std::uint8_t> header(kHeaderBytes);
  put_text(header, 0, "T98FDDIMAGE.R0");
  store_le32(&header[272], kHeaderBytes);
  header[277] = 2;
  std::fill(header.begin() + kRecords, header.begin() + kRecords + 163 * kTrackSlots * 16, 0xFF);
  const std::uint8_t size_code = media->bytes_per_sector == 1024 ? 3 : 2;
  const std::uint8_t pda = media->bytes_per_sector == 1024 ? 0x90 : (media->sectors_per_track >= 15 ? 0x30 : 0x10);
  for (std::uint32_t track = 0; track < media->cylinders * 2; ++track) {
    for (std::uint32_t s = 0; s < media->sectors_per_track; ++s) {
      std::uint8_t* r = &header[kRecords + (std::size_t{track} * kTrackSlots + s) * 16];
      r[0] = static_cast<std::uint8_t>(track / 2);
      r[1] = static_cast<std::uint8_t>(track % 2);
      r[2] = static_cast<std::uint8_t>(s + 1);
      r[3] = size_code;
      std::fill(r + 4, r + 16, 0);
      r[4] = 1;  // MFM
      r[11] = pda;
    }
  }
  return write_head_and_hole(path, header, kHeaderBytes + disk.geometry.capacity(), made);
}

const ContainerCreator kFlatCreators[] = {
    {"hdi", "hdi", "", create_hdi, kImageHdi, false, false},
    {"thd", "thd", "", create_thd, kImageThd, false, false},
    {"nhd", "nhd", "", create_nhd, kImageNhd, false, false},
    {"slh", "slh", "", create_slh, kImageSlh, false, false},
    {"vhd100", "hdd", "", create_vhd100, kImageVhd100, false, false},
    {"raw", "img raw", "", create_raw_disk, kImageFlat, false, false},
    {"raw66m", "img", "", create_raw66m, kImageRaw66M, false, false},
    {"towns", "h0 h1 h2 h3 h4", "", create_raw_mib, kImageRawMiB, false, false},
    {"x68k-sasi", "hdf", "", create_x68k_sasi, kImageFlat, false, false},
    {"x68k-scsi", "hds", "", create_x68k_scsi, kImageFlat, false, false},
    {"flat", "img ima xdf flp vfd hdm tfd", "", create_flat_floppy, kImageFlat, true, false},
    {"fdi", "fdi", "", create_fdi, kImageFdi, true, false},
    {"sized-header", "img", "", create_sized_header, kImageSizedHeader, true, false},
    {"nfd", "nfd", "", create_nfd, kImageNfd0, true, false},
};

}  // namespace

std::span<const ContainerCreator> flat_container_creators() { return kFlatCreators; }

}  // namespace rvx
