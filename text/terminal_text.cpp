#include "text/terminal_text.h"

#include <cstdint>

#include "text/cp932.h"
#include "text/unicode.h"

namespace rvx {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool image_text_for_terminal = false;
bool unicode_text_for_terminal = false;

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void put_escaped(std::uint32_t byte, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[(byte >> 4) & 0xF];
  out += kHex[byte & 0xF];
}

}  // namespace

// One code (a byte, or lead << 8 | trail) as UTF-8, a control character
// escaped by its bytes.
void TerminalTextDecoder::put_code(std::uint32_t code, std::string& out) const {
  const std::uint32_t cp = cp932_code_to_unicode(code);
  if (cp == kCp932Unmapped) {
    out += kReplacement;
  } else if (is_control(cp)) {
    if (code > 0xFF) put_escaped(code >> 8, out);
    put_escaped(code & 0xFF, out);
  } else {
    std::uint8_t utf8[4];
    const std::uint32_t n = utf8_encode(cp, utf8);
    out.append(reinterpret_cast<const char*>(utf8), n);
  }
}

// One byte inside a passage: a whole UTF-8 sequence is written once its
// last byte is there, a control character escaped by its bytes.
void TerminalTextDecoder::feed_passage(std::uint8_t b, std::string& out) {
  if (!pending_utf8_.empty() && (b & 0xC0) != 0x80) {
    out += kReplacement;  // the sequence broke off; this byte starts anew
    pending_utf8_.clear();
  }
  if (pending_utf8_.empty() && utf8_sequence_length(b) == 0) {
    out += kReplacement;
    return;
  }
  pending_utf8_.push_back(static_cast<char>(b));
  const auto have = static_cast<std::uint32_t>(pending_utf8_.size());
  if (have < utf8_sequence_length(static_cast<std::uint8_t>(pending_utf8_[0]))) return;
  std::uint32_t cp = 0, length = 0;
  const bool decoded = utf8_decode(reinterpret_cast<const std::uint8_t*>(pending_utf8_.data()), have, cp, length);
  if (!decoded) {
    out += kReplacement;
  } else if (is_control(cp)) {
    for (const char c : pending_utf8_) put_escaped(static_cast<std::uint8_t>(c), out);
  } else {
    out += pending_utf8_;
  }
  pending_utf8_.clear();
}

// Closes a passage: a sequence left unfinished shows as U+FFFD.
void TerminalTextDecoder::end_passage(std::string& out) {
  if (!pending_utf8_.empty()) out += kReplacement;
  pending_utf8_.clear();
  in_passage_ = false;
}

void TerminalTextDecoder::feed(std::string_view bytes, std::string& out) {
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (utf8_ && c == kUnicodePassage) {
      if (pending_lead_ >= 0) out += kReplacement;
      pending_lead_ = -1;
      if (in_passage_) {
        end_passage(out);
      } else {
        in_passage_ = true;
      }
      continue;
    }
    if (in_passage_) {
      if (c != '\n') {
        feed_passage(b, out);
        continue;
      }
      end_passage(out);  // a passage never runs past its line
    }
    if (!utf8_) {
      // Control bytes never occur inside a two-byte character.
      if (is_control(b) && b < 0x80 && b != '\n' && b != '\t') {
        put_escaped(b, out);
      } else {
        out += c;
      }
      continue;
    }
    if (pending_lead_ >= 0) {
      const auto lead = static_cast<std::uint32_t>(pending_lead_);
      pending_lead_ = -1;
      if (is_sjis_trail_byte(b)) {
        put_code(lead << 8 | b, out);
        continue;
      }
      out += kReplacement;  // a lead byte without its trail; `b` starts anew
    }
    if (b == '\n' || b == '\t') {
      out += c;
    } else if (is_sjis_lead_byte(b)) {
      pending_lead_ = b;
    } else if (is_sjis_single_byte(b)) {
      put_code(b, out);
    } else {
      out += kReplacement;
    }
  }
}

void TerminalTextDecoder::finish(std::string& out) {
  if (pending_lead_ >= 0) out += kReplacement;
  pending_lead_ = -1;
  if (in_passage_) end_passage(out);
}

bool locale_name_is_utf8(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view codeset = name.substr(dot + 1, name.find('@', dot) - dot - 1);
  std::string plain;
  for (const char c : codeset) {
    if (c >= 'A' && c <= 'Z') {
      plain += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      plain += c;
    }
  }
  return plain == "utf8";
}

void set_image_text_for_terminal(bool on) { image_text_for_terminal = on; }

std::string shown_image_text(std::string_view image_text) {
  if (!image_text_for_terminal) return std::string(image_text);
  std::string out;
  out.reserve(image_text.size());
  for (const char c : image_text) {
    // Neither is ever the trail byte of a two-byte character.
    if (c == '\n' || c == '\t') {
      put_escaped(static_cast<std::uint8_t>(c), out);
    } else {
      out += c;
    }
  }
  return out;
}

void set_unicode_text_for_terminal(bool on) { unicode_text_for_terminal = on; }

std::string shown_unicode_text(std::u16string_view utf16) {
  if (!unicode_text_for_terminal || utf16.empty()) return {};
  std::string out(1, kUnicodePassage);
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    std::uint32_t cp = utf16[i];
    if (is_high_surrogate(cp) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
      cp = combine_surrogates(cp, utf16[++i]);
    }
    std::uint8_t bytes[4];
    const std::uint32_t n = utf8_encode(cp, bytes);
    if (n == 0) return {};  // a lone surrogate: no text to show
    if (is_control(cp)) {
      for (std::uint32_t k = 0; k < n; ++k) put_escaped(bytes[k], out);
    } else {
      out.append(reinterpret_cast<const char*>(bytes), n);
    }
  }
  out += kUnicodePassage;
  return out;
}

}  // namespace rvx
