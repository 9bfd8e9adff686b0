#include "text/host_text.h"

#include <gtest/gtest.h>

#include <string>

#include "text/cp932.h"

namespace rvx {
namespace {

// 日本語 in Shift_JIS and in UTF-8.
const std::string kNihongoSjis = "\x93\xfa\x96\x7b\x8c\xea";
const std::string kNihongoUtf8 = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";

TEST(HostText, JapaneseRoundTrip) {
  std::string sjis, utf8;
  ASSERT_TRUE(utf8_to_cp932("dir/" + kNihongoUtf8 + ".txt", sjis));
  EXPECT_EQ(sjis, "dir/" + kNihongoSjis + ".txt");
  ASSERT_TRUE(cp932_to_utf8(sjis, utf8));
  EXPECT_EQ(utf8, "dir/" + kNihongoUtf8 + ".txt");
}

TEST(HostText, HostCharactersCp932LacksFail) {
  struct Case {
    const char* name;
    std::string utf8;
  } cases[] = {
      {"e acute", "jos\xc3\xa9"},
      {"emoji outside the BMP", "a\xf0\x9f\x98\x80"},
      // Converters map these one way only; taking them would change the
      // name (the yen sign would even become the path separator 0x5C).
      {"yen sign",
       "a\xc2\xa5"
       "b"},
      {"overline", "\xe2\x80\xbe"},
      {"wave dash", "\xe3\x80\x9c"},
      {"invalid UTF-8", "a\xff"},
      {"overlong slash", "\xc0\xaf"},
      {"encoded surrogate", "\xed\xa0\x80"},
  };
  for (const auto& c : cases) {
    std::string out = "junk";
    EXPECT_FALSE(utf8_to_cp932(c.utf8, out)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

// A host name crosses as CP932 when it can; a UTF-8 name CP932 cannot
// spell crosses in the marked form that carries its UTF-16; only bytes that
// are not UTF-8 do not cross at all.
TEST(HostText, HostNamesBeyondCp932TakeTheMarkedForm) {
  const struct {
    const char* name;
    std::string host;
    bool crosses;
    std::string image;       // the image name when it crosses
    std::u16string unicode;  // its UTF-16 when marked
  } cases[] = {
      {"Japanese", kNihongoUtf8 + ".txt", true, kNihongoSjis + ".txt", u""},
      {"U umlaut",
       "\xc3\x9c"
       "ber.txt",
       true,
       "\xff\xc3\x9c"
       "ber.txt",
       u"\u00dcber.txt"},
      {"emoji outside the BMP", "a\xf0\x9f\x98\x80", true,
       "\xff"
       "a\xf0\x9f\x98\x80",
       u"a\U0001F600"},
      {"wave dash", "\xe3\x80\x9c", true, "\xff\xe3\x80\x9c", u"\u301c"},
      {"invalid UTF-8", "a\xff", false, "", u""},
      {"encoded surrogate", "\xed\xa0\x80", false, "", u""},
  };
  for (const auto& c : cases) {
    std::string image;
    ASSERT_EQ(host_name_to_image(c.host, image), c.crosses) << c.name;
    if (!c.crosses) continue;
    EXPECT_EQ(image, c.image) << c.name;
    std::u16string unicode;
    EXPECT_EQ(unicode_image_name_to_utf16(image, unicode), !c.unicode.empty()) << c.name;
    EXPECT_EQ(unicode, c.unicode) << c.name;
  }
}

TEST(HostText, Utf8AndUtf16WithoutCp932) {
  std::u16string utf16;
  ASSERT_TRUE(
      utf8_to_utf16("\xc3\x9c"
                    "ber \xf0\x9f\x98\x80",
                    utf16));
  EXPECT_EQ(utf16, u"\u00dcber \U0001F600");
  std::string utf8;
  ASSERT_TRUE(utf16_to_utf8(utf16, utf8));
  EXPECT_EQ(utf8,
            "\xc3\x9c"
            "ber \xf0\x9f\x98\x80");
  // A lone surrogate half, at the end or before another unit, has no UTF-8.
  for (const std::u16string& lone :
       {std::u16string(u"a") + char16_t(0xD83D), std::u16string(1, char16_t(0xDE00)) + u"b"}) {
    EXPECT_FALSE(utf16_to_utf8(lone, utf8));
    EXPECT_TRUE(utf8.empty());
  }
  EXPECT_FALSE(utf8_to_utf16("a\xc3", utf16));
  EXPECT_TRUE(utf16.empty());
}

TEST(HostText, InvalidShiftJisFails) {
  struct Case {
    const char* name;
    std::string sjis;
  } cases[] = {
      {"lead byte at the end", "ab\x82"},
      {"bad trail byte", "\x82\x3f"},
      {"trail 0x7F", "\x82\x7f"},
      {"0x80", "\x80"},
      {"0xA0", "\xa0"},
      {"0xFD", "\xfd"},
  };
  // 0x82 opens a two-byte character whose trail byte must lie in 0x40-0x7E or 0x80-0xFC. 0x3F is
  // just below that range and 0x7F is the gap inside it. The last three cases are single bytes
  // that neither stand alone nor start a pair.
  for (const auto& c : cases) {
    std::string out;
    EXPECT_FALSE(cp932_to_utf8(c.sjis, out)) << c.name;
    EXPECT_FALSE(image_name_to_host(c.sjis, out)) << c.name;
  }
}

TEST(HostText, CodesThatDifferBetweenMappings) {
  // The code page keeps 0x5C and 0x7E as ASCII; the full-width forms have
  // codes of their own.
  struct Case {
    std::uint32_t code;
    std::uint32_t unicode;
  } cases[] = {
      {0x5C, 0x5C},     {0x7E, 0x7E},     {0x815F, 0xFF3C}, {0x8160, 0xFF5E}, {0x8161, 0x2225},
      {0x817C, 0xFF0D}, {0x8191, 0xFFE0}, {0x81CA, 0xFFE2}, {0xB1, 0xFF71},   {0xF040, 0xE000},
  };
  // Checked in both directions, so 0x8160 must give U+FF5E and U+FF5E must give 0x8160. That is
  // why the wave dash U+301C is among the refused characters above: its place is taken by U+FF5E.
  for (const auto& c : cases) {
    EXPECT_EQ(cp932_code_to_unicode(c.code), c.unicode) << std::hex << c.code;
    EXPECT_EQ(unicode_to_cp932_code(c.unicode), c.code) << std::hex << c.code;
  }
  // Duplicates decode alike and encode to one preferred code.
  EXPECT_EQ(cp932_code_to_unicode(0x8790), 0x2252u);
  // U+2252 can be reached from both 0x81E0 and 0x8790, and the encoder has to settle on the first.
  EXPECT_EQ(unicode_to_cp932_code(0x2252), 0x81E0u);
  EXPECT_EQ(cp932_code_to_unicode(0xED40), 0x7E8Au);
  // Here the preferred code is the one in the 0xFA row, not 0xED40, so "lowest code wins" would be
  // a wrong rule for the encoder.
  EXPECT_EQ(unicode_to_cp932_code(0x7E8A), 0xFA5Cu);
}

TEST(HostText, EveryMappingRoundTrips) {
  std::size_t mapped = 0;
  // The counter is 32 bits wide because a 16-bit one would wrap to 0 after 0xFFFF and the loop
  // would never end.
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
    const std::uint32_t u = cp932_code_to_unicode(code);
    if (u == kCp932Unmapped) continue;
    ++mapped;
    // The code that comes back may differ from the one that went in, so the characters are
    // compared, not the codes: 0x8790 gives U+2252, which encodes to 0x81E0, which again gives
    // U+2252.
    const std::uint32_t back = unicode_to_cp932_code(u);
    ASSERT_NE(back, kCp932Unmapped) << std::hex << code;
    EXPECT_EQ(cp932_code_to_unicode(back), u) << std::hex << code;
  }
  // Without a lower bound, a decoder that mapped nothing would skip every code and pass.
  EXPECT_GT(mapped, 9000u);
  for (std::uint32_t u = 0; u <= 0xFFFF; ++u) {
    // The opposite sweep catches characters the encoder accepts although the code it returns
    // decodes to something else.
    const std::uint32_t code = unicode_to_cp932_code(u);
    if (code != kCp932Unmapped) {
      EXPECT_EQ(cp932_code_to_unicode(code), u) << std::hex << u;
    }
  }
}

TEST(HostText, PathArgument) {
  std::string out;
  ASSERT_TRUE(image_path_from_argument("\\DOC\\" + kNihongoUtf8, out));
  EXPECT_EQ(out, "\\DOC\\" + kNihongoSjis);
  // Not UTF-8: the bytes are taken as Shift_JIS as they stand.
  ASSERT_TRUE(image_path_from_argument("\\" + kNihongoSjis, out));
  EXPECT_EQ(out, "\\" + kNihongoSjis);
  // This is well-formed UTF-8, so the fallback to raw Shift_JIS doesn't apply and the missing
  // character makes the call fail.
  EXPECT_FALSE(image_path_from_argument("jos\xc3\xa9", out));
}

TEST(HostText, DisplayForm) {
  // One question mark stands for a whole character, here two bytes long. Bytes that aren't valid
  // UTF-8 get one each, as the case with 0xFF 0xFE shows.
  EXPECT_EQ(host_path_for_display("/home/jos\xc3\xa9/disk.hdi"), "/home/jos?/disk.hdi");
  EXPECT_EQ(host_path_for_display("/tmp/" + kNihongoUtf8), "/tmp/" + kNihongoSjis);
  // The literal is split before the b because a hex escape takes in every hex digit that follows
  // it.
  EXPECT_EQ(host_path_for_display("a\xff\xfe"
                                  "b"),
            "a??b");
  EXPECT_EQ(host_path_for_display("\xf0\x9f\x98\x80"), "?");
}

TEST(HostText, LongNamesUtf16) {
  // 長いファイル名.txt
  const std::u16string name = u"\u9577\u3044\u30d5\u30a1\u30a4\u30eb\u540d.txt";
  std::string sjis;
  ASSERT_TRUE(utf16_to_cp932(name, sjis));
  EXPECT_EQ(sjis, "\x92\xb7\x82\xa2\x83\x74\x83\x40\x83\x43\x83\x8b\x96\xbc.txt");
  std::u16string back;
  ASSERT_TRUE(cp932_to_utf16(sjis, back));
  EXPECT_EQ(back, name);

  // The emoji is a surrogate pair in UTF-16. sjis still holds the earlier result, so finding it
  // empty shows that the failed call cleared it, including the "a" that could be converted.
  EXPECT_FALSE(utf16_to_cp932(u"a\U0001F600", sjis));
  EXPECT_TRUE(sjis.empty());
  EXPECT_FALSE(utf16_to_cp932(std::u16string(1, char16_t(0xDC00)), sjis));
  EXPECT_FALSE(utf16_to_cp932(u"\u00e9", sjis));
  EXPECT_FALSE(cp932_to_utf16("\x82", back));
  EXPECT_TRUE(back.empty());
}

}  // namespace
}  // namespace rvx
