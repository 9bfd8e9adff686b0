#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fat/dir_entry.h"
#include "fat/entry_builders.h"
#include "fat/fat_exception.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::append_named;
using test::make_entry;

std::string bytes_of(const std::array<std::uint8_t, 11>& n) { return {reinterpret_cast<const char*>(n.data()), 11}; }

PreparedName prepare(const std::vector<DirEntry>& dir, std::string_view name, NameRegime regime) {
  DirectoryNameIndex index;
  index.rebuild(dir);
  return prepare_name(dir, index, TextSlice(name), regime);
}

// The index of the entry reported as holding the name, or -1 when none is.
std::int64_t existing_index(const std::vector<DirEntry>& dir, std::string_view name, NameRegime regime) {
  try {
    (void)prepare(dir, name, regime);
  } catch (const CAlreadyExistException& e) {
    return e.index();
  }
  return -1;
}

// Stores a prepared name in the directory as the engine does: the long-name
// entries in front of the short entry, at the end marker.
std::uint32_t store(std::vector<DirEntry>& dir, DirectoryNameIndex& index, const PreparedName& p) {
  DirEntry e = make_entry(bytes_of(p.name));
  std::memcpy(e.data() + kHuman68kContinuation, p.continuation.data(), p.continuation.size());
  std::vector<DirEntry> chain = build_long_name_entries(p.long_name, short_name_checksum(e.data()));
  EXPECT_EQ(chain.size() + 1, p.entries_needed);
  std::size_t at = 0;
  while (at < dir.size() && dir[at][0] != kEntryEndMarker) ++at;
  dir.resize(std::max(dir.size(), at + p.entries_needed + 1));
  for (std::size_t k = 0; k < chain.size(); ++k) dir[at + chain.size() - 1 - k] = chain[k];
  const auto s = static_cast<std::uint32_t>(at + chain.size());
  dir[s] = e;
  index.add(dir, s);
  return s;
}

struct NameCase {
  const char* name;
  NameRegime regime;
  std::string stored;     // 11 bytes
  std::string long_name;  // Shift_JIS form of the long name to be written, "" for none
};

TEST(NameRules, OrdinaryNamesInAnEmptyFolder) {
  const NameRegime L = NameRegime::LongNames, S = NameRegime::ShortOnly;
  const NameCase cases[] = {
      {"readme.txt", L, "README  TXT", "readme.txt"},
      {"readme.txt", S, "README  TXT", ""},
      {"README.TXT", L, "README  TXT", ""},
      {"Long File Name.text", L, "LONGFI~1TEX", "Long File Name.text"},
      {"Long File Name.text", S, "LONGFI~1TEX", ""},
      {"a.b.c", L, "AB~1    C  ", "a.b.c"},
      {"x+y.txt", S, "X_Y~1   TXT", ""},
      {"[x]=;,", S, "_X____~1   ", ""},
      {"ABCDEFGH.TXT", L, "ABCDEFGHTXT", ""},
      {"ABCDEFGHI", S, "ABCDEF~1   ", ""},
      {"A..B", S, "A~1     B  ", ""},
      {"name.", L, "NAME       ", "name"},
      {"name  ", L, "NAME       ", "name"},
      {"  name", L, "NAME       ", "name"},
      {"  NAME . .", L, "NAME       ", ""},
      // Seven bytes and a two-byte character: byte 7 gets a space, numbered.
      {"ABCDEFG\x88\x9f.TXT", S, "ABCDEF~1TXT", ""},
      // A two-byte character at extension byte 2 does not fit either.
      {"A.BC\x88\x9f", S, "A~1     BC ", ""},
      {"A.\x88\x9f"
       "B",
       S,
       "A       \x88\x9f"
       "B",
       ""},
      // The numbering never cuts a two-byte character.
      {"ABCDE\x88\x9fGH.TXT", S, "ABCDE~1 TXT", ""},
      // 0x5C as a second byte is not a backslash; a-z after a lead byte is
      // not a letter.
      {"\x83\x5c.txt", S, "\x83\x5c      TXT", ""},
      {"\x83\x61", S, "\x83\x61         ", ""},
      // A leading 0xE5 is stored as 0x05.
      {"\xe5\x82.TXT", L, "\x05\x82      TXT", ""},
      {"\xe5\x82.txt", L, "\x05\x82      TXT", "\xe5\x82.txt"},
  };
  for (const NameCase& c : cases) {
    const PreparedName p = prepare({}, c.name, c.regime);
    EXPECT_EQ(bytes_of(p.name), c.stored) << c.name;
    if (c.long_name.empty()) {
      EXPECT_TRUE(p.long_name.empty()) << c.name;
      EXPECT_EQ(p.entries_needed, 1u) << c.name;
      continue;
    }
    // The long name is written exactly as given and reads back so.
    std::vector<DirEntry> dir;
    DirectoryNameIndex index;
    index.rebuild(dir);
    const std::uint32_t s = store(dir, index, p);
    char shown[kLongDisplaySize];
    long_display(dir, s, shown);
    EXPECT_EQ(std::string(shown), c.long_name) << c.name;
  }
}

