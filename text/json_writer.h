// A JSON document built in memory and written out whole: one document per
// run, UTF-8 always. Image text (Shift_JIS) is converted from CP932 here; a
// byte that does not convert is written as the escape \udcXX (XX its value),
// so that no byte of a name is ever dropped and none is mistaken for a
// character it is not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rvx {

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member of the object being written.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view utf8);         // host or program text, UTF-8
  JsonWriter& image_text(std::string_view sjis);     // image text, CP932
  JsonWriter& utf16_text(std::u16string_view text);  // a long name; a lone surrogate as \uXXXX
  JsonWriter& number(std::uint64_t value);
  JsonWriter& signed_number(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  // The document so far; complete once every object and array is closed.
  const std::string& text() const { return out_; }
  // Writes the document and a newline to standard output; false when it
  // could not be written.
  bool print() const;

 private:
  void before_value();
  void escaped(std::string_view utf8);

  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace rvx
