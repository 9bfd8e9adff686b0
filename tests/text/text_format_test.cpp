/*
 * Exercises text handling over byte slices and fixed-capacity buffers, where an encoding argument
 * tells how the bytes form characters. The tests start with number parsing and buffer edits, go on
 * to number formatting and path splitting and joining, and end with conversion between encodings
 * and printf-like formatting. Much of the checking is about failure, because the functions differ
 * there: some leave the buffer as it was, normalize_path empties it and format_text keeps what it
 * had appended. Expected values are raw bytes, so wide encodings need strings with an explicit
 * length.
 */
#include "text/text_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rvx {
namespace {

constexpr TextEncoding kSjis = TextEncoding::ShiftJis;
constexpr TextEncoding kUtf8 = TextEncoding::Utf8;
constexpr TextEncoding kUtf16Le = TextEncoding::Utf16Le;

// The slice points at the characters of s and doesn't copy them. A temporary string passed to it
// lives until the end of the full expression, which is enough for one call but not for a slice
// kept in a variable.
TextSlice S(std::string_view s) { return TextSlice(s); }

// A buffer of `capacity` bytes, with a view of what it holds.
struct Out {
  explicit Out(std::uint32_t capacity = 256) : bytes(capacity), buffer(bytes.data(), capacity) {}
  // Copies just the bytes within the buffer's length, so a terminator written after them doesn't
  // appear.
  std::string str() const { return std::string(buffer.slice().view()); }
  // Must stay declared before buffer: members are initialised in declaration order, and buffer
  // takes its pointer from this vector.
  std::vector<std::uint8_t> bytes;
  TextBuffer buffer;
};

TEST(ParseDecimal, Cases) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::uint32_t value;
  } cases[] = {
      {"blanks around", "  42\t", true, 42},
      {"letter after digit", "4x", false, 0},
      {"empty", "", false, 0},
      {"only blanks", " \t ", false, 0},
      {"inner blank", "4 2", false, 0},
      {"sign", "-1", false, 0},
      {"zero", "0", true, 0},
      {"largest", "4294967295", true, 4294967295u},
      // A wrapped value would silently name another partition or size.
      {"one past largest", "4294967296", false, 0},
      {"far too long", "99999999999999999999", false, 0},
      {"full-width digit", "\x82\x54", false, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t value = 12345;
    // The value is compared only when parsing succeeds, so nothing here fixes what a failed call
    // leaves in it.
    EXPECT_EQ(parse_decimal32(kSjis, S(c.text), value), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.name;
    }
  }
  std::uint64_t big = 0;
  ASSERT_TRUE(parse_decimal64(kSjis, S("18446744073709551615"), big));
  EXPECT_EQ(big, 18446744073709551615ull);
  EXPECT_FALSE(parse_decimal64(kSjis, S("18446744073709551616"), big));
  std::uint32_t wide = 0;
  // Three UTF-16LE units, a blank, 1 and 2. The length 6 is given because the text contains zero
  // bytes, and the literal is split because \0 followed by a digit would be read as one octal
  // escape.
  ASSERT_TRUE(parse_decimal32(kUtf16Le,
                              S(std::string(" \0"
                                            "1\0"
                                            "2\0",
                                            6)),
                              wide));
  EXPECT_EQ(wide, 12u);
}

TEST(Buffers, FailuresLeaveTheBufferUnchanged) {
  // Six bytes with "abc" in them leave room for three more. Each of the failing calls needs seven
  // in all.
  Out out(6);
  ASSERT_TRUE(buffer_assign(out.buffer, S("abc")));
  EXPECT_FALSE(buffer_append(out.buffer, S("defg")));
  // "de" alone would fit, but the two parts go in together or not at all. A half-appended pair
  // would show up as "abcde" in the check below.
  EXPECT_FALSE(buffer_append_two(out.buffer, S("de"), S("fg")));
  EXPECT_FALSE(buffer_assign(out.buffer, S("1234567")));
  EXPECT_EQ(out.str(), "abc");
  ASSERT_TRUE(buffer_append_two(out.buffer, S("de"), S("f")));
  EXPECT_FALSE(buffer_terminate(kSjis, out.buffer));  // no room for the zero
  EXPECT_EQ(out.str(), "abcdef");

  // Eight bytes are used up exactly: four for A in UTF-32, two for B in UTF-16 and two for the
  // terminator. The text stays six bytes long because the terminator isn't counted in the length.
  Out wide(8);
  ASSERT_TRUE(buffer_append_ascii(wide.buffer, TextEncoding::Utf32Be, 'A'));
  ASSERT_TRUE(buffer_append_ascii(wide.buffer, TextEncoding::Utf16Be, 'B'));
  ASSERT_TRUE(buffer_terminate(TextEncoding::Utf16Be, wide.buffer));
  EXPECT_EQ(wide.str(), std::string("\0\0\0A\0B", 6));
  EXPECT_EQ(wide.bytes[6] | wide.bytes[7], 0);
}