// Control characters (0x01-0x1F, 0x7F) are refused in every regime, also
// right after a lead byte, where 0x7F is never a valid second byte.
const char* const kControlNames[] = {"ab\x01", "tab\there.txt", "x\x1fy", "del\x7f.txt", "\x81\x7f"};

TEST(NameRules, RefusedNames) {
  const char* ordinary[] = {"",    "   ", "...", " . ",  ".profile", "..",  "a\\b", "a/b",
                            "a:b", "a*b", "a?b", "a\"b", "a<b",      "a>b", "a|b"};
  for (NameRegime r : {NameRegime::LongNames, NameRegime::ShortOnly}) {
    for (const char* name : ordinary) EXPECT_THROW((void)prepare({}, name, r), CInvalidNameException) << name;
    for (const char* name : kControlNames) EXPECT_THROW((void)prepare({}, name, r), CInvalidNameException) << name;
  }
  const char* human68k[] = {
      "", "  ", "..", "a b", "a\\b", "a|b", "ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJKLMNOPQRS.X", "ABCDEFGHIJKLMNOPQ.WXYZ"};
  for (const char* name : human68k) {
    EXPECT_THROW((void)prepare({}, name, NameRegime::Human68k), CInvalidNameException) << name;
  }
  for (const char* name : kControlNames) {
    EXPECT_THROW((void)prepare({}, name, NameRegime::Human68k), CInvalidNameException) << name;
  }
}

TEST(NameRules, LongNameLimits) {
  // The long display holds 259 bytes: a longer name could never be read back.
  EXPECT_EQ(prepare({}, std::string(259, 'a'), NameRegime::LongNames).entries_needed, 21u);
  EXPECT_THROW((void)prepare({}, std::string(260, 'a'), NameRegime::LongNames), CInvalidNameException);
  std::string kanji;
  for (int i = 0; i < 129; ++i) kanji += "\x93\xfa";
  EXPECT_EQ(prepare({}, kanji, NameRegime::LongNames).entries_needed, 1u + 10u);
  EXPECT_THROW((void)prepare({}, kanji + "\x93\xfa", NameRegime::LongNames), CInvalidNameException);
  // Without long names the length does not matter.
  EXPECT_EQ(bytes_of(prepare({}, std::string(300, 'a'), NameRegime::ShortOnly).name), "AAAAAA~1   ");
  // A code CP932 does not map cannot become a long name, but may stand as a
  // short one.
  EXPECT_THROW((void)prepare({}, "\x85\x40x", NameRegime::LongNames), CInvalidNameException);
  EXPECT_EQ(bytes_of(prepare({}, "\x85\x40x", NameRegime::ShortOnly).name), "\x85\x40X        ");
}

TEST(NameRules, Human68kNames) {
  struct Case {
    const char* name;
    std::string stored;        // 11 bytes
    std::string continuation;  // 10 bytes
  } cases[] = {
      {"document.text", "document   ", std::string(".text\0\0\0\0\0", 10)},
      {"PROGRAMNAME12345.X", "PROGRAMNX  ", std::string("AME12345\0\0", 10)},
      {"ABCDEFGHIJKLMNOPQR", "ABCDEFGH   ", "IJKLMNOPQR"},
      {".profile", ".profile   ", std::string(10, '\0')},
      {"readme.txt", "readme  txt", std::string(10, '\0')},
      {"a.b.c", "a.b     c  ", std::string(10, '\0')},
      {"name.", "name       ", std::string(10, '\0')},
      {"\xe5\x82.x", "\x05\x82      x  ", std::string(10, '\0')},
      {"\x83\x5c.\x83\x5c", "\x83\x5c      \x83\x5c ", std::string(10, '\0')},
  };
  for (const Case& c : cases) {
    const PreparedName p = prepare({}, c.name, NameRegime::Human68k);
    EXPECT_EQ(bytes_of(p.name), c.stored) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.continuation.data()), 10), c.continuation) << c.name;
    EXPECT_TRUE(p.long_name.empty()) << c.name;
    EXPECT_EQ(p.entries_needed, 1u) << c.name;
    // What is stored reads back as the trimmed name.
    DirEntry e = make_entry(bytes_of(p.name));
    std::memcpy(e.data() + kHuman68kContinuation, p.continuation.data(), 10);
    char shown[kHuman68kDisplaySize];
    human68k_display(e, shown);
    std::string trimmed = c.name;
    while (trimmed.back() == '.') trimmed.pop_back();
    EXPECT_EQ(std::string(shown), trimmed) << c.name;
  }
}

