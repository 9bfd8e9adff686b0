// NFD floppy images: the identification text, the header size and the head
// count are all that is read of the header; the file size then tells which
// standard floppy follows it.
#include "formats/retro/nfd.h"

#include <algorithm>
#include <new>
#include <vector>

#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::size_t kOffMagic = 0;
constexpr std::size_t kMagicBytes = 15;  // the text and its terminating zero
constexpr std::size_t kOffHeaderSize = 272;
constexpr std::size_t kOffHeads = 277;

constexpr std::uint8_t kMagicR0[kMagicBytes] = {'T', '9', '8', 'F', 'D', 'D', 'I', 'M',
                                                'A', 'G', 'E', '.', 'R', '0', 0};
constexpr std::uint8_t kMagicR1[kMagicBytes] = {'T', '9', '8', 'F', 'D', 'D', 'I', 'M',
                                                'A', 'G', 'E', '.', 'R', '1', 0};

constexpr std::uint8_t kNfdHeads = 2;

}  // namespace

NfdRefusal decode_nfd(NfdRevision revision, std::span<const std::uint8_t> prefix, std::uint64_t file_size,
                      HddLayout& out) {
  const std::uint32_t prefix_bytes = nfd_prefix_bytes(revision);
  const std::uint8_t* magic = revision == NfdRevision::R0 ? kMagicR0 : kMagicR1;
  if (prefix.size() < prefix_bytes || !std::equal(magic, magic + kMagicBytes, &prefix[kOffMagic])) {
    return NfdRefusal::Magic;
  } else if (prefix[kOffHeads] != kNfdHeads) {
    return NfdRefusal::Heads;
  }
  const std::uint32_t header_size = load_le32(&prefix[kOffHeaderSize]);
  DiskGeometry geometry;
  if (header_size < prefix_bytes) {
    // Every producer's header holds at least the fixed part; data that began
    // inside it would let a write to the boot sector overwrite the header.
    return NfdRefusal::HeaderInPrefix;
  } else if (header_size > file_size) {
    return NfdRefusal::HeaderPastEnd;
  } else if (!find_standard_floppy_geometry(geometry, file_size - header_size)) {
    return NfdRefusal::DataSize;
  }
  out.data_offset = header_size;
  out.geometry = geometry;
  return NfdRefusal::None;
}

template <NfdRevision Revision>
ResultCode open_nfd(FlatImageState& state, const OpenContext& context, const char* path, bool read_only) {
  state = FlatImageState{};
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  constexpr std::uint32_t kPrefixBytes = nfd_prefix_bytes(Revision);
  std::vector<std::uint8_t> prefix;
  try {
    prefix.resize(kPrefixBytes);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  if (!stream.read(0, kPrefixBytes, prefix.data())) return kErrRead;
  // The text and the head count are checked before the size is asked for.
  HddLayout layout;
  const NfdRefusal early = decode_nfd(Revision, prefix, UINT64_MAX, layout);
  if (early == NfdRefusal::Magic || early == NfdRefusal::Heads) return kErrFormat;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  if (decode_nfd(Revision, prefix, size, layout) != NfdRefusal::None) return kErrFormat;
  fill_flat_state(layout.geometry, stream.take(), state, layout.data_offset);
  return kOk;
}

template ResultCode open_nfd<NfdRevision::R0>(FlatImageState&, const OpenContext&, const char*, bool);
template ResultCode open_nfd<NfdRevision::R1>(FlatImageState&, const OpenContext&, const char*, bool);

}  // namespace rvx
