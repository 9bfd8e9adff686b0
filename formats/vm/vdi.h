// VDI images: a 472-byte header, a block map of 32-bit entries, and a data
// area of equally sized blocks in the order they were allocated. A block the
// map does not hold reads as zeros; writing into it appends the block at the
// end of the file. Normal (dynamic) and fixed images share the layout. All
// fields are stored least significant byte first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "image/block_map_engine.h"
#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

constexpr std::uint32_t kVdiHeaderBytes = 472;
constexpr std::uint32_t kVdiSignature = 0xBEDA107F;
constexpr std::uint32_t kVdiVersion = 0x00010001;
constexpr std::uint32_t kVdiTypeNormal = 1;
constexpr std::uint32_t kVdiTypeFixed = 2;
// Map entries at or above this hold no block: 0xFFFFFFFF never written,
// 0xFFFFFFFE discarded as zeros.
constexpr std::uint32_t kVdiZeroBlock = 0xFFFFFFFE;
constexpr std::uint32_t kVdiNoBlock = 0xFFFFFFFF;

// Header field offsets.
constexpr std::size_t kVdiSignatureAt = 64;
constexpr std::size_t kVdiVersionAt = 68;
constexpr std::size_t kVdiHeaderSizeAt = 72;
constexpr std::size_t kVdiImageTypeAt = 76;
constexpr std::size_t kVdiMapOffsetAt = 340;
constexpr std::size_t kVdiDataOffsetAt = 344;
constexpr std::size_t kVdiHeadsAt = 352;
constexpr std::size_t kVdiSectorsAt = 356;
constexpr std::size_t kVdiDiskBytesAt = 368;
constexpr std::size_t kVdiBlockBytesAt = 376;
constexpr std::size_t kVdiBlockExtraAt = 380;
constexpr std::size_t kVdiBlocksAt = 384;
constexpr std::size_t kVdiAllocatedAt = 388;

// The header fields in host order.
struct VdiHeader {
  std::uint32_t signature = 0;
  std::uint32_t version = 0;
  std::uint32_t header_size = 0;
  std::uint32_t image_type = 0;
  std::uint32_t map_offset = 0;
  std::uint32_t data_offset = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectors_per_track = 0;
  std::uint64_t disk_bytes = 0;
  std::uint32_t block_bytes = 0;
  std::uint32_t block_extra = 0;
  std::uint32_t blocks = 0;
  std::uint32_t allocated = 0;
};

// Why a header is refused; each one gives -206.
enum class VdiRule {
  Valid,
  Signature,
  Version,
  HeaderSize,
  ImageType,
  MapOffset,
  DataOffset,
  BlockSize,
  BlockExtra,
  Allocated,
  DiskSize,
  MapEntries,  // more map entries than the disk has blocks
  FileSize,
};

// Decodes the 472 header bytes. No I/O; false only for a short buffer.
[[nodiscard]] bool decode_vdi_header(std::span<const std::uint8_t> bytes, VdiHeader& out);
// The header's own rules and, given the file's size, the rule that the
// file ends exactly after its last allocated block.
VdiRule check_vdi_header(const VdiHeader& header, std::uint64_t file_size);
// What the rule says, for the user told why the image was refused.
const char* vdi_rule_text(VdiRule rule);

class VdiState final : public BlockMapFileState {
 public:
  ResultCode locate(std::uint32_t block, BlockSlot& out) override;
  ResultCode place(std::uint32_t block, std::uint64_t& data_offset, bool& zeroed) override;
  ResultCode record(std::uint32_t block, std::uint64_t data_offset, std::uint32_t held_offset,
                    std::uint32_t held_length) override;
  std::uint64_t stored_limit() const override;

  VdiHeader header;
  std::vector<std::uint32_t> map;
  std::uint64_t stride = 0;  // block size + block extra
};

[[nodiscard]] ResultCode open_vdi(VdiState& state, const OpenContext& context, const char* path, bool read_only);

}  // namespace rvx
