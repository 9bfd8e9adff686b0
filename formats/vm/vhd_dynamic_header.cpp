// The dynamic header of dynamic and differencing VHD images, the rules of
// their footer and header, and the parent paths stored in the header's
// locators.
#include <algorithm>
#include <cstring>

#include "formats/vm/vhd.h"
#include "text/byte_order.h"
#include "text/host_text.h"
#include "text/text_format.h"

namespace rvx {

namespace {

// Turns the 1024 raw header bytes into host-order fields, judges the footer and header against the
// format's rules, and makes a stored parent path into a path on the host. Decoding judges nothing
// itself: a wrong cookie, checksum or reserved tail only sets a flag, which
// check_vhd_dynamic_header later turns into a rule, so decoding must come first. Path text goes
// from stored bytes to Shift_JIS, is tested as a Windows path, then becomes UTF-8, is joined to
// the child's folder and normalised. Nothing here does I/O or keeps state between calls.
constexpr std::size_t kOffCookie = 0;
constexpr std::size_t kOffDataOffset = 8;
constexpr std::size_t kOffTableOffset = 16;
constexpr std::size_t kOffVersion = 24;
constexpr std::size_t kOffMaxTableEntries = 28;
constexpr std::size_t kOffBlockSize = 32;
constexpr std::size_t kOffChecksum = 36;
constexpr std::size_t kOffParentUniqueId = 40;
constexpr std::size_t kOffParentTimeStamp = 56;
constexpr std::size_t kOffReserved = 60;
constexpr std::size_t kOffParentName = 64;
// Eight locators of 24 bytes fill 576 to 767, so the reserved tail starts at 768.
constexpr std::size_t kOffLocators = 576;
constexpr std::size_t kLocatorBytes = 24;
constexpr std::size_t kOffReservedTail = 768;

// Offsets within one locator, counted from its own first byte.
constexpr std::size_t kLocOffCode = 0;
constexpr std::size_t kLocOffDataSpace = 4;
constexpr std::size_t kLocOffDataLength = 8;
constexpr std::size_t kLocOffReserved = 12;
constexpr std::size_t kLocOffDataOffset = 16;

// The lower bound also keeps out a block size of 0, which the power-of-two test alone would pass
// and which check_table would divide by.
constexpr std::uint32_t kMinBlockBytes = 512;

// Code 0 passes, so a header need not use all its locators. The Mac codes pass too, although
// find_parent_path skips them.
bool known_locator_code(std::uint32_t code) {
  switch (code) {
    case 0:
    case kVhdLocatorW2ku:
    case kVhdLocatorW2ru:
    case kVhdLocatorWi2k:
    case kVhdLocatorWi2r:
    case kVhdLocatorMac:
    case kVhdLocatorMacX:
      return true;
    default:
      return false;
  }
}

}  // namespace

// True means only that enough bytes were given; `out` is left untouched on false.
bool decode_vhd_dynamic_header(std::span<const std::uint8_t> bytes, VhdDynamicHeader& out) {
  if (bytes.size() < kVhdDynamicHeaderBytes) return false;
  // Trimmed to the exact size because the checksum below covers the whole span: bytes beyond 1024
  // would change the sum.
  const std::span<const std::uint8_t> header = bytes.first(kVhdDynamicHeaderBytes);
  const std::uint8_t* p = header.data();
  VhdDynamicHeader h;
  h.cookie_matches = std::memcmp(p + kOffCookie, "cxsparse", 8) == 0;
  h.data_offset = load_be64(p + kOffDataOffset);
  h.table_offset = load_be64(p + kOffTableOffset);
  h.version = load_be32(p + kOffVersion);
  h.max_table_entries = load_be32(p + kOffMaxTableEntries);
  h.block_size = load_be32(p + kOffBlockSize);
  h.checksum = load_be32(p + kOffChecksum);
  std::copy_n(p + kOffParentUniqueId, h.parent_unique_id.size(), h.parent_unique_id.begin());
  h.parent_time_stamp = load_be32(p + kOffParentTimeStamp);
  h.reserved = load_be32(p + kOffReserved);
  std::copy_n(p + kOffParentName, h.parent_name.size(), h.parent_name.begin());
  for (std::size_t i = 0; i < kVhdLocatorCount; ++i) {
    // Locator 2, for example, starts at 576 + 2 * 24 = 624.
    const std::uint8_t* l = p + kOffLocators + i * kLocatorBytes;
    h.locators[i] = VhdParentLocator{.platform_code = load_be32(l + kLocOffCode),
                                     .data_space = load_be32(l + kLocOffDataSpace),
                                     .data_length = load_be32(l + kLocOffDataLength),
                                     .reserved = load_be32(l + kLocOffReserved),
                                     .data_offset = load_be64(l + kLocOffDataOffset)};
  }
  h.reserved_clear =
      std::all_of(p + kOffReservedTail, p + kVhdDynamicHeaderBytes, [](std::uint8_t b) { return b == 0; });
  h.checksum_matches = vhd_checksum(header, kOffChecksum) == h.checksum;
  out = h;
  return true;
}

// Returns the first rule broken, so a footer with several faults is reported by the earliest test.
VhdRule check_vhd_dynamic_footer(const VhdFooter& footer) {
  // A checksum field of 0 is taken as "not computed" and not tested.
  if (footer.checksum != 0 && !footer.checksum_matches) {
    return VhdRule::FooterChecksum;
  } else if (footer.version != kVhdVersion) {
    return VhdRule::FooterVersion;
  } else if (footer.disk_type != kVhdDiskDynamic && footer.disk_type != kVhdDiskDifferencing) {
    return VhdRule::DiskType;
  } else if (footer.data_offset == kVhdNoDataOffset) {
    return VhdRule::FooterDataOffset;
  } else if (!footer.reserved_clear) {
    return VhdRule::FooterReserved;
  }
  return VhdRule::Valid;
}

// Unlike in the footer, a stored checksum of 0 gets no exemption here and must equal the computed
// one.
VhdRule check_vhd_dynamic_header(const VhdFooter& footer, const VhdDynamicHeader& header) {
  const std::uint32_t block = header.block_size;
  if (!header.checksum_matches) {
    return VhdRule::HeaderChecksum;
  } else if (!header.cookie_matches) {
    return VhdRule::HeaderCookie;
  } else if (header.data_offset != kVhdNoDataOffset) {
    return VhdRule::HeaderDataOffset;
  } else if (header.version != kVhdVersion) {
    return VhdRule::HeaderVersion;
  } else if (block < kMinBlockBytes || (block & (block - 1)) != 0) {
    // A power of two shares no bit with the number below it: 0x200000 & 0x1FFFFF is 0, while
    // 0x180000 & 0x17FFFF leaves 0x100000 and is refused.
    return VhdRule::BlockSize;
  } else if (header.reserved != 0) {
    return VhdRule::HeaderReserved;
  }
  // Locators matter only when there is a parent, so a dynamic image's are not tested.
  if (footer.disk_type == kVhdDiskDifferencing) {
    for (const VhdParentLocator& locator : header.locators) {
      if (!known_locator_code(locator.platform_code)) return VhdRule::LocatorCode;
      if (locator.reserved != 0) return VhdRule::LocatorReserved;
    }
  }
  if (!header.reserved_clear) return VhdRule::HeaderReserved;
  return VhdRule::Valid;
}

namespace {

// The stored text up to its first 0 as Shift_JIS, the form every image
// path takes before it becomes a host path.
bool stored_text_as_cp932(std::span<const std::uint8_t> stored, bool utf16, bool big_endian, std::string& out) {
  // Shift_JIS bytes are copied as they stand, so this branch cannot fail; the caller tests the
  // path. Without a 0 the whole span is taken.
  if (!utf16) {
    const auto end = std::find(stored.begin(), stored.end(), std::uint8_t{0});
    out.assign(stored.begin(), end);
    return true;
  }
  std::u16string units;
  // An odd last byte is dropped. The bytes 41 00 give 0x0041 least significant byte first, 0x4100
  // when big-endian.
  for (std::size_t i = 0; i + 1 < stored.size(); i += 2) {
    const auto unit =
        static_cast<char16_t>(big_endian ? (stored[i] << 8) | stored[i + 1] : stored[i] | (stored[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return utf16_to_cp932(units, out);
}

}  // namespace

// Does not test that the file exists; `out` changes only on success.
bool vhd_parent_host_path(std::span<const std::uint8_t> stored, bool utf16, bool big_endian, int absolute,
                          const char* child_path, std::string& out) {
  std::string sjis;
  // Refusing empty text here is what allows windows[0] to be read below.
  if (!stored_text_as_cp932(stored, utf16, big_endian, sjis) || sjis.empty()) return false;
  // Either separator may appear; a slash is never part of a Shift_JIS
  // character, so the test below may read it as a backslash.
  std::string windows = sjis;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  // A path on a Windows drive or share names nothing on this host.
  if (windows.size() >= 2 && (windows[1] == ':' || (windows[0] == '\\' && windows[1] == '\\'))) return false;
  // A rooted path ("\dir\parent.vhd", or the host's "/dir/parent.vhd") is
  // absolute and taken from the host's root.
  const bool rooted = windows[0] == '\\';
  // The leading separator is left out of the validity test; a path of just "\" leaves nothing and
  // is refused.
  const std::string_view rest = std::string_view(windows).substr(rooted ? 1 : 0);
  if (rest.empty() || !is_valid_windows_path(TextSlice(rest), TextEncoding::ShiftJis)) return false;
  if ((absolute == 1 && !rooted) || (absolute == 0 && rooted)) return false;
  std::string host;
  // Converts before backslashes are replaced, because 0x5C can be the second byte of a Shift_JIS
  // character, as in 0x95 0x5C. In UTF-8 that byte is always a real backslash.
  if (!cp932_to_utf8(sjis, host)) return false;
  std::replace(host.begin(), host.end(), '\\', '/');
  std::string joined;
  if (host.front() == '/') {
    joined = host;
  } else {
    const std::string_view child(child_path);
    const std::size_t slash = child.rfind('/');
    // The child "/a/b/c.vhd" and the stored "p.vhd" give "/a/b/p.vhd". A child path without a
    // slash adds no folder.
    joined = std::string(slash == std::string_view::npos ? std::string_view{} : child.substr(0, slash + 1)) + host;
  }
  if (joined.size() > kVhdMaxParentPath) return false;
  std::string normal(kVhdMaxParentPath, '\0');
  TextBuffer buffer(normal.data(), static_cast<std::uint32_t>(normal.size()));
  if (!normalize_path(TextSlice(joined), buffer, TextEncoding::Utf8, true) || buffer.length == 0) return false;
  // Cuts off the unused rest of the 4096-byte buffer, which would otherwise stay in the path as
  // zero bytes.
  normal.resize(buffer.length);
  out = std::move(normal);
  return true;
}

}  // namespace rvx
