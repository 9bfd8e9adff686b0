#include "text/cp932.h"

#include <iconv.h>

#include <memory>

namespace rvx {
namespace {

constexpr std::uint16_t kNoEntry = 0xFFFF;  // U+FFFF is no character; 0xFFFF no code
constexpr std::size_t kTableSize = 0x10000;

struct Cp932Tables {
  std::uint16_t to_unicode[kTableSize];    // indexed by code
  std::uint16_t from_unicode[kTableSize];  // indexed by BMP value
};

// One iconv descriptor, closed when the table build is done.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts the whole input or nothing; returns the output byte count, or
  // -1 when the input is not consumed completely.
  int convert(const std::uint8_t* in, std::size_t in_length, std::uint8_t* out, std::size_t out_capacity) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* in_ptr = const_cast<char*>(reinterpret_cast<const char*>(in));
    char* out_ptr = reinterpret_cast<char*>(out);
    std::size_t in_left = in_length, out_left = out_capacity;
    if (iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1) || in_left != 0) return -1;
    return static_cast<int>(out_capacity - out_left);
  }

 private:
  iconv_t cd_;
};

// The Unicode value of one code as the converter sees it, or kNoEntry when it
// does not map to exactly one BMP character.
std::uint16_t decode_with(Converter& decoder, std::uint32_t code) {
  std::uint8_t in[2];
  std::size_t n = 0;
  if (code > 0xFF) in[n++] = static_cast<std::uint8_t>(code >> 8);
  in[n++] = static_cast<std::uint8_t>(code);
  std::uint8_t out[8];
  if (decoder.convert(in, n, out, sizeof out) != 2) return kNoEntry;
  const std::uint16_t unit = static_cast<std::uint16_t>(out[0] | (out[1] << 8));
  return (unit >= 0xD800 && unit <= 0xDFFF) ? kNoEntry : unit;
}

std::uint16_t encode_with(Converter& encoder, std::uint16_t unit) {
  const std::uint8_t in[2] = {static_cast<std::uint8_t>(unit), static_cast<std::uint8_t>(unit >> 8)};
  std::uint8_t out[4];
  const int n = encoder.convert(in, 2, out, sizeof out);
  if (n == 1) return out[0];
  if (n == 2) return static_cast<std::uint16_t>((out[0] << 8) | out[1]);
  return kNoEntry;
}

void add_code(Cp932Tables& t, Converter& decoder, Converter& encoder, std::uint32_t code) {
  const std::uint16_t unit = decode_with(decoder, code);
  if (unit == kNoEntry) return;
  t.to_unicode[code] = unit;
  if (t.from_unicode[unit] != kNoEntry) return;
  // Of codes sharing a character, the converter's own choice is stored; a
  // choice that does not decode back to the character is not trusted.
  std::uint16_t preferred = encode_with(encoder, unit);
  if (preferred == kNoEntry || decode_with(decoder, preferred) != unit) preferred = static_cast<std::uint16_t>(code);
  t.from_unicode[unit] = preferred;
}

std::unique_ptr<Cp932Tables> build_tables() {
  auto t = std::make_unique<Cp932Tables>();
  for (std::size_t i = 0; i < kTableSize; ++i) t->to_unicode[i] = t->from_unicode[i] = kNoEntry;
  Converter decoder("UTF-16LE", "CP932");
  Converter encoder("CP932", "UTF-16LE");
  if (!decoder.ok() || !encoder.ok()) return t;
  for (std::uint32_t b = 0; b <= 0xFF; ++b) {
    if (is_sjis_single_byte(static_cast<std::uint8_t>(b))) add_code(*t, decoder, encoder, b);
  }
  for (std::uint32_t lead = 0x81; lead <= 0xFC; ++lead) {
    if (!is_sjis_lead_byte(static_cast<std::uint8_t>(lead))) continue;
    for (std::uint32_t trail = 0x40; trail <= 0xFC; ++trail) {
      if (is_sjis_trail_byte(static_cast<std::uint8_t>(trail))) add_code(*t, decoder, encoder, (lead << 8) | trail);
    }
  }
  return t;
}

const Cp932Tables& tables() {
  static const std::unique_ptr<Cp932Tables> instance = build_tables();
  return *instance;
}

}  // namespace

std::uint32_t cp932_code_to_unicode(std::uint32_t code) {
  if (code >= kTableSize) return kCp932Unmapped;
  const std::uint16_t unit = tables().to_unicode[code];
  return unit == kNoEntry ? kCp932Unmapped : unit;
}

std::uint32_t unicode_to_cp932_code(std::uint32_t cp) {
  if (cp >= kTableSize) return kCp932Unmapped;
  const std::uint16_t code = tables().from_unicode[cp];
  return code == kNoEntry ? kCp932Unmapped : code;
}

bool cp932_decode_char(const std::uint8_t* p, std::uint32_t remaining, std::uint32_t& cp, std::uint32_t& length) {
  if (remaining == 0) return false;
  std::uint32_t code = 0;
  if (is_sjis_single_byte(p[0])) {
    code = p[0];
    length = 1;
  } else if (is_sjis_lead_byte(p[0]) && remaining >= 2 && is_sjis_trail_byte(p[1])) {
    code = (static_cast<std::uint32_t>(p[0]) << 8) | p[1];
    length = 2;
  } else {
    return false;
  }
  cp = cp932_code_to_unicode(code);
  return cp != kCp932Unmapped;
}

std::uint32_t cp932_encode_char(std::uint32_t cp, std::uint8_t out[2]) {
  const std::uint32_t code = unicode_to_cp932_code(cp);
  if (code == kCp932Unmapped) return 0;
  if (code <= 0xFF) {
    out[0] = static_cast<std::uint8_t>(code);
    return 1;
  }
  out[0] = static_cast<std::uint8_t>(code >> 8);
  out[1] = static_cast<std::uint8_t>(code);
  return 2;
}

}  // namespace rvx
