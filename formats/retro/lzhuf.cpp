// The LZHUF decoder (see lzhuf.h).
#include "formats/retro/lzhuf.h"

#include <algorithm>

namespace rvx {

std::uint8_t lzhuf_position_upper(std::uint8_t b) {
  if (b < 0x20) return 0;
  if (b < 0x50) return static_cast<std::uint8_t>(1 + (b - 0x20) / 16);
  if (b < 0x90) return static_cast<std::uint8_t>(4 + (b - 0x50) / 8);
  if (b < 0xC0) return static_cast<std::uint8_t>(12 + (b - 0x90) / 4);
  if (b < 0xF0) return static_cast<std::uint8_t>(24 + (b - 0xC0) / 2);
  return static_cast<std::uint8_t>(48 + (b - 0xF0));
}

std::uint8_t lzhuf_position_code_bits(std::uint8_t b) {
  if (b < 0x20) return 3;
  if (b < 0x50) return 4;
  if (b < 0x90) return 5;
  if (b < 0xC0) return 6;
  if (b < 0xF0) return 7;
  return 8;
}

// Every symbol starts with frequency 1; the internal nodes pair the nodes
// below them two by two, in order.
void LzhufTree::reset() {
  for (std::uint32_t s = 0; s < kLzhufSymbols; ++s) {
    frequency_[s] = 1;
    child_[s] = s + kLzhufNodes;
    parent_[s + kLzhufNodes] = s;
  }
  for (std::uint32_t first = 0, node = kLzhufSymbols; node <= kLzhufRoot; first += 2, ++node) {
    frequency_[node] = frequency_[first] + frequency_[first + 1];
    child_[node] = first;
    parent_[first] = node;
    parent_[first + 1] = node;
  }
  frequency_[kLzhufNodes] = 0xFFFF;
  parent_[kLzhufRoot] = 0;
}

// The leaves are gathered at the front with their frequencies halved
// (rounded up); each internal node, the sum of the next two nodes, is then
// put in at its place in frequency order, behind the nodes of equal
// frequency.
void LzhufTree::rebuild() {
  std::uint32_t leaves = 0;
  for (std::uint32_t node = 0; node < kLzhufNodes; ++node) {
    if (child_[node] < kLzhufNodes) continue;
    frequency_[leaves] = (frequency_[node] + 1) / 2;
    child_[leaves] = child_[node];
    ++leaves;
  }
  for (std::uint32_t first = 0, node = kLzhufSymbols; node < kLzhufNodes; first += 2, ++node) {
    const std::uint32_t sum = frequency_[first] + frequency_[first + 1];
    std::uint32_t place = node;
    while (place > 0 && sum < frequency_[place - 1]) --place;
    std::copy_backward(frequency_.begin() + place, frequency_.begin() + node, frequency_.begin() + node + 1);
    std::copy_backward(child_.begin() + place, child_.begin() + node, child_.begin() + node + 1);
    frequency_[place] = sum;
    child_[place] = first;
  }
  for (std::uint32_t node = 0; node < kLzhufNodes; ++node) {
    const std::uint32_t c = child_[node];
    parent_[c] = node;
    if (c < kLzhufNodes) parent_[c + 1] = node;
  }
}

// From the symbol's leaf up to the root, each node's count grows by one; a
// node that now outweighs the nodes after it trades places (with its
// subtree) with the last of those it outweighs, so that the order holds.
void LzhufTree::update(std::uint32_t symbol) {
  if (frequency_[kLzhufRoot] == kLzhufMaxFrequency) rebuild();
  std::uint32_t node = parent_[symbol + kLzhufNodes];
  do {
    const std::uint32_t count = ++frequency_[node];
    if (count > frequency_[node + 1]) {
      std::uint32_t other = node + 1;
      while (count > frequency_[other + 1]) ++other;
      frequency_[node] = frequency_[other];
      frequency_[other] = count;
      const std::uint32_t mine = child_[node];
      const std::uint32_t theirs = child_[other];
      parent_[mine] = other;
      if (mine < kLzhufNodes) parent_[mine + 1] = other;
      parent_[theirs] = node;
      if (theirs < kLzhufNodes) parent_[theirs + 1] = node;
      child_[other] = mine;
      child_[node] = theirs;
      node = other;
    }
    node = parent_[node];
  } while (node != 0);
}

std::uint32_t LzhufDecoder::bit() {
  if (buffered_ == 0) {
    buffer_ = next_byte_ < input_.size() ? input_[next_byte_++] : 0;
    buffered_ = 8;
  }
  --buffered_;
  return (buffer_ >> buffered_) & 1;
}

std::uint32_t LzhufDecoder::bits(std::uint32_t count) {
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < count; ++i) value = (value << 1) | bit();
  return value;
}

std::uint32_t LzhufDecoder::symbol() {
  std::uint32_t node = tree_.child(kLzhufRoot);
  while (node < kLzhufNodes) node = tree_.child(node + bit());
  const std::uint32_t s = node - kLzhufNodes;
  tree_.update(s);
  return s;
}

std::uint32_t LzhufDecoder::position() {
  std::uint32_t code = bits(8);
  const auto first = static_cast<std::uint8_t>(code);
  const std::uint32_t upper = lzhuf_position_upper(first);
  for (std::uint32_t n = lzhuf_position_code_bits(first) - 2; n > 0; --n) code = (code << 1) | bit();
  return (upper << 6) | (code & 0x3F);
}

void LzhufDecoder::decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  input_ = input;
  next_byte_ = 0;
  buffer_ = 0;
  buffered_ = 0;
  tree_.reset();
  // The bytes behind the spaces are zeros, so that no stream depends on
  // what an earlier one left there.
  std::fill(ring_.begin(), ring_.begin() + kLzhufRingStart, std::uint8_t{' '});
  std::fill(ring_.begin() + kLzhufRingStart, ring_.end(), std::uint8_t{0});
  std::uint32_t r = kLzhufRingStart;
  std::size_t out = 0;
  const auto put = [&](std::uint8_t b) {
    output[out++] = b;
    ring_[r] = b;
    r = (r + 1) % kLzhufRingBytes;
  };
  while (out < output.size()) {
    const std::uint32_t s = symbol();
    if (s < 256) {
      put(static_cast<std::uint8_t>(s));
      continue;
    }
    const std::uint32_t length = s - 256 + kLzhufThreshold + 1;
    const std::uint32_t from = (r + kLzhufRingBytes - position() - 1) % kLzhufRingBytes;
    for (std::uint32_t k = 0; k < length && out < output.size(); ++k) put(ring_[(from + k) % kLzhufRingBytes]);
  }
}

}  // namespace rvx
