/*
 * Pins down how the text functions validate, compare, search, trim and split text in byte and wide
 * encodings. Shift_JIS gets hand-written byte cases, since its trail bytes can equal ASCII
 * characters; loops over the encoding list repeat plain ASCII inputs in every width through one
 * widening helper. Lengths and positions count bytes, not characters. Slices point into the
 * strings they are made from, so a string is kept in a variable wherever its slice is used beyond
 * one statement.
 */
#include "text/encoded_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rvx {
namespace {

constexpr TextEncoding kSjis = TextEncoding::ShiftJis;

// The slice borrows the characters: a temporary string behind it lives only to the end of the full
// expression.
TextSlice S(std::string_view s) { return TextSlice(s); }

// ASCII text widened to the encoding (the byte encodings take it as is).
std::string wide(const std::string& ascii, TextEncoding e) {
  // Four bytes per character is enough for the widest encoding, UTF-32. The result is copied into
  // a string because this buffer ends with the function.
  std::vector<std::uint8_t> buf(ascii.size() * 4);
  TextSlice out;
  make_ascii_text(e, ascii.c_str(), out, buf.data());
  return std::string(out.view());
}

const TextEncoding kAllEncodings[] = {TextEncoding::ShiftJis, TextEncoding::EucJp,   TextEncoding::Utf8,
                                      TextEncoding::Utf16Le,  TextEncoding::Utf16Be, TextEncoding::Utf32Le,
                                      TextEncoding::Utf32Be};

// The UTF-8 overlong rows spell ASCII in too many bytes: C1 81 would decode to 0x41 and E0 80 AF
// to 0x2F. F4 90 80 80 would be 0x110000, one past the last code point. In UTF-16 a high surrogate
// needs its partner, but a lone low one is accepted as a single unit.
TEST(CharOps, ValidateChar) {
  struct Case {
    const char* name;
    TextEncoding encoding;
    // Rows with zero bytes give the size explicitly, because a string made from a bare literal
    // stops at the first zero.
    std::string bytes;
    bool valid;
    std::uint32_t length;
  } cases[] = {
      {"sjis kana hiragana", kSjis, "\x82\xa0", true, 2},
      {"sjis bad trail", kSjis, "\x82\x3f", false, 0},
      {"sjis trail 0x7F", kSjis, "\x82\x7f", false, 0},
      {"sjis half-width kana", kSjis, "\xb1", true, 1},
      {"sjis 0xFD", kSjis, "\xfd", false, 0},
      {"sjis 0x80", kSjis, "\x80", false, 0},
      {"sjis 0xA0", kSjis, "\xa0", false, 0},
      {"sjis lead at end", kSjis, "\x82", false, 0},
      {"sjis lead 0xFC", kSjis, "\xfc\xfc", true, 2},
      {"euc kanji", TextEncoding::EucJp, "\xc6\xfc", true, 2},
      {"euc kana", TextEncoding::EucJp, "\x8e\xb1", true, 2},
      {"euc kana out of range", TextEncoding::EucJp, "\x8e\xe0", false, 0},
      {"euc 0212", TextEncoding::EucJp, "\x8f\xb0\xa1", true, 3},
      {"euc 0212 short", TextEncoding::EucJp, "\x8f\xb0", false, 0},
      {"euc 0xFF", TextEncoding::EucJp, "\xff\xa1", false, 0},
      {"utf8 3 bytes", TextEncoding::Utf8, "\xe6\x97\xa5", true, 3},
      {"utf8 overlong", TextEncoding::Utf8, "\xc1\x81", false, 0},
      {"utf8 overlong 3", TextEncoding::Utf8, "\xe0\x80\xaf", false, 0},
      {"utf8 surrogate", TextEncoding::Utf8, "\xed\xa0\x80", false, 0},
      {"utf8 above max", TextEncoding::Utf8, "\xf4\x90\x80\x80", false, 0},
      {"utf8 max", TextEncoding::Utf8, "\xf4\x8f\xbf\xbf", true, 4},
      {"utf8 truncated", TextEncoding::Utf8, "\xe6\x97", false, 0},
      {"utf16le pair", TextEncoding::Utf16Le, std::string("\x3d\xd8\x00\xde", 4), true, 4},
      {"utf16le lone high", TextEncoding::Utf16Le, std::string("\x3d\xd8\x41\x00", 4), false, 0},
      {"utf16le lone low", TextEncoding::Utf16Le, std::string("\x00\xdc", 2), true, 2},
      {"utf16be pair", TextEncoding::Utf16Be, std::string("\xd8\x3d\xde\x00", 4), true, 4},
      {"utf16 odd byte", TextEncoding::Utf16Le, std::string("\x41", 1), false, 0},
      {"utf32be max", TextEncoding::Utf32Be, std::string("\x00\x10\xff\xff", 4), true, 4},
      {"utf32le above max", TextEncoding::Utf32Le, std::string("\x00\x00\x11\x00", 4), false, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t length = 0;
    EXPECT_EQ(validate_char(c.encoding, TextSlice(c.bytes).data, TextSlice(c.bytes).length, length), c.valid) << c.name;
    // char_length gets no end of text, so it is asked only about characters that validate_char has
    // accepted. The length of the invalid rows is not compared.
    if (c.valid) {
      EXPECT_EQ(length, c.length) << c.name;
      EXPECT_EQ(char_length(c.encoding, TextSlice(c.bytes).data), c.length) << c.name;
    }
  }
}

// Each text is exactly one character, so the length passed is 1, 2 or 4 bytes depending on the
// encoding.
TEST(CharOps, AsciiQuestionsNeedOneUnit) {
  for (TextEncoding e : kAllEncodings) {
    const std::string seven = wide("7", e), z = wide("z", e);
    std::uint32_t digit = 0;
    std::uint8_t ascii = 0;
    EXPECT_TRUE(digit_value(e, S(seven).data, S(seven).length, digit));
    EXPECT_EQ(digit, 7u);
    EXPECT_FALSE(digit_value(e, S(z).data, S(z).length, digit));
    EXPECT_TRUE(is_ascii_letter(e, S(z).data, S(z).length));
    EXPECT_TRUE(ascii_value(e, S(z).data, S(z).length, ascii));
    EXPECT_EQ(ascii, 'z');
  }
  // The other byte of a UTF-16 unit must be zero: U+0137 is not '7'.
  const std::string u137("\x37\x01", 2);
  std::uint32_t digit = 0;
  EXPECT_FALSE(digit_value(TextEncoding::Utf16Le, S(u137).data, 2, digit));
  // The full-width digit of Shift_JIS is not an ASCII digit.
  EXPECT_FALSE(digit_value(kSjis, reinterpret_cast<const std::uint8_t*>("\x82\x4f"), 2, digit));
}

// Results are compared exactly, so the functions must return -1, 0 or 1 and not just any value of
// the right sign. Shift_JIS characters compare by their whole code: 0xB1 sorts before 0x82A0
// although its first byte is larger.
TEST(TextCompare, Cases) {
  struct Case {
    const char* name;
    std::string a, b;
    // Only this much of the text counts: with 3, "vmdkx" equals "vmd", and with 0 nothing is
    // compared, so "a" equals "b".
    std::uint32_t max;
    // Folding touches ASCII letters only. The full-width letters 0x8260 and 0x8281 differ just in
    // case, yet stay unequal with folding on.
    bool fold;
    int expected;
  } cases[] = {
      {"fold equal", "vmdk", "VMDK", kTextNoLimit, true, 0},
      {"no fold", "vmdk", "VMDK", kTextNoLimit, false, 1},
      {"prefix is less", "qcow", "qcow2", kTextNoLimit, false, -1},
      {"longer is greater", "qcow2", "qcow", kTextNoLimit, false, 1},
      {"maximum 3", "vmdkx", "vmd", 3, false, 0},
      {"maximum 0", "a", "b", 0, false, 0},
      {"both empty", "", "", kTextNoLimit, false, 0},
      {"single byte before double", "a", "\x82\xa0", kTextNoLimit, false, -1},
      {"kana single before kanji", "\xb1", "\x82\xa0", kTextNoLimit, false, -1},
      {"double bytes unsigned", "\x82\xa0", "\x82\x40", kTextNoLimit, false, 1},
      {"fold ignores kanji", "\x82\x60", "\x82\x81", kTextNoLimit, true, -1},
      {"invalid bytes compare unsigned", "a\xff", "a\xfe", kTextNoLimit, false, 1},
      {"invalid, b shorter", "\xff\x01", "\xff", kTextNoLimit, false, 1},
      {"invalid, a shorter", "\xff", "\xff\x01", kTextNoLimit, false, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_compare(S(c.a), S(c.b), c.max, c.fold, kSjis), c.expected) << c.name;
  }
  EXPECT_EQ(text_compare_cstring("VMDK", S("vmdk"), kTextNoLimit, true), 0);
  // The sign is that of the slice against the C string, the reverse of the argument order: 'v'
  // (0x76) is above 'V' (0x56), so the result is 1.
  EXPECT_EQ(text_compare_cstring("VMDK", S("vmdk"), kTextNoLimit, false), 1);
}

TEST(TextCompare, WideEncodingsFoldByCodePoint) {
  const std::string a16("A\0", 2), lower16("a\0", 2);
  EXPECT_EQ(text_compare(S(a16), S(lower16), kTextNoLimit, true, TextEncoding::Utf16Le), 0);
  // Without folding the code points decide: 0x41 is below 0x61.
  EXPECT_EQ(text_compare(S(a16), S(lower16), kTextNoLimit, false, TextEncoding::Utf16Le), -1);
  // A surrogate pair (U+1F600) sorts after U+FFFF, though its first unit is
  // smaller.
  const std::string pair("\x3d\xd8\x00\xde", 4), ffff("\xff\xff", 2);
  EXPECT_EQ(text_compare(S(pair), S(ffff), kTextNoLimit, false, TextEncoding::Utf16Le), 1);
  for (TextEncoding e : kAllEncodings) {
    EXPECT_EQ(text_compare(S(wide("Disk.VHD", e)), S(wide("disk.vhd", e)), kTextNoLimit, true, e), 0);
    EXPECT_EQ(text_compare(S(wide("abc", e)), S(wide("abd", e)), kTextNoLimit, false, e), -1);
  }
}

TEST(TextSearch, Positions) {
  const TextSlice dot = text_constant(TextConstant::Dot, kSjis);
  EXPECT_EQ(text_find_last(S("a.b.c"), dot, kSjis), 3u);
  EXPECT_EQ(text_find_char(S("a.b.c"), kSjis, dot), 1u);
  EXPECT_EQ(text_find_char(S("abc"), kSjis, dot), kTextNotFound);
  // 0x5C as the trail byte of a kanji (表 = 0x95 0x5C) is no backslash.
  const TextSlice backslash = text_constant(TextConstant::Backslash, kSjis);
  // The kanji fills bytes 0 and 1, so the real backslash is at 2. A search byte by byte would
  // answer 1.
  EXPECT_EQ(text_find_char(S("\x95\x5c\\x"), kSjis, backslash), 2u);
  // The last 0x5C is at byte 3 but belongs to the kanji, so the search for the last match must
  // respect character borders too.
  EXPECT_EQ(text_find_last(S("a\\\x95\x5c"), backslash, kSjis), 1u);
  EXPECT_EQ(text_find_text(S("\x5c"), S("\x95\x5c"), kSjis), kTextNotFound);

  // text_find_text takes the text to look for first and the text to search second, unlike the
  // other searches here. An empty text is found at 0, and one longer than the searched text is
  // never found.
  EXPECT_EQ(text_find_text(S("cd"), S("abcd"), kSjis), 2u);
  EXPECT_EQ(text_find_text(S(""), S("abcd"), kSjis), 0u);
  EXPECT_EQ(text_find_text(S("abcde"), S("abcd"), kSjis), kTextNotFound);
  EXPECT_EQ(text_find_first_of(S("ab:c/d"), "/:", kSjis), 2u);
  EXPECT_EQ(text_find_first_not_of(S("  \tx"), text_constant(TextConstant::BlankSet, kSjis), kSjis), 3u);
  EXPECT_EQ(text_find_first_not_of(S("   "), " ", kSjis), kTextNotFound);
  // The flag chooses between the last character in the set (true) and the last one outside it
  // (false). The second form finds the end of the text before trailing blanks: in "a b  " that is
  // the b at 2.
  EXPECT_EQ(text_find_last_of(S("a b c"), S(" "), true, kSjis), 3u);
  EXPECT_EQ(text_find_last_of(S("a b  "), S(" "), false, kSjis), 2u);
}

TEST(TextSearch, StopAndAllowedSets) {
  const TextSlice eq = S("="), lf = S("\n");
  EXPECT_EQ(text_find_first_of_before(S("key=v"), kSjis, eq, lf), 3u);
  // The line feed at 3 comes before the '=' at 4 and ends the search. Without a stop set, as in
  // the next check, the '=' is found.
  EXPECT_EQ(text_find_first_of_before(S("key\n=v"), kSjis, eq, lf), kTextNotFound);
  EXPECT_EQ(text_find_first_of_before(S("key\n=v"), kSjis, eq, std::nullopt), 4u);
  // The last argument lists the characters that may be passed over on the way to a match. The two
  // blanks may, the 'a' in the next check may not, and no set at all lets everything pass.
  EXPECT_EQ(text_find_first_of_within(S("  =x"), kSjis, eq, S(" ")), 2u);
  EXPECT_EQ(text_find_first_of_within(S(" a=x"), kSjis, eq, S(" ")), kTextNotFound);
  EXPECT_EQ(text_find_first_of_within(S(" a=x"), kSjis, eq, std::nullopt), 2u);
  EXPECT_EQ(text_find_first_not_of_before(S("  x"), " ", lf, kSjis), 2u);
  // The line feed is itself outside the blank set and would match at 1, but the stop set takes
  // precedence.
  EXPECT_EQ(text_find_first_not_of_before(S(" \nx"), " ", lf, kSjis), kTextNotFound);
  EXPECT_TRUE(char_in_set(kSjis, S(":").data, 1, text_constant(TextConstant::InvalidNameSet, kSjis)));
  EXPECT_FALSE(char_in_set(kSjis, S("a").data, 1, text_constant(TextConstant::InvalidNameSet, kSjis)));
}

TEST(TextSlices, CStringAndMeasure) {
  TextSlice s;
  // The literal is split because a hex escape takes every hex digit that follows: \xa0c would be
  // read as one number.
  text_from_cstring(kSjis, s,
                    "ab\x82\xa0"
                    "c");
  EXPECT_EQ(s.length, 5u);
  // A lead byte right before the terminator: the zero still ends the text.
  const char cut[] = {'a', '\x82', 0, 'x', 0};
  text_from_cstring(kSjis, s, cut);
  EXPECT_EQ(s.length, 2u);
  // In UTF-16 only a whole zero unit ends the text. The zero at byte 1 is half of 'a'; the unit at
  // bytes 4 and 5 ends it, even right after a high surrogate, which gives 4 bytes.
  const char wide_text[] = {'a', 0, '\x3d', '\xd8', 0, 0, 'x', 0, 0, 0};
  text_from_cstring(TextEncoding::Utf16Le, s, wide_text);
  EXPECT_EQ(s.length, 4u);

  std::uint32_t length = 0;
  const std::string text = "ab\x82\xa0;rest";
  const TextSlice semicolon = S(";");
  ASSERT_TRUE(text_measure(S(text).length, S(text).data, kSjis, semicolon, length));
  EXPECT_EQ(length, 4u);
  // A maximum that cuts the kanji leaves an invalid character.
  EXPECT_FALSE(text_measure(3, S(text).data, kSjis, semicolon, length));
  // Reaching the maximum without meeting the separator is still a success; the length then says
  // kTextNotFound.
  ASSERT_TRUE(text_measure(2, S(text).data, kSjis, semicolon, length));
  EXPECT_EQ(length, kTextNotFound);
  // The invalid 0xFF at byte 2 makes the call fail although a semicolon follows.
  EXPECT_FALSE(text_measure(7, S("ab\xff;").data, kSjis, semicolon, length));
}

TEST(TextSlices, TrimAndSplitLine) {
  for (TextEncoding e : kAllEncodings) {
    TextSlice out;
    const std::string padded = wide("  x\t", e);
    text_trim(S(padded), out, e);
    EXPECT_EQ(std::string(out.view()), wide("x", e));
    const std::string blank = wide(" \t ", e);
    text_trim(S(blank), out, e);
    EXPECT_TRUE(out.empty());
    // Trimming an all-blank text gives an empty slice that still points at the start of the input.
    EXPECT_EQ(out.data, S(blank).data);

    TextSlice line, rest;
    const std::string crlf = wide("a\r\nb", e);
    ASSERT_TRUE(text_split_line(S(crlf), line, rest, e));
    EXPECT_EQ(std::string(line.view()), wide("a", e));
    EXPECT_EQ(std::string(rest.view()), wide("b", e));
    // CR LF is one line break, but CR CR is two: the second CR stays in the rest, so the empty
    // line between them is not lost.
    const std::string crcr = wide("a\r\rb", e);
    ASSERT_TRUE(text_split_line(S(crcr), line, rest, e));
    EXPECT_EQ(std::string(line.view()), wide("a", e));
    EXPECT_EQ(std::string(rest.view()), wide("\rb", e));
    const std::string plain = wide("ab", e);
    // False means that no line break was found, not that nothing was delivered: the line holds the
    // whole text and the rest is empty at its end, so a caller can still use a last line without a
    // break.
    EXPECT_FALSE(text_split_line(S(plain), line, rest, e));
    EXPECT_EQ(line.length, S(plain).length);
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(rest.data, S(plain).data + S(plain).length);
  }
}

TEST(TextTokens, QuotedAndBareTokens) {
  for (TextEncoding e : kAllEncodings) {
    const std::string input = wide("NAME \"a b\" c", e);
    TextSlice rest = S(input), token;
    // Starts as true so that the checks below show that the call itself clears it.
    bool at_end = true;
    std::vector<std::string> tokens;
    for (int i = 0; i < 3; ++i) {
      // Each call moves `rest` past the token it returns, so the same variables serve the whole
      // walk. The quotes are not part of the token.
      ASSERT_TRUE(text_next_token(token, at_end, rest, e));
      EXPECT_FALSE(at_end);
      tokens.emplace_back(token.view());
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{wide("NAME", e), wide("a b", e), wide("c", e)}));
    // Running out of tokens is a success with at_end set; false is kept for malformed input such
    // as the failures below.
    ASSERT_TRUE(text_next_token(token, at_end, rest, e));
    EXPECT_TRUE(at_end);
    EXPECT_TRUE(token.empty());
  }
  struct Case {
    const char* name;
    std::string input;
  } failures[] = {{"unclosed quote", " \"abc"}, {"quote inside token", "ab\"c\""}, {"invalid byte", "a\xff"}};
  for (const auto& c : failures) {
    TextSlice rest = S(c.input), token;
    bool at_end = false;
    EXPECT_FALSE(text_next_token(token, at_end, rest, kSjis)) << c.name;
  }
  // An empty quoted token is a token.
  const std::string empty_quoted = "\"\" x";
  TextSlice rest = S(empty_quoted), token;
  bool at_end = true;
  ASSERT_TRUE(text_next_token(token, at_end, rest, kSjis));
  EXPECT_TRUE(token.empty());
  // Only at_end tells this empty token from the end of the input.
  EXPECT_FALSE(at_end);
}

TEST(TextConstants, WidenedInByteOrder) {
  EXPECT_EQ(std::string(text_constant(TextConstant::DoubleBackslash, TextEncoding::Utf8).view()), "\\\\");
  // The explicit size is needed because the expected bytes begin with a zero: big-endian puts the
  // dot second in each unit.
  EXPECT_EQ(std::string(text_constant(TextConstant::DotDot, TextEncoding::Utf16Be).view()), std::string("\0.\0.", 4));
  EXPECT_EQ(std::string(text_constant(TextConstant::LineFeed, TextEncoding::Utf32Le).view()),
            std::string("\n\0\0\0", 4));
  EXPECT_EQ(text_constant(TextConstant::InvalidNameSet, TextEncoding::ShiftJis).length, 10u);
}

}  // namespace
}  // namespace rvx
