// The PC/AT tables of a new disk: a master boot record of primary
// partitions, or a GUID partition table behind its protective record.
#include <zlib.h>

#include <algorithm>
#include <random>

#include "partition/table_write.h"
#include "text/byte_order.h"
#include "text/unicode.h"

namespace rvx {
namespace {

constexpr std::size_t kMbrEntries = 446;
constexpr std::size_t kMbrEntryBytes = 16;
constexpr std::size_t kMbrMaxPartitions = 4;
constexpr std::size_t kDiskSignature = 440;
constexpr std::uint8_t kTypeProtective = 0xEE;
constexpr std::uint32_t kMaxChsCylinder = 1023;

constexpr std::uint64_t kSectorBytes = 512;
constexpr std::uint32_t kHeaderBytes = 92;
constexpr std::uint32_t kEntryBytes = 128;
constexpr std::uint32_t kRevision = 0x00010000;
constexpr std::size_t kNameUnits = 36;
// EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, the basic-data partition type.
constexpr Guid kBasicDataType = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

void put_signature(SectorBytes& s) {
  s[510] = 0x55;
  s[511] = 0xAA;
}

// Cylinder/head/sector address of a sector; a sector past cylinder 1023
// gets the largest address, as every tool writes then.
void put_chs(std::uint8_t* p, std::uint64_t lba, std::uint32_t heads, std::uint32_t spt) {
  const std::uint64_t per_cylinder = std::uint64_t{heads} * spt;
  std::uint64_t cylinder = lba / per_cylinder;
  std::uint32_t head = static_cast<std::uint32_t>(lba / spt % heads);
  std::uint32_t sector = static_cast<std::uint32_t>(lba % spt) + 1;
  if (cylinder > kMaxChsCylinder) {
    cylinder = kMaxChsCylinder;
    head = heads - 1;
    sector = spt;
  }
  p[0] = static_cast<std::uint8_t>(head);
  p[1] = static_cast<std::uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
  p[2] = static_cast<std::uint8_t>(cylinder);
}

void put_mbr_entry(SectorBytes& s, std::size_t slot, const NewPartition& p, std::uint32_t heads, std::uint32_t spt) {
  std::uint8_t* e = &s[kMbrEntries + slot * kMbrEntryBytes];
  e[0] = 0x00;
  put_chs(e + 1, p.start, heads, spt);
  e[4] = p.type;
  put_chs(e + 5, p.start + p.count - 1, heads, spt);
  store_le32(e + 8, static_cast<std::uint32_t>(p.start));
  store_le32(e + 12, static_cast<std::uint32_t>(p.count));
}

std::uint32_t random_u32() {
  static std::random_device device;
  return device();
}

std::uint32_t crc32_of(const std::uint8_t* bytes, std::size_t length) {
  return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(length)));
}

void put_name(std::uint8_t* p, const std::string& name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  std::size_t units = 0;
  for (std::uint32_t at = 0; at < name.size();) {
    std::uint32_t cp = 0;
    std::uint32_t length = 0;
    if (!utf8_decode(bytes + at, static_cast<std::uint32_t>(name.size() - at), cp, length)) break;
    char16_t pair[2];
    const std::uint32_t n = utf16_encode(cp, pair);
    if (n == 0 || units + n > kNameUnits) break;
    for (std::uint32_t i = 0; i < n; ++i) store_le16(p + 2 * units++, pair[i]);
    at += length;
  }
}

SectorBytes encode_gpt_header(std::uint64_t self, std::uint64_t other, std::uint64_t entries_at,
                              std::uint64_t disk_sectors, const Guid& disk_guid, std::uint32_t entries_crc) {
  SectorBytes h{};
  std::copy_n("EFI PART", 8, h.begin());
  store_le32(&h[8], kRevision);
  store_le32(&h[12], kHeaderBytes);
  store_le64(&h[24], self);
  store_le64(&h[32], other);
  store_le64(&h[40], kGptFrontSectors);
  store_le64(&h[48], disk_sectors - kGptBackSectors - 1);
  std::copy(disk_guid.begin(), disk_guid.end(), h.begin() + 56);
  store_le64(&h[72], entries_at);
  store_le32(&h[80], kGptEntries);
  store_le32(&h[84], kEntryBytes);
  store_le32(&h[88], entries_crc);
  store_le32(&h[16], crc32_of(h.data(), kHeaderBytes));
  return h;
}

ResultCode write_at(const ImageHandle& image, std::uint64_t sector, const std::uint8_t* bytes, std::size_t length) {
  return image_write(image, sector * kSectorBytes, static_cast<std::uint32_t>(length), bytes);
}

}  // namespace