TEST(Buffers, ReverseKeepsUnitBytes) {
  Out out;
  ASSERT_TRUE(buffer_assign(out.buffer, S(std::string("a\0b\0c\0", 6))));
  // The order of the characters is reversed, not that of the bytes: 61 00 62 00 63 00 becomes 63
  // 00 62 00 61 00. A plain byte reversal would turn every unit into a different character.
  buffer_reverse(out.buffer, kUtf16Le);
  EXPECT_EQ(out.str(), std::string("c\0b\0a\0", 6));
  ASSERT_TRUE(buffer_assign(out.buffer, S("abcd")));
  buffer_reverse(out.buffer, kSjis);
  EXPECT_EQ(out.str(), "dcba");
}

TEST(NumbersToText, Cases) {
  struct Case {
    const char* name;
    std::uint32_t value;
    // A positive width is a minimum and never cuts digits, so 12345 in width 2 stays whole. -1
    // means no padding, and 0 writes nothing at all, whatever the value.
    int width;
    std::uint32_t base;
    bool zero_pad, upper;
    std::string expected;
  } cases[] = {
      {"zero padded zero", 0, 3, 10, true, false, "000"},
      {"hex upper", 255, -1, 16, false, true, "FF"},
      {"hex lower", 0xBEEF, -1, 16, false, false, "beef"},
      {"space padded", 42, 5, 10, false, false, "   42"},
      {"width below digits", 12345, 2, 10, true, false, "12345"},
      {"width 0 writes nothing", 7, 0, 10, false, false, ""},
      {"zero without width", 0, -1, 10, false, false, "0"},
      {"largest", 4294967295u, -1, 10, false, false, "4294967295"},
  };
  for (const auto& c : cases) {
    Out out;
    ASSERT_TRUE(format_unsigned(c.value, c.width, c.base, out.buffer, c.zero_pad, c.upper, kSjis)) << c.name;
    EXPECT_EQ(out.str(), c.expected) << c.name;
  }
  Out out;
  // Written as a subtraction because 2147483648 doesn't fit in an int, so negating that literal
  // wouldn't have type int.
  ASSERT_TRUE(format_signed32(-2147483647 - 1, out.buffer, kSjis));
  EXPECT_EQ(out.str(), "-2147483648");
  // Setting the length to zero empties the buffer, so that the next number is compared on its own.
  out.buffer.length = 0;
  ASSERT_TRUE(format_signed64(out.buffer, INT64_MIN, kSjis));
  EXPECT_EQ(out.str(), "-9223372036854775808");
  out.buffer.length = 0;
  ASSERT_TRUE(format_unsigned64(out.buffer, UINT64_MAX, kSjis));
  EXPECT_EQ(out.str(), "18446744073709551615");
  out.buffer.length = 0;
  ASSERT_TRUE(format_signed32(-5, out.buffer, TextEncoding::Utf16Be));
  EXPECT_EQ(out.str(), std::string("\0-\0"
                                   "5",
                                   4));

  // Both results, "0001" and "-100", need four bytes and only three are there. The length must
  // remain 0, so not even the minus sign may be left behind.
  Out small(3);
  EXPECT_FALSE(format_unsigned(1, 4, 10, small.buffer, true, false, kSjis));
  EXPECT_FALSE(format_signed32(-100, small.buffer, kSjis));
  EXPECT_EQ(small.buffer.length, 0u);
}

