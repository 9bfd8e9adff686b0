/*
 * Checks that an extension is looked up only after the last dot of the last path component, and
 * that extensions compare without regard to ASCII case.
 */
#include "text/path_extension.h"

#include <gtest/gtest.h>

#include <string_view>

namespace rvx {
namespace {

TEST(PathExtension, LastDotOfTheLastComponent) {
  constexpr std::size_t kNone = std::string_view::npos;
  const struct {
    std::string_view path;
    std::size_t dot;
    std::string_view extension;
  } cases[] = {
      // A dot in a folder name ("/img.d/") is no extension.
      {"/img/disk.hdi", 9, "hdi"}, {"/img/disk.tar.VHD", 13, "VHD"},
      {"/img/disk", kNone, ""},    {"/img.d/disk", kNone, ""},
      {"/img/.h0", 5, "h0"},       {"/img/disk.", 9, ""},
      {"disk.d88", 4, "d88"},      {"", kNone, ""},
  };
  for (const auto& c : cases) {
    // Position and text are both needed: "/img/disk." and "/img/disk" both give an empty
    // extension, and only the dot, 9 against npos, tells them apart.
    EXPECT_EQ(path_extension_dot(c.path), c.dot) << c.path;
    EXPECT_EQ(path_extension(c.path), c.extension) << c.path;
  }
}

TEST(PathExtension, ComparedWithoutCaseOfAsciiLetters) {
  EXPECT_TRUE(extension_equals("IMA", "ima"));
  EXPECT_TRUE(extension_equals("Qcow2", "qcow2"));
  EXPECT_FALSE(extension_equals("im", "ima"));
  EXPECT_FALSE(extension_equals("imaa", "ima"));
  // The two bytes differ by 0x20, just as ASCII upper and lower case do, so a fold that ignored
  // the A-Z range would match them.
  EXPECT_FALSE(extension_equals("\xC9MA", "\xE9ma"));  // only A-Z fold
}

}  // namespace
}  // namespace rvx
