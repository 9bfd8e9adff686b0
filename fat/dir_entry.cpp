// Directory entries: classes, display names, long-name chains and time words.

#include "fat/dir_entry.h"

#include <algorithm>
#include <cstring>

#include "text/byte_order.h"
#include "text/cp932.h"
#include "text/host_text.h"

namespace rvx {
namespace {

constexpr std::uint8_t kSpace = 0x20;
constexpr std::size_t kNameLength = 8;
constexpr std::size_t kExtensionLength = 3;
constexpr std::size_t kLabelLength = 11;

// Where the 13 UTF-16 characters of a long-name entry sit: 5 at offset 1,
// 6 at offset 14, 2 at offset 28.
constexpr std::array<std::size_t, kLongNameCharsPerEntry> kLongNameCharOffsets = {1,  3,  5,  7,  9,  14, 16,
                                                                                  18, 20, 22, 24, 28, 30};

constexpr std::uint32_t kFatEpochYear = 1980;
constexpr std::uint32_t kFatLastYear = 2107;

// Copies bytes [from, from + max) of the entry up to the first stop byte;
// answers the count copied.
std::size_t copy_until(const DirEntry& e, std::size_t from, std::size_t max, bool stop_at_zero, char* out) {
  std::size_t n = 0;
  while (n < max) {
    const std::uint8_t b = e[from + n];
    if (b == kSpace || (stop_at_zero && b == 0)) break;
    out[n++] = static_cast<char>(b);
  }
  return n;
}

// "." and the extension, when extension byte 0 is not a space.
std::size_t append_extension(const DirEntry& e, char* out) {
  if (e[kEntryExtension] == kSpace) return 0;
  out[0] = '.';
  return 1 + copy_until(e, kEntryExtension, kExtensionLength, false, out + 1);
}

void unescape_first_byte(char* out) {
  if (static_cast<std::uint8_t>(out[0]) == kEntryEscapedE5) out[0] = static_cast<char>(kEntryDeleted);
}

// Windows NT and later, Linux and mtools store a name that is all lower
// case in its base or its extension (desktop.ini) as the plain 8.3 entry
// DESKTOP INI, with these bits of the reserved byte 12 saying which part is
// shown in lower case.
constexpr std::uint8_t kLowerCaseBase = 0x08;
constexpr std::uint8_t kLowerCaseExtension = 0x10;

// Lower-cases the single-byte letters of out[0, n); the second byte of a
// two-byte character is left alone.
void lower_case(char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(out[i]);
    if (is_sjis_lead_byte(b)) {
      ++i;
    } else if (b >= 'A' && b <= 'Z') {
      out[i] = static_cast<char>(b - 'A' + 'a');
    }
  }
}

// The short display with the lower-case bits honoured.
void cased_short_display(const DirEntry& e, char (&out)[13]) {
  short_display(e, out);
  const std::uint8_t flags = e[kEntryReserved];
  const std::size_t length = std::strlen(out);
  const char* dot = static_cast<const char*>(std::memchr(out, '.', length));
  // A base cannot hold a dot: the first one starts the extension.
  const std::size_t base = dot != nullptr ? static_cast<std::size_t>(dot - out) : length;
  if (flags & kLowerCaseBase) lower_case(out, base);
  if ((flags & kLowerCaseExtension) && dot != nullptr) lower_case(out + base + 1, length - base - 1);
}

// Collects the long name standing in front of entry `index` as the chain
// rule reads it; false when there is no valid chain.
bool collect_long_name(std::span<const DirEntry> entries, std::uint32_t index, std::u16string& out) {
  const std::uint8_t sum = short_name_checksum(entries[index].data());
  out.clear();
  for (std::uint32_t k = 1; k <= kLongNameMaxEntries && k <= index; ++k) {
    const DirEntry& e = entries[index - k];
    if (classify_entry(e) != EntryClass::LongName || e[kLongNameChecksum] != sum) return false;
    const bool last = e[0] == (k | kLongNameLastFlag);
    if (!last && e[0] != k) return false;
    for (const std::size_t offset : kLongNameCharOffsets) {
      const char16_t c = load_le16(e.data() + offset);
      if (last && c == 0) return true;
      out.push_back(c);
    }
    if (last) return true;
  }
  return false;
}

// The long name of entry `index` in Shift_JIS, when it has one that can be
// shown: non-empty, free of NUL characters, convertible, within 259 bytes.
bool long_name_text(std::span<const DirEntry> entries, std::uint32_t index, std::string& out) {
  std::u16string utf16;
  if (!collect_long_name(entries, index, utf16)) return false;
  if (utf16.empty() || utf16.find(u'\0') != std::u16string::npos) return false;
  if (!utf16_to_cp932(utf16, out)) return false;
  return !out.empty() && out.size() < kLongDisplaySize && out.find('\0') == std::string::npos;
}

}  // namespace

