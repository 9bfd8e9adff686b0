// The code-page tables are built from the C library's converter a row at a
// time. They must hold exactly what asking the converter one code at a time
// gives: the same mappings, the same refusals, and for characters with more
// than one code the converter's own choice (when it decodes back), else the
// lowest code. The reference below asks code by code.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <vector>

#include "text/cp932.h"

namespace rvx {
namespace {

class OneByOne {
 public:
  OneByOne(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~OneByOne() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Output bytes of the whole input, or an empty vector when the input is not
  // taken completely.
  std::vector<std::uint8_t> convert(std::vector<std::uint8_t> in) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::vector<std::uint8_t> out(16);
    char* ip = reinterpret_cast<char*>(in.data());
    char* op = reinterpret_cast<char*>(out.data());
    std::size_t il = in.size(), ol = out.size();
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1) || il != 0) return {};
    out.resize(out.size() - ol);
    return out;
  }

 private:
  iconv_t cd_;
};

std::vector<std::uint8_t> code_bytes(std::uint32_t code) {
  if (code > 0xFF) return {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  return {static_cast<std::uint8_t>(code)};
}

bool valid_code(std::uint32_t code) {
  if (code <= 0xFF) return is_sjis_single_byte(static_cast<std::uint8_t>(code));
  return is_sjis_lead_byte(static_cast<std::uint8_t>(code >> 8)) && is_sjis_trail_byte(static_cast<std::uint8_t>(code));
}

TEST(Cp932Tables, EqualTheConverterAskedCodeByCode) {
  OneByOne decoder("UTF-16LE", "CP932");
  OneByOne encoder("CP932", "UTF-16LE");
  ASSERT_TRUE(decoder.ok() && encoder.ok());
  std::vector<std::uint32_t> to_unicode(0x10000, kCp932Unmapped);
  std::vector<std::uint32_t> from_unicode(0x10000, kCp932Unmapped);
  std::vector<std::uint32_t> codes;  // valid codes in table order
  for (std::uint32_t c = 0; c <= 0xFF; ++c) {
    if (valid_code(c)) codes.push_back(c);
  }
  for (std::uint32_t c = 0x100; c <= 0xFFFF; ++c) {
    if (valid_code(c)) codes.push_back(c);
  }
  for (const std::uint32_t code : codes) {
    const std::vector<std::uint8_t> out = decoder.convert(code_bytes(code));
    if (out.size() != 2) continue;
    const std::uint32_t u = out[0] | (out[1] << 8);
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    to_unicode[code] = u;
  }
  for (const std::uint32_t code : codes) {
    const std::uint32_t u = to_unicode[code];
    if (u == kCp932Unmapped || from_unicode[u] != kCp932Unmapped) continue;
    const std::vector<std::uint8_t> enc =
        encoder.convert({static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8)});
    std::uint32_t preferred = kCp932Unmapped;
    if (enc.size() == 1) preferred = enc[0];
    if (enc.size() == 2) preferred = (enc[0] << 8) | enc[1];
    const std::vector<std::uint8_t> again =
        preferred == kCp932Unmapped ? std::vector<std::uint8_t>{} : decoder.convert(code_bytes(preferred));
    const bool back = again.size() == 2 && static_cast<std::uint32_t>(again[0] | (again[1] << 8)) == u;
    from_unicode[u] = back ? preferred : code;
  }
  std::size_t mapped = 0;
  for (std::uint32_t i = 0; i <= 0xFFFF; ++i) {
    ASSERT_EQ(cp932_code_to_unicode(i), to_unicode[i]) << "code " << std::hex << i;
    ASSERT_EQ(unicode_to_cp932_code(i), from_unicode[i]) << "character " << std::hex << i;
    if (to_unicode[i] != kCp932Unmapped) ++mapped;
  }
  EXPECT_GT(mapped, 9000u);
}

}  // namespace
}  // namespace rvx
