// Decimal parsing, the buffer operations and numbers written as text.
#include <cstring>
#include <limits>

#include "text/text_format.h"

namespace rvx {
namespace {

template <typename T>
bool parse_decimal(TextEncoding encoding, TextSlice text, T& value) {
  TextSlice digits;
  text_trim(text, digits, encoding);
  if (digits.empty()) return false;
  T result = 0;
  for (std::uint32_t pos = 0; pos < digits.length;) {
    const std::uint32_t n = text_step(encoding, digits, pos);
    std::uint32_t digit = 0;
    if (!digit_value(encoding, digits.data + pos, n, digit)) return false;
    // A number too large for the type is refused rather than wrapped: a
    // wrapped partition number or size would name something else.
    if (result > (std::numeric_limits<T>::max() - digit) / 10) return false;
    result = static_cast<T>(result * 10 + digit);
    pos += n;
  }
  value = result;
  return true;
}

bool fits(const TextBuffer& buffer, std::uint64_t extra) {
  return static_cast<std::uint64_t>(buffer.length) + extra <= buffer.capacity;
}

// Writes one ASCII character as a code unit at `out`.
void put_ascii(std::uint8_t* out, TextEncoding encoding, std::uint8_t c) {
  const std::uint32_t unit = code_unit_size(encoding);
  const bool big_endian = encoding == TextEncoding::Utf16Be || encoding == TextEncoding::Utf32Be;
  std::memset(out, 0, unit);
  out[big_endian ? unit - 1 : 0] = c;
}

constexpr std::uint32_t kMaxDigits = 20;  // of a 64-bit value in base 10

// Appends ASCII characters (already in order) in the encoding.
bool append_ascii_run(TextBuffer& buffer, TextEncoding encoding, const char* chars, std::uint32_t count) {
  const std::uint32_t unit = code_unit_size(encoding);
  if (!fits(buffer, static_cast<std::uint64_t>(count) * unit)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    put_ascii(buffer.data + buffer.length, encoding, static_cast<std::uint8_t>(chars[i]));
    buffer.length += unit;
  }
  return true;
}

// The digits of `value`, most significant first, into `digits`; returns
// their count.
std::uint32_t digits_of(std::uint64_t value, std::uint32_t base, bool upper_case, char (&digits)[kMaxDigits]) {
  const char* alphabet = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  char reversed[kMaxDigits];
  std::uint32_t n = 0;
  do {
    reversed[n++] = alphabet[value % base];
    value /= base;
  } while (value != 0);
  for (std::uint32_t i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
  return n;
}

bool append_decimal(TextBuffer& buffer, TextEncoding encoding, bool negative, std::uint64_t magnitude) {
  char digits[kMaxDigits + 1];
  std::uint32_t n = 0;
  if (negative) digits[n++] = '-';
  char body[kMaxDigits];
  const std::uint32_t count = digits_of(magnitude, 10, false, body);
  std::memcpy(digits + n, body, count);
  return append_ascii_run(buffer, encoding, digits, n + count);
}

}  // namespace

bool parse_decimal32(TextEncoding encoding, TextSlice text, std::uint32_t& value) {
  return parse_decimal(encoding, text, value);
}

bool parse_decimal64(TextEncoding encoding, TextSlice text, std::uint64_t& value) {
  return parse_decimal(encoding, text, value);
}

bool buffer_assign(TextBuffer& buffer, TextSlice text) {
  if (text.length > buffer.capacity) return false;
  if (text.length != 0) std::memmove(buffer.data, text.data, text.length);
  buffer.length = text.length;
  return true;
}

bool buffer_append(TextBuffer& buffer, TextSlice text) {
  if (!fits(buffer, text.length)) return false;
  if (text.length != 0) std::memmove(buffer.data + buffer.length, text.data, text.length);
  buffer.length += text.length;
  return true;
}

bool buffer_append_two(TextBuffer& buffer, TextSlice a, TextSlice b) {
  if (!fits(buffer, static_cast<std::uint64_t>(a.length) + b.length)) return false;
  return buffer_append(buffer, a) && buffer_append(buffer, b);
}

bool buffer_append_ascii(TextBuffer& buffer, TextEncoding encoding, std::uint8_t c) {
  const char ch = static_cast<char>(c);
  return append_ascii_run(buffer, encoding, &ch, 1);
}

bool buffer_terminate(TextEncoding encoding, TextBuffer& buffer) {
  const std::uint32_t unit = code_unit_size(encoding);
  if (!fits(buffer, unit)) return false;
  std::memset(buffer.data + buffer.length, 0, unit);
  return true;
}

void buffer_reverse(TextBuffer& buffer, TextEncoding encoding) {
  const std::uint32_t unit = code_unit_size(encoding);
  const std::uint32_t units = buffer.length / unit;
  for (std::uint32_t i = 0, j = units; i + 1 < j--; ++i) {
    std::uint8_t tmp[4];
    std::memcpy(tmp, buffer.data + i * unit, unit);
    std::memcpy(buffer.data + i * unit, buffer.data + j * unit, unit);
    std::memcpy(buffer.data + j * unit, tmp, unit);
  }
}

bool format_unsigned(std::uint32_t value, int width, std::uint32_t base, TextBuffer& buffer, bool zero_pad,
                     bool upper_case, TextEncoding encoding) {
  if (base != 10 && base != 16) return false;
  if (width == 0) return true;
  char digits[kMaxDigits];
  const std::uint32_t count = digits_of(value, base, upper_case, digits);
  const std::uint32_t pad = (width > 0 && static_cast<std::uint32_t>(width) > count) ? width - count : 0;
  const std::uint32_t unit = code_unit_size(encoding);
  if (!fits(buffer, (static_cast<std::uint64_t>(pad) + count) * unit)) return false;
  const char pad_char = zero_pad ? '0' : ' ';
  for (std::uint32_t i = 0; i < pad; ++i) (void)append_ascii_run(buffer, encoding, &pad_char, 1);
  return append_ascii_run(buffer, encoding, digits, count);
}

bool format_signed32(std::int32_t value, TextBuffer& buffer, TextEncoding encoding) {
  return format_signed64(buffer, value, encoding);
}

bool format_unsigned64(TextBuffer& buffer, std::uint64_t value, TextEncoding encoding) {
  return append_decimal(buffer, encoding, false, value);
}

bool format_signed64(TextBuffer& buffer, std::int64_t value, TextEncoding encoding) {
  // The magnitude in unsigned arithmetic, so the most negative value works.
  const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  return append_decimal(buffer, encoding, value < 0, magnitude);
}

}  // namespace rvx
