#include "fat/dir_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fat/entry_builders.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::append_named;
using test::make_entry;

std::string long_of(const std::vector<DirEntry>& dir, std::uint32_t i) {
  char out[kLongDisplaySize];
  long_display(dir, i, out);
  return out;
}

TEST(DirEntry, ClassifiesByFirstByteAndAttributes) {
  struct Case {
    const char* what;
    std::uint8_t first;
    std::uint8_t attributes;
    EntryClass expected;
  } cases[] = {
      {"end marker wins over attributes", 0x00, kAttrFolder, EntryClass::EndMarker},
      {"deleted wins over long-name attributes", 0xE5, kAttrLongName, EntryClass::Deleted},
      {"long name ignores the two top bits", 'A', 0xC0 | kAttrLongName, EntryClass::LongName},
      {"file", 'A', kAttrArchive | kAttrReadOnly | kAttrHidden | kAttrSystem, EntryClass::File},
      {"escaped 0xE5 is a file", 0x05, 0, EntryClass::File},
      {"folder", 'A', kAttrFolder | kAttrHidden, EntryClass::Folder},
      {"label", 'A', kAttrVolumeLabel | kAttrArchive, EntryClass::VolumeLabel},
      {"label and folder bits", 'A', kAttrVolumeLabel | kAttrFolder, EntryClass::Other},
  };
  for (const Case& c : cases) {
    DirEntry e = make_entry("X", c.attributes);
    e[0] = c.first;
    EXPECT_EQ(classify_entry(e), c.expected) << c.what;
  }
}

TEST(DirEntry, ShortLabelAndHuman68kDisplays) {
  struct Case {
    const char* what;
    std::string name11;
    std::string continuation;  // bytes 12-21
    const char* short_shown;
    const char* label_shown;
    const char* human_shown;
  } cases[] = {
      {"8.3", "README  TXT", "", "README.TXT", "README", "README.TXT"},
      {"no extension", "FOO        ", "", "FOO", "FOO", "FOO"},
      {"full width", "ABCDEFGHIJK", "", "ABCDEFGH.IJK", "ABCDEFGHIJK", "ABCDEFGH.IJK"},
      {"extension with a space inside", "A       B C", "", "A.B", "A", "A.B"},
      {"label stops at the first space", "MY DISK    ", "", "MY", "MY", "MY"},
      {"escaped 0xE5 shown as 0xE5", "\x05\x82\xA0     TXT", "", "\xE5\x82\xA0.TXT", "\x05\x82\xA0",
       "\xE5\x82\xA0.TXT"},
      {"continuation read only after 8 bytes", "documenttex", "t\0\0\0\0\0\0\0\0\0", "document.tex", "documenttex",
       "documentt.tex"},
      {"continuation ignored for a short base", "DOC     TXT", "GARBAGE\0\0\0", "DOC.TXT", "DOC", "DOC.TXT"},
      {"long Human68k name", "PROGRAMNX  ", std::string("AME12345\0\0", 10), "PROGRAMN.X", "PROGRAMNX",
       "PROGRAMNAME12345.X"},
      {"continuation of 10 bytes", "ABCDEFGH   ", "IJKLMNOPQR", "ABCDEFGH", "ABCDEFGH", "ABCDEFGHIJKLMNOPQR"},
      {"continuation stops at a space", "ABCDEFGH   ", "IJ KLMNOPQ", "ABCDEFGH", "ABCDEFGH", "ABCDEFGHIJ"},
  };
  for (const Case& c : cases) {
    DirEntry e = make_entry(c.name11);
    std::memcpy(e.data() + kHuman68kContinuation, c.continuation.data(), c.continuation.size());
    char s[kShortDisplaySize], l[kShortDisplaySize], h[kHuman68kDisplaySize];
    short_display(e, s);
    label_display(e, l);
    human68k_display(e, h);
    EXPECT_STREQ(s, c.short_shown) << c.what;
    EXPECT_STREQ(l, c.label_shown) << c.what;
    EXPECT_STREQ(h, c.human_shown) << c.what;
  }
}

