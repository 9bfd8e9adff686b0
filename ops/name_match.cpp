#include "ops/name_match.h"

#include <cstdint>

#include "text/host_text.h"
#include "text/unicode.h"

namespace rvx {
namespace {

bool is_sjis_lead_byte(std::uint8_t byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

std::uint8_t fold_ascii(std::uint8_t byte) {
  return (byte >= 'A' && byte <= 'Z') ? static_cast<std::uint8_t>(byte - 'A' + 'a') : byte;
}

}  // namespace

bool sjis_names_equal(std::string_view a, std::string_view b) {
  // Folding never changes a length, so texts of different lengths differ.
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  while (i < a.size()) {
    const auto byte_a = static_cast<std::uint8_t>(a[i]);
    const auto byte_b = static_cast<std::uint8_t>(b[i]);
    // A lead byte at the very end has no partner and is compared as a single byte.
    if (is_sjis_lead_byte(byte_a) && i + 1 < a.size()) {
      // 83 41 and 83 61 differ here, although 41 and 61 alone would match as "A" and "a".
      if (byte_a != byte_b || a[i + 1] != b[i + 1]) return false;
      i += 2;
      continue;
    }
    if (fold_ascii(byte_a) != fold_ascii(byte_b)) return false;
    ++i;
  }
  return true;
}

std::string sjis_folded_name(std::string_view name) {
  std::string folded(name);
  std::size_t i = 0;
  while (i < folded.size()) {
    const auto byte = static_cast<std::uint8_t>(folded[i]);
    if (is_sjis_lead_byte(byte) && i + 1 < folded.size()) {
      i += 2;
      continue;
    }
    folded[i] = static_cast<char>(fold_ascii(byte));
    ++i;
  }
  return folded;
}

bool unicode_names_equal(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (unicode_fold_case(a[i]) != unicode_fold_case(b[i])) return false;
  }
  return true;
}

std::string image_name_key(std::string_view image_name) {
  std::u16string unicode;
  if (!unicode_image_name_to_utf16(image_name, unicode)) return sjis_folded_name(image_name);
  for (char16_t& c : unicode) c = unicode_fold_case(c);
  std::string key;
  if (!utf16_to_utf8(unicode, key)) return std::string(image_name);
  return kUnicodeNameMark + key;
}

bool is_dot_name(std::string_view name) { return name == "." || name == ".."; }

}  // namespace rvx
