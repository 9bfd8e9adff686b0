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

// Equality of long names by their UTF-16, letters folded as
// unicode_fold_case folds them.
bool unicode_names_equal(std::u16string_view a, std::u16string_view b);

// The key under which an image name (Shift_JIS, or the marked form of a
// name beyond it) is taken in a folder: equal keys are names that the
// engine holds for one.
std::string image_name_key(std::string_view image_name);

// "." or "..": the entries that point at a folder itself or its parent.
bool is_dot_name(std::string_view name);

}  // namespace rvx