bool unicode_long_name(std::span<const DirEntry> entries, std::uint32_t index, std::u16string& out) {
  out.clear();
  if (index >= entries.size() || !collect_long_name(entries, index, out)) return false;
  std::string converted;
  if (out.empty() || out.find(u'\0') != std::u16string::npos || utf16_to_cp932(out, converted) ||
      !utf16_to_utf8(out, converted)) {
    out.clear();
    return false;
  }
  return true;
}

EntryClass classify_entry(const DirEntry& e) {
  if (e[0] == kEntryEndMarker) return EntryClass::EndMarker;
  if (e[0] == kEntryDeleted) return EntryClass::Deleted;
  const std::uint8_t a = e[kEntryAttributes];
  if ((a & kAttrLongNameMask) == kAttrLongName) return EntryClass::LongName;
  switch (a & (kAttrVolumeLabel | kAttrFolder)) {
    case 0:
      return EntryClass::File;
    case kAttrFolder:
      return EntryClass::Folder;
    case kAttrVolumeLabel:
      return EntryClass::VolumeLabel;
    default:
      return EntryClass::Other;
  }
}

void short_display(const DirEntry& e, char (&out)[13]) {
  std::size_t n = copy_until(e, kEntryName, kNameLength, false, out);
  n += append_extension(e, out + n);
  out[n] = '\0';
  unescape_first_byte(out);
}

void label_display(const DirEntry& e, char (&out)[13]) {
  const std::size_t n = copy_until(e, kEntryName, kLabelLength, false, out);
  out[n] = '\0';
}

void human68k_display(const DirEntry& e, char (&out)[23]) {
  std::size_t n = copy_until(e, kEntryName, kNameLength, false, out);
  if (n == kNameLength) n += copy_until(e, kHuman68kContinuation, kHuman68kContinuationLength, true, out + n);
  n += append_extension(e, out + n);
  out[n] = '\0';
  unescape_first_byte(out);
}

void long_display(std::span<const DirEntry> entries, std::uint32_t index, char (&out)[260]) {
  out[0] = '\0';
  if (index >= entries.size()) return;
  const DirEntry& e = entries[index];
  if (std::string text; long_name_text(entries, index, text)) {
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return;
  }
  char shown[kShortDisplaySize];
  if (e[kEntryAttributes] & kAttrVolumeLabel) {
    label_display(e, shown);
  } else {
    cased_short_display(e, shown);
  }
  std::memcpy(out, shown, sizeof shown);
}

std::uint8_t short_name_checksum(const std::uint8_t* name11) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < kLabelLength; ++i) {
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  }
  return sum;
}

void decode_fat_date_time(std::uint16_t date, std::uint16_t time, SystemTime& out) {
  out = SystemTime{};
  out.year = static_cast<std::uint16_t>(date / 512 + kFatEpochYear);
  out.month = static_cast<std::uint16_t>(date / 32 % 16);
  out.day = static_cast<std::uint16_t>(date % 32);
  out.hour = static_cast<std::uint16_t>(time / 2048);
  out.minute = static_cast<std::uint16_t>(time / 32 % 64);
  out.second = static_cast<std::uint16_t>(time % 32 * 2);
}

