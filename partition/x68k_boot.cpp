// X68000 boot sectors: the kind read from the formatter's text at offset 2,
// and the PC-layout boot record built from the kind's own parameters.
#include <algorithm>
#include <array>
#include <string_view>

#include "partition/x68k_disk.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

constexpr std::size_t kKindTextOffset = 2;

struct KindRow {
  std::string_view text;  // compared for its whole length
  X68kBootKind kind;
};

// Tried in this order; the first match decides.
constexpr std::array<KindRow, 6> kKindRows = {{
    {"Hudson soft ", X68kBootKind::Human68k},
    {"SHARP/KG    ", X68kBootKind::Human68k},
    {" Hero Soft ", X68kBootKind::Human68k},
    {"9SCFMT IPL v1.00", X68kBootKind::Scfmt100},
    {"9SCFMT IPL v1.02", X68kBootKind::Scfmt102},
    {"2HDE ", X68kBootKind::TwoHde},
}};

// DIM media bytes that name a layout when the sector has no known text.
constexpr std::uint8_t kDimMedia2Hd = 1;
constexpr std::uint8_t kDimMedia2Hde = 3;

// Human68k parameters, most significant byte first.
namespace human_field {
constexpr int kBytesPerSector = 18;
constexpr int kSectorsPerCluster = 20;
constexpr int kByte21 = 21;  // copies (kinds 0, 1) or sectors per copy (kind 2)
constexpr int kReservedSectors = 22;
constexpr int kRootEntries = 24;
constexpr int kTotalSectors16 = 26;
constexpr int kByte29 = 29;  // sectors per copy (kinds 0, 1) or copies (kind 2)
constexpr int kTotalSectors32 = 30;
}  // namespace human_field

// 2HDE parameters: the PC fields one byte on, least significant byte first.
namespace twohde_field {
constexpr int kBytesPerSector = 12;
constexpr int kSectorsPerCluster = 14;
constexpr int kReservedSectors = 15;
constexpr int kTableCopies = 17;
constexpr int kRootEntries = 18;
constexpr int kTotalSectors16 = 20;
constexpr int kTableSectors = 23;
}  // namespace twohde_field

// Offsets of the PC boot record the mount reads.
namespace record_field {
constexpr int kOemName = 3;
constexpr int kBytesPerSector = 11;
constexpr int kSectorsPerCluster = 13;
constexpr int kReservedSectors = 14;
constexpr int kTableCopies = 16;
constexpr int kRootEntries = 17;
constexpr int kTotalSectors16 = 19;
constexpr int kMedia = 21;
constexpr int kTableSectors16 = 22;
constexpr int kSectorsPerTrack = 24;
constexpr int kHeads = 26;
constexpr int kTotalSectors32 = 32;
constexpr int kTableSectors32 = 36;
}  // namespace record_field

constexpr std::uint8_t kFixedMedia = 0xF8;
constexpr std::uint16_t kFixedSectorsPerTrack = 8;
constexpr std::uint16_t kFixedHeads = 2;

struct BootParameters {
  std::uint16_t bytes_per_sector = 0;
  std::uint8_t sectors_per_cluster = 0;
  std::uint16_t reserved_sectors = 0;
  std::uint8_t table_copies = 0;
  std::uint16_t root_entries = 0;
  std::uint16_t total_sectors16 = 0;
  std::uint32_t total_sectors32 = 0;
  std::uint16_t table_sectors = 0;
};

BootParameters human_parameters(const std::uint8_t* p, X68kBootKind kind) {
  using namespace human_field;
  const bool swapped = kind == X68kBootKind::Scfmt102;
  return {.bytes_per_sector = load_be16(p + kBytesPerSector),
          .sectors_per_cluster = p[kSectorsPerCluster],
          .reserved_sectors = load_be16(p + kReservedSectors),
          .table_copies = swapped ? p[kByte29] : p[kByte21],
          .root_entries = load_be16(p + kRootEntries),
          .total_sectors16 = load_be16(p + kTotalSectors16),
          .total_sectors32 = load_be32(p + kTotalSectors32),
          .table_sectors = swapped ? p[kByte21] : p[kByte29]};
}

// The 2HDE sector has no long total: a short total of 0 leaves both at 0.
BootParameters twohde_parameters(const std::uint8_t* p) {
  using namespace twohde_field;
  return {.bytes_per_sector = load_le16(p + kBytesPerSector),
          .sectors_per_cluster = p[kSectorsPerCluster],
          .reserved_sectors = load_le16(p + kReservedSectors),
          .table_copies = p[kTableCopies],
          .root_entries = load_le16(p + kRootEntries),
          .total_sectors16 = load_le16(p + kTotalSectors16),
          .table_sectors = load_le16(p + kTableSectors)};
}

}  // namespace

std::optional<X68kBootKind> x68k_boot_kind(std::span<const std::uint8_t> sector,
                                           std::optional<std::uint8_t> dim_media_type) {
  for (const KindRow& row : kKindRows) {
    if (sector.size() < kKindTextOffset + row.text.size()) continue;
    if (std::equal(row.text.begin(), row.text.end(), sector.begin() + kKindTextOffset,
                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
      return row.kind;
  }
  if (dim_media_type == kDimMedia2Hd) return X68kBootKind::Scfmt102;
  if (dim_media_type == kDimMedia2Hde) return X68kBootKind::TwoHde;
  return std::nullopt;
}

X68kBootRecord build_x68k_boot_record(std::span<const std::uint8_t> sector, X68kBootKind kind) {
  using namespace record_field;
  const BootParameters b =
      kind == X68kBootKind::TwoHde ? twohde_parameters(sector.data()) : human_parameters(sector.data(), kind);
  X68kBootRecord r{};
  std::fill_n(r.begin(), kOemName + 8, ' ');  // jump and maker name: spaces
  store_le16(r.data() + kBytesPerSector, b.bytes_per_sector);
  r[kSectorsPerCluster] = b.sectors_per_cluster;
  store_le16(r.data() + kReservedSectors, b.reserved_sectors);
  r[kTableCopies] = b.table_copies;
  store_le16(r.data() + kRootEntries, b.root_entries);
  r[kMedia] = kFixedMedia;
  store_le16(r.data() + kTableSectors16, b.table_sectors);
  store_le16(r.data() + kSectorsPerTrack, kFixedSectorsPerTrack);
  store_le16(r.data() + kHeads, kFixedHeads);
  if (b.total_sectors16 != 0) {
    store_le16(r.data() + kTotalSectors16, b.total_sectors16);
  } else {
    // The long forms apply; the table size is given in both.
    store_le32(r.data() + kTotalSectors32, b.total_sectors32);
    store_le32(r.data() + kTableSectors32, b.table_sectors);
  }
  return r;
}

X68kBootExamination prepare_x68k_boot_record(const ImageHandle& handle, std::uint64_t offset, X68kBootRecord& out,
                                             std::optional<std::uint8_t> dim_media_type) {
  std::array<std::uint8_t, kX68kHumanBootBytes> sector{};
  if (image_read(handle, offset, sector.size(), sector.data()) < 0) return X68kBootExamination::Failed;
  const std::optional<X68kBootKind> kind = x68k_boot_kind(sector, dim_media_type);
  if (!kind) return X68kBootExamination::NoRecord;
  out = build_x68k_boot_record(sector, *kind);
  return X68kBootExamination::Prepared;
}

}  // namespace rvx
