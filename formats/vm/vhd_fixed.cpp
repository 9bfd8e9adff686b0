// Fixed VHD: the emulated disk's bytes from offset 0, then the footer.
#include <array>

#include "formats/vm/vhd.h"

namespace rvx {

namespace {

// qemu-img's force_size writes the largest geometry (65535 x 16 x 255) into
// every footer it sizes exactly, whatever the disk's size: that geometry
// says "take the current size", also for a disk smaller than it.
bool has_size_marker_geometry(const VhdFooter& footer) {
  return footer.cylinders == 65535 && footer.heads == 16 && footer.sectors_per_track == 255;
}

}  // namespace

ResultCode check_fixed_vhd_footer(const VhdFooter& footer, std::uint64_t file_size, std::size_t footer_bytes,
                                  DiskGeometry& out) {
  // At most 65535 x 255 x 255 sectors: the product fits 32 bits.
  const std::uint64_t chs_sectors = std::uint64_t{footer.cylinders} * footer.heads * footer.sectors_per_track;
  // The geometry fields stop at about 127 GiB (65535 x 16 x 255); a larger
  // disk keeps the capped geometry, and producers that size a disk exactly
  // (qemu-img's force_size, Hyper-V) round the geometry down. The current
  // size is then the disk.
  const std::uint64_t sectors = footer.current_size / kVhdSectorBytes;
  if (!footer.checksum_matches) {
    return kErrFormat;
  } else if (footer.version != kVhdVersion) {
    return kErrFormat;
  } else if (footer.disk_type != kVhdDiskFixed) {
    return kErrFormat;
  } else if (footer.data_offset != kVhdNoDataOffset) {
    return kErrFormat;
  } else if (!footer.reserved_clear) {
    return kErrFormat;
  } else if (chs_sectors * kVhdSectorBytes > footer.current_size && !has_size_marker_geometry(footer)) {
    return kErrFormat;
  } else if (footer.current_size > file_size || file_size - footer.current_size != footer_bytes) {
    return kErrFormat;
  }
  // A fixed disk is its data: nothing in its layout stops it at 2 TiB.
  out = DiskGeometry{.total_sectors = sectors,
                     .heads = footer.heads,
                     .sectors_per_track = footer.sectors_per_track,
                     .bytes_per_sector = kVhdSectorBytes};
  return kOk;
}

namespace {

// 0 for a size that cannot end in a footer.
std::size_t footer_length_for(std::uint64_t file_size) {
  if (file_size < kVhdShortFooterBytes) return 0;
  if (file_size % kVhdFooterBytes == 0) return kVhdFooterBytes;
  if (file_size % kVhdFooterBytes == kVhdShortFooterBytes) return kVhdShortFooterBytes;
  return 0;
}

}  // namespace

ResultCode open_vhd_fixed(FlatImageState& state, const OpenContext& context, const char* path, bool read_only) {
  state = FlatImageState{};
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  const std::size_t footer_bytes = footer_length_for(size);
  if (footer_bytes == 0) return kErrFormat;

  std::array<std::uint8_t, kVhdFooterBytes> raw{};
  if (!stream.read(size - footer_bytes, static_cast<std::uint32_t>(footer_bytes), raw.data())) return kErrRead;
  VhdFooter footer;
  if (!decode_vhd_footer(raw, footer)) return kErrFormat;
  DiskGeometry geometry;
  if (const ResultCode rc = check_fixed_vhd_footer(footer, size, footer_bytes, geometry); rc != kOk) return rc;
  fill_flat_state(geometry, stream.take(), state, 0);
  return kOk;
}

}  // namespace rvx
