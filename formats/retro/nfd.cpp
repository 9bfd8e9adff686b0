// NFD floppy images: the identification text, the header size and the head
// count are all that is read of the header; the file size then tells which
// standard floppy follows it.
#include "formats/retro/nfd.h"

#include <algorithm>
#include <array>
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

// The bytes that say whether a file is an NFD of the revision at all.
constexpr std::size_t kIdentityBytes = kOffHeads + 1;

// The identification text and the head count, from the first
// kIdentityBytes bytes.
NfdRefusal check_identity(NfdRevision revision, std::span<const std::uint8_t> prefix) {
  const std::uint8_t* magic = revision == NfdRevision::R0 ? kMagicR0 : kMagicR1;
  if (prefix.size() < kIdentityBytes || !std::equal(magic, magic + kMagicBytes, &prefix[kOffMagic])) {
    return NfdRefusal::Magic;
  }
  return prefix[kOffHeads] != kNfdHeads ? NfdRefusal::Heads : NfdRefusal::None;
}

}  // namespace

NfdRefusal decode_nfd(NfdRevision revision, std::span<const std::uint8_t> prefix, std::uint64_t file_size,
                      HddLayout& out) {
  const std::uint32_t prefix_bytes = nfd_prefix_bytes(revision);
  if (prefix.size() < prefix_bytes) return NfdRefusal::Magic;
  if (const NfdRefusal identity = check_identity(revision, prefix); identity != NfdRefusal::None) return identity;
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
  // Most files the detector offers are no NFD: the text and the head count,
  // in the first bytes, turn them away before the whole prefix (tens of
  // KiB) is allocated and read. A file shorter than the prefix is refused
  // as a failed read, as the whole read would have been.
  std::array<std::uint8_t, kIdentityBytes> head{};
  static_assert(kIdentityBytes <= kPrefixBytes);
  if (!stream.read(0, head.size(), head.data())) return kErrRead;
  if (check_identity(Revision, head) != NfdRefusal::None) {
    std::uint64_t size = 0;
    return stream.size(size) && size < kPrefixBytes ? kErrRead : kErrFormat;
  }
  std::vector<std::uint8_t> prefix;
  try {
    prefix.resize(kPrefixBytes);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  if (!stream.read(0, kPrefixBytes, prefix.data())) return kErrRead;
  HddLayout layout;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  if (decode_nfd(Revision, prefix, size, layout) != NfdRefusal::None) return kErrFormat;
  fill_flat_state(layout.geometry, stream.take(), state, layout.data_offset);
  return kOk;
}

template ResultCode open_nfd<NfdRevision::R0>(FlatImageState&, const OpenContext&, const char*, bool);
template ResultCode open_nfd<NfdRevision::R1>(FlatImageState&, const OpenContext&, const char*, bool);

}  // namespace rvx
