// NFD floppy images, revisions 0 and 1: a header that describes every track
// and sector, then the sectors' data. Only the images whose data is a
// standard-size floppy stored contiguously in logical order are opened;
// they are then read and written in place like any header-plus-data image.
#pragma once

#include <cstdint>
#include <span>

#include "formats/retro/pc98_hdd.h"

namespace rvx {

enum class NfdRevision : std::uint8_t { R0, R1 };

// The fixed part of the header each revision's open reads: revision 0 its
// whole header (the sector table of 163 tracks x 26 sectors), revision 1
// the part before its per-track records.
constexpr std::uint32_t kNfd0PrefixBytes = 68112;
constexpr std::uint32_t kNfd1PrefixBytes = 960;

constexpr std::uint32_t nfd_prefix_bytes(NfdRevision revision) {
  return revision == NfdRevision::R0 ? kNfd0PrefixBytes : kNfd1PrefixBytes;
}

// Why a header was refused (all -206 to the caller).
enum class NfdRefusal : std::uint8_t {
  None,
  Magic,           // not this revision's identification text
  Heads,           // a head count other than 2
  HeaderInPrefix,  // the data would begin inside the header's fixed part
  HeaderPastEnd,   // the header is larger than the file
  DataSize,        // the data is not one of the standard floppy sizes
};

// The pure check of a header prefix (at least nfd_prefix_bytes bytes) and
// the file size -> the layout.
NfdRefusal decode_nfd(NfdRevision revision, std::span<const std::uint8_t> prefix, std::uint64_t file_size,
                      HddLayout& out);

template <NfdRevision Revision>
[[nodiscard]] ResultCode open_nfd(FlatImageState& state, const OpenContext& context, const char* path, bool read_only);

}  // namespace rvx
