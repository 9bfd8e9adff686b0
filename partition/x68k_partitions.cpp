// X68000 hard disks. A SCSI disk starts with "X68SCSI1", its boot code at
// 1024 and its partition table at 2048, in 1024-byte sectors; a SASI disk
// starts with its boot code and has the table at 1024, in 256-byte sectors.
// Boot code begins with a 68000 branch (0x60 0x00). The table is "X68K",
// three numbers, then fifteen 16-byte entries. Plain disks hold one volume
// from their first byte, recognised by their boot sector.
#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string_view>

#include "image/flat_image.h"
#include "partition/x68k_disk.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

constexpr std::uint32_t kBlockBytes = 1024;
constexpr std::string_view kScsiMark = "X68SCSI1";
constexpr std::array<std::uint8_t, 2> kBootBranch = {0x60, 0x00};
constexpr std::uint64_t kScsiTableOffset = 2048;
constexpr std::uint64_t kSasiTableOffset = 1024;
constexpr std::uint32_t kScsiSectorBytes = 1024;
constexpr std::uint32_t kSasiSectorBytes = 256;

constexpr std::uint32_t kTableBytes = 256;
constexpr std::string_view kTableMagic = "X68K";
constexpr std::size_t kEntriesOffset = 16;
constexpr std::size_t kEntryBytes = 16;
constexpr std::size_t kEntryCount = 15;
constexpr std::string_view kHuman68kSystem = "Human68k";
constexpr std::size_t kEntryStartOffset = 8;
constexpr std::size_t kEntryCountOffset = 12;

constexpr std::string_view kIplMark = "X68IPL30";
constexpr std::size_t kIplMarkOffset = 3;

constexpr std::uint32_t kProbeHeads = 16;
constexpr std::uint32_t kProbeSectorsPerTrack = 63;

static_assert(kEntriesOffset + kEntryCount * kEntryBytes == kTableBytes);

bool has_text(const std::uint8_t* p, std::string_view text) {
  return std::equal(text.begin(), text.end(), p,
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool has_boot_branch(const std::uint8_t* p) { return std::equal(kBootBranch.begin(), kBootBranch.end(), p); }

struct TablePlace {
  std::uint64_t offset = 0;
  std::uint32_t sector_bytes = 0;
};

// Finds where the table lies from the disk's first blocks; `read` reads
// (offset, length, buffer) and returns a result code.
template <typename Read>
ResultCode locate_table(Read read, TablePlace& place) {
  std::array<std::uint8_t, kBlockBytes> block{};
  if (const ResultCode rc = read(0, kBlockBytes, block.data()); rc < 0) return rc;
  if (has_text(block.data(), kScsiMark)) {
    if (const ResultCode rc = read(kBlockBytes, kBlockBytes, block.data()); rc < 0) return rc;
    place = {.offset = kScsiTableOffset, .sector_bytes = kScsiSectorBytes};
  } else {
    place = {.offset = kSasiTableOffset, .sector_bytes = kSasiSectorBytes};
  }
  return has_boot_branch(block.data()) ? kOk : kErrFormat;
}

template <typename Read>
ResultCode read_table(Read read, const TablePlace& place, std::array<std::uint8_t, kTableBytes>& table) {
  if (const ResultCode rc = read(place.offset, kTableBytes, table.data()); rc < 0) return rc;
  return has_text(table.data(), kTableMagic) ? kOk : kErrFormat;
}

X68kPartitionEntry decode_entry(const std::uint8_t* p) {
  X68kPartitionEntry entry;
  std::copy_n(p, entry.name.size(), entry.name.begin());
  entry.start_field = load_be32(p + kEntryStartOffset);
  entry.sector_count = load_be32(p + kEntryCountOffset);
  return entry;
}

// A probe's reader over the detection stream: read failures are -202.
auto stream_reader(const ContextStream& stream) {
  return [&stream](std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) -> ResultCode {
    return stream.read(offset, length, buffer) ? kOk : kErrRead;
  };
}

// The rest of both probes: a size in whole kilobytes, then the flat image.
ResultCode adopt_disk(ImageHandle& handle, ContextStream& stream, std::uint32_t sector_bytes) {
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  if (size % kBlockBytes != 0) return kErrFormat;
  const std::uint64_t sectors = size / sector_bytes;
  if (sectors > UINT32_MAX) return kErrFormat;  // the table's 32-bit counts cannot reach past it
  std::unique_ptr<FlatImageState> state(new (std::nothrow) FlatImageState{});
  if (!state) return kErrMemory;
  const DiskGeometry geometry{.total_sectors = sectors,
                              .heads = kProbeHeads,
                              .sectors_per_track = kProbeSectorsPerTrack,
                              .bytes_per_sector = sector_bytes};
  fill_flat_state(geometry, stream.take(), *state, 0);
  adopt_flat_state(handle, kImageFlat, std::move(state));
  return kOk;
}

ResultCode open_probe_stream(const OpenContext& context, const char* path, bool read_only, ContextStream& stream) {
  const ResultCode rc = open_context_stream(context, path, read_only, stream);
  return rc == kOk || rc == kDeclined ? rc : kErrOpen;
}

}  // namespace

ResultCode read_x68k_partitions(const ImageHandle& handle, std::uint32_t maximum,
                                std::vector<X68kPartitionEntry>& entries) {
  entries.clear();
  if (maximum == 0) return kOk;
  const auto read = [&handle](std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
    return image_read(handle, offset, length, buffer);
  };
  TablePlace place;
  if (const ResultCode rc = locate_table(read, place); rc < 0) return rc;
  std::array<std::uint8_t, kTableBytes> table{};
  if (const ResultCode rc = read_table(read, place, table); rc < 0) return rc;
  for (std::size_t i = 0; i < kEntryCount && entries.size() < maximum; ++i) {
    const std::uint8_t* p = table.data() + kEntriesOffset + i * kEntryBytes;
    if (has_text(p, kHuman68kSystem)) entries.push_back(decode_entry(p));
  }
  return kOk;
}

ResultCode probe_x68k_hard_disk(ImageHandle& handle, const char* path, bool read_only, const OpenContext& context) {
  ContextStream stream;
  if (const ResultCode rc = open_probe_stream(context, path, read_only, stream); rc != kOk) return rc;
  TablePlace place;
  if (const ResultCode rc = locate_table(stream_reader(stream), place); rc < 0) return rc;
  std::array<std::uint8_t, kTableBytes> table{};
  if (const ResultCode rc = read_table(stream_reader(stream), place, table); rc < 0) return rc;
  return adopt_disk(handle, stream, place.sector_bytes);
}

ResultCode probe_x68k_plain_disk(ImageHandle& handle, const char* path, bool read_only, const OpenContext& context) {
  ContextStream stream;
  if (const ResultCode rc = open_probe_stream(context, path, read_only, stream); rc != kOk) return rc;
  std::array<std::uint8_t, kBlockBytes> block{};
  if (!stream.read(0, kBlockBytes, block.data())) return kErrRead;
  // The handle has no type yet, so the DIM rows of the kinds cannot apply.
  if (!has_text(block.data() + kIplMarkOffset, kIplMark) && !x68k_boot_kind(block)) return kErrFormat;
  return adopt_disk(handle, stream, kBlockBytes);
}

}  // namespace rvx