TEST(NameRules, ExistenceIgnoresCaseOnDisplays) {
  std::vector<DirEntry> dir;
  append_named(dir, "MY DISK    ", {}, kAttrVolumeLabel);                            // 0
  const std::uint32_t readme = append_named(dir, "README  TXT", u"readme.txt");      // 2
  const std::uint32_t wide = append_named(dir, "AB~1    TXT", u"\uff21\uff22.txt");  // 4: ＡＢ.txt
  const std::uint32_t kana = append_named(dir, "\x83\x41");                          // 5: ア
  append_named(dir, "OTHER      ", {}, kAttrVolumeLabel | kAttrFolder);              // 6
  DirEntry gone = make_entry("GONE       ");
  gone[0] = kEntryDeleted;
  dir.push_back(gone);                                           // 7
  const std::uint32_t first = append_named(dir, "TWIN       ");  // 8
  append_named(dir, "TWIN       ");                              // 9
  dir.push_back(DirEntry{});                                     // 10: end
  append_named(dir, "GHOST      ");                              // 11: not seen

  const NameRegime L = NameRegime::LongNames;
  EXPECT_EQ(existing_index(dir, "README.TXT", L), readme);
  EXPECT_EQ(existing_index(dir, "ReadMe.Txt", NameRegime::ShortOnly), readme);
  EXPECT_EQ(existing_index(dir, "my", L), 0) << "label display";
  EXPECT_EQ(existing_index(dir, "\x82\x81\x82\x82.TXT", L), wide) << "full-width letters fold";
  EXPECT_EQ(existing_index(dir, "\x83\x41", L), kana);
  EXPECT_EQ(existing_index(dir, "\x83\x61", L), -1) << "a second byte is no letter";
  EXPECT_EQ(existing_index(dir, "other", L), -1) << "label-and-folder entries are not compared";
  EXPECT_EQ(existing_index(dir, "gone", L), -1) << "deleted";
  EXPECT_EQ(existing_index(dir, "ghost", L), -1) << "after the end marker";
  EXPECT_EQ(existing_index(dir, "twin", L), first) << "the first holder is reported";
  EXPECT_EQ(existing_index(dir, "LONG.TXT", L), -1);
}

TEST(NameRules, Human68kExistenceUsesItsDisplay) {
  std::vector<DirEntry> dir;
  DirEntry e = make_entry("document   ");
  std::memcpy(e.data() + kHuman68kContinuation, ".text", 5);
  dir.push_back(e);
  EXPECT_EQ(existing_index(dir, "DOCUMENT.TEXT", NameRegime::Human68k), 0);
  EXPECT_EQ(existing_index(dir, "document", NameRegime::Human68k), -1);
  // The ordinary regime sees only the 8.3 short display here.
  EXPECT_EQ(existing_index(dir, "document", NameRegime::LongNames), 0);
}

TEST(NameRules, NumberingSkipsTakenShortNames) {
  std::vector<DirEntry> dir;
  append_named(dir, "LONGFI~1TEX", u"Long File Name.text");
  EXPECT_EQ(bytes_of(prepare(dir, "Long File Name 2.text", NameRegime::LongNames).name), "LONGFI~2TEX");
  for (int i = 2; i <= 9; ++i) append_named(dir, "LONGFI~" + std::to_string(i) + "TEX");
  EXPECT_EQ(bytes_of(prepare(dir, "Long File Name 10.text", NameRegime::LongNames).name), "LONGF~10TEX");
  // Labels and label-and-folder entries are not numbered against.
  std::vector<DirEntry> labels;
  append_named(labels, "X_Y~1   TXT", {}, kAttrVolumeLabel);
  append_named(labels, "X_Y~2   TXT", {}, kAttrVolumeLabel | kAttrFolder);
  EXPECT_EQ(bytes_of(prepare(labels, "x+y.txt", NameRegime::ShortOnly).name), "X_Y~1   TXT");
}