TEST(Paths, Splits) {
  TextSlice head, tail;
  // The separator stays with the head, so head and tail together always give back the path.
  // Without a separator the whole path is the tail.
  split_after_last_backslash(kSjis, S("C:\\vm\\disk.vhd"), head, tail);
  EXPECT_EQ(head.view(), "C:\\vm\\");
  EXPECT_EQ(tail.view(), "disk.vhd");
  split_after_last_slash(kSjis, S("disk.vhd"), head, tail);
  EXPECT_TRUE(head.empty());
  EXPECT_EQ(tail.view(), "disk.vhd");
  // 0x5C as a kanji trail byte is not a separator (能 = 0x94 0x5C).
  split_after_last_backslash(kSjis, S("a\\\x94\x5c.txt"), head, tail);
  EXPECT_EQ(head.view(), "a\\");

  TextSlice folder, base, ext;
  // Only the last dot splits, so "disk.s001" keeps its own dot. The dot before the extension
  // belongs to neither part, while the folder keeps its closing slash.
  split_dir_base_ext(S("/"), S("/vm/disk.s001.vmdk"), folder, base, ext, kSjis);
  EXPECT_EQ(folder.view(), "/vm/");
  EXPECT_EQ(base.view(), "disk.s001");
  EXPECT_EQ(ext.view(), "vmdk");
  // A named string, because the slices made from it are used in several statements and their
  // pointers are compared.
  const std::string no_ext = "/vm.d/disk";
  split_dir_base_ext(S("/"), S(no_ext), folder, base, ext, kSjis);
  EXPECT_EQ(base.view(), "disk");
  EXPECT_TRUE(ext.empty());
  // A missing extension is an empty slice at the end of the path, so its pointer can still be used
  // for offsets into the path.
  EXPECT_EQ(ext.data, S(no_ext).data + no_ext.size());

  TextSlice last;
  // The last character is two bytes long. Cutting off a single byte would leave a lone lead byte
  // in the head.
  split_last_char(kSjis, S("ab\x82\xa0"), head, last);
  EXPECT_EQ(head.view(), "ab");
  EXPECT_EQ(last.view(), "\x82\xa0");
}

TEST(Paths, RootsAndValidity) {
  // The length counts the bytes of the prefix with its closing separator. For the server path that
  // is two backslashes, "srv" and one more, 6 in all; with no separator after the name, only the
  // first two count. "C:a" gives 0 because no backslash follows the drive.
  struct Root {
    std::string path;
    std::uint32_t length;
  } roots[] = {{"C:\\a", 3}, {"\\\\srv\\share\\x", 6}, {"C:a", 0},  {"\\a", 1},
               {"\\\\", 2},  {"\\\\srv", 2},           {"a\\b", 0}, {"", 0}};
  for (const auto& r : roots) EXPECT_EQ(windows_root_length(S(r.path), kSjis), r.length) << r.path;
  EXPECT_EQ(posix_root_length(kSjis, S("/x")), 1u);
  EXPECT_EQ(posix_root_length(kSjis, S("x/")), 0u);
  EXPECT_TRUE(is_absolute_windows_path(S("c:\\x"), kSjis));
  // A leading backslash counts as a root of length 1 above, but without a drive the path isn't
  // absolute.
  EXPECT_FALSE(is_absolute_windows_path(S("\\x"), kSjis));

  // A colon is accepted only as part of a drive followed by a backslash, so "C:\" passes while
  // "C:", "C:x" and "a:b" don't. In the last path 0x5C is the trail byte of a two-byte character
  // and must not count as a separator.
  struct Valid {
    std::string path;
    bool valid;
  } valid[] = {{"C:\\dir\\file.vhd", true},
               {"\\dir\\file", false},
               {"C:\\a\\\\b", false},
               {"a?b", false},
               {"C:", false},
               {"C:x", false},
               {"C:\\", true},
               {"dir\\f.vhd", true},
               {"a/b", false},
               {"a:b", false},
               {"\x95\x5c.vhd", true}};
  for (const auto& v : valid) EXPECT_EQ(is_valid_windows_path(S(v.path), kSjis), v.valid) << v.path;
}

