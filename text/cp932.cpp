#include "text/cp932.h"

#include <iconv.h>

#include <memory>
#include <vector>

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

  // Converts as much of the input as the converter takes, from a reset
  // state. Answers the input bytes consumed and the output bytes made; the
  // input is consumed completely unless a sequence in it has no mapping.
  void convert(const std::uint8_t* in, std::size_t in_length, std::uint8_t* out, std::size_t out_capacity,
               std::size_t& consumed, std::size_t& produced) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* in_ptr = const_cast<char*>(reinterpret_cast<const char*>(in));
    char* out_ptr = reinterpret_cast<char*>(out);
    std::size_t in_left = in_length, out_left = out_capacity;
    iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left);
    consumed = in_length - in_left;
    produced = out_capacity - out_left;
  }

 private:
  iconv_t cd_;
};

bool is_surrogate_unit(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

std::uint16_t unit_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void put_code(std::uint32_t code, std::vector<std::uint8_t>& bytes) {
  if (code > 0xFF) bytes.push_back(static_cast<std::uint8_t>(code >> 8));
  bytes.push_back(static_cast<std::uint8_t>(code));
}

// The Unicode value of one code as the converter sees it, or kNoEntry when it
// does not map to exactly one BMP character.
std::uint16_t decode_with(Converter& decoder, std::uint32_t code) {
  std::vector<std::uint8_t> in;
  put_code(code, in);
  std::uint8_t out[8];
  std::size_t consumed = 0, produced = 0;
  decoder.convert(in.data(), in.size(), out, sizeof out, consumed, produced);
  if (consumed != in.size() || produced != 2 || is_surrogate_unit(unit_at(out))) return kNoEntry;
  return unit_at(out);
}

// Decodes a row of codes of one width (single bytes, or the codes of one lead
// byte) with as few converter calls as the row allows: one for a row that
// maps completely, and one more after each code without a mapping. A stretch
// whose output is not one BMP character per code is decoded code by code.
void decode_row(Converter& decoder, const std::vector<std::uint32_t>& codes, std::uint32_t width,
                std::uint16_t* units) {
  std::vector<std::uint8_t> in;
  for (const std::uint32_t code : codes) put_code(code, in);
  std::vector<std::uint8_t> out(4 * in.size() + 8);
  std::size_t from = 0;  // the first code not yet decoded
  while (from < codes.size()) {
    std::size_t consumed = 0, produced = 0;
    decoder.convert(in.data() + from * width, in.size() - from * width, out.data(), out.size(), consumed, produced);
    const std::size_t whole = consumed / width;  // codes the call got through
    bool aligned = consumed % width == 0 && produced == 2 * whole;
    for (std::size_t k = 0; aligned && k < whole; ++k) aligned = !is_surrogate_unit(unit_at(&out[2 * k]));
    if (!aligned) {
      for (std::size_t k = from; k < codes.size(); ++k) units[k] = decode_with(decoder, codes[k]);
      return;
    }
    for (std::size_t k = 0; k < whole; ++k) units[from + k] = unit_at(&out[2 * k]);
    from += whole;
    if (from < codes.size()) units[from++] = kNoEntry;  // the converter stopped at it
  }
}

std::uint16_t encode_with(Converter& encoder, std::uint16_t unit) {
  const std::uint8_t in[2] = {static_cast<std::uint8_t>(unit), static_cast<std::uint8_t>(unit >> 8)};
  std::uint8_t out[4];
  std::size_t consumed = 0, produced = 0;
  encoder.convert(in, 2, out, sizeof out, consumed, produced);
  if (consumed != 2) return kNoEntry;
  if (produced == 1) return out[0];
  if (produced == 2) return static_cast<std::uint16_t>((out[0] << 8) | out[1]);
  return kNoEntry;
}

// The converter's codes for a list of characters, in one call when every
// one of them encodes; otherwise character by character. The output is cut
// into codes by their lead bytes; a cut that does not give one code per
// character also falls back.
void encode_units(Converter& encoder, const std::vector<std::uint16_t>& units, std::uint16_t* codes) {
  std::vector<std::uint8_t> in;
  for (const std::uint16_t u : units) {
    in.push_back(static_cast<std::uint8_t>(u));
    in.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  std::vector<std::uint8_t> out(2 * units.size() + 8);
  std::size_t consumed = 0, produced = 0;
  encoder.convert(in.data(), in.size(), out.data(), out.size(), consumed, produced);
  bool whole = consumed == in.size();
  std::size_t pos = 0;
  for (std::size_t n = 0; whole && n < units.size(); ++n) {
    const std::size_t length = pos < produced && is_sjis_lead_byte(out[pos]) ? 2 : 1;
    if (pos + length > produced) {
      whole = false;
    } else {
      codes[n] = length == 2 ? static_cast<std::uint16_t>((out[pos] << 8) | out[pos + 1]) : out[pos];
      pos += length;
    }
  }
  if (whole && pos == produced) return;
  for (std::size_t k = 0; k < units.size(); ++k) codes[k] = encode_with(encoder, units[k]);
}

// A character's code to be: the converter's own code for it, unless that
// turns out not to decode back to it; then the code first seen for it.
struct PendingCode {
  std::uint16_t unit;
  std::uint16_t preferred;
  std::uint16_t first_seen;
};

// One row of codes into the tables: every code that decodes gets its
// character; a character seen for the first time is asked its code from
// the converter (settled once every row is decoded). Of codes sharing a
// character, the first one seen decides when the converter's choice does
// not decode back.
void add_row(Cp932Tables& t, Converter& decoder, Converter& encoder, const std::vector<std::uint32_t>& codes,
             std::uint32_t width, std::vector<PendingCode>& pending) {
  std::vector<std::uint16_t> units(codes.size());
  decode_row(decoder, codes, width, units.data());
  std::vector<std::uint16_t> fresh;
  std::vector<std::uint16_t> first_seen;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    if (units[k] == kNoEntry) continue;
    t.to_unicode[codes[k]] = units[k];
    if (t.from_unicode[units[k]] != kNoEntry) continue;
    t.from_unicode[units[k]] = static_cast<std::uint16_t>(codes[k]);
    fresh.push_back(units[k]);
    first_seen.push_back(static_cast<std::uint16_t>(codes[k]));
  }
  std::vector<std::uint16_t> preferred(fresh.size());
  encode_units(encoder, fresh, preferred.data());
  for (std::size_t k = 0; k < fresh.size(); ++k) pending.push_back({fresh[k], preferred[k], first_seen[k]});
}

std::unique_ptr<Cp932Tables> build_tables() {
  auto t = std::make_unique<Cp932Tables>();
  for (std::size_t i = 0; i < kTableSize; ++i) t->to_unicode[i] = t->from_unicode[i] = kNoEntry;
  Converter decoder("UTF-16LE", "CP932");
  Converter encoder("CP932", "UTF-16LE");
  if (!decoder.ok() || !encoder.ok()) return t;
  std::vector<PendingCode> pending;
  std::vector<std::uint32_t> row;
  for (std::uint32_t b = 0; b <= 0xFF; ++b) {
    if (is_sjis_single_byte(static_cast<std::uint8_t>(b))) row.push_back(b);
  }
  add_row(*t, decoder, encoder, row, 1, pending);
  for (std::uint32_t lead = 0x81; lead <= 0xFC; ++lead) {
    if (!is_sjis_lead_byte(static_cast<std::uint8_t>(lead))) continue;
    row.clear();
    for (std::uint32_t trail = 0x40; trail <= 0xFC; ++trail) {
      if (is_sjis_trail_byte(static_cast<std::uint8_t>(trail))) row.push_back((lead << 8) | trail);
    }
    add_row(*t, decoder, encoder, row, 2, pending);
  }
  // A preferred code is trusted only when it decodes back to its character.
  for (const PendingCode& p : pending) {
    const bool round_trips = p.preferred != kNoEntry && t->to_unicode[p.preferred] == p.unit;
    t->from_unicode[p.unit] = round_trips ? p.preferred : p.first_seen;
  }
  return t;
}

const Cp932Tables& tables() {
  static const std::unique_ptr<Cp932Tables> instance = build_tables();
  return *instance;
}

}  // namespace

// ASCII is itself in the code page (0x5C and 0x7E included), so names and
// paths of ASCII alone never need the tables built.
constexpr std::uint32_t kAsciiEnd = 0x80;

std::uint32_t cp932_code_to_unicode(std::uint32_t code) {
  if (code < kAsciiEnd) return code;
  if (code >= kTableSize) return kCp932Unmapped;
  const std::uint16_t unit = tables().to_unicode[code];
  return unit == kNoEntry ? kCp932Unmapped : unit;
}

std::uint32_t unicode_to_cp932_code(std::uint32_t cp) {
  if (cp < kAsciiEnd) return cp;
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
