#include "text/json_writer.h"

#include <cstdio>

#include "text/cp932.h"
#include "text/unicode.h"

namespace rvx {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void append_utf8(std::string& out, std::uint32_t cp) {
  std::uint8_t bytes[4];
  out.append(reinterpret_cast<const char*>(bytes), utf8_encode(cp, bytes));
}

// One code point of JSON string content: the two that must be escaped, the
// control characters as \u00XX, everything else as UTF-8.
void append_char(std::string& out, std::uint32_t cp) {
  if (cp == '"' || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
  } else if (cp < 0x20 || cp == 0x7F) {
    append_u_escape(out, cp);
  } else {
    append_utf8(out, cp);
  }
}

// Printable ASCII other than the two escaped characters: the bulk of names
// and keys, copied as it stands (CP932 maps these bytes to themselves).
bool plain_ascii(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  escaped(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

void JsonWriter::escaped(std::string_view utf8) {
  out_ += '"';
  while (!utf8.empty()) {
    std::size_t run = 0;
    while (run < utf8.size() && plain_ascii(utf8[run])) ++run;
    out_.append(utf8.data(), run);
    utf8.remove_prefix(run);
    if (utf8.empty()) break;
    std::uint32_t cp = 0;
    std::uint32_t length = 0;
    if (!utf8_decode(reinterpret_cast<const std::uint8_t*>(utf8.data()), static_cast<std::uint32_t>(utf8.size()), cp,
                     length)) {
      append_u_escape(out_, 0xDC00 | static_cast<std::uint8_t>(utf8[0]));
      utf8.remove_prefix(1);
      continue;
    }
    append_char(out_, cp);
    utf8.remove_prefix(length);
  }
  out_ += '"';
}

JsonWriter& JsonWriter::string(std::string_view utf8) {
  before_value();
  escaped(utf8);
  return *this;
}

JsonWriter& JsonWriter::image_text(std::string_view sjis) {
  before_value();
  out_ += '"';
  std::size_t i = 0;
  while (i < sjis.size()) {
    if (plain_ascii(sjis[i])) {
      out_ += sjis[i++];
      continue;
    }
    const auto b0 = static_cast<std::uint8_t>(sjis[i]);
    std::uint32_t cp = kCp932Unmapped;
    std::size_t length = 1;
    if (is_sjis_lead_byte(b0) && i + 1 < sjis.size() && is_sjis_trail_byte(static_cast<std::uint8_t>(sjis[i + 1]))) {
      cp = cp932_code_to_unicode((static_cast<std::uint32_t>(b0) << 8) | static_cast<std::uint8_t>(sjis[i + 1]));
      length = 2;
    } else if (is_sjis_single_byte(b0)) {
      cp = cp932_code_to_unicode(b0);
    }
    if (cp == kCp932Unmapped) {
      for (std::size_t k = 0; k < length; ++k) append_u_escape(out_, 0xDC00 | static_cast<std::uint8_t>(sjis[i + k]));
    } else {
      append_char(out_, cp);
    }
    i += length;
  }
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::utf16_text(std::u16string_view text) {
  before_value();
  out_ += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t unit = text[i];
    if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      append_char(out_, combine_surrogates(unit, text[i + 1]));
      ++i;
    } else if (is_surrogate(unit)) {
      append_u_escape(out_, unit);
    } else {
      append_char(out_, unit);
    }
  }
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::signed_number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

bool JsonWriter::print() const {
  return std::fwrite(out_.data(), 1, out_.size(), stdout) == out_.size() && std::fputc('\n', stdout) != EOF;
}

}  // namespace rvx
