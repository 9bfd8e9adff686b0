// LVM2 physical volumes: the label in one of the volume's first four
// sectors, the physical volume header it points at, the metadata area
// header, and the metadata text that describes the volume group. When the
// group is a simple one (one physical volume, every logical volume one
// linear piece of it), its logical volumes are appended to the PC/AT
// partition list as if they were partitions. Sectors are 512 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/image_handle.h"
#include "partition/partition_table.h"

namespace rvx {

constexpr std::uint32_t kLvm2SectorBytes = 512;
constexpr std::uint32_t kLvm2LabelScanBytes = 2048;  // the four sectors a label may lie in
constexpr std::uint32_t kLvm2MaxTextBytes = 2048;
constexpr std::size_t kLvm2IdBytes = 32;
constexpr std::size_t kLvm2MaxGroups = 4;
constexpr std::size_t kLvm2MaxSectionsPerList = 4;  // physical or logical volumes of a group
constexpr std::size_t kLvm2MaxSegments = 4;
constexpr std::size_t kLvm2MaxStripes = 4;

// Why a volume was not listed. Every one of these is -212 to the caller.
enum class Lvm2Refusal {
  None,
  NoLabel,
  PvHeaderPlace,   // the header does not fit in the sectors read
  PvDataArea,      // no data area, or a second one
  PvMetadataArea,  // no metadata area, a second one, or one outside the volume
  AreaChecksum,
  AreaMagic,
  AreaVersion,
  AreaPlace,  // the header's start and size differ from the volume header's
  TextPlace,  // no text, more than the limit, or text past the area's end
  TextEncoding,
  Syntax,          // a token that the grammar does not allow here
  UnknownName,     // a setting or section that the level does not take
  Duplicate,       // a setting given twice, or two sections of one name
  TooMany,         // groups, volumes, segments or stripes past their limits
  MissingSetting,  // a required setting is absent
  BadNumber,       // not an unsigned 32-bit decimal number
  BadValue,        // a value of the wrong shape (array for a number, ...)
  SegmentCount,    // segment_count differs from the segment sections
  StripeCount,     // stripe_count differs from the stripes
  GroupShape,      // not exactly one group with exactly one physical volume
  IdMismatch,      // the physical volume's id is not the label's
  SegmentShape,    // not one linear segment from extent 0
  StripeName,      // the stripe names another physical volume
  ExtentRange,     // extents of no size, past the volume, or shared
};

// The LVM2 checksum: CRC-32 with the reflected polynomial 0xEDB88320,
// initial value 0xF597A6CF and no final inversion.
std::uint32_t lvm2_crc32(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0xF597A6CFu);

struct Lvm2Label {
  std::uint32_t sector = 0;         // 0-3
  std::uint32_t header_offset = 0;  // of the physical volume header, from the label's sector
};

struct Lvm2PvHeader {
  std::array<std::uint8_t, kLvm2IdBytes> id{};
  std::uint64_t data_offset = 0;
  std::uint64_t metadata_offset = 0;  // bytes from the volume's start
  std::uint64_t metadata_size = 0;
};

struct Lvm2AreaHeader {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::uint64_t text_offset = 0;  // within the area
  std::uint64_t text_size = 0;
};

// Pure decoders over the bytes read.
Lvm2Refusal find_lvm2_label(std::span<const std::uint8_t> first_sectors, Lvm2Label& out);
Lvm2Refusal decode_lvm2_pv_header(std::span<const std::uint8_t> first_sectors, const Lvm2Label& label,
                                  Lvm2PvHeader& out);
Lvm2Refusal decode_lvm2_area_header(std::span<const std::uint8_t> sector, const Lvm2PvHeader& pv, Lvm2AreaHeader& out);

// ---- The metadata text, as parsed ----

struct Lvm2Stripe {
  std::string volume{};  // the physical volume's section name
  std::uint32_t start_extent = 0;
};

struct Lvm2Segment {
  std::uint32_t start_extent = 0;
  std::uint32_t extent_count = 0;
  std::string type{};
  std::uint32_t stripe_count = 0;
  std::vector<Lvm2Stripe> stripes{};
};

struct Lvm2LogicalVolume {
  std::string name{};
  std::vector<Lvm2Segment> segments{};
};

struct Lvm2PhysicalVolume {
  std::string name{};
  std::string id{};
  std::uint32_t pe_start = 0;  // sectors
  std::uint32_t pe_count = 0;
};

struct Lvm2VolumeGroup {
  std::string name{};
  std::uint32_t extent_size = 0;  // sectors
  std::vector<Lvm2PhysicalVolume> physical_volumes{};
  std::vector<Lvm2LogicalVolume> logical_volumes{};
};

struct Lvm2Metadata {
  std::vector<Lvm2VolumeGroup> groups{};
};

// Parses the metadata text (Shift_JIS, already cut at its first NUL). Pure;
// the text is at most kLvm2MaxTextBytes, and every list in the result is
// bounded by the limits above.
Lvm2Refusal parse_lvm2_metadata(std::span<const std::uint8_t> text, Lvm2Metadata& out);

// One logical volume's sectors, relative to the physical volume's start.
struct Lvm2Volume {
  std::string group{};
  std::string name{};
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};

// The logical volumes of a simple group in text order, checked against the
// label's id and the `volume_sectors` of the partition that holds them.
Lvm2Refusal lvm2_linear_volumes(const Lvm2Metadata& metadata, const std::array<std::uint8_t, kLvm2IdBytes>& label_id,
                                std::uint64_t volume_sectors, std::vector<Lvm2Volume>& out);

// Reads the physical volume that fills the `volume_sectors` sectors from
// `volume_start` and appends its logical volumes (type 0, absolute starts)
// up to `maximum` entries in all. -212 for a volume that cannot be used;
// nothing is appended then. Image read failures pass up unchanged.
[[nodiscard]] ResultCode read_lvm2_volumes(const ImageHandle& handle, std::uint64_t volume_start,
                                           std::uint64_t volume_sectors, std::uint32_t maximum,
                                           std::vector<PcAtPartitionEntry>& entries, Lvm2Refusal* refusal = nullptr);

}  // namespace rvx