// Byte 12's lower-case bits (0x08 base, 0x10 extension) shape the name a
// short entry without a long name is shown by; its 8.3 name stays as stored.
// Second bytes of two-byte characters are never folded.
TEST(DirEntry, LowerCaseBitsShapeTheDisplay) {
  const struct {
    const char* what;
    const char* name11;
    std::uint8_t flags;
    const char* shown;
  } cases[] = {
      {"both", "DESKTOP INI", 0x18, "desktop.ini"},
      {"base only", "README  TXT", 0x08, "readme.TXT"},
      {"extension only", "README  TXT", 0x10, "README.txt"},
      {"extension bit without an extension", "MAKEFILE   ", 0x10, "MAKEFILE"},
      {"other bits mean nothing", "README  TXT", 0xE7, "README.TXT"},
      {"trail byte 0x41 kept", "A\x83\x41     TXT", 0x18, "a\x83\x41.txt"},
      {"digits and symbols", "X_1~2   C  ", 0x18, "x_1~2.c"},
  };
  for (const auto& c : cases) {
    std::vector<DirEntry> dir = {make_entry(c.name11)};
    dir[0][kEntryReserved] = c.flags;
    EXPECT_EQ(long_of(dir, 0), c.shown) << c.what;
    ListingRecord r;
    fill_listing_record(dir, 0, r);
    EXPECT_STREQ(r.long_name, c.shown) << c.what;
    char stored[kShortDisplaySize];
    short_display(dir[0], stored);
    EXPECT_STREQ(r.short_name, stored) << c.what;
  }
  // A long name is shown as written, whatever the bits say.
  std::vector<DirEntry> dir;
  append_named(dir, "README  TXT", u"ReadMe.txt");
  dir.back()[kEntryReserved] = 0x18;
  EXPECT_EQ(long_of(dir, static_cast<std::uint32_t>(dir.size() - 1)), "ReadMe.txt");
}

TEST(DirEntry, ChecksumCoversStoredBytes) {
  // Reference values of the rotate-right-and-add sum over the 11 bytes.
  const std::uint8_t readme[] = "README  TXT";
  const std::uint8_t zeros[11] = {};
  std::uint8_t all_ff[11];
  std::memset(all_ff, 0xFF, sizeof all_ff);
  EXPECT_EQ(short_name_checksum(zeros), 0);
  EXPECT_EQ(short_name_checksum(readme), 0x73);
  EXPECT_EQ(short_name_checksum(all_ff), 0xFE);
  // A leading 0xE5 is stored as 0x05, and the sum is over what is stored.
  std::uint8_t escaped[11], raw[11];
  std::memcpy(escaped, "\x05\x82\xA0     TXT", 11);
  std::memcpy(raw, "\xE5\x82\xA0     TXT", 11);
  EXPECT_NE(short_name_checksum(escaped), short_name_checksum(raw));
}

TEST(DirEntry, LongNameEntriesLayout) {
  // 13 characters fill one entry exactly: no terminator, no padding.
  const std::u16string thirteen = u"ABCDEFGHIJKLM";
  std::vector<DirEntry> one = build_long_name_entries(thirteen, 0x5A);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0][0], 0x41);
  EXPECT_EQ(one[0][kEntryAttributes], kAttrLongName);
  EXPECT_EQ(one[0][12], 0);
  EXPECT_EQ(one[0][kLongNameChecksum], 0x5A);
  EXPECT_EQ(load_le16(one[0].data() + 26), 0);
  EXPECT_EQ(load_le16(one[0].data() + 1), u'A');
  EXPECT_EQ(load_le16(one[0].data() + 9), u'E');
  EXPECT_EQ(load_le16(one[0].data() + 14), u'F');
  EXPECT_EQ(load_le16(one[0].data() + 24), u'K');
  EXPECT_EQ(load_le16(one[0].data() + 28), u'L');
  EXPECT_EQ(load_le16(one[0].data() + 30), u'M');

  // 15 characters: a second entry holds "NO", the terminator, then 0xFFFF.
  std::vector<DirEntry> two = build_long_name_entries(u"ABCDEFGHIJKLMNO", 0x5A);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0][0], 1);
  EXPECT_EQ(two[1][0], 0x42);
  EXPECT_EQ(load_le16(two[1].data() + 1), u'N');
  EXPECT_EQ(load_le16(two[1].data() + 3), u'O');
  EXPECT_EQ(load_le16(two[1].data() + 5), 0x0000);
  EXPECT_EQ(load_le16(two[1].data() + 7), 0xFFFF);
  EXPECT_EQ(load_le16(two[1].data() + 30), 0xFFFF);
}