void decode_fat_date_time(std::uint16_t date, std::uint16_t time, std::uint8_t fine, SystemTime& out) {
  decode_fat_date_time(date, time, out);
  out.second = static_cast<std::uint16_t>(out.second + fine / 100);
  out.millisecond = static_cast<std::uint16_t>(fine % 100 * 10);
}

void encode_fat_date_time(const SystemTime& t, std::uint16_t& date, std::uint16_t& time, std::uint8_t& fine) {
  // The year field has 7 bits. Out-of-range times are pinned to the first or
  // last representable moment instead of wrapping into another century.
  if (t.year < kFatEpochYear) {
    date = static_cast<std::uint16_t>(1 * 32 + 1);
    time = 0;
    fine = 0;
    return;
  }
  if (t.year > kFatLastYear) {
    date = static_cast<std::uint16_t>((kFatLastYear - kFatEpochYear) * 512 + 12 * 32 + 31);
    time = static_cast<std::uint16_t>(23 * 2048 + 59 * 32 + 29);
    fine = 199;
    return;
  }
  date = static_cast<std::uint16_t>((t.year - kFatEpochYear) * 512 + (t.month & 0x0F) * 32 + (t.day & 0x1F));
  time = static_cast<std::uint16_t>((t.hour & 0x1F) * 2048 + (t.minute & 0x3F) * 32 + (t.second / 2 & 0x1F));
  fine = static_cast<std::uint8_t>((t.second % 2 ? 100 : 0) + std::min<std::uint16_t>(t.millisecond, 999) / 10);
}

void fill_listing_record(std::span<const DirEntry> entries, std::uint32_t index, ListingRecord& out) {
  out = ListingRecord{};
  out.index = index;
  if (index >= entries.size()) return;
  const DirEntry& e = entries[index];
  if (e[kEntryAttributes] & kAttrVolumeLabel) {
    label_display(e, out.short_name);
  } else {
    short_display(e, out.short_name);
  }
  long_display(entries, index, out.long_name);
  unicode_long_name(entries, index, out.unicode_long_name);
  human68k_display(e, out.human68k_name);
  out.attributes = e[kEntryAttributes];
  decode_fat_date_time(load_le16(e.data() + kEntryCreatedDate), load_le16(e.data() + kEntryCreatedTime),
                       e[kEntryCreatedFine], out.created);
  decode_fat_date_time(load_le16(e.data() + kEntryAccessedDate), 0, out.accessed);
  decode_fat_date_time(load_le16(e.data() + kEntryWrittenDate), load_le16(e.data() + kEntryWrittenTime), out.written);
  out.size = load_le32(e.data() + kEntrySize);
}

std::vector<DirEntry> build_long_name_entries(std::u16string_view name, std::uint8_t checksum) {
  const std::size_t length = name.size();
  const std::size_t count = (length + kLongNameCharsPerEntry - 1) / kLongNameCharsPerEntry;
  std::vector<DirEntry> out(count);
  for (std::size_t k = 1; k <= count; ++k) {
    DirEntry& e = out[k - 1];
    e.fill(0);
    e[0] = static_cast<std::uint8_t>(k == count ? (k | kLongNameLastFlag) : k);
    e[kEntryAttributes] = kAttrLongName;
    e[kLongNameChecksum] = checksum;
    for (std::size_t j = 0; j < kLongNameCharsPerEntry; ++j) {
      const std::size_t p = (k - 1) * kLongNameCharsPerEntry + j;
      const char16_t c = p < length ? name[p] : (p == length ? u'\0' : u'\uFFFF');
      store_le16(e.data() + kLongNameCharOffsets[j], static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

}  // namespace rvx
