// Text for a UTF-8 terminal. Everything the program writes is Shift_JIS;
// a terminal whose character set is UTF-8 gets it decoded, and never a raw
// control character from an image (an escape sequence in a file name could
// move the cursor or retitle the window). Anything else gets the bytes
// unchanged.
#pragma once

#include <string>
#include <string_view>

namespace rvx {

// Output for a terminal, piece by piece as it is written. Line feeds and
// tabs (the lines and fields of the output) pass; every other control
// character shows as \xNN. For a UTF-8 terminal the Shift_JIS text is
// decoded, a byte sequence that CP932 cannot decode showing as U+FFFD; a
// terminal of another character set gets the other bytes as they are.
// For a UTF-8 terminal, text between two kUnicodePassage (NUL) bytes (or from one
// to the line's end) is UTF-8 and passes as such: the names that Shift_JIS
// cannot spell. Its control characters show as \xNN all the same, and a
// sequence that is not UTF-8 as U+FFFD.
class TerminalTextDecoder {
 public:
  explicit TerminalTextDecoder(bool utf8) : utf8_(utf8) {}

  // Appends the UTF-8 form of `bytes` to `out`. A lead byte at the end
  // waits for its trail byte in the next piece.
  void feed(std::string_view bytes, std::string& out);
  // The end of the output: a lead byte still waiting shows as U+FFFD.
  void finish(std::string& out);

 private:
  void put_code(std::uint32_t code, std::string& out) const;
  void feed_passage(std::uint8_t b, std::string& out);
  void end_passage(std::string& out);
  bool utf8_;
  int pending_lead_ = -1;
  bool in_passage_ = false;
  std::string pending_utf8_;  // the bytes so far of a sequence in a passage
};

// Whether a locale name (language_TERRITORY.codeset@modifier, as in LANG)
// names UTF-8 as its character set: "C.UTF-8", "ja_JP.utf8". The codeset is
// compared as the C library compares it, case and punctuation aside. For a
// terminal whose locale is set but not installed, the name is all there is.
bool locale_name_is_utf8(std::string_view name);

// Whether text from an image is being shown on a terminal (set once by the
// front end). Then image text has its line feeds and tabs escaped as \xNN
// too, so that a name holding one cannot break or forge a line; otherwise
// it is printed as it stands.
void set_image_text_for_terminal(bool on);
std::string shown_image_text(std::string_view image_text);

// NUL: text printed as C strings (messages, names from zero-terminated
// records) never holds it, so only a passage can.
constexpr char kUnicodePassage = '\0';
// Whether standard output is a UTF-8 terminal (set once by the front end):
// then a name held in UTF-16 is shown as itself, in a passage; with control
// characters escaped as image text is at a terminal. Otherwise, and for a
// name that is empty or not valid UTF-16, the empty string: the caller shows its
// Shift_JIS form; a line holding a passage is written by its length.
void set_unicode_text_for_terminal(bool on);
std::string shown_unicode_text(std::u16string_view utf16);

}  // namespace rvx