TEST(DirEntry, LongDisplayReadsValidChains) {
  std::vector<DirEntry> dir;
  append_named(dir, "MY DISK    ", {}, kAttrVolumeLabel);       // 0
  append_named(dir, "LONGFI~1TEX", u"Long File Name.text");     // 1-3 (two long-name entries)
  append_named(dir, "ABCDEF~1TXT", u"ABCDEFGHIJKLM.txt");       // 4-6
  append_named(dir, "EXACT~1    ", u"exactly13char");           // 7-8 (one full entry)
  append_named(dir, "NIHON~1 TXT", u"\u65e5\u672c\u8a9e.txt");  // 9-10
  append_named(dir, "PLAIN   TXT");                             // 11
  ASSERT_EQ(dir.size(), 12u);
  EXPECT_EQ(long_of(dir, 0), "MY");
  EXPECT_EQ(long_of(dir, 3), "Long File Name.text");
  EXPECT_EQ(long_of(dir, 6), "ABCDEFGHIJKLM.txt");
  EXPECT_EQ(long_of(dir, 8), "exactly13char");
  EXPECT_EQ(long_of(dir, 10), "\x93\xfa\x96\x7b\x8c\xea.txt");
  EXPECT_EQ(long_of(dir, 11), "PLAIN.TXT");
  EXPECT_EQ(long_of(dir, 12), "") << "index past the end";
}

TEST(DirEntry, BrokenChainsFallBackToShortDisplay) {
  struct Case {
    const char* what;
    void (*spoil)(std::vector<DirEntry>&);  // directory: [0]=ordinal 2|0x40, [1]=ordinal 1, [2]=short
  } cases[] = {
      {"farthest entry lacks the end flag", [](auto& d) { d[0][0] = 2; }},
      {"checksum differs", [](auto& d) { d[1][kLongNameChecksum] ^= 1; }},
      {"entry nearest the short one deleted", [](auto& d) { d[1][0] = kEntryDeleted; }},
      {"ordinals out of order", [](auto& d) { std::swap(d[0], d[1]); }},
      {"ordinal 1 missing", [](auto& d) { d.erase(d.begin() + 1); }},
      {"a file entry in the middle", [](auto& d) { d[1][kEntryAttributes] = kAttrArchive; }},
      {"name is empty",
       [](auto& d) {
         d.erase(d.begin());
         d[0][0] = 0x41;
         store_le16(d[0].data() + 1, 0);
       }},
      {"lone surrogate cannot be shown", [](auto& d) { store_le16(d[1].data() + 1, 0xD800); }},
  };
  for (const Case& c : cases) {
    std::vector<DirEntry> dir;
    append_named(dir, "ABCDEF~1TXT", u"ABCDEFGHIJKLM.txt");
    c.spoil(dir);
    EXPECT_EQ(long_of(dir, static_cast<std::uint32_t>(dir.size() - 1)), "ABCDEF~1.TXT") << c.what;
  }
}

TEST(DirEntry, OverlongChainsAreNotShown) {
  // 20 entries of 13 kanji: 260 characters, 520 bytes in Shift_JIS; does not
  // fit the 259-byte display.
  std::vector<DirEntry> dir;
  append_named(dir, "KANJI~1    ", std::u16string(260, u'\u65e5'));
  EXPECT_EQ(long_of(dir, 20), "KANJI~1");

  // 260 ASCII characters in 20 entries would need 260 bytes plus the NUL.
  dir.clear();
  append_named(dir, "ASCII~1    ", std::u16string(260, u'a'));
  EXPECT_EQ(long_of(dir, 20), "ASCII~1");

  // 259 ASCII characters fit exactly.
  dir.clear();
  append_named(dir, "ASCII~1    ", std::u16string(259, u'a'));
  EXPECT_EQ(long_of(dir, 20), std::string(259, 'a'));

  // A 21st entry is never read: the chain stops at ordinal 20 without the flag.
  dir.clear();
  append_named(dir, "WIDE~1     ", std::u16string(270, u'b'));
  EXPECT_EQ(long_of(dir, 21), "WIDE~1");
}

