// Matching an in-image path component against a directory entry's name.
#pragma once

#include <string>
#include <string_view>

namespace rvx {

// Shift_JIS equality over the whole length of both texts: ASCII letters
// compare without regard to case, two-byte characters byte for byte (their
// second byte may look like an ASCII letter and is never folded).
bool sjis_names_equal(std::string_view a, std::string_view b);

// The text with its ASCII letters folded as sjis_names_equal folds them: two
// names are equal there exactly when their folded forms are the same bytes.
std::string sjis_folded_name(std::string_view name);

// "." or "..": the entries that point at a folder itself or its parent.
bool is_dot_name(std::string_view name);

}  // namespace rvx
