// The LZHUF decoder on arbitrary payloads: it must fill exactly the output
// asked for, read nothing outside the payload (the sanitizers watch the
// exact-size copy it is given), and decode the same payload to the same
// bytes whatever stream the decoder served before.
#include <algorithm>
#include <memory>
#include <vector>

#include "formats/retro/lzhuf.h"
#include "fuzz/harnesses.h"

namespace rvx::fuzz {

std::string check_lzhuf(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return {};
  // The first two bytes give the output's length, as a block header would.
  const std::size_t length = std::max<std::size_t>(1, bytes[0] | std::size_t{bytes[1]} << 8);
  const std::vector<std::uint8_t> payload(bytes + 2, bytes + size);
  constexpr std::size_t kGuard = 16;
  constexpr std::uint8_t kMark = 0xA5;
  std::vector<std::uint8_t> first(length + 2 * kGuard, kMark);
  std::vector<std::uint8_t> again(length, 0);
  auto decoder = std::make_unique<LzhufDecoder>();
  decoder->decode(payload, std::span<std::uint8_t>(first.data() + kGuard, length));
  for (std::size_t i = 0; i < kGuard; ++i) {
    if (first[i] != kMark || first[kGuard + length + i] != kMark) return "the decoder wrote outside its output";
  }
  // Another stream in between: the same payload must decode the same.
  const std::vector<std::uint8_t> other(payload.rbegin(), payload.rend());
  std::vector<std::uint8_t> scratch(4096);
  decoder->decode(other, scratch);
  decoder->decode(payload, again);
  if (!std::equal(again.begin(), again.end(), first.begin() + kGuard)) {
    return "the same payload decoded differently after another stream";
  }
  return {};
}

}  // namespace rvx::fuzz
