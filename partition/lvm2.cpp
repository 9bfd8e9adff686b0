// LVM2 physical volume reader: label, headers, the layout check of the
// parsed metadata, and the logical volumes appended to the partition list.
//
// The label ("LABELONE", usually in sector 1) carries its own sector number,
// a checksum of the rest of its sector and the offset of the physical volume
// header. That header lists the data areas and the metadata areas as
// (offset, size) pairs ended by a zero pair; only volumes with one of each
// are read. The metadata area starts with a 512-byte header whose first
// location names the current metadata text within the area.
#include "partition/lvm2.h"

#include <zlib.h>

#include <algorithm>

#include "image/checked_math.h"
#include "text/byte_order.h"
#include "text/encoded_text.h"

namespace rvx {
namespace {

constexpr std::uint8_t kLabelId[8] = {'L', 'A', 'B', 'E', 'L', 'O', 'N', 'E'};
constexpr std::uint8_t kLabelTypeText[8] = {'L', 'V', 'M', '2', ' ', '0', '0', '1'};
constexpr std::size_t kLabelIdOffset = 0;
constexpr std::size_t kLabelSector = 8;
constexpr std::size_t kLabelChecksum = 16;
constexpr std::size_t kLabelHeaderOffset = 20;
constexpr std::size_t kLabelType = 24;
constexpr std::size_t kLabelChecksummed = 20;  // the checksum covers the sector from here on
constexpr std::uint32_t kLabelSectors = 4;

constexpr std::size_t kPvId = 0;
constexpr std::size_t kPvDataOffset = 40;
constexpr std::size_t kPvSecondDataOffset = 56;
constexpr std::size_t kPvMetadataOffset = 72;
constexpr std::size_t kPvMetadataSize = 80;
constexpr std::size_t kPvSecondMetadataOffset = 88;
constexpr std::size_t kPvHeaderBytes = 96;

constexpr std::uint8_t kAreaMagic[16] = {' ', 'L', 'V', 'M', '2', ' ', 'x', '[',
                                         '5', 'A', '%', 'r', '0', 'N', '*', '>'};
constexpr std::size_t kAreaChecksum = 0;
constexpr std::size_t kAreaMagicOffset = 4;
constexpr std::size_t kAreaVersion = 20;
constexpr std::size_t kAreaStart = 24;
constexpr std::size_t kAreaSize = 32;
constexpr std::size_t kAreaTextOffset = 40;
constexpr std::size_t kAreaTextSize = 48;
constexpr std::size_t kAreaChecksummed = 4;
constexpr std::uint32_t kAreaVersionOne = 1;

// The id as the metadata writes it: 32 characters in groups of 6-4-4-4-4-4-6.
constexpr std::size_t kDashedIdBytes = 38;
constexpr std::size_t kIdGroupEnds[] = {6, 10, 14, 18, 22, 26};

std::string dashed_id(const std::array<std::uint8_t, kLvm2IdBytes>& id) {
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (std::find(std::begin(kIdGroupEnds), std::end(kIdGroupEnds), i) != std::end(kIdGroupEnds)) out += '-';
    out += static_cast<char>(id[i]);
  }
  return out;
}

bool valid_shift_jis(std::span<const std::uint8_t> text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::uint32_t n = 0;
    const auto remaining = static_cast<std::uint32_t>(text.size() - pos);
    if (!validate_char(TextEncoding::ShiftJis, text.data() + pos, remaining, n) || n == 0 || n > remaining)
      return false;
    pos += n;
  }
  return true;
}

// The bytes [offset, offset + length) of the disk, read as whole sectors.
ResultCode read_span(const ImageHandle& handle, std::uint64_t offset, std::uint32_t length,
                     std::vector<std::uint8_t>& out) {
  const std::uint64_t first = offset / kLvm2SectorBytes * kLvm2SectorBytes;
  const std::uint64_t end = offset + length;
  const std::uint64_t last = (end + kLvm2SectorBytes - 1) / kLvm2SectorBytes * kLvm2SectorBytes;
  std::vector<std::uint8_t> sectors(static_cast<std::size_t>(last - first));
  if (const ResultCode rc = image_read(handle, first, static_cast<std::uint32_t>(sectors.size()), sectors.data());
      rc < 0)
    return rc;
  const auto skip = static_cast<std::ptrdiff_t>(offset - first);
  out.assign(sectors.begin() + skip, sectors.begin() + skip + length);
  return kOk;
}

