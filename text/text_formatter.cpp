// format_text: printf-like assembly of text in any encoding, with %t for a
// TextSlice. Arguments come as a typed list instead of C variable
// arguments; each conversion checks that it gets the kind it needs.
#include <climits>
#include <cstring>

#include "text/text_format.h"

namespace rvx {
namespace {

// Every letter that ends a conversion; the ones handled are d i u x X s c w t.
constexpr const char* kConversionLetters = "dicCouxXeEfFgGaAsSpwt";

struct Conversion {
  char letter = 0;
  int width = -1;  // -1: none
  bool zero_pad = false;
};

class ArgReader {
 public:
  explicit ArgReader(std::span<const FormatArg> args) : args_(args) {}
  const FormatArg* next(FormatArg::Kind kind) {
    if (next_ >= args_.size() || args_[next_].kind != kind) return nullptr;
    return &args_[next_++];
  }
  // A text argument: the pointer or slice, then its encoding.
  bool next_text(FormatArg::Kind kind, const FormatArg*& text, TextEncoding& encoding) {
    text = next(kind);
    const FormatArg* e = text != nullptr ? next(FormatArg::Kind::Encoding) : nullptr;
    if (e == nullptr) return false;
    const int value = static_cast<int>(e->encoding);
    if (value < 0 || value >= kTextEncodingCount) return false;
    encoding = e->encoding;
    return true;
  }

 private:
  std::span<const FormatArg> args_;
  std::size_t next_ = 0;
};

bool ascii_of(TextEncoding encoding, TextSlice text, std::uint32_t pos, std::uint32_t n, std::uint8_t& c) {
  return ascii_value(encoding, text.data + pos, n, c);
}

// The width text between % and the letter: an optional leading 0 (zero
// padding), then a decimal number.
bool parse_width(TextSlice text, TextEncoding encoding, Conversion& conversion) {
  if (text.empty()) return true;
  std::uint8_t first = 0;
  const std::uint32_t n = text_step(encoding, text, 0);
  if (ascii_of(encoding, text, 0, n, first) && first == '0') {
    conversion.zero_pad = true;
    text = TextSlice(text.data + n, text.length - n);
    if (text.empty()) return false;  // a lone 0 is no width
  }
  std::uint32_t width = 0;
  if (!parse_decimal32(encoding, text, width) || width > INT_MAX) return false;
  conversion.width = static_cast<int>(width);
  return true;
}

// Reads the conversion after the % at `pos`; `pos` moves past its letter.
bool parse_conversion(TextSlice format, TextEncoding encoding, std::uint32_t& pos, Conversion& conversion) {
  const std::uint32_t width_start = pos;
  while (pos < format.length) {
    const std::uint32_t n = text_step(encoding, format, pos);
    std::uint8_t c = 0;
    if (ascii_of(encoding, format, pos, n, c) && c != 0 && std::strchr(kConversionLetters, c) != nullptr) {
      conversion.letter = static_cast<char>(c);
      const TextSlice width(format.data + width_start, pos - width_start);
      pos += n;
      return parse_width(width, encoding, conversion);
    }
    pos += n;
  }
  return false;  // no letter in the rest of the format
}

bool append_converted(TextBuffer& out, TextEncoding out_encoding, TextEncoding encoding, TextSlice text) {
  return convert_text(out_encoding, &out, encoding, text) >= 0;
}

bool run_conversion(const Conversion& conv, ArgReader& args, TextBuffer& out, TextEncoding out_encoding) {
  const FormatArg* arg = nullptr;
  TextEncoding encoding = TextEncoding::ShiftJis;
  switch (conv.letter) {
    case 'd':
    case 'i':
      arg = args.next(FormatArg::Kind::Number);
      return arg && format_signed32(static_cast<std::int32_t>(arg->number), out, out_encoding);
    case 'u':
    case 'x':
    case 'X':
      arg = args.next(FormatArg::Kind::Number);
      return arg && format_unsigned(static_cast<std::uint32_t>(arg->number), conv.width, conv.letter == 'u' ? 10 : 16,
                                    out, conv.zero_pad, conv.letter == 'X', out_encoding);
    case 'w':
      arg = args.next(FormatArg::Kind::Number);
      return arg && format_signed64(out, arg->number, out_encoding);
    case 'c':
      arg = args.next(FormatArg::Kind::Number);
      return arg && arg->number >= 0 && arg->number < 0x80 &&
             buffer_append_ascii(out, out_encoding, static_cast<std::uint8_t>(arg->number));
    case 's': {
      if (!args.next_text(FormatArg::Kind::Pointer, arg, encoding) || arg->pointer == nullptr) return false;
      TextSlice text;
      text_from_cstring(encoding, text, arg->pointer);
      return append_converted(out, out_encoding, encoding, text);
    }
    case 't':
      return args.next_text(FormatArg::Kind::Slice, arg, encoding) &&
             append_converted(out, out_encoding, encoding, arg->slice);
    default:
      return false;  // o C e E f F g G a A S p are not supported
  }
}

}  // namespace

bool format_text(std::span<const FormatArg> args, TextBuffer& out, TextEncoding out_encoding, const void* format,
                 TextEncoding format_encoding) {
  TextSlice fmt;
  text_from_cstring(format_encoding, fmt, format);
  ArgReader reader(args);
  std::uint32_t literal = 0;  // start of the literal text not yet written
  for (std::uint32_t pos = 0; pos < fmt.length;) {
    const std::uint32_t n = text_step(format_encoding, fmt, pos);
    std::uint8_t c = 0;
    if (!ascii_of(format_encoding, fmt, pos, n, c) || c != '%') {
      pos += n;
      continue;
    }
    if (!append_converted(out, out_encoding, format_encoding, TextSlice(fmt.data + literal, pos - literal))) {
      return false;
    }
    pos += n;
    const std::uint32_t m = pos < fmt.length ? text_step(format_encoding, fmt, pos) : 0;
    if (m != 0 && ascii_of(format_encoding, fmt, pos, m, c) && c == '%') {
      if (!buffer_append_ascii(out, out_encoding, '%')) return false;
      pos += m;
    } else {
      Conversion conversion;
      if (!parse_conversion(fmt, format_encoding, pos, conversion) ||
          !run_conversion(conversion, reader, out, out_encoding)) {
        return false;
      }
    }
    literal = pos;
  }
  return append_converted(out, out_encoding, format_encoding, TextSlice(fmt.data + literal, fmt.length - literal)) &&
         buffer_terminate(out_encoding, out);
}

}  // namespace rvx
