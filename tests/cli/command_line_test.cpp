// The pure parts of the command line: splitting the in-image path and the
// argument forms.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rvx {
namespace {

// Compares the slices as text, so a case passes only if both the number of components and their
// bytes agree. Empty components vanish: leading, doubled and trailing separators add nothing.
TEST(SplitImagePath, Components) {
  struct Case {
    std::string path;
    std::vector<std::string> components;
  };
  // In the case with 0x83 0x5C, the bytes 83 5C 5C 83 5C 41 split only at the third one. The
  // literal is broken before "A" because a hex escape would otherwise swallow it as another digit.
  const Case cases[] = {
      {"", {}},
      {"\\", {}},
      {"\\AAA//BBB\\", {"AAA", "BBB"}},
      {"DOS/SYSTEM\\IO.SYS", {"DOS", "SYSTEM", "IO.SYS"}},
      // 0x83 0x5C is one character whose trail byte equals '\'.
      {"\x83\x5C\\\x83\x5C"
       "A",
       {"\x83\x5C",
        "\x83\x5C"
        "A"}},
      {"\xB1\xB2/\x82\xA0", {"\xB1\xB2", "\x82\xA0"}},
      {std::string(519, 'A'), {std::string(519, 'A')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 20));
    // The slices refer to the bytes of c.path, so they are copied into strings while that case is
    // still at hand.
    std::vector<TextSlice> slices;
    ASSERT_TRUE(split_image_path(c.path, slices));
    std::vector<std::string> got;
    for (const TextSlice& s : slices) {
      EXPECT_GE(s.data, reinterpret_cast<const std::uint8_t*>(c.path.data()));  // slices point into the text
      got.emplace_back(s.view());
    }
    EXPECT_EQ(got, c.components);
  }
}

// Together with the 519-byte path accepted above, the 520-byte one pins the length limit from both
// sides. What the slices hold after a refusal is not checked.
TEST(SplitImagePath, RefusedTexts) {
  const std::string cases[] = {
      "\x81",                 // lead byte at the end
      "A\x81\x20",            // trail byte out of range
      "\x80",                 // never a character
      "AB\xFD",               //
      std::string(520, 'A'),  // no room for the terminating zero
  };
  for (const std::string& path : cases) {
    std::vector<TextSlice> slices;
    EXPECT_FALSE(split_image_path(path, slices)) << path.substr(0, 20);
  }
}

TEST(ParseCommandLine, FormsPlaceTheirArguments) {
  struct Case {
    std::vector<const char*> argv;
    CommandAction action;
    const char* image;
    const char* image_path;  // null: none
    const char* target;      // null: none
    bool long_names;
  };
  // G takes the in-image path before the target, while P takes its source first: "G i 1 p d" gives
  // path p and target d, but "P i 1 s f" gives path f and target s.
  const Case cases[] = {
      {{"rvx", "i"}, CommandAction::PartitionList, "i", nullptr, nullptr, false},
      {{"rvx", "i", "1"}, CommandAction::ListFolder, "i", nullptr, nullptr, false},
      {{"rvx", "i", "1", "p"}, CommandAction::ListFolder, "i", "p", nullptr, false},
      {{"rvx", "g", "i", "1", "d"}, CommandAction::Get, "i", nullptr, "d", false},
      {{"rvx", "G", "i", "1", "p", "d"}, CommandAction::Get, "i", "p", "d", false},
      {{"rvx", "P", "i", "1", "s"}, CommandAction::Put, "i", nullptr, "s", false},
      {{"rvx", "Pl", "i", "1", "s", "f"}, CommandAction::Put, "i", "f", "s", true},
      {{"rvx", "d", "i", "1", "p"}, CommandAction::Delete, "i", "p", nullptr, false},
      {{"rvx", "bG", "i", "1", "o"}, CommandAction::RawGet, "i", nullptr, "o", false},
      {{"rvx", "BP", "i", "1", "o"}, CommandAction::RawPut, "i", nullptr, "o", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.size() > 2 ? c.argv[1] : "bare");
    CommandLine line;
    // The count includes the program name, and no null pointer follows the last argument, so the
    // parser must stay within argc.
    ASSERT_EQ(parse_command_line(static_cast<int>(c.argv.size()), c.argv.data(), line), ParseOutcome::Parsed);
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.image, c.image);
    EXPECT_EQ(line.has_image_path, c.image_path != nullptr);
    // With a null expectation only the flag is checked, not what the text field holds.
    if (c.image_path) {
      EXPECT_EQ(line.image_path, c.image_path);
    }
    EXPECT_EQ(line.has_target, c.target != nullptr);
    if (c.target) {
      EXPECT_EQ(line.target, c.target);
    }
    EXPECT_EQ(line.long_names, c.long_names);
    // Only the two-entry form, program name and image, goes without a partition number.
    EXPECT_EQ(line.has_partition, c.argv.size() > 2);
  }
}

}  // namespace
}  // namespace rvx
