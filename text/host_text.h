// The boundary between host text (UTF-8) and image text (Shift_JIS, code page
// 932). Text crosses only here; every conversion is strict: a character the
// other side lacks makes the conversion fail, it is never replaced silently.
#pragma once

#include <string>
#include <string_view>

namespace rvx {

// UTF-8 -> CP932. False on invalid UTF-8 or a character CP932 lacks.
bool utf8_to_cp932(std::string_view utf8, std::string& out);
// CP932 -> UTF-8. False on invalid Shift_JIS or an unmapped code.
bool cp932_to_utf8(std::string_view sjis, std::string& out);

// An in-image path argument as typed: valid UTF-8 is converted to CP932
// (false when CP932 lacks a character of it); any other bytes are taken as
// Shift_JIS as they stand.
bool image_path_from_argument(std::string_view argument, std::string& out);

// An image name that CP932 cannot spell (Über.txt) travels to the FAT engine
// as this byte followed by the name's UTF-8; the engine stores such a name
// in the UTF-16 of a long name. 0xFF is neither a Shift_JIS byte nor part of
// any UTF-8 sequence, so the two forms can never be taken for each other.
constexpr char kUnicodeNameMark = '\xFF';
bool is_unicode_image_name(std::string_view image_name);
// The UTF-16 of a marked name; false for any other text.
bool unicode_image_name_to_utf16(std::string_view image_name, std::u16string& out);

// A host name (one component) as an image name: CP932 when every character
// converts, else the marked UTF-8 form above; false only for bytes that are
// not UTF-8. And back: CP932 -> UTF-8, strict.
bool host_name_to_image(std::string_view host_name, std::string& image_name);
bool image_name_to_host(std::string_view image_name, std::string& host_name);

// UTF-8 <-> UTF-16 for long names whose other side is Unicode (a host name,
// a UTF-8 argument), without passing through CP932. Strict: invalid UTF-8,
// or a lone surrogate in the UTF-16, makes the conversion fail with `out`
// empty. Characters beyond the basic plane become surrogate pairs.
bool utf8_to_utf16(std::string_view utf8, std::u16string& out);
bool utf16_to_utf8(std::u16string_view utf16, std::string& out);

// CP932 <-> UTF-16 for long file names (stored as UTF-16 on disk). Strict
// like the rest: false when a character cannot be converted (an invalid or
// unmapped code; a surrogate, or a character CP932 lacks), and `out` is then
// empty. Table lookups only; cheap enough for every name of a listing.
bool cp932_to_utf16(std::string_view sjis, std::u16string& out);
bool utf16_to_cp932(std::u16string_view utf16, std::string& out);

// A host path for a message: CP932, with "?" for what CP932 lacks and for
// bytes that are not UTF-8.
std::string host_path_for_display(std::string_view host_path);

}  // namespace rvx