Guid random_guid() {
  Guid g{};
  for (std::size_t i = 0; i < g.size(); i += 4) store_le32(&g[i], random_u32());
  g[7] = static_cast<std::uint8_t>((g[7] & 0x0F) | 0x40);  // version 4, in the third group's high byte
  g[8] = static_cast<std::uint8_t>((g[8] & 0x3F) | 0x80);  // the variant of RFC 4122
  return g;
}

SectorBytes encode_mbr(std::span<const NewPartition> partitions, std::uint32_t heads, std::uint32_t sectors_per_track,
                       std::uint32_t disk_signature) {
  SectorBytes s{};
  store_le32(&s[kDiskSignature], disk_signature);
  const std::size_t n = std::min(partitions.size(), kMbrMaxPartitions);
  for (std::size_t i = 0; i < n; ++i) put_mbr_entry(s, i, partitions[i], heads, sectors_per_track);
  put_signature(s);
  return s;
}

ResultCode write_mbr(const ImageHandle& image, std::span<const NewPartition> partitions) {
  DiskGeometry g;
  image_geometry(image, g);
  const std::uint32_t heads = g.heads != 0 && g.heads <= 255 ? g.heads : 255;
  const std::uint32_t spt = g.sectors_per_track != 0 && g.sectors_per_track <= 63 ? g.sectors_per_track : 63;
  const SectorBytes s = encode_mbr(partitions, heads, spt, random_u32());
  return write_at(image, 0, s.data(), s.size());
}

GptImage encode_gpt(std::span<const NewPartition> partitions, std::uint64_t disk_sectors, const Guid& disk_guid,
                    std::span<const Guid> partition_guids) {
  GptImage out;
  out.entries.assign(std::size_t{kGptEntrySectors} * kSectorBytes, 0);
  const std::size_t n = std::min<std::size_t>(partitions.size(), kGptEntries);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* e = &out.entries[i * kEntryBytes];
    std::copy(kBasicDataType.begin(), kBasicDataType.end(), e);
    if (i < partition_guids.size()) std::copy(partition_guids[i].begin(), partition_guids[i].end(), e + 16);
    store_le64(e + 32, partitions[i].start);
    store_le64(e + 40, partitions[i].start + partitions[i].count - 1);
    put_name(e + 56, partitions[i].name);
  }
  const std::uint32_t entries_crc = crc32_of(out.entries.data(), out.entries.size());
  const std::uint64_t last = disk_sectors - 1;
  out.primary_header = encode_gpt_header(1, last, 2, disk_sectors, disk_guid, entries_crc);
  out.backup_header = encode_gpt_header(last, 1, last - kGptEntrySectors, disk_sectors, disk_guid, entries_crc);
  SectorBytes& mbr = out.protective_mbr;
  const NewPartition whole{
      .start = 1, .count = std::min<std::uint64_t>(disk_sectors - 1, UINT32_MAX), .type = kTypeProtective, .name = {}};
  put_mbr_entry(mbr, 0, whole, 255, 63);
  // The protective entry's addresses are the fixed pair every tool writes.
  mbr[kMbrEntries + 1] = 0x00;
  mbr[kMbrEntries + 2] = 0x02;
  mbr[kMbrEntries + 3] = 0x00;
  std::fill_n(&mbr[kMbrEntries + 5], 3, 0xFF);
  put_signature(mbr);
  return out;
}

ResultCode write_gpt(const ImageHandle& image, std::span<const NewPartition> partitions) {
  DiskGeometry g;
  image_geometry(image, g);
  const std::uint64_t sectors = g.capacity() / kSectorBytes;
  if (g.bytes_per_sector != kSectorBytes || sectors < kGptFrontSectors + kGptBackSectors + 1) return kErrUnsupported;
  std::vector<Guid> ids;
  for (std::size_t i = 0; i < partitions.size(); ++i) ids.push_back(random_guid());
  const GptImage t = encode_gpt(partitions, sectors, random_guid(), ids);
  const std::uint64_t last = sectors - 1;
  // The backup first: a disk whose primary table is there has both.
  if (const ResultCode rc = write_at(image, last - kGptEntrySectors, t.entries.data(), t.entries.size()); rc < 0)
    return rc;
  if (const ResultCode rc = write_at(image, last, t.backup_header.data(), kSectorBytes); rc < 0) return rc;
  if (const ResultCode rc = write_at(image, 2, t.entries.data(), t.entries.size()); rc < 0) return rc;
  if (const ResultCode rc = write_at(image, 1, t.primary_header.data(), kSectorBytes); rc < 0) return rc;
  return write_at(image, 0, t.protective_mbr.data(), kSectorBytes);
}

}  // namespace rvx
