// Character operations and slice functions over text in any of the seven
// encodings. Everything works on the caller's bytes in place: positions and
// lengths are bytes, a position is at a character boundary, and no function
// allocates.
#pragma once

#include <cstdint>
#include <optional>

#include "text/text_slice.h"

namespace rvx {

// ---- The per-encoding character operations ----------------------------

// True when a well-formed character starts at p and fits in `remaining`
// bytes; `length` = its bytes.
using ValidateCharFn = bool (*)(const std::uint8_t* p, std::uint32_t remaining, std::uint32_t& length);
// Bytes of the character starting at p, judged from its first code unit
// only (which must be readable); 0 for a unit that cannot start a character.
using CharLengthFn = std::uint32_t (*)(const std::uint8_t* p);
// -1, 0 or +1; with `fold` A-Z count as a-z (ASCII letters only).
using CompareCharFn = int (*)(const std::uint8_t* a, std::uint32_t a_length, const std::uint8_t* b,
                              std::uint32_t b_length, bool fold);
// True for a character 0-9 (one code unit holding the ASCII digit).
using DigitValueFn = bool (*)(const std::uint8_t* p, std::uint32_t length, std::uint32_t& value);
using IsAsciiLetterFn = bool (*)(const std::uint8_t* p, std::uint32_t length);
// True for a character below 0x80; `value` = that byte.
using AsciiValueFn = bool (*)(const std::uint8_t* p, std::uint32_t length, std::uint8_t& value);

// Six operations of seven encodings each, stored operation by operation:
// entry = operation x 7 + encoding.
struct EncodingOps {
  ValidateCharFn validate_char[kTextEncodingCount];
  CharLengthFn char_length[kTextEncodingCount];
  CompareCharFn compare_char[kTextEncodingCount];
  DigitValueFn digit_value[kTextEncodingCount];
  IsAsciiLetterFn is_ascii_letter[kTextEncodingCount];
  AsciiValueFn ascii_value[kTextEncodingCount];
};
extern const EncodingOps kEncodingOps;

// Bytes of one code unit (1, 2 or 4) and of the zero character.
std::uint32_t code_unit_size(TextEncoding encoding);

// Dispatchers into kEncodingOps.
bool validate_char(TextEncoding encoding, const std::uint8_t* p, std::uint32_t remaining, std::uint32_t& length);
std::uint32_t char_length(TextEncoding encoding, const std::uint8_t* p);
int compare_char(TextEncoding encoding, const std::uint8_t* a, std::uint32_t a_length, const std::uint8_t* b,
                 std::uint32_t b_length, bool fold);
bool digit_value(TextEncoding encoding, const std::uint8_t* p, std::uint32_t length, std::uint32_t& value);
bool is_ascii_letter(TextEncoding encoding, const std::uint8_t* p, std::uint32_t length);
bool ascii_value(TextEncoding encoding, const std::uint8_t* p, std::uint32_t length, std::uint8_t& value);

// Bytes of the character at `pos` for walking a slice: char_length, at least
// one code unit (an invalid unit is stepped over), never past the end.
std::uint32_t text_step(TextEncoding encoding, TextSlice text, std::uint32_t pos);

// ---- Predefined characters and sets ------------------------------------

enum class TextConstant : int {
  CarriageReturn,
  LineFeed,
  LineBreakSet,  // CR, LF
  BlankSet,      // space, tab
  Backslash,
  Slash,
  Dot,
  Colon,
  DotDot,           // ".."
  DoubleBackslash,  // "\\" twice
  InvalidNameSet,   // / : * ? " < > |
};

// The constant in the encoding (static storage; UTF-16 and UTF-32 hold the
// ASCII characters widened in the encoding's byte order).
TextSlice text_constant(TextConstant which, TextEncoding encoding);

// ---- Slice functions ---------------------------------------------------

// No limit for the maximum-bytes arguments.
constexpr std::uint32_t kTextNoLimit = 0xFFFFFFFFu;

// The slice from p up to its first zero character. A multi-byte character cut
// short by the zero is kept as its bytes before the zero.
void text_from_cstring(TextEncoding encoding, TextSlice& out, const void* p);
// For Shift_JIS, EUC-JP and UTF-8 the string itself; for the wide encodings
// each byte widened into `buffer`, which must hold strlen x 2 or x 4 bytes.
void make_ascii_text(TextEncoding encoding, const char* ascii, TextSlice& out, std::uint8_t* buffer);

// Validates up to `max_bytes` at p. At a character equal to `terminator`:
// length = bytes before it, true. At an invalid character: false. Maximum
// used up without the terminator: length = kTextNotFound, true.
bool text_measure(std::uint32_t max_bytes, const std::uint8_t* p, TextEncoding encoding, TextSlice terminator,
                  std::uint32_t& length);

// -1, 0, +1 comparing at most `max_bytes` (kTextNoLimit for all).
int text_compare(TextSlice a, TextSlice b, std::uint32_t max_bytes, bool fold, TextEncoding encoding);
// The slice compared against the zero-terminated string (Shift_JIS, or the
// given encoding).
int text_compare_cstring(const char* cstring, TextSlice text, std::uint32_t max_bytes, bool fold);
int text_compare_cstring(const char* cstring, TextSlice text, std::uint32_t max_bytes, bool fold,
                         TextEncoding encoding);

// Searches: byte positions, kTextNotFound when nothing is found. A character
// argument is a slice holding one character; a set is a slice of characters.
// The `const char*` forms take a zero-terminated string in the encoding.
std::uint32_t text_find_char(TextSlice text, TextEncoding encoding, TextSlice character);
std::uint32_t text_find_last(TextSlice text, TextSlice character, TextEncoding encoding);
std::uint32_t text_find_text(TextSlice needle, TextSlice haystack, TextEncoding encoding);
std::uint32_t text_find_first_of(TextSlice text, TextSlice set, TextEncoding encoding);
std::uint32_t text_find_first_of(TextSlice text, const char* set, TextEncoding encoding);
std::uint32_t text_find_first_not_of(TextSlice text, TextSlice set, TextEncoding encoding);
std::uint32_t text_find_first_not_of(TextSlice text, const char* set, TextEncoding encoding);
// First character in `set`; kTextNotFound when a character of `stop` comes
// first.
std::uint32_t text_find_first_of_before(TextSlice text, TextEncoding encoding, TextSlice set,
                                        std::optional<TextSlice> stop);
// First character in `set` provided every character before it is in
// `allowed`.
std::uint32_t text_find_first_of_within(TextSlice text, TextEncoding encoding, TextSlice set,
                                        std::optional<TextSlice> allowed);
std::uint32_t text_find_first_not_of_before(TextSlice text, TextSlice set, std::optional<TextSlice> stop,
                                            TextEncoding encoding);
std::uint32_t text_find_first_not_of_before(TextSlice text, const char* set, std::optional<TextSlice> stop,
                                            TextEncoding encoding);
// Last character that is in (`in_set`) or not in (!`in_set`) the set.
std::uint32_t text_find_last_of(TextSlice text, TextSlice set, bool in_set, TextEncoding encoding);
bool char_in_set(TextEncoding encoding, const std::uint8_t* p, std::uint32_t length, TextSlice set);

// Removes spaces and tabs at both ends; all blank gives an empty slice at
// the start.
void text_trim(TextSlice text, TextSlice& out, TextEncoding encoding);
// The line up to the first CR or LF (CR LF counts as one break) and the rest
// after the break. Without a break: the whole slice, an empty rest at its
// end, false.
bool text_split_line(TextSlice text, TextSlice& line, TextSlice& rest, TextEncoding encoding);
// The next blank-separated token of `rest` (a token in double quotes may hold
// blanks); `rest` moves past it. Nothing left: empty token, `at_end` set,
// true. False for an unclosed quote, a quote inside a bare token or an
// invalid character.
bool text_next_token(TextSlice& token, bool& at_end, TextSlice& rest, TextEncoding encoding);

}  // namespace rvx