TEST(Paths, Normalize) {
  struct Case {
    const char* name;
    std::string path;
    // Selects which separator is recognised and written, slash when true and backslash when false.
    bool slash_form;
    bool ok;
    std::string expected;
  } cases[] = {
      {"dot and dot-dot", "C:\\a\\.\\b\\..\\c", false, true, "C:\\a\\c"},
      {"slash form", "/home/u/vm/../base.vhd", true, true, "/home/u/base.vhd"},
      {"repeated separators", "/a//b/", true, true, "/a/b"},
      {"unc root kept", "\\\\srv\\share\\..\\x", false, true, "\\\\srv\\x"},
      {"above the root", "/a/../../x", true, false, ""},
      {"relative leading dot-dot kept", "../a/../b", true, true, "../b"},
      {"relative dot-dot past start", "a/../../b", true, true, "../b"},
      {"only root", "/", true, true, "/"},
  };
  // Each ".." removes the component before it. In "a/../../b" the first one cancels "a" and the
  // second has nothing left to cancel, so a relative path keeps it and gives "../b". Under a root
  // the same situation is an error. For the server path ".." removes "share" but never the root
  // "\\srv\".
  for (const auto& c : cases) {
    Out out;
    ASSERT_TRUE(buffer_assign(out.buffer, S("old")));
    EXPECT_EQ(normalize_path(S(c.path), out.buffer, kSjis, c.slash_form), c.ok) << c.name;
    // On failure the buffer ends up empty and doesn't keep "old", unlike the assign and append
    // functions.
    EXPECT_EQ(out.str(), c.ok ? c.expected : "") << c.name;
  }
}

TEST(Paths, ResolveRelative) {
  Out scratch, out;
  // A relative parent stored in an image, joined to the child's folder.
  ASSERT_TRUE(resolve_relative_path(S("../base/\x93\xfa.vhd"), scratch.buffer, kUtf8, kSjis, S("/img/child/c.vhd"),
                                    kUtf8, out.buffer, true));
  EXPECT_EQ(out.str(), "/img/base/\xe6\x97\xa5.vhd");
  // An absolute path ignores the child's folder but is still normalised, which removes the "./".
  ASSERT_TRUE(
      resolve_relative_path(S("/abs/./p.vhd"), scratch.buffer, kUtf8, kUtf8, S("/img/c.vhd"), kUtf8, out.buffer, true));
  EXPECT_EQ(out.str(), "/abs/p.vhd");
  ASSERT_TRUE(
      resolve_relative_path(S("p.vhd"), scratch.buffer, kSjis, kSjis, S("C:\\vm\\c.vhd"), kSjis, out.buffer, false));
  EXPECT_EQ(out.str(), "C:\\vm\\p.vhd");
  // Too long for the scratch buffer: refused, never cut short.
  Out tiny(8);
  EXPECT_FALSE(
      resolve_relative_path(S("parent.vhd"), tiny.buffer, kUtf8, kUtf8, S("/x/c.vhd"), kUtf8, out.buffer, true));
}

TEST(ConvertText, BetweenEncodings) {
  // 日本ｱA in each encoding.
  const std::string sjis =
      "\x93\xfa\x96\x7b\xb1"
      "A";
  // The half-width kana is the single byte 0xB1 in Shift_JIS but needs the prefix 0x8E here, so
  // the same text takes 6 bytes there and 7 in EUC-JP.
  const std::string euc =
      "\xc6\xfc\xcb\xdc\x8e\xb1"
      "A";
  const std::string utf8 =
      "\xe6\x97\xa5\xe6\x9c\xac\xef\xbd\xb1"
      "A";
  const std::string utf16le(
      "\xe5\x65\x2c\x67\x71\xff"
      "A\0",
      8);
  const std::string utf32be("\0\0\x65\xe5\0\0\x67\x2c\0\0\xff\x71\0\0\0A", 16);
  struct Form {
    TextEncoding encoding;
    std::string text;
  } forms[] = {
      {kSjis, sjis}, {TextEncoding::EucJp, euc}, {kUtf8, utf8}, {kUtf16Le, utf16le}, {TextEncoding::Utf32Be, utf32be}};
  // Every form is paired with every other and also with itself, so copying within one encoding is
  // covered as well.
  for (const auto& from : forms) {
    for (const auto& to : forms) {
      Out out;
      const std::int64_t n = convert_text(to.encoding, &out.buffer, from.encoding, S(from.text));
      EXPECT_EQ(out.str(), to.text) << int(from.encoding) << "->" << int(to.encoding);
      EXPECT_EQ(n, static_cast<std::int64_t>(to.text.size()));
      // With a null target nothing is written, but the result is the same byte count, so a caller
      // can measure first and then size a buffer.
      EXPECT_EQ(convert_text(to.encoding, nullptr, from.encoding, S(from.text)), n);
    }
  }
}