TEST(NameRules, ShortNamesAreNeverShared) {
  // A lossless basis equal to the short name of an entry whose long name
  // differs is numbered rather than stored twice.
  std::vector<DirEntry> dir;
  append_named(dir, "README  TXT", u"Read me.txt");
  const PreparedName p = prepare(dir, "README.TXT", NameRegime::LongNames);
  EXPECT_EQ(bytes_of(p.name), "README~1TXT");
  EXPECT_EQ(p.entries_needed, 2u) << "the long name keeps README.TXT readable";
  EXPECT_EQ(bytes_of(prepare(dir, "readme.txt", NameRegime::ShortOnly).name), "README~1TXT");

  // Trial names compare in stored form: a name beginning with 0xE5 meets the
  // 0x05 that its namesakes hold.
  std::vector<DirEntry> e5;
  append_named(e5, "\x05\x82_~1   ");
  EXPECT_EQ(bytes_of(prepare(e5, "\xe5\x82+", NameRegime::ShortOnly).name), "\x05\x82_~2      ");
}

TEST(NameRules, IndexFollowsAddsAndRemovals) {
  std::vector<DirEntry> dir;
  DirectoryNameIndex index;
  index.rebuild(dir);
  const auto put = [&](std::string_view name) {
    return store(dir, index, prepare_name(dir, index, TextSlice(name), NameRegime::LongNames));
  };
  const std::uint32_t one = put("Long File Name.text");
  const std::uint32_t two = put("Long File Name 2.text");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dir[two].data()), 11), "LONGFI~2TEX");
  EXPECT_THROW((void)prepare_name(dir, index, TextSlice("long file name.TEXT"), NameRegime::LongNames),
               CAlreadyExistException);

  // Deleting the first frees both its display and its number.
  index.remove(dir, one);
  for (std::uint32_t i = one - 2; i <= one; ++i) dir[i][0] = kEntryDeleted;
  EXPECT_EQ(bytes_of(prepare_name(dir, index, TextSlice("Long File Name 3.text"), NameRegime::LongNames).name),
            "LONGFI~1TEX");
  EXPECT_NO_THROW((void)prepare_name(dir, index, TextSlice("Long File Name.text"), NameRegime::LongNames));

  // An entry written at the end marker makes the entries behind it visible,
  // as a walk would now see them.
  std::vector<DirEntry> ghost(4);
  ghost[2] = make_entry("GHOST      ");
  DirectoryNameIndex g;
  g.rebuild(ghost);
  EXPECT_NO_THROW((void)prepare_name(ghost, g, TextSlice("ghost"), NameRegime::ShortOnly));
  ghost[0] = make_entry("A          ");
  ghost[1] = make_entry("B          ");
  g.add(ghost, 0);
  g.add(ghost, 1);
  try {
    (void)prepare_name(ghost, g, TextSlice("ghost"), NameRegime::ShortOnly);
    ADD_FAILURE() << "ghost not found";
  } catch (const CAlreadyExistException& e) {
    EXPECT_EQ(e.index(), 2u);
  }
}

// Names prepared here, stored in a real FAT image, pass fsck.fat (no
// duplicate names, valid long-name chains) and list under mtools.
TEST(NameRules, PreparedNamesPassFsck) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("fsck.fat");
  RVX_REQUIRE_TOOL("mdir");
  test::TempDir tmp;
  const std::string img = tmp.file("f.img");
  ASSERT_EQ(test::run_shell("mkfs.fat -C " + test::shell_quote(img) + " 1440 >/dev/null").exit_code, 0);
  std::vector<std::uint8_t> image = test::read_file(img);
  const std::size_t root = 512 * (1 + 2 * load_le16(image.data() + 22));
  const std::size_t root_entries = load_le16(image.data() + 17);

  std::vector<DirEntry> dir;
  append_named(dir, "README  TXT", u"Read me.txt");
  DirectoryNameIndex index;
  index.rebuild(dir);
  const std::vector<std::string> names = {
      "README.TXT", "readme2.txt", "Long File Name.text", "Long File Name.txt", "Long File Name 2.text",
      "a.b.c",      "x+y.txt",     std::string(200, 'z')};
  for (const std::string& n : names) store(dir, index, prepare_name(dir, index, TextSlice(n), NameRegime::LongNames));
  ASSERT_LE(dir.size(), root_entries);
  for (std::size_t i = 0; i < dir.size(); ++i) std::memcpy(image.data() + root + i * kDirEntrySize, dir[i].data(), 32);
  test::write_file(img, image);

  const test::CommandResult fsck = test::run({"fsck.fat", "-n", img});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
  const test::CommandResult listing = test::run({"mdir", "-i", img, "::"});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  for (const std::string& n : names) EXPECT_NE(listing.out.find(n), std::string::npos) << n << "\n" << listing.out;
  EXPECT_NE(listing.out.find("README~1 TXT"), std::string::npos) << listing.out;
}