TEST(DirEntry, DecodesTimeWords) {
  struct Case {
    const char* what;
    std::uint16_t date, time;
    std::uint8_t fine;
    SystemTime expected;  // year, month, day_of_week, day, hour, minute, second, millisecond
  } cases[] = {
      {"epoch", 0x0021, 0x0000, 0, {1980, 1, 0, 1, 0, 0, 0, 0}},
      {"last moment", 0xFF9F, 0xBF7D, 0, {2107, 12, 0, 31, 23, 59, 58, 0}},
      {"last moment with fine part", 0xFF9F, 0xBF7D, 199, {2107, 12, 0, 31, 23, 59, 59, 990}},
      {"leap day", static_cast<std::uint16_t>((2024 - 1980) * 512 + 2 * 32 + 29), 0, 0, {2024, 2, 0, 29, 0, 0, 0, 0}},
      {"odd second", 0x0021, static_cast<std::uint16_t>(12 * 2048 + 34 * 32 + 28), 100, {1980, 1, 0, 1, 12, 34, 57, 0}},
      {"milliseconds", 0x0021, 0, 57, {1980, 1, 0, 1, 0, 0, 0, 570}},
      {"month and day 0 kept", 0x0000, 0, 0, {1980, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SystemTime t;
    decode_fat_date_time(c.date, c.time, c.fine, t);
    EXPECT_EQ(t.year, c.expected.year) << c.what;
    EXPECT_EQ(t.month, c.expected.month) << c.what;
    EXPECT_EQ(t.day_of_week, 0) << c.what;
    EXPECT_EQ(t.day, c.expected.day) << c.what;
    EXPECT_EQ(t.hour, c.expected.hour) << c.what;
    EXPECT_EQ(t.minute, c.expected.minute) << c.what;
    EXPECT_EQ(t.second, c.expected.second) << c.what;
    EXPECT_EQ(t.millisecond, c.expected.millisecond) << c.what;
  }
}

TEST(DirEntry, EncodesTimeWords) {
  struct Case {
    const char* what;
    SystemTime t;
    std::uint16_t date, time;
    std::uint8_t fine;
  } cases[] = {
      {"epoch", {1980, 1, 0, 1, 0, 0, 0, 0}, 0x0021, 0x0000, 0},
      {"last moment", {2107, 12, 0, 31, 23, 59, 58, 0}, 0xFF9F, 0xBF7D, 0},
      {"odd second goes to the fine part",
       {2000, 6, 0, 15, 8, 30, 31, 0},
       static_cast<std::uint16_t>(20 * 512 + 6 * 32 + 15),
       static_cast<std::uint16_t>(8 * 2048 + 30 * 32 + 15),
       100},
      {"milliseconds are cut to 10 ms",
       {2000, 1, 0, 1, 0, 0, 1, 999},
       static_cast<std::uint16_t>(20 * 512 + 33),
       0,
       199},
      {"9 ms is 0 units", {2000, 1, 0, 1, 0, 0, 0, 9}, static_cast<std::uint16_t>(20 * 512 + 33), 0, 0},
      {"before 1980 pinned to the epoch", {1975, 7, 0, 4, 12, 0, 0, 0}, 0x0021, 0, 0},
      {"after 2107 pinned to the last moment", {2110, 1, 0, 1, 0, 0, 0, 0}, 0xFF9F, 0xBF7D, 199},
  };
  for (const Case& c : cases) {
    std::uint16_t date = 1, time = 1;
    std::uint8_t fine = 1;
    encode_fat_date_time(c.t, date, time, fine);
    EXPECT_EQ(date, c.date) << c.what;
    EXPECT_EQ(time, c.time) << c.what;
    EXPECT_EQ(fine, c.fine) << c.what;
  }
  // What is encoded reads back unchanged, fine part included.
  const SystemTime leap{2024, 2, 0, 29, 13, 45, 27, 340};
  std::uint16_t date, time;
  std::uint8_t fine;
  encode_fat_date_time(leap, date, time, fine);
  SystemTime back;
  decode_fat_date_time(date, time, fine, back);
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.month, 2);
  EXPECT_EQ(back.day, 29);
  EXPECT_EQ(back.hour, 13);
  EXPECT_EQ(back.minute, 45);
  EXPECT_EQ(back.second, 27);
  EXPECT_EQ(back.millisecond, 340);
}

TEST(DirEntry, ListingRecordFields) {
  std::vector<DirEntry> dir;
  append_named(dir, "MY DISK    ", {}, kAttrVolumeLabel);
  append_named(dir, "LONGFI~1TEX", u"Long File Name.text", kAttrArchive | kAttrReadOnly);
  DirEntry& e = dir.back();
  e[kEntryCreatedFine] = 150;
  store_le16(e.data() + kEntryCreatedTime, 10 * 2048 + 20 * 32 + 15);
  store_le16(e.data() + kEntryCreatedDate, 44 * 512 + 3 * 32 + 9);
  store_le16(e.data() + kEntryAccessedDate, 44 * 512 + 4 * 32 + 1);
  store_le16(e.data() + kEntryWrittenTime, 11 * 2048 + 0 * 32 + 3);
  store_le16(e.data() + kEntryWrittenDate, 44 * 512 + 3 * 32 + 10);
  store_le32(e.data() + kEntrySize, 0x01020304);

  ListingRecord r;
  fill_listing_record(dir, 3, r);
  EXPECT_EQ(r.index, 3u);
  EXPECT_STREQ(r.short_name, "LONGFI~1.TEX");
  EXPECT_STREQ(r.long_name, "Long File Name.text");
  EXPECT_STREQ(r.human68k_name, "LONGFI~1.TEX");
  EXPECT_EQ(r.attributes, kAttrArchive | kAttrReadOnly);
  EXPECT_EQ(r.created.year, 2024);
  EXPECT_EQ(r.created.day, 9);
  EXPECT_EQ(r.created.hour, 10);
  EXPECT_EQ(r.created.second, 31);
  EXPECT_EQ(r.created.millisecond, 500);
  EXPECT_EQ(r.accessed.month, 4);
  EXPECT_EQ(r.accessed.hour, 0);
  EXPECT_EQ(r.written.day, 10);
  EXPECT_EQ(r.written.hour, 11);
  EXPECT_EQ(r.written.second, 6);
  EXPECT_EQ(r.written.millisecond, 0);
  EXPECT_EQ(r.size, 0x01020304u);

  fill_listing_record(dir, 0, r);
  EXPECT_STREQ(r.short_name, "MY") << "labels use the label display";
  EXPECT_STREQ(r.long_name, "MY");
}

// The boot-sector fields needed to find the fixed root of a FAT12/16 image.
struct RootArea {
  std::size_t offset = 0;
  std::size_t entries = 0;
};

RootArea root_area(const std::vector<std::uint8_t>& image) {
  const std::size_t sector = load_le16(image.data() + 11);
  const std::size_t reserved = load_le16(image.data() + 14);
  const std::size_t copies = image[16];
  const std::size_t fat_sectors = load_le16(image.data() + 22);
  return {sector * (reserved + copies * fat_sectors), load_le16(image.data() + 17)};
}

std::vector<DirEntry> read_root(const std::vector<std::uint8_t>& image) {
  const RootArea area = root_area(image);
  std::vector<DirEntry> dir(area.entries);
  for (std::size_t i = 0; i < area.entries; ++i) {
    std::memcpy(dir[i].data(), image.data() + area.offset + i * kDirEntrySize, kDirEntrySize);
  }
  return dir;
}

// Names written by mtools read back as their long names and short names.
TEST(DirEntry, ReadsNamesWrittenByMtools) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  test::TempDir tmp;
  const std::string img = tmp.file("f.img");
  const std::string src = tmp.file("src");
  test::write_file(src, std::string("x"));
  const std::string long30 = "A rather long name of 30 chars";
  std::string cmd = "mkfs.fat -C -n 'MY DISK' " + test::shell_quote(img) + " 1440 >/dev/null";
  for (const std::string name : {"Long File Name.text", "a.b.c", "x+y.txt", long30.c_str()}) {
    cmd +=
        " && mcopy -i " + test::shell_quote(img) + " " + test::shell_quote(src) + " " + test::shell_quote("::" + name);
  }
  ASSERT_EQ(test::run_shell(cmd).exit_code, 0);

  const std::vector<DirEntry> dir = read_root(test::read_file(img));
  std::vector<std::pair<std::string, std::string>> seen;  // short, long
  for (std::uint32_t i = 0; i < dir.size() && classify_entry(dir[i]) != EntryClass::EndMarker; ++i) {
    if (classify_entry(dir[i]) == EntryClass::LongName) continue;
    ListingRecord r;
    fill_listing_record(dir, i, r);
    seen.emplace_back(r.short_name, r.long_name);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"MY", "MY"},         {"LONGFI~1.TEX", "Long File Name.text"}, {"AB~1.C", "a.b.c"}, {"X_Y~1.TXT", "x+y.txt"},
      {"ARATHE~1", long30},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace rvx