// The whole volume up to the volume list, or the refusal.
Lvm2Refusal read_volume(const ImageHandle& handle, std::uint64_t volume_start, std::uint64_t volume_sectors,
                        std::vector<Lvm2Volume>& volumes, ResultCode& io) {
  io = kOk;
  std::uint64_t base = 0;
  std::uint64_t volume_bytes = 0;
  std::uint64_t past_end = 0;
  if (!checked_mul(volume_start, kLvm2SectorBytes, base) ||
      !checked_mul(volume_sectors, kLvm2SectorBytes, volume_bytes) || !checked_add(base, volume_bytes, past_end))
    return Lvm2Refusal::NoLabel;
  if (volume_bytes < kLvm2LabelScanBytes) return Lvm2Refusal::NoLabel;

  std::vector<std::uint8_t> first(kLvm2LabelScanBytes);
  if ((io = image_read(handle, base, kLvm2LabelScanBytes, first.data())) < 0) return Lvm2Refusal::None;
  Lvm2Label label;
  if (const Lvm2Refusal r = find_lvm2_label(first, label); r != Lvm2Refusal::None) return r;
  Lvm2PvHeader pv;
  if (const Lvm2Refusal r = decode_lvm2_pv_header(first, label, pv); r != Lvm2Refusal::None) return r;
  if (pv.metadata_offset % kLvm2SectorBytes != 0 || !range_fits(pv.metadata_offset, pv.metadata_size, volume_bytes) ||
      pv.metadata_size < kLvm2SectorBytes)
    return Lvm2Refusal::PvMetadataArea;

  std::vector<std::uint8_t> area_sector(kLvm2SectorBytes);
  if ((io = image_read(handle, base + pv.metadata_offset, kLvm2SectorBytes, area_sector.data())) < 0)
    return Lvm2Refusal::None;
  Lvm2AreaHeader area;
  if (const Lvm2Refusal r = decode_lvm2_area_header(area_sector, pv, area); r != Lvm2Refusal::None) return r;

  std::vector<std::uint8_t> text;
  if ((io = read_span(handle, base + pv.metadata_offset + area.text_offset, static_cast<std::uint32_t>(area.text_size),
                      text)) < 0)
    return Lvm2Refusal::None;
  const auto nul = std::find(text.begin(), text.end(), std::uint8_t{0});
  const std::span<const std::uint8_t> cut(text.data(), static_cast<std::size_t>(nul - text.begin()));
  if (!valid_shift_jis(cut)) return Lvm2Refusal::TextEncoding;

  Lvm2Metadata metadata;
  if (const Lvm2Refusal r = parse_lvm2_metadata(cut, metadata); r != Lvm2Refusal::None) return r;
  return lvm2_linear_volumes(metadata, pv.id, volume_sectors, volumes);
}

}  // namespace

std::uint32_t lvm2_crc32(std::span<const std::uint8_t> bytes, std::uint32_t initial) {
  // zlib inverts before and after; the LVM2 sum does neither.
  const uLong crc = crc32(~uLong{initial} & 0xFFFFFFFFu, bytes.data(), static_cast<uInt>(bytes.size()));
  return ~static_cast<std::uint32_t>(crc);
}

Lvm2Refusal find_lvm2_label(std::span<const std::uint8_t> first_sectors, Lvm2Label& out) {
  out = Lvm2Label{};
  for (std::uint32_t s = 0; s < kLabelSectors && (s + 1) * std::size_t{kLvm2SectorBytes} <= first_sectors.size(); ++s) {
    const std::span<const std::uint8_t> sector =
        first_sectors.subspan(s * std::size_t{kLvm2SectorBytes}, kLvm2SectorBytes);
    const std::uint8_t* p = sector.data();
    if (!std::equal(std::begin(kLabelId), std::end(kLabelId), p + kLabelIdOffset)) continue;
    if (load_le64(p + kLabelSector) != s) continue;  // the high word must be zero too
    if (lvm2_crc32(sector.subspan(kLabelChecksummed)) != load_le32(p + kLabelChecksum)) continue;
    if (!std::equal(std::begin(kLabelTypeText), std::end(kLabelTypeText), p + kLabelType)) continue;
    out = Lvm2Label{.sector = s, .header_offset = load_le32(p + kLabelHeaderOffset)};
    return Lvm2Refusal::None;
  }
  return Lvm2Refusal::NoLabel;
}

Lvm2Refusal decode_lvm2_pv_header(std::span<const std::uint8_t> first_sectors, const Lvm2Label& label,
                                  Lvm2PvHeader& out) {
  out = Lvm2PvHeader{};
  const std::uint64_t at = std::uint64_t{label.sector} * kLvm2SectorBytes + label.header_offset;
  if (!range_fits(at, kPvHeaderBytes, first_sectors.size())) return Lvm2Refusal::PvHeaderPlace;
  const std::uint8_t* p = first_sectors.data() + at;
  std::copy_n(p + kPvId, kLvm2IdBytes, out.id.begin());
  out.data_offset = load_le64(p + kPvDataOffset);
  out.metadata_offset = load_le64(p + kPvMetadataOffset);
  out.metadata_size = load_le64(p + kPvMetadataSize);
  if (out.data_offset == 0 || load_le64(p + kPvSecondDataOffset) != 0) return Lvm2Refusal::PvDataArea;
  if (out.metadata_offset == 0 || out.metadata_size == 0 || load_le64(p + kPvSecondMetadataOffset) != 0)
    return Lvm2Refusal::PvMetadataArea;
  return Lvm2Refusal::None;
}