// Names CP932 cannot spell arrive in the marked UTF-8 form: the long name
// keeps their UTF-16, the alias takes "_" for each character the code page
// lacks and always a number, as Windows makes it.
TEST(NameRules, NamesBeyondShiftJis) {
  const NameRegime L = NameRegime::LongNames;
  const std::string uber =
      "\xff\xc3\x9c"
      "ber.txt";  // Über.txt
  const PreparedName p = prepare({}, uber, L);
  EXPECT_EQ(bytes_of(p.name), "_BER~1  TXT");
  EXPECT_EQ(p.long_name, u"\u00dcber.txt");
  EXPECT_EQ(p.entries_needed, 2u);
  EXPECT_EQ(max_entries_for_name(TextSlice(uber), L), 2u);

  const struct {
    const char* name;
    std::string marked;
    std::string stored;
    std::u16string long_name;
  } cases[] = {
      {"Japanese kept beside the unknown", "\xff\xe6\x97\xa5\xc3\xa9.doc", "\x93\xfa_~1   DOC", u"\u65e5\u00e9.doc"},
      {"a pair beyond the plane is one _", "\xff\xf0\x9f\x98\x80x", "_X~1       ", u"\U0001F600x"},
      {"trimmed like any name", "\xff  \xc3\xa9 a. ", "_A~1       ", u"\u00e9 a"},
  };
  for (const auto& c : cases) {
    const PreparedName q = prepare({}, c.marked, L);
    EXPECT_EQ(bytes_of(q.name), c.stored) << c.name;
    EXPECT_EQ(q.long_name, c.long_name) << c.name;
  }

  // With short names only the alias alone is stored.
  const PreparedName s = prepare({}, uber, NameRegime::ShortOnly);
  EXPECT_EQ(bytes_of(s.name), "_BER~1  TXT");
  EXPECT_TRUE(s.long_name.empty());
  EXPECT_EQ(s.entries_needed, 1u);

  // Refused: Human68k volumes (no long names), what no name may hold, and
  // more than other systems read.
  EXPECT_THROW((void)prepare({}, uber, NameRegime::Human68k), CInvalidNameException);
  for (const std::string bad : {"\xff\xc3\xa9*", "\xff.\xc3\xa9", "\xff\xc3\xa9\x01", "\xff", "\xff\xc3"}) {
    EXPECT_THROW((void)prepare({}, bad, L), CInvalidNameException) << bad;
  }
  std::string longest = "\xff";
  for (int i = 0; i < 255; ++i) longest += "\xc3\xa9";
  EXPECT_EQ(prepare({}, longest, L).entries_needed, 21u);
  EXPECT_THROW((void)prepare({}, longest + "a", L), CInvalidNameException);
}

TEST(NameRules, NamesBeyondShiftJisExistByTheirUtf16) {
  std::vector<DirEntry> dir;
  const std::uint32_t uber = append_named(dir,
                                          "\x9a"
                                          "BER    TXT",
                                          u"\u00dcber.txt");                      // as mtools writes it
  const std::uint32_t greek = append_named(dir, "_~1        ", u"\u03c3\u1f00");  // σἀ: ἀ is not in CP932
  append_named(dir, "UBER    TXT", u"uber.txt");
  const NameRegime L = NameRegime::LongNames;
  EXPECT_EQ(existing_index(dir,
                           "\xff\xc3\xbc"
                           "BER.TXT",
                           L),
            uber)
      << "ü folds to Ü";
  EXPECT_EQ(existing_index(dir,
                           "\xff\xc3\xbc"
                           "BER.TXT",
                           NameRegime::ShortOnly),
            uber);
  EXPECT_EQ(existing_index(dir, "\xff\xce\xa3\xe1\xbc\x80", L), greek) << "Σ folds with σ";
  EXPECT_EQ(existing_index(dir,
                           "\xff\xc3\xa9"
                           "ber.txt",
                           L),
            -1);
  // Numbering skips the aliases already taken.
  std::vector<DirEntry> taken;
  append_named(taken, "_BER~1  TXT", u"\u00e9ber.txt");
  EXPECT_EQ(bytes_of(prepare(taken,
                             "\xff\xc3\x9c"
                             "ber.txt",
                             L)
                         .name),
            "_BER~2  TXT");
}

}  // namespace
}  // namespace rvx
