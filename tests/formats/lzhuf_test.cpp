// The LZHUF decoder on streams written by the tests' own coder: literals,
// matches (into the ring's initial spaces, overlapping their own output,
// reading across the ring's end), tree rebuilds, a last match that runs past
// the output's end; and on arbitrary bytes, where it must fill exactly its
// output and read nothing outside its input.
#include "formats/retro/lzhuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "formats/lzhuf_encoder.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes text_like(std::size_t n) {
  const std::string words[] = {"FAT ", "cluster ", "sector ", "directory ", "\r\n", "0123 ", "AUTOEXEC.BAT "};
  std::mt19937 rng(7);
  Bytes b;
  while (b.size() < n) {
    const std::string& w = words[rng() % std::size(words)];
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

// Decodes into a buffer with guard bytes on both sides; the guards must
// stay untouched.
Bytes decode(LzhufDecoder& decoder, const Bytes& stream, std::size_t length) {
  constexpr std::size_t kGuard = 64;
  Bytes out(length + 2 * kGuard, 0xA5);
  decoder.decode(stream, std::span<std::uint8_t>(out.data() + kGuard, length));
  for (std::size_t i = 0; i < kGuard; ++i) {
    EXPECT_EQ(out[i], 0xA5) << "wrote before the output";
    EXPECT_EQ(out[kGuard + length + i], 0xA5) << "wrote past the output";
  }
  return Bytes(out.begin() + kGuard, out.begin() + static_cast<std::ptrdiff_t>(kGuard + length));
}

// The flags name what a case must reach (true: its stream has it).
struct RoundTrip {
  const char* name;
  std::function<Bytes()> data;
  test::LzhufEncoder::Options options;
  bool matches;
  bool wraps;
  bool rebuilds;
};

const RoundTrip kRoundTrips[] = {
    {"TextWithRepeats", [] { return text_like(9000); }, {}, true, false, false},
    {"RunsOverlapTheirOwnOutput", [] { return Bytes(5000, 0x00); }, {}, true, false, false},
    {"SpacesMatchTheRingsStart", [] { return Bytes(600, ' '); }, {}, true, false, false},
    {"RepeatReadsAcrossTheRingsEnd",
     [] {
       Bytes head = random_bytes(40, 1);
       Bytes b = head;
       const Bytes middle = random_bytes(300, 2);
       b.insert(b.end(), middle.begin(), middle.end());
       // From its fourth byte, so that the match's source (ring bytes
       // 4084 on) runs across the ring's end.
       b.insert(b.end(), head.begin() + 3, head.end());
       return b;
     },
     {},
     true,
     true,
     false},
    {"RandomBytesRebuildTheTree", [] { return random_bytes(36864, 3); }, {}, false, false, true},
    {"MatchesAfterARebuild",
     [] {
       Bytes b = random_bytes(34000, 6);
       const Bytes text = text_like(20000);
       b.insert(b.end(), text.begin(), text.end());
       return b;
     },
     {},
     true,
     true,
     true},
    {"LastMatchRunsPastTheEnd", [] { return text_like(1000); }, {.overrun_last_match = true}, true, false, false},
    {"LiteralsOnly", [] { return text_like(2000); }, {.literals_only = true}, false, false, false},
};

class LzhufRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(LzhufRoundTrip, DecodesWhatWasCoded) {
  const RoundTrip& c = GetParam();
  const Bytes data = c.data();
  test::LzhufEncoder encoder;
  const Bytes stream = encoder.encode(data, c.options);
  // What the case is there to reach must occur in its stream.
  if (c.matches) {
    EXPECT_GT(encoder.stats.matches, 0u);
  }
  if (c.options.literals_only) {
    EXPECT_EQ(encoder.stats.matches, 0u);
  }
  if (c.wraps) {
    EXPECT_GT(encoder.stats.wrapping_matches, 0u);
  }
  if (c.options.overrun_last_match) {
    EXPECT_TRUE(encoder.stats.overran);
  }
  if (c.rebuilds) {
    EXPECT_GT(encoder.stats.rebuilds, 0u);
  }
  LzhufDecoder decoder;
  EXPECT_EQ(decode(decoder, stream, data.size()), data);
}

INSTANTIATE_TEST_SUITE_P(Streams, LzhufRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lzhuf, OneDecoderServesStreamAfterStream) {
  test::LzhufEncoder encoder;
  const Bytes a = text_like(20000);
  const Bytes b = random_bytes(3000, 9);
  const Bytes stream_a = encoder.encode(a);
  const Bytes stream_b = encoder.encode(b);
  LzhufDecoder reused;
  EXPECT_EQ(decode(reused, stream_a, a.size()), a);
  EXPECT_EQ(decode(reused, stream_b, b.size()), b);
  EXPECT_EQ(decode(reused, stream_a, a.size()), a);
}

// Input past its end reads as zero bits: a stream cut short decodes as the
// same stream followed by zero bytes, without reading past the cut.
TEST(Lzhuf, InputPastItsEndReadsAsZeroBits) {
  test::LzhufEncoder encoder;
  const Bytes stream = encoder.encode(text_like(4000));
  const Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));
  Bytes padded = cut;
  padded.resize(stream.size() * 4, 0);
  LzhufDecoder decoder;
  EXPECT_EQ(decode(decoder, cut, 4000), decode(decoder, padded, 4000));
}

TEST(Lzhuf, ArbitraryBytesFillExactlyTheOutput) {
  const Bytes inputs[] = {{}, {0xFF}, Bytes(1000, 0xFF), Bytes(1000, 0x00), random_bytes(5000, 4), random_bytes(17, 5)};
  LzhufDecoder decoder;
  for (const Bytes& input : inputs) {
    for (const std::size_t length : {std::size_t{1}, std::size_t{16384}, std::size_t{65535}}) {
      SCOPED_TRACE(std::to_string(input.size()) + " bytes into " + std::to_string(length));
      const Bytes out = decode(decoder, input, length);
      EXPECT_EQ(out.size(), length);
    }
  }
}

TEST(Lzhuf, PositionCodeRuns) {
  struct Row {
    std::uint8_t first_byte, upper, bits;
  };
  const Row rows[] = {{0x00, 0, 3},  {0x1F, 0, 3},  {0x20, 1, 4},  {0x2F, 1, 4},  {0x30, 2, 4},  {0x4F, 3, 4},
                      {0x50, 4, 5},  {0x57, 4, 5},  {0x58, 5, 5},  {0x8F, 11, 5}, {0x90, 12, 6}, {0xBF, 23, 6},
                      {0xC0, 24, 7}, {0xEF, 47, 7}, {0xF0, 48, 8}, {0xFF, 63, 8}};
  for (const Row& row : rows) {
    EXPECT_EQ(lzhuf_position_upper(row.first_byte), row.upper) << int(row.first_byte);
    EXPECT_EQ(lzhuf_position_code_bits(row.first_byte), row.bits) << int(row.first_byte);
  }
}

}  // namespace
}  // namespace rvx
