#include "text/host_text.h"

#include <cstdint>

#include "text/cp932.h"
#include "text/unicode.h"

namespace rvx {
namespace {

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::uint32_t remaining_of(std::string_view s, std::size_t pos) {
  const std::size_t left = s.size() - pos;
  return left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(left);
}

void append_sjis(std::string& out, const std::uint8_t* bytes, std::uint32_t n) {
  out.append(reinterpret_cast<const char*>(bytes), n);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    std::uint32_t cp = 0, n = 0;
    if (!utf8_decode(bytes_of(s) + pos, remaining_of(s, pos), cp, n)) return false;
    pos += n;
  }
  return true;
}

}  // namespace

bool utf8_to_cp932(std::string_view utf8, std::string& out) {
  out.clear();
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    std::uint32_t cp = 0, n = 0;
    std::uint8_t sjis[2];
    std::uint32_t m = 0;
    if (!utf8_decode(bytes_of(utf8) + pos, remaining_of(utf8, pos), cp, n) || (m = cp932_encode_char(cp, sjis)) == 0) {
      out.clear();
      return false;
    }
    append_sjis(out, sjis, m);
    pos += n;
  }
  return true;
}

bool cp932_to_utf8(std::string_view sjis, std::string& out) {
  out.clear();
  out.reserve(sjis.size() + sjis.size() / 2);
  for (std::size_t pos = 0; pos < sjis.size();) {
    std::uint32_t cp = 0, n = 0;
    if (!cp932_decode_char(bytes_of(sjis) + pos, remaining_of(sjis, pos), cp, n)) {
      out.clear();
      return false;
    }
    std::uint8_t utf8[4];
    out.append(reinterpret_cast<const char*>(utf8), utf8_encode(cp, utf8));
    pos += n;
  }
  return true;
}

bool image_path_from_argument(std::string_view argument, std::string& out) {
  if (is_valid_utf8(argument)) return utf8_to_cp932(argument, out);
  out.assign(argument);
  return true;
}

bool is_unicode_image_name(std::string_view image_name) {
  return !image_name.empty() && image_name.front() == kUnicodeNameMark;
}

bool unicode_image_name_to_utf16(std::string_view image_name, std::u16string& out) {
  out.clear();
  return is_unicode_image_name(image_name) && utf8_to_utf16(image_name.substr(1), out);
}

bool host_name_to_image(std::string_view host_name, std::string& image_name) {
  if (utf8_to_cp932(host_name, image_name)) return true;
  if (!is_valid_utf8(host_name)) return false;
  image_name.assign(1, kUnicodeNameMark);
  image_name.append(host_name);
  return true;
}

bool image_name_to_host(std::string_view image_name, std::string& host_name) {
  return cp932_to_utf8(image_name, host_name);
}

bool utf8_to_utf16(std::string_view utf8, std::u16string& out) {
  out.clear();
  for (std::size_t pos = 0; pos < utf8.size();) {
    std::uint32_t cp = 0, n = 0;
    if (!utf8_decode(bytes_of(utf8) + pos, remaining_of(utf8, pos), cp, n)) {
      out.clear();
      return false;
    }
    char16_t units[2];
    out.append(units, utf16_encode(cp, units));
    pos += n;
  }
  return true;
}

bool utf16_to_utf8(std::u16string_view utf16, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    std::uint32_t cp = utf16[i];
    if (is_high_surrogate(cp) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
      cp = combine_surrogates(cp, utf16[++i]);
    }
    std::uint8_t utf8[4];
    const std::uint32_t n = utf8_encode(cp, utf8);  // 0 for a lone surrogate
    if (n == 0) {
      out.clear();
      return false;
    }
    out.append(reinterpret_cast<const char*>(utf8), n);
  }
  return true;
}

bool cp932_to_utf16(std::string_view sjis, std::u16string& out) {
  out.clear();
  for (std::size_t pos = 0; pos < sjis.size();) {
    std::uint32_t cp = 0, n = 0;
    if (!cp932_decode_char(bytes_of(sjis) + pos, remaining_of(sjis, pos), cp, n)) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<char16_t>(cp));  // CP932 maps into the BMP only
    pos += n;
  }
  return true;
}

bool utf16_to_cp932(std::u16string_view utf16, std::string& out) {
  out.clear();
  for (const char16_t unit : utf16) {
    std::uint8_t sjis[2];
    // A surrogate half is refused by the table: CP932 has nothing outside
    // the BMP.
    const std::uint32_t m = is_surrogate(unit) ? 0 : cp932_encode_char(unit, sjis);
    if (m == 0) {
      out.clear();
      return false;
    }
    append_sjis(out, sjis, m);
  }
  return true;
}

std::string host_path_for_display(std::string_view host_path) {
  std::string out;
  out.reserve(host_path.size());
  for (std::size_t pos = 0; pos < host_path.size();) {
    std::uint32_t cp = 0, n = 0;
    std::uint8_t sjis[2];
    std::uint32_t m = 0;
    if (!utf8_decode(bytes_of(host_path) + pos, remaining_of(host_path, pos), cp, n)) {
      n = 1;  // one "?" for each byte that is not part of a UTF-8 sequence
    } else {
      m = cp932_encode_char(cp, sjis);
    }
    if (m == 0) {
      out.push_back('?');
    } else {
      append_sjis(out, sjis, m);
    }
    pos += n;
  }
  return out;
}

}  // namespace rvx
