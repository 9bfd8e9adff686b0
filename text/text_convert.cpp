// Conversion between the seven encodings, one character at a time. Unicode
// forms meet by code point; Shift_JIS reaches Unicode through the code page
// 932 tables; EUC-JP is mapped to Shift_JIS by JIS X 0208 row and cell and
// reaches Unicode through Shift_JIS.
#include <cstring>

#include "text/byte_order.h"
#include "text/cp932.h"
#include "text/text_format.h"
#include "text/unicode.h"

namespace rvx {
namespace {

constexpr std::uint32_t kJisRows = 94;

bool is_unicode_form(TextEncoding e) { return e != TextEncoding::ShiftJis && e != TextEncoding::EucJp; }

// One Shift_JIS character as EUC-JP. Codes outside JIS X 0208's 94 rows
// (lead bytes 0xF0-0xFC) have no EUC-JP form.
std::uint32_t sjis_to_euc(const std::uint8_t* p, std::uint32_t length, std::uint8_t out[3]) {
  if (length == 1) {
    if (p[0] < 0x80) {
      out[0] = p[0];
      return 1;
    }
    out[0] = 0x8E;  // half-width katakana
    out[1] = p[0];
    return 2;
  }
  const std::uint32_t lead = p[0] >= 0xE0 ? p[0] - 0x40 : p[0];
  const std::uint32_t trail = p[1];
  std::uint32_t row = (lead - 0x81) * 2 + 1, cell = 0;
  if (trail >= 0x9F) {
    ++row;
    cell = trail - 0x9E;
  } else {
    cell = trail <= 0x7E ? trail - 0x3F : trail - 0x40;
  }
  if (row > kJisRows) return 0;
  out[0] = static_cast<std::uint8_t>(0xA0 + row);
  out[1] = static_cast<std::uint8_t>(0xA0 + cell);
  return 2;
}

// One EUC-JP character as Shift_JIS; JIS X 0212 (0x8F) has no Shift_JIS form.
std::uint32_t euc_to_sjis(const std::uint8_t* p, std::uint32_t length, std::uint8_t out[2]) {
  if (length == 1) {
    out[0] = p[0];
    return 1;
  }
  if (p[0] == 0x8E) {
    out[0] = p[1];
    return 1;
  }
  if (length != 2) return 0;
  const std::uint32_t row = p[0] - 0xA0, cell = p[1] - 0xA0;
  std::uint32_t lead = (row + 1) / 2 + 0x80;
  if (lead > 0x9F) lead += 0x40;
  std::uint32_t trail = 0;
  if (row % 2 == 1) {
    trail = cell + 0x3F + (cell >= 64 ? 1 : 0);
  } else {
    trail = cell + 0x9E;
  }
  out[0] = static_cast<std::uint8_t>(lead);
  out[1] = static_cast<std::uint8_t>(trail);
  return 2;
}

// Decodes one character to a code point. False for an invalid character, a
// lone surrogate, or a code without a Unicode mapping.
bool decode_unicode(TextEncoding e, const std::uint8_t* p, std::uint32_t remaining, std::uint32_t& cp,
                    std::uint32_t& length) {
  if (e == TextEncoding::ShiftJis) return cp932_decode_char(p, remaining, cp, length);
  if (e == TextEncoding::Utf8) return utf8_decode(p, remaining, cp, length);
  if (!validate_char(e, p, remaining, length)) return false;
  switch (e) {
    case TextEncoding::EucJp: {
      std::uint8_t sjis[2];
      std::uint32_t used = 0;
      const std::uint32_t n = euc_to_sjis(p, length, sjis);
      return n != 0 && cp932_decode_char(sjis, n, cp, used);
    }
    case TextEncoding::Utf16Le:
    case TextEncoding::Utf16Be: {
      const bool be = e == TextEncoding::Utf16Be;
      const std::uint32_t unit = be ? load_be16(p) : load_le16(p);
      if (length == 4) {
        cp = combine_surrogates(unit, be ? load_be16(p + 2) : load_le16(p + 2));
        return true;
      }
      cp = unit;
      return !is_surrogate(unit);
    }
    default:
      cp = e == TextEncoding::Utf32Be ? load_be32(p) : load_le32(p);
      return !is_surrogate(cp);
  }
}

// Encodes a code point; returns its bytes, 0 when the encoding lacks it.
std::uint32_t encode_unicode(TextEncoding e, std::uint32_t cp, std::uint8_t out[4]) {
  if (is_surrogate(cp) || cp > kUnicodeMax) return 0;
  switch (e) {
    case TextEncoding::ShiftJis:
      return cp932_encode_char(cp, out);
    case TextEncoding::EucJp: {
      std::uint8_t sjis[2];
      const std::uint32_t n = cp932_encode_char(cp, sjis);
      return n == 0 ? 0 : sjis_to_euc(sjis, n, out);
    }
    case TextEncoding::Utf8:
      return utf8_encode(cp, out);
    case TextEncoding::Utf16Le:
    case TextEncoding::Utf16Be: {
      const auto store = e == TextEncoding::Utf16Be ? store_be16 : store_le16;
      if (cp < 0x10000) {
        store(out, static_cast<std::uint16_t>(cp));
        return 2;
      }
      store(out, static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      store(out + 2, static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      return 4;
    }
    default:
      (e == TextEncoding::Utf32Be ? store_be32 : store_le32)(out, cp);
      return 4;
  }
}

// Converts the character at p; returns its output bytes (0: cannot).
std::uint32_t convert_char(TextEncoding target, TextEncoding source, const std::uint8_t* p, std::uint32_t remaining,
                           std::uint32_t& length, std::uint8_t out[4]) {
  const bool japanese_pair = !is_unicode_form(target) && !is_unicode_form(source);
  if (japanese_pair) {
    if (!validate_char(source, p, remaining, length)) return 0;
    return source == TextEncoding::ShiftJis ? sjis_to_euc(p, length, out) : euc_to_sjis(p, length, out);
  }
  std::uint32_t cp = 0;
  if (!decode_unicode(source, p, remaining, cp, length)) return 0;
  // Code page 932 holds nothing beyond the BMP.
  if (target == TextEncoding::ShiftJis && cp > 0xFFFF) return 0;
  return encode_unicode(target, cp, out);
}

}  // namespace

std::int64_t convert_text(TextEncoding target, TextBuffer* buffer, TextEncoding source, TextSlice text) {
  if (target == source) {
    if (buffer != nullptr && !buffer_append(*buffer, text)) return kConvertFailed;
    return text.length;
  }
  const std::uint32_t start = buffer != nullptr ? buffer->length : 0;
  std::int64_t produced = 0;
  for (std::uint32_t pos = 0; pos < text.length;) {
    std::uint8_t out[4];
    std::uint32_t length = 0;
    const std::uint32_t n = convert_char(target, source, text.data + pos, text.length - pos, length, out);
    if (n == 0 || (buffer != nullptr && !buffer_append(*buffer, TextSlice(out, n)))) {
      if (buffer != nullptr) buffer->length = start;
      return kConvertFailed;
    }
    produced += n;
    pos += length;
  }
  return produced;
}

}  // namespace rvx
