// Listing lines, name matching and the message table, without an image.
#include "ops/listing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ops/messages.h"
#include "ops/name_match.h"

namespace rvx {
namespace {

// The three names differ, so an expected line shows which field was printed. The third value of
// the time, 0, is the day of the week, and the date reads 2023/04/05.
ListingRecord make_record(const char* name, std::uint8_t attributes, std::uint32_t size) {
  ListingRecord record;
  std::strncpy(record.long_name, name, sizeof record.long_name - 1);
  std::strncpy(record.short_name, "SHORT", sizeof record.short_name - 1);
  std::strncpy(record.human68k_name, "HUMAN68K.X", sizeof record.human68k_name - 1);
  record.attributes = attributes;
  record.size = size;
  record.written = SystemTime{2023, 4, 0, 5, 6, 7, 8, 0};
  return record;
}

// The cases sit on both sides of the first comma (999 and 1000), cover a leading group of one or
// three digits, and end with the largest 32-bit value.
TEST(ListingTest, SizeGroupsDigitsByThree) {
  const struct {
    std::uint32_t size;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {4294967295u, "4,294,967,295"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.size), c.text) << c.size;
}

// Date and clock are judged separately, so a bad one becomes a star while the other is still
// printed. The valid years run from 1980 to 2107, the range a FAT date can hold. 29 February
// passes in 2000, a leap year, but not in 1981. Seconds of 62 can come from a real entry, since
// FAT stores them in five bits as units of two: 31 * 2 = 62.
TEST(ListingTest, DateAndTimeAreStarWhenNotCalendarValues) {
  const struct {
    SystemTime time;
    const char* date;
    const char* clock;
  } cases[] = {
      {{1980, 1, 0, 1, 0, 0, 0, 0}, "1980/01/01", "00:00:00"},
      {{2107, 12, 0, 31, 23, 59, 58, 0}, "2107/12/31", "23:59:58"},
      {{2000, 2, 0, 29, 9, 5, 3, 0}, "2000/02/29", "09:05:03"},
      {{1980, 0, 0, 0, 12, 0, 0, 0}, "*", "12:00:00"},  // an unset date word
      {{1980, 5, 0, 0, 12, 0, 0, 0}, "*", "12:00:00"},
      {{1981, 2, 0, 29, 12, 0, 0, 0}, "*", "12:00:00"},
      {{1980, 13, 0, 1, 12, 0, 0, 0}, "*", "12:00:00"},
      {{1980, 1, 0, 1, 24, 0, 0, 0}, "1980/01/01", "*"},
      {{1980, 1, 0, 1, 0, 60, 0, 0}, "1980/01/01", "*"},
      {{1980, 1, 0, 1, 0, 0, 62, 0}, "1980/01/01", "*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_date(c.time), c.date) << c.date;
    EXPECT_EQ(format_time(c.time), c.clock) << c.clock;
  }
}

// The fields are name, attribute letters, size and time, split by tabs; with no letters two tabs
// meet. The letters keep the order RHSA whatever the bit order: 0x27 is 0x01 + 0x02 + 0x04 + 0x20
// and sets all four. Folders and labels show a mark in place of the size.
TEST(ListingTest, LineFieldsForFilesFoldersAndLabels) {
  const struct {
    ListingRecord record;
    // Chooses the name field: when true, the line shows human68k_name even though long_name is
    // filled in too.
    bool human68k;
    const char* line;
  } cases[] = {
      {make_record("readme.txt", kAttrArchive | kAttrReadOnly, 1000), false,
       "readme.txt\tRA\t1,000\t2023/04/05 06:07:08\n"},
      {make_record("all", 0x27, 0), false, "all\tRHSA\t0\t2023/04/05 06:07:08\n"},
      {make_record("DOC", kAttrFolder, 0), false, "DOC\t\t<DIR>\t2023/04/05 06:07:08\n"},
      {make_record("VOLUME", kAttrVolumeLabel | kAttrArchive, 0), false, "VOLUME\tA\t<VOL>\t2023/04/05 06:07:08\n"},
      // Label and folder bits together count as a folder.
      {make_record("ODD", kAttrVolumeLabel | kAttrFolder, 0), false, "ODD\t\t<DIR>\t2023/04/05 06:07:08\n"},
      {make_record("long name.txt", 0, 5), true, "HUMAN68K.X\t\t5\t2023/04/05 06:07:08\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_listing_line(c.record, c.human68k), c.line);
}

// The field is filled to its last byte with no zero in it, so the length must be bounded by the
// field size and not by a search for the terminator alone.
TEST(ListingTest, DisplayNameStopsAtFieldEndWithoutTerminator) {
  ListingRecord record;
  std::memset(record.human68k_name, 'N', sizeof record.human68k_name);
  EXPECT_EQ(display_name(record, true).size(), sizeof record.human68k_name);
}

// The comparison has to walk whole characters, not bytes. In the case with B and b after a
// katakana, the two-byte character must match exactly and folding must resume for the single byte
// behind it.
TEST(NameMatchTest, AsciiFoldsTwoByteCharactersDoNot) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"README.TXT", "readme.txt", true},
      {"Doc", "DOC", true},
      {"DOC", "DOCS", false},
      {"", "", true},
      {"A_B", "a_b", true},
      {"[x]", "{X}", false},  // only letters fold
      // 0x83 0x41 and 0x83 0x61 are two katakana; the second byte is never
      // folded even though it reads as an ASCII letter.
      {"\x83\x41", "\x83\x61", false},
      {"\x83\x41"
       "B",
       "\x83\x41"
       "b",
       true},
      {"\x93\xfa\x96\x7b", "\x93\xfa\x96\x7b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sjis_names_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// Several codes may share a message: -201 and -301 both give 57. Codes such as 0, 1 and -208 give
// 64, the same as -106 and -302.
TEST(MessagesTest, CodeMapping) {
  const struct {
    ResultCode code;
    MessageId message;
  } cases[] = {
      {-101, 52}, {-102, 53}, {-103, 54}, {-104, 55}, {-105, 56}, {-201, 57}, {-301, 57}, {-202, 58},
      {-303, 58}, {-203, 59}, {-304, 59}, {-204, 60}, {-205, 61}, {-305, 61}, {-206, 62}, {-207, 63},
      {-107, 65}, {-302, 64}, {-106, 64}, {0, 64},    {-208, 64}, {1, 64},
  };
  for (const auto& c : cases) EXPECT_EQ(message_for_code(c.code), c.message) << c.code;
}

// The second call passes one message's text as an argument to another. The expected literals are
// split wherever a hex escape is followed by a character that is itself a hex digit, as in \x83
// and then e, because the escape would otherwise take that digit in.
TEST(MessagesTest, PrintFormatsLikePrintfAndEndsTheLine) {
  testing::internal::CaptureStdout();
  print_message(kMsgBadPartitionNumber, 7u);
  print_message(kMsgPutFileFailed, message_text(kMsgOutOfSpace), "/tmp/a");
  const std::string out = testing::internal::GetCapturedStdout();
  // "パーティション番号が不正です。(7)" and "ファイルの格納に失敗しました。<容量不足です。>(/tmp/a)" in CP932.
  EXPECT_EQ(out,
            "\x83p\x81[\x83"
            "e\x83"
            "B\x83V\x83\x87\x83\x93\x94\xd4\x8d\x86\x82\xaa\x95s\x90\xb3\x82\xc5\x82\xb7\x81"
            "B(7)\n"
            "\x83t\x83@\x83"
            "C\x83\x8b\x82\xcc\x8a"
            "i\x94[\x82\xc9\x8e\xb8\x94s\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81"
            "B<"
            "\x97"
            "e\x97\xca\x95s\x91\xab\x82\xc5\x82\xb7\x81"
            "B>(/tmp/a)\n");
}

TEST(MessagesTest, UsageBannerAndIndentation) {
  testing::internal::CaptureStdout();
  print_usage();
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    // This must stop the test: with npos, end + 1 wraps to 0 and the loop would start over without
    // end. It also requires the last line to end in a newline.
    ASSERT_NE(end, std::string::npos);
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  // Asserted before the indexing below, which reaches lines[3 + 19], the last of the 23 lines.
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[0], "RVX Ver.0 alpha05c");
  for (int id : {2, 5, 9, 11, 14, 17, 19}) EXPECT_EQ(lines[3 + id].substr(0, 3), "  r") << id;
  // These lines are indented by exactly four spaces, so the fifth character must not be a space.
  for (int id : {6, 7, 12, 15}) {
    EXPECT_EQ(lines[3 + id].substr(0, 4), "    ") << id;
    EXPECT_NE(lines[3 + id][4], ' ') << id;
  }
  EXPECT_NE(lines[3 + 15].find(" \"\" "), std::string::npos);
}

// Ids run from 0 to kMessageCount - 1, so the two calls test the first value past each end. The
// texts are compared, not the pointers.
TEST(MessagesTest, OutOfRangeIdGivesUnknownCause) {
  EXPECT_STREQ(message_text(kMessageCount), message_text(kMsgUnknownCause));
  EXPECT_STREQ(message_text(-1), message_text(kMsgUnknownCause));
}

}  // namespace
}  // namespace rvx
