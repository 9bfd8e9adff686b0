// Unicode encoding forms: strict UTF-8 decoding (the well-formed sequences
// only: no overlong forms, no surrogates, nothing above U+10FFFF) and the
// encoders for UTF-8 and UTF-16, and the case folding of long names.
#pragma once

#include <cstdint>

namespace rvx {

constexpr std::uint32_t kUnicodeMax = 0x10FFFF;

constexpr bool is_surrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }
constexpr bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr std::uint32_t combine_surrogates(std::uint32_t high, std::uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Bytes of the UTF-8 sequence that starts with this byte; 0 when the byte
// cannot start one (continuation bytes, 0xC0, 0xC1, 0xF5-0xFF).
constexpr std::uint32_t utf8_sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Decodes one well-formed UTF-8 sequence of at most `remaining` bytes.
inline bool utf8_decode(const std::uint8_t* p, std::uint32_t remaining, std::uint32_t& cp, std::uint32_t& length) {
  if (remaining == 0) return false;
  const std::uint32_t n = utf8_sequence_length(p[0]);
  if (n == 0 || n > remaining) return false;
  if (n == 1) {
    cp = p[0];
    length = 1;
    return true;
  }
  // The second byte's range depends on the lead byte; this is what excludes
  // overlong forms, surrogates and values above U+10FFFF.
  std::uint8_t low = 0x80, high = 0xBF;
  if (p[0] == 0xE0) low = 0xA0;
  if (p[0] == 0xED) high = 0x9F;
  if (p[0] == 0xF0) low = 0x90;
  if (p[0] == 0xF4) high = 0x8F;
  if (p[1] < low || p[1] > high) return false;
  std::uint32_t value = p[0] & (0xFF >> (n + 1));
  for (std::uint32_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return false;
    value = (value << 6) | (p[i] & 0x3F);
  }
  cp = value;
  length = n;
  return true;
}

// Writes the UTF-8 form of a scalar value; returns its byte count (0 for a
// surrogate or a value above U+10FFFF).
inline std::uint32_t utf8_encode(std::uint32_t cp, std::uint8_t out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<std::uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (is_surrogate(cp) || cp > kUnicodeMax) return 0;
  if (cp < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

// Writes the UTF-16 form of a scalar value (one unit, or a surrogate pair
// above U+FFFF); returns the unit count, 0 for a surrogate or a value above
// U+10FFFF.
inline std::uint32_t utf16_encode(std::uint32_t cp, char16_t out[2]) {
  if (is_surrogate(cp) || cp > kUnicodeMax) return 0;
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  out[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  return 2;
}

// The upper-case form that long names are compared by, for the letters of
// ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the full-width
// Latin block; every other unit stands for itself. A file system compares
// names through its own up-case table; these are the blocks where Western
// and Eastern European names differ only by case.
constexpr char16_t unicode_fold_case(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);  // à-þ, not ÷
  if (c == 0xFF) return 0x178;                                                      // ÿ
  // Latin Extended-A pairs its letters upper then lower, from Ā and from Ĺ
  // and Ź onwards; ı, ĸ and ŉ have no partner.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return static_cast<char16_t>(c & ~1u);
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1u) ? c : static_cast<char16_t>(c - 1);
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);  // α-ω, final ς aside
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);  // а-я
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);  // ѐ-џ
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
  return c;
}

}  // namespace rvx
