// The JSON document writer: what it writes is read back by a real JSON
// parser, with image text converted and unconvertible bytes escaped.
#include "text/json_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace rvx {
namespace {

using namespace test;

// The document as Python's json module reads it, written back in its
// canonical ASCII form.
std::string reparsed(const std::string& document) {
  const TempDir dir;
  const std::string path = dir.file("doc.json");
  write_file(path, document);
  const CommandResult result =
      run_shell("python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))' " +
                shell_quote(path));
  EXPECT_EQ(result.exit_code, 0) << document;
  return result.out;
}

TEST(JsonWriter, NestedDocumentParses) {
  JsonWriter json;
  json.begin_object()
      .key("name")
      .string("a\"b\\c\n\x01")
      .key("list")
      .begin_array()
      .number(18446744073709551615ULL)
      .signed_number(-5)
      .boolean(true)
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .end_object();
  EXPECT_EQ(reparsed(json.text()),
            "{\"list\": [18446744073709551615, -5, true, null, {}, []], \"name\": \"a\\\"b\\\\c\\n\\u0001\"}\n");
}

TEST(JsonWriter, ImageTextConvertsAndEscapes) {
  struct Case {
    std::string sjis;
    std::string expected;  // as Python writes the parsed string
  };
  const Case cases[] = {
      {"\x83\x65\x83\x58\x83\x67.TXT", "\"\\u30c6\\u30b9\\u30c8.TXT\""},  // katakana
      {"\xB1\xB2", "\"\\uff71\\uff72\""},                                 // half-width katakana
      {"A\x5C"
       "B",
       "\"A\\\\B\""},                        // a one-byte 0x5C
      {"\x85\x40Z", "\"\\udc85\\udc40Z\""},  // an unmapped double-byte code: each byte escaped
      {"\x81", "\"\\udc81\""},               // a lead byte at the end
      {std::string("\x00", 1), "\"\\u0000\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    JsonWriter json;
    json.image_text(c.sjis);
    EXPECT_EQ(reparsed(json.text()), c.expected + "\n");
  }
}

TEST(JsonWriter, HostTextKeepsBadBytesAndUtf16Surrogates) {
  JsonWriter json;
  json.begin_array().string("\xC3\xA9\xFF").utf16_text(u"\U0001F600\xD800x").end_array();
  EXPECT_EQ(reparsed(json.text()), "[\"\\u00e9\\udcff\", \"\\ud83d\\ude00\\ud800x\"]\n");
}

}  // namespace
}  // namespace rvx
