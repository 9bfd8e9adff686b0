// Code page 932 (Shift_JIS as Windows defines it) against Unicode, one
// character at a time.
//
// The mapping is taken once from the C library's "CP932" converter into two
// 64K tables. Only mappings that survive the round trip are kept: every
// Unicode value accepted on the way in decodes back to itself, so a name
// carried from the host into an image and back is never changed. Where
// several codes share one character (the NEC and IBM duplicates of rows 13
// and 89-92 and 0xFA-0xFC) all of them decode, and encoding picks the
// converter's preferred code. One-way "best fit" mappings of the converter
// (U+00A5 YEN SIGN to 0x5C, U+203E OVERLINE to 0x7E, U+301C WAVE DASH to
// 0x8160 and the like) are refused: 0x5C is the image's path separator.
#pragma once

#include <cstdint>

namespace rvx {

constexpr std::uint32_t kCp932Unmapped = 0xFFFFFFFFu;

// Lead bytes of two-byte characters and the trail bytes that follow them.
constexpr bool is_sjis_lead_byte(std::uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
constexpr bool is_sjis_trail_byte(std::uint8_t b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }
// Characters of one byte: ASCII and the half-width katakana 0xA1-0xDF.
constexpr bool is_sjis_single_byte(std::uint8_t b) { return b < 0x80 || (b >= 0xA1 && b <= 0xDF); }

// The Unicode value of a code (a single byte, or lead << 8 | trail), or
// kCp932Unmapped.
std::uint32_t cp932_code_to_unicode(std::uint32_t code);
// The code of a Unicode value (a value below 0x100 is one byte), or
// kCp932Unmapped.
std::uint32_t unicode_to_cp932_code(std::uint32_t cp);

// Decodes the one Shift_JIS character at p (at most `remaining` bytes) to
// Unicode. False for an invalid or truncated character and for a code that
// has no Unicode mapping.
bool cp932_decode_char(const std::uint8_t* p, std::uint32_t remaining, std::uint32_t& cp, std::uint32_t& length);
// Writes the Shift_JIS form of a Unicode value into out; returns its byte
// count, 0 when CP932 lacks the character.
std::uint32_t cp932_encode_char(std::uint32_t cp, std::uint8_t out[2]);

}  // namespace rvx