TEST(ConvertText, JisRowAndCellCorners) {
  // First and last cells of an odd and an even row, and the first row after
  // the lead-byte gap (row 63 at 0xE0).
  struct Case {
    std::string sjis, euc;
  } cases[] = {{"\x81\x40", "\xa1\xa1"}, {"\x81\x7e", "\xa1\xdf"}, {"\x81\x80", "\xa1\xe0"},
               {"\x81\x9e", "\xa1\xfe"}, {"\x81\x9f", "\xa2\xa1"}, {"\x81\xfc", "\xa2\xfe"},
               {"\x9f\xfc", "\xde\xfe"}, {"\xe0\x40", "\xdf\xa1"}, {"\xef\xfc", "\xfe\xfe"}};
  // One Shift_JIS lead byte covers two rows: trail bytes up to 0x9E hold the odd row, those from
  // 0x9F the even one. Trail 0x7F is skipped, so cell 63 is 0x7E and cell 64 is 0x80, while EUC-JP
  // runs on from 0xDF to 0xE0. A mistake about the gap would shift half a row by one.
  for (const auto& c : cases) {
    Out a, b;
    ASSERT_GE(convert_text(TextEncoding::EucJp, &a.buffer, kSjis, S(c.sjis)), 0);
    EXPECT_EQ(a.str(), c.euc);
    ASSERT_GE(convert_text(kSjis, &b.buffer, TextEncoding::EucJp, S(c.euc)), 0);
    EXPECT_EQ(b.str(), c.sjis);
  }
  Out out;
  // Lead byte 0xEF ends at row 94, the last one EUC-JP can express, so 0xF0 has no counterpart.
  EXPECT_EQ(convert_text(TextEncoding::EucJp, &out.buffer, kSjis, S("\xf0\x40")), kConvertFailed);      // user area
  EXPECT_EQ(convert_text(kSjis, &out.buffer, TextEncoding::EucJp, S("\x8f\xb0\xa1")), kConvertFailed);  // JIS X 0212
}

TEST(ConvertText, FailuresRestoreTheBuffer) {
  struct Case {
    const char* name;
    TextEncoding target, source;
    std::string text;
  } cases[] = {
      {"lone low surrogate", kUtf8, kUtf16Le, std::string("a\0\x00\xdc", 4)},
      {"lone high surrogate", kUtf8, kUtf16Le, std::string("\x00\xd8", 2)},
      {"surrogate in UTF-32", kUtf8, TextEncoding::Utf32Le, std::string("\x00\xd8\0\0", 4)},
      {"beyond the BMP to Shift_JIS", kSjis, kUtf8, "\xf0\x9f\x98\x80"},
      {"character CP932 lacks", kSjis, kUtf8, "\xc3\xa9"},
      {"invalid Shift_JIS", kUtf8, kSjis, "a\xff"},
      {"unmapped Shift_JIS", kUtf8, kSjis, "\x85\x40"},
      {"invalid UTF-8", kUtf16Le, kUtf8, "\xc0\x80"},
  };
  for (const auto& c : cases) {
    Out out;
    // Some cases fail only after a valid "a" has been converted, so finding "keep" alone shows
    // that partial output is taken back.
    ASSERT_TRUE(buffer_assign(out.buffer, S("keep")));
    EXPECT_EQ(convert_text(c.target, &out.buffer, c.source, S(c.text)), kConvertFailed) << c.name;
    EXPECT_EQ(out.str(), "keep") << c.name;
  }
  // "ab" leaves three bytes and "xy" needs four in UTF-16. The x would fit by itself, yet must not
  // remain.
  Out small(5);
  ASSERT_TRUE(buffer_assign(small.buffer, S("ab")));
  EXPECT_EQ(convert_text(kUtf16Le, &small.buffer, kSjis, S("xy")), kConvertFailed);
  EXPECT_EQ(small.str(), "ab");
  // Non-BMP characters cross between the Unicode forms.
  Out pair;
  // U+1F600 becomes the surrogates D83D and DE00, each stored low byte first.
  ASSERT_EQ(convert_text(kUtf16Le, &pair.buffer, kUtf8, S("\xf0\x9f\x98\x80")), 4);
  EXPECT_EQ(pair.str(), std::string("\x3d\xd8\x00\xde", 4));
}

