// The six character operations of each encoding, gathered in kEncodingOps.
#include <cstring>

#include "text/byte_order.h"
#include "text/cp932.h"
#include "text/encoded_text.h"
#include "text/unicode.h"

namespace rvx {
namespace {

constexpr std::uint32_t fold_ascii(std::uint32_t c, bool fold) { return (fold && c >= 'A' && c <= 'Z') ? c + 0x20 : c; }

int compare_values(std::uint32_t a, std::uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// ---- Byte encodings: Shift_JIS and EUC-JP ----

bool sjis_validate(const std::uint8_t* p, std::uint32_t remaining, std::uint32_t& length) {
  if (remaining == 0) return false;
  if (is_sjis_single_byte(p[0])) {
    length = 1;
    return true;
  }
  if (!is_sjis_lead_byte(p[0]) || remaining < 2 || !is_sjis_trail_byte(p[1])) return false;
  length = 2;
  return true;
}

std::uint32_t sjis_length(const std::uint8_t* p) {
  if (is_sjis_single_byte(p[0])) return 1;
  return is_sjis_lead_byte(p[0]) ? 2 : 0;
}

constexpr bool is_euc_byte(std::uint8_t b) { return b >= 0xA1 && b <= 0xFE; }

bool euc_validate(const std::uint8_t* p, std::uint32_t remaining, std::uint32_t& length) {
  if (remaining == 0) return false;
  const std::uint8_t b = p[0];
  if (b < 0x80) {
    length = 1;
    return true;
  }
  if (b == 0x8E) {  // half-width katakana
    if (remaining < 2 || p[1] < 0xA1 || p[1] > 0xDF) return false;
    length = 2;
    return true;
  }
  if (b == 0x8F) {  // JIS X 0212
    if (remaining < 3 || !is_euc_byte(p[1]) || !is_euc_byte(p[2])) return false;
    length = 3;
    return true;
  }
  if (!is_euc_byte(b) || remaining < 2 || !is_euc_byte(p[1])) return false;
  length = 2;
  return true;
}

std::uint32_t euc_length(const std::uint8_t* p) {
  const std::uint8_t b = p[0];
  if (b < 0x80) return 1;
  if (b == 0x8E || is_euc_byte(b)) return 2;
  return b == 0x8F ? 3 : 0;
}

// Shorter characters first; single bytes by (folded) value; multi-byte
// characters byte by byte.
int multibyte_compare(const std::uint8_t* a, std::uint32_t a_length, const std::uint8_t* b, std::uint32_t b_length,
                      bool fold) {
  if (a_length != b_length) return a_length < b_length ? -1 : 1;
  if (a_length == 1) return compare_values(fold_ascii(a[0], fold), fold_ascii(b[0], fold));
  const int c = std::memcmp(a, b, a_length);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool byte_ascii_value(const std::uint8_t* p, std::uint32_t length, std::uint8_t& value) {
  if (length != 1 || p[0] >= 0x80) return false;
  value = p[0];
  return true;
}

// ---- UTF-8 ----

bool utf8_validate(const std::uint8_t* p, std::uint32_t remaining, std::uint32_t& length) {
  std::uint32_t cp = 0;
  return utf8_decode(p, remaining, cp, length);
}

std::uint32_t utf8_length(const std::uint8_t* p) { return utf8_sequence_length(p[0]); }

// The code point of a character for comparing; an ill-formed sequence counts
// as its first byte.
std::uint32_t utf8_value(const std::uint8_t* p, std::uint32_t length) {
  std::uint32_t cp = 0, n = 0;
  return utf8_decode(p, length, cp, n) ? cp : p[0];
}

int utf8_compare(const std::uint8_t* a, std::uint32_t a_length, const std::uint8_t* b, std::uint32_t b_length,
                 bool fold) {
  return compare_values(fold_ascii(utf8_value(a, a_length), fold), fold_ascii(utf8_value(b, b_length), fold));
}

// ---- UTF-16 and UTF-32, in either byte order ----

template <bool BigEndian>
std::uint32_t load16(const std::uint8_t* p) {
  return BigEndian ? load_be16(p) : load_le16(p);
}
template <bool BigEndian>
std::uint32_t load32(const std::uint8_t* p) {
  return BigEndian ? load_be32(p) : load_le32(p);
}

template <bool BigEndian>
bool utf16_validate(const std::uint8_t* p, std::uint32_t remaining, std::uint32_t& length) {
  if (remaining < 2) return false;
  if (!is_high_surrogate(load16<BigEndian>(p))) {
    length = 2;  // a lone low surrogate passes here; conversion refuses it
    return true;
  }
  if (remaining < 4 || !is_low_surrogate(load16<BigEndian>(p + 2))) return false;
  length = 4;
  return true;
}

template <bool BigEndian>
std::uint32_t utf16_length(const std::uint8_t* p) {
  return is_high_surrogate(load16<BigEndian>(p)) ? 4 : 2;
}

template <bool BigEndian>
std::uint32_t utf16_value(const std::uint8_t* p, std::uint32_t length) {
  const std::uint32_t unit = load16<BigEndian>(p);
  if (length >= 4 && is_high_surrogate(unit)) {
    const std::uint32_t low = load16<BigEndian>(p + 2);
    if (is_low_surrogate(low)) return combine_surrogates(unit, low);
  }
  return unit;
}

template <bool BigEndian>
int utf16_compare(const std::uint8_t* a, std::uint32_t a_length, const std::uint8_t* b, std::uint32_t b_length,
                  bool fold) {
  return compare_values(fold_ascii(utf16_value<BigEndian>(a, a_length), fold),
                        fold_ascii(utf16_value<BigEndian>(b, b_length), fold));
}

template <bool BigEndian>
bool utf16_ascii_value(const std::uint8_t* p, std::uint32_t length, std::uint8_t& value) {
  if (length != 2) return false;
  const std::uint32_t unit = load16<BigEndian>(p);
  if (unit >= 0x80) return false;
  value = static_cast<std::uint8_t>(unit);
  return true;
}

template <bool BigEndian>
bool utf32_validate(const std::uint8_t* p, std::uint32_t remaining, std::uint32_t& length) {
  if (remaining < 4 || load32<BigEndian>(p) > kUnicodeMax) return false;
  length = 4;
  return true;
}

std::uint32_t utf32_length(const std::uint8_t*) { return 4; }

template <bool BigEndian>
int utf32_compare(const std::uint8_t* a, std::uint32_t, const std::uint8_t* b, std::uint32_t, bool fold) {
  return compare_values(fold_ascii(load32<BigEndian>(a), fold), fold_ascii(load32<BigEndian>(b), fold));
}

template <bool BigEndian>
bool utf32_ascii_value(const std::uint8_t* p, std::uint32_t length, std::uint8_t& value) {
  if (length != 4) return false;
  const std::uint32_t unit = load32<BigEndian>(p);
  if (unit >= 0x80) return false;
  value = static_cast<std::uint8_t>(unit);
  return true;
}

// ---- The ASCII questions, on top of ascii_value ----

template <AsciiValueFn Ascii>
bool digit_of(const std::uint8_t* p, std::uint32_t length, std::uint32_t& value) {
  std::uint8_t c = 0;
  if (!Ascii(p, length, c) || c < '0' || c > '9') return false;
  value = c - '0';
  return true;
}

template <AsciiValueFn Ascii>
bool letter_of(const std::uint8_t* p, std::uint32_t length) {
  std::uint8_t c = 0;
  return Ascii(p, length, c) && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
}

constexpr AsciiValueFn kByteAscii = byte_ascii_value;
constexpr AsciiValueFn kUtf16LeAscii = utf16_ascii_value<false>;
constexpr AsciiValueFn kUtf16BeAscii = utf16_ascii_value<true>;
constexpr AsciiValueFn kUtf32LeAscii = utf32_ascii_value<false>;
constexpr AsciiValueFn kUtf32BeAscii = utf32_ascii_value<true>;

std::size_t index_of(TextEncoding encoding) { return static_cast<std::size_t>(encoding); }

}  // namespace

// Columns: Shift_JIS, EUC-JP, UTF-8, UTF-16LE, UTF-16BE, UTF-32LE, UTF-32BE.
const EncodingOps kEncodingOps = {
    .validate_char = {sjis_validate, euc_validate, utf8_validate, utf16_validate<false>, utf16_validate<true>,
                      utf32_validate<false>, utf32_validate<true>},
    .char_length = {sjis_length, euc_length, utf8_length, utf16_length<false>, utf16_length<true>, utf32_length,
                    utf32_length},
    .compare_char = {multibyte_compare, multibyte_compare, utf8_compare, utf16_compare<false>, utf16_compare<true>,
                     utf32_compare<false>, utf32_compare<true>},
    .digit_value = {digit_of<kByteAscii>, digit_of<kByteAscii>, digit_of<kByteAscii>, digit_of<kUtf16LeAscii>,
                    digit_of<kUtf16BeAscii>, digit_of<kUtf32LeAscii>, digit_of<kUtf32BeAscii>},
    .is_ascii_letter = {letter_of<kByteAscii>, letter_of<kByteAscii>, letter_of<kByteAscii>, letter_of<kUtf16LeAscii>,
                        letter_of<kUtf16BeAscii>, letter_of<kUtf32LeAscii>, letter_of<kUtf32BeAscii>},
    .ascii_value = {kByteAscii, kByteAscii, kByteAscii, kUtf16LeAscii, kUtf16BeAscii, kUtf32LeAscii, kUtf32BeAscii},
};

std::uint32_t code_unit_size(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf16Le:
    case TextEncoding::Utf16Be:
      return 2;
    case TextEncoding::Utf32Le:
    case TextEncoding::Utf32Be:
      return 4;
    default:
      return 1;
  }
}

bool validate_char(TextEncoding encoding, const std::uint8_t* p, std::uint32_t remaining, std::uint32_t& length) {
  return kEncodingOps.validate_char[index_of(encoding)](p, remaining, length);
}
std::uint32_t char_length(TextEncoding encoding, const std::uint8_t* p) {
  return kEncodingOps.char_length[index_of(encoding)](p);
}
int compare_char(TextEncoding encoding, const std::uint8_t* a, std::uint32_t a_length, const std::uint8_t* b,
                 std::uint32_t b_length, bool fold) {
  return kEncodingOps.compare_char[index_of(encoding)](a, a_length, b, b_length, fold);
}
bool digit_value(TextEncoding encoding, const std::uint8_t* p, std::uint32_t length, std::uint32_t& value) {
  return kEncodingOps.digit_value[index_of(encoding)](p, length, value);
}
bool is_ascii_letter(TextEncoding encoding, const std::uint8_t* p, std::uint32_t length) {
  return kEncodingOps.is_ascii_letter[index_of(encoding)](p, length);
}
bool ascii_value(TextEncoding encoding, const std::uint8_t* p, std::uint32_t length, std::uint8_t& value) {
  return kEncodingOps.ascii_value[index_of(encoding)](p, length, value);
}

}  // namespace rvx
