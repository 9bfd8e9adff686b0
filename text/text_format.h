// Numbers read from text, bounded text buffers, numbers written as text,
// path operations, conversion between encodings and a printf-like
// formatter whose %t inserts a TextSlice of any encoding. Nothing here
// allocates: output goes into caller-owned TextBuffers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>

#include "text/encoded_text.h"
#include "text/text_slice.h"

namespace rvx {

// ---- Numbers from text ----

// Decimal digits after trimming spaces and tabs at both ends. False for an
// empty text, any other character, or a value that does not fit.
bool parse_decimal32(TextEncoding encoding, TextSlice text, std::uint32_t& value);
bool parse_decimal64(TextEncoding encoding, TextSlice text, std::uint64_t& value);

// ---- Buffers ----

// Caller-owned bytes; `length` bytes in use of `capacity`. Not
// zero-terminated unless buffer_terminate is called (the terminator is not
// counted). An operation that would not fit fails and changes nothing.
struct TextBuffer {
  std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  std::uint32_t capacity = 0;

  TextBuffer() = default;
  TextBuffer(std::uint8_t* d, std::uint32_t cap) : data(d), length(0), capacity(cap) {}
  TextBuffer(char* d, std::uint32_t cap) : data(reinterpret_cast<std::uint8_t*>(d)), length(0), capacity(cap) {}
  template <std::size_t N>
  explicit TextBuffer(std::uint8_t (&array)[N]) : TextBuffer(array, static_cast<std::uint32_t>(N)) {}
  template <std::size_t N>
  explicit TextBuffer(char (&array)[N]) : TextBuffer(array, static_cast<std::uint32_t>(N)) {}

  TextSlice slice() const { return TextSlice(data, length); }
};

bool buffer_assign(TextBuffer& buffer, TextSlice text);
bool buffer_append(TextBuffer& buffer, TextSlice text);
bool buffer_append_two(TextBuffer& buffer, TextSlice a, TextSlice b);
// One ASCII character in the encoding (1, 2 or 4 bytes).
bool buffer_append_ascii(TextBuffer& buffer, TextEncoding encoding, std::uint8_t c);
// Writes the encoding's zero character after the text; length unchanged.
bool buffer_terminate(TextEncoding encoding, TextBuffer& buffer);
// Reverses the order of the code units, each unit's bytes kept in order.
void buffer_reverse(TextBuffer& buffer, TextEncoding encoding);

// ---- Numbers to text ----

// Digits of `value` in base 10 or 16 (a-f, or A-F when upper_case). A
// positive width pads on the left to that many characters with '0'
// (zero_pad) or spaces; -1 means no padding; 0 writes nothing.
bool format_unsigned(std::uint32_t value, int width, std::uint32_t base, TextBuffer& buffer, bool zero_pad,
                     bool upper_case, TextEncoding encoding);
bool format_signed32(std::int32_t value, TextBuffer& buffer, TextEncoding encoding);
bool format_unsigned64(TextBuffer& buffer, std::uint64_t value, TextEncoding encoding);
bool format_signed64(TextBuffer& buffer, std::int64_t value, TextEncoding encoding);

// ---- Paths: the Windows form with backslash, the slash form with slash ----

// head = up to and including the last separator; tail = the rest.
void split_after_last_backslash(TextEncoding encoding, TextSlice path, TextSlice& head, TextSlice& tail);
void split_after_last_slash(TextEncoding encoding, TextSlice path, TextSlice& head, TextSlice& tail);
// folder = up to and including the last `separator`; base = the rest up to
// its last dot; extension = after that dot (empty, at the end, without one).
void split_dir_base_ext(TextSlice separator, TextSlice path, TextSlice& folder, TextSlice& base, TextSlice& extension,
                        TextEncoding encoding);
void split_last_char(TextEncoding encoding, TextSlice text, TextSlice& head, TextSlice& last);

// "C:\" 3; "\x" 1; "\\server\" up to that backslash; "\\" alone 2; else 0.
std::uint32_t windows_root_length(TextSlice path, TextEncoding encoding);
std::uint32_t posix_root_length(TextEncoding encoding, TextSlice path);
bool is_absolute_windows_path(TextSlice path, TextEncoding encoding);
bool starts_with_slash(TextEncoding encoding, TextSlice path);
bool is_valid_windows_path(TextSlice path, TextEncoding encoding);

// The root prefix, then the components with "." dropped and ".." taking
// away the component before it, joined by the separator into `buffer`
// (which is replaced; it must not overlap `path`). Empty components and a
// trailing separator are dropped. A ".." with nothing left to remove is
// kept in a path without root and fails in a rooted one. On failure the
// buffer is left empty.
bool normalize_path(TextSlice path, TextBuffer& buffer, TextEncoding encoding, bool slash_form);
// A relative `path` is joined to the folder of `base_path` (up to and
// including its last separator) in `scratch`, both converted to
// `target_encoding`; an absolute path is only converted. The result is
// normalised into `out`.
bool resolve_relative_path(TextSlice path, TextBuffer& scratch, TextEncoding target_encoding,
                           TextEncoding path_encoding, TextSlice base_path, TextEncoding base_encoding, TextBuffer& out,
                           bool slash_form);

// ---- Conversion ----

constexpr std::int64_t kConvertFailed = -1;

// Appends `text` converted from `source` to `target` to the buffer (or, with
// no buffer, only counts). Returns the bytes produced, or kConvertFailed for
// an invalid source character, a character the target lacks or a full
// buffer; the buffer's length is then as before.
std::int64_t convert_text(TextEncoding target, TextBuffer* buffer, TextEncoding source, TextSlice text);

// ---- The formatter ----

// One argument of format_text. The conversions take them as the C
// formatter's variable arguments would: %d %i %u %x %X %c one number, %w one
// 64-bit number, %s a zero-terminated string then its TextEncoding, %t a
// TextSlice then its TextEncoding.
struct FormatArg {
  enum class Kind { Number, Pointer, Slice, Encoding };
  Kind kind = Kind::Number;
  std::int64_t number = 0;
  const void* pointer = nullptr;
  TextSlice slice;
  TextEncoding encoding = TextEncoding::ShiftJis;

  template <typename T>
  requires std::is_integral_v<T> FormatArg(T value) : kind(Kind::Number), number(static_cast<std::int64_t>(value)) {}
  FormatArg(const char* s) : kind(Kind::Pointer), pointer(s) {}
  FormatArg(const std::uint8_t* s) : kind(Kind::Pointer), pointer(s) {}
  FormatArg(const char16_t* s) : kind(Kind::Pointer), pointer(s) {}
  FormatArg(TextSlice s) : kind(Kind::Slice), slice(s) {}
  FormatArg(TextEncoding e) : kind(Kind::Encoding), encoding(e) {}
};

// Appends the formatted text to `out` and terminates it with the output
// encoding's zero character. A conversion is %, an optional width (a leading
// 0 pads with zeros; width applies to u, x, X) and a letter; %% writes %.
// False as soon as a piece does not fit or cannot be converted, an argument
// is missing or of the wrong kind, or a conversion is unsupported; what was
// appended before stays.
bool format_text(std::span<const FormatArg> args, TextBuffer& out, TextEncoding out_encoding, const void* format,
                 TextEncoding format_encoding);

template <typename... Args>
bool format_text(TextBuffer& out, TextEncoding out_encoding, const char* format, TextEncoding format_encoding,
                 const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};  // the extra entry keeps the array non-empty
  return format_text(std::span<const FormatArg>(list, sizeof...(Args)), out, out_encoding, format, format_encoding);
}

}  // namespace rvx