TEST(FormatText, Conversions) {
  const TextSlice folder = S("/vm/"), base = S("disk"), ext = S("vhd");
  Out out;
  // Every %t uses up two arguments, a slice and its encoding, whereas %02u uses one.
  ASSERT_TRUE(format_text(out.buffer, kSjis, "%t%t-%02u.%t", kSjis, folder, kSjis, base, kSjis, 7, ext, kSjis));
  EXPECT_EQ(out.str(), "/vm/disk-07.vhd");
  // The terminator sits just after the text and isn't counted in the length.
  EXPECT_EQ(out.bytes[out.buffer.length], 0);

  struct Case {
    const char* name;
    const char* format;
    std::vector<FormatArg> args;
    std::string expected;
  } cases[] = {
      {"space width", "%5u", {42}, "   42"},
      {"zero width", "%05u", {42}, "00042"},
      {"width ignored for d", "%5d", {-42}, "-42"},
      {"hex", "%x/%X/%04x", {255, 255, 10}, "ff/FF/000a"},
      {"percent", "100%%", {}, "100%"},
      {"char", "[%c]", {'A'}, "[A]"},
      {"64-bit", "%w", {INT64_MIN}, "-9223372036854775808"},
      {"C string", "%s!", {"abc", kSjis}, "abc!"},
      {"UTF-8 string to Shift_JIS", "%s", {"\xe6\x97\xa5", kUtf8}, "\x93\xfa"},
  };
  // Padding applies to %u and %x but not to %d: -42 with width 5 stays three characters long. "%%"
  // takes no argument.
  for (const auto& c : cases) {
    Out o;
    ASSERT_TRUE(format_text(c.args, o.buffer, kSjis, c.format, kSjis)) << c.name;
    EXPECT_EQ(o.str(), c.expected) << c.name;
  }
}

TEST(FormatText, Failures) {
  struct Case {
    const char* name;
    const char* format;
    // The list is checked against the format by number and by kind. A missing value, a number
    // where %t wants a slice, or a slice without its encoding all make the call return false.
    std::vector<FormatArg> args;
  } cases[] = {
      {"char 200", "%c", {200}},
      {"unsupported float", "%f", {1}},
      {"unsupported octal", "%o", {1}},
      {"no letter", "abc%", {}},
      {"no letter after width", "%12", {}},
      {"lone zero width", "%0u", {1}},
      {"bad width", "%-5u", {1}},
      {"long modifier", "%lu", {1}},
      {"missing argument", "%u", {}},
      {"slice expected", "%t", {1, kSjis}},
      {"encoding missing", "%t", {S("x")}},
  };
  for (const auto& c : cases) {
    Out o;
    EXPECT_FALSE(format_text(c.args, o.buffer, kSjis, c.format, kSjis)) << c.name;
  }
  // What was appended before the failure stays.
  Out o;
  // 200 isn't accepted by %c. Unlike convert_text, this function doesn't take back its earlier
  // output, so a caller that needs the old content must save the length itself.
  EXPECT_FALSE(format_text(o.buffer, kSjis, "ab%c", kSjis, 200));
  EXPECT_EQ(o.str(), "ab");
  Out tiny(4);
  EXPECT_FALSE(format_text(tiny.buffer, kSjis, "abcd", kSjis));  // no room for the terminator
  Out narrow(16);
  EXPECT_FALSE(format_text(narrow.buffer, kSjis, "%99999u", kSjis, 1));
}

TEST(FormatText, WideOutputAndFormat) {
  Out out;
  // The twelve bytes are "%u-%t" in UTF-16LE plus a zero unit. Only a pointer is passed on, so the
  // format has to end with a terminator as wide as its units.
  const std::string format("%\0u\0-\0%\0t\0\0\0", 12);
  const std::vector<FormatArg> args = {12, S("\x93\xfa"), kSjis};
  ASSERT_TRUE(format_text(args, out.buffer, kUtf16Le, format.data(), kUtf16Le));
  EXPECT_EQ(out.str(), std::string("1\0"
                                   "2\0-\0\xe5\x65",
                                   8));
  EXPECT_EQ(out.bytes[8] | out.bytes[9], 0);
}

}  // namespace
}  // namespace rvx
