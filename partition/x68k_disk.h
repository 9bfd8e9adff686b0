// X68000 disks: the hard-disk header and partition table, the headerless
// dumps that hold one Human68k volume from their first byte, and the boot
// sector kinds whose fields become the boot record the FAT mount reads.
// Numbers on X68000 disks are stored most significant byte first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

// The layout of a boot sector, recognised from the text at its offset 2.
// Kinds 0-2 keep the Human68k parameters (1 and 2 from two formatters that
// differ in where the copy count and the table size sit); kind 3 keeps the
// PC fields one byte further on, least significant byte first.
enum class X68kBootKind : std::uint8_t { Human68k = 0, Scfmt100 = 1, Scfmt102 = 2, TwoHde = 3 };

// The first bytes a kind needs, and the longest of them.
constexpr std::size_t kX68kHumanBootBytes = 34;
constexpr std::size_t kX68kTwoHdeBootBytes = 29;

// The kind of a boot sector (at least 2 + 16 bytes are looked at; fewer
// recognise nothing). `dim_media_type` is the media byte of a DIM image's
// header when the sector comes from one: it decides when no text matches.
std::optional<X68kBootKind> x68k_boot_kind(std::span<const std::uint8_t> sector,
                                           std::optional<std::uint8_t> dim_media_type = std::nullopt);

// The 90-byte boot record, in the PC layout, that stands for a boot sector
// of `kind`; `sector` holds at least the kind's bytes.
using X68kBootRecord = std::array<std::uint8_t, 90>;
X68kBootRecord build_x68k_boot_record(std::span<const std::uint8_t> sector, X68kBootKind kind);

enum class X68kBootExamination { NoRecord, Prepared, Failed };

// Reads the boot sector at `offset` and prepares its record when its kind
// is known; a read failure fails the examination.
X68kBootExamination prepare_x68k_boot_record(const ImageHandle& handle, std::uint64_t offset, X68kBootRecord& out,
                                             std::optional<std::uint8_t> dim_media_type = std::nullopt);

// One Human68k entry of an X68000 partition table, in host order.
struct X68kPartitionEntry {
  std::array<std::uint8_t, 8> name{};
  std::uint32_t start_field = 0;  // top byte: flags; low 24 bits: start sector
  std::uint32_t sector_count = 0;

  std::uint32_t start_sector() const { return start_field & 0x00FFFFFF; }
};

// Reads the partition table of an X68000 hard disk (SCSI with its
// "X68SCSI1" header, or SASI) and appends its Human68k entries, up to
// `maximum`. -206 for a disk without the boot mark or the table's magic;
// read failures pass up.
[[nodiscard]] ResultCode read_x68k_partitions(const ImageHandle& handle, std::uint32_t maximum,
                                              std::vector<X68kPartitionEntry>& entries);

// The whole-disk probes, run when no container format took the file. On
// success the handle is a flat image (type -1): 256-byte sectors for SASI,
// 1024-byte sectors for SCSI and for plain disks; 16 heads of 63 sectors.
// -206 when the file is not such a disk.
[[nodiscard]] ResultCode probe_x68k_hard_disk(ImageHandle& handle, const char* path, bool read_only,
                                              const OpenContext& context = {});
[[nodiscard]] ResultCode probe_x68k_plain_disk(ImageHandle& handle, const char* path, bool read_only,
                                               const OpenContext& context = {});

}  // namespace rvx