Lvm2Refusal decode_lvm2_area_header(std::span<const std::uint8_t> sector, const Lvm2PvHeader& pv, Lvm2AreaHeader& out) {
  out = Lvm2AreaHeader{};
  if (sector.size() < kLvm2SectorBytes) return Lvm2Refusal::AreaPlace;
  const std::uint8_t* p = sector.data();
  out.start = load_le64(p + kAreaStart);
  out.size = load_le64(p + kAreaSize);
  out.text_offset = load_le64(p + kAreaTextOffset);
  out.text_size = load_le64(p + kAreaTextSize);
  if (lvm2_crc32(sector.subspan(kAreaChecksummed, kLvm2SectorBytes - kAreaChecksummed)) !=
      load_le32(p + kAreaChecksum)) {
    return Lvm2Refusal::AreaChecksum;
  } else if (!std::equal(std::begin(kAreaMagic), std::end(kAreaMagic), p + kAreaMagicOffset)) {
    return Lvm2Refusal::AreaMagic;
  } else if (load_le32(p + kAreaVersion) != kAreaVersionOne) {
    return Lvm2Refusal::AreaVersion;
  } else if (out.start != pv.metadata_offset || out.size != pv.metadata_size) {
    return Lvm2Refusal::AreaPlace;
  } else if (out.text_offset == 0 || out.text_size == 0 || out.text_size > kLvm2MaxTextBytes ||
             !range_fits(out.text_offset, out.text_size, out.size)) {
    // The area is a ring to its writer; text that wraps past its end is not
    // read.
    return Lvm2Refusal::TextPlace;
  }
  return Lvm2Refusal::None;
}

Lvm2Refusal lvm2_linear_volumes(const Lvm2Metadata& metadata, const std::array<std::uint8_t, kLvm2IdBytes>& label_id,
                                std::uint64_t volume_sectors, std::vector<Lvm2Volume>& out) {
  out.clear();
  if (metadata.groups.size() != 1) return Lvm2Refusal::GroupShape;
  const Lvm2VolumeGroup& group = metadata.groups.front();
  if (group.physical_volumes.size() != 1) return Lvm2Refusal::GroupShape;
  const Lvm2PhysicalVolume& pv = group.physical_volumes.front();
  if (pv.id.size() != kDashedIdBytes || pv.id != dashed_id(label_id)) return Lvm2Refusal::IdMismatch;

  // The extents must lie in the partition: pe_start + pe_count x extent_size.
  std::uint64_t extents_bytes = 0;
  std::uint64_t extents_end = 0;
  if (group.extent_size == 0 || !checked_mul(pv.pe_count, group.extent_size, extents_bytes) ||
      !checked_add(pv.pe_start, extents_bytes, extents_end) || extents_end > volume_sectors)
    return Lvm2Refusal::ExtentRange;

  std::vector<Lvm2Volume> volumes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;  // extent ranges [first, end)
  for (const Lvm2LogicalVolume& lv : group.logical_volumes) {
    if (lv.segments.size() != 1) return Lvm2Refusal::SegmentShape;
    const Lvm2Segment& s = lv.segments.front();
    if (s.start_extent != 0 || s.type != "striped" || s.stripe_count != 1 || s.stripes.size() != 1)
      return Lvm2Refusal::SegmentShape;
    if (s.stripes.front().volume != pv.name) return Lvm2Refusal::StripeName;
    const std::uint64_t first = s.stripes.front().start_extent;
    const std::uint64_t end = first + s.extent_count;
    if (s.extent_count == 0 || end > pv.pe_count) return Lvm2Refusal::ExtentRange;
    for (const auto& [a, b] : taken)
      if (first < b && a < end) return Lvm2Refusal::ExtentRange;
    taken.emplace_back(first, end);
    volumes.push_back(Lvm2Volume{.group = group.name,
                                 .name = lv.name,
                                 .start = pv.pe_start + first * group.extent_size,
                                 .count = std::uint64_t{s.extent_count} * group.extent_size});
  }
  out = std::move(volumes);  // nothing is handed out from a refused layout
  return Lvm2Refusal::None;
}

ResultCode read_lvm2_volumes(const ImageHandle& handle, std::uint64_t volume_start, std::uint64_t volume_sectors,
                             std::uint32_t maximum, std::vector<PcAtPartitionEntry>& entries, Lvm2Refusal* refusal) {
  std::vector<Lvm2Volume> volumes;
  ResultCode io = kOk;
  const Lvm2Refusal r = read_volume(handle, volume_start, volume_sectors, volumes, io);
  if (refusal != nullptr) *refusal = r;
  if (io < 0) return io;
  if (r != Lvm2Refusal::None) return kErrLvm;
  for (const Lvm2Volume& v : volumes) {
    if (entries.size() >= maximum) break;
    PcAtPartitionEntry entry;
    entry.start_sector = volume_start + v.start;  // within the partition, so no wrap
    entry.sector_count = v.count;
    entry.details.origin = EntryOrigin::Lvm2;
    entry.details.group = v.group;
    entry.details.volume = v.name;
    entries.push_back(entry);
  }
  return kOk;
}

}  // namespace rvx
