// An LZHUF coder for the tests, written apart from the decoder: its own
// adaptive Huffman tree (nodes kept as records in frequency order), its own
// table of position codes, and a plain LZSS match search over its own copy
// of the ring. It only refers to ring bytes whose value it knows (the
// initial spaces and what it has coded), so streams it writes do not depend
// on what a decoder keeps behind the spaces.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace rvx::test {

struct LzhufOptions {
  // Let the last match run past the end of the data (the decoder cuts it).
  bool overrun_last_match = false;
  // Code every byte as a literal.
  bool literals_only = false;
};

class LzhufEncoder {
 public:
  using Options = LzhufOptions;
  struct Stats {
    std::uint32_t matches = 0;
    std::uint32_t wrapping_matches = 0;  // source bytes across ring index 4095 -> 0
    std::uint32_t rebuilds = 0;
    bool overran = false;  // the last match was coded longer than the data left
  };

  std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& data, Options options = {}) {
    options_ = options;
    stats = {};
    bits_.clear();
    reset_tree();
    ring_.fill(' ');
    known_.fill(false);
    for (std::uint32_t i = 0; i < kStart; ++i) known_[i] = true;
    r_ = kStart;
    std::size_t i = 0;
    while (i < data.size()) {
      std::uint32_t length = 0;
      std::uint32_t position = 0;
      if (!options.literals_only) find_match(data, i, length, position);
      if (length >= 3) {
        const bool last = i + length >= data.size();
        std::uint32_t coded = length;
        if (last && options.overrun_last_match) coded = 15;
        stats.overran = stats.overran || coded > length;
        put_symbol(256 + coded - 3);
        put_position(position);
        ++stats.matches;
        const std::uint32_t from = (r_ + kRing - position - 1) % kRing;
        if (from + length > kRing) ++stats.wrapping_matches;
        for (std::uint32_t k = 0; k < length; ++k) push(data[i + k]);
        i += length;
      } else {
        put_symbol(data[i]);
        push(data[i]);
        ++i;
      }
    }
    return pack();
  }

  Stats stats;

 private:
  static constexpr std::uint32_t kRing = 4096;
  static constexpr std::uint32_t kStart = 4081;
  static constexpr std::uint32_t kMaxMatch = 15;
  static constexpr std::uint32_t kSymbols = 269;
  static constexpr std::uint32_t kNodeCount = 2 * kSymbols - 1;

  struct Node {
    std::uint32_t frequency;
    int first;   // position of the first son, -1 for a leaf
    int symbol;  // of a leaf
  };

  void reset_tree() {
    nodes_.assign(kNodeCount, Node{1, -1, 0});
    for (std::uint32_t s = 0; s < kSymbols; ++s) nodes_[s] = Node{1, -1, static_cast<int>(s)};
    for (std::uint32_t n = kSymbols, f = 0; n < kNodeCount; ++n, f += 2) {
      nodes_[n] = Node{nodes_[f].frequency + nodes_[f + 1].frequency, static_cast<int>(f), -1};
    }
  }

  // Parent position of every position, and the position of every leaf.
  void links(std::vector<int>& parent, std::vector<int>& leaf) const {
    parent.assign(kNodeCount, -1);
    leaf.assign(kSymbols, -1);
    for (std::uint32_t p = 0; p < kNodeCount; ++p) {
      if (nodes_[p].first < 0) {
        leaf[static_cast<std::size_t>(nodes_[p].symbol)] = static_cast<int>(p);
      } else {
        parent[static_cast<std::size_t>(nodes_[p].first)] = static_cast<int>(p);
        parent[static_cast<std::size_t>(nodes_[p].first) + 1] = static_cast<int>(p);
      }
    }
  }

  // Halved leaves first, in their order; then each internal node, made of
  // the next two positions, goes after every node not heavier than it.
  void rebuild() {
    ++stats.rebuilds;
    std::vector<Node> rebuilt;
    for (const Node& n : nodes_) {
      if (n.first < 0) rebuilt.push_back(Node{(n.frequency + 1) / 2, -1, n.symbol});
    }
    for (std::uint32_t f = 0; rebuilt.size() < kNodeCount; f += 2) {
      const Node made{rebuilt[f].frequency + rebuilt[f + 1].frequency, static_cast<int>(f), -1};
      std::size_t at = rebuilt.size();
      while (at > 0 && rebuilt[at - 1].frequency > made.frequency) --at;
      rebuilt.insert(rebuilt.begin() + static_cast<std::ptrdiff_t>(at), made);
    }
    nodes_ = rebuilt;
  }

  void count(std::uint32_t symbol) {
    if (nodes_[kNodeCount - 1].frequency == 0x8000) rebuild();
    std::vector<int> parent, leaf;
    links(parent, leaf);
    int p = leaf[symbol];
    while (true) {
      const std::uint32_t grown = ++nodes_[static_cast<std::size_t>(p)].frequency;
      // The last position still lighter than the grown node takes it.
      std::size_t q = static_cast<std::size_t>(p);
      while (q + 1 < kNodeCount && nodes_[q + 1].frequency < grown) ++q;
      if (q != static_cast<std::size_t>(p)) {
        std::swap(nodes_[q], nodes_[static_cast<std::size_t>(p)]);
        links(parent, leaf);
        p = static_cast<int>(q);
      }
      if (static_cast<std::uint32_t>(p) == kNodeCount - 1) break;
      p = parent[static_cast<std::size_t>(p)];
    }
  }

  void put_bit(int b) { bits_.push_back(static_cast<std::uint8_t>(b)); }
  void put_bits(std::uint32_t value, std::uint32_t count) {
    for (std::uint32_t i = count; i > 0; --i) put_bit(static_cast<int>((value >> (i - 1)) & 1));
  }

  void put_symbol(std::uint32_t symbol) {
    std::vector<int> parent, leaf;
    links(parent, leaf);
    std::vector<int> path;
    for (int p = leaf[symbol]; static_cast<std::uint32_t>(p) != kNodeCount - 1;
         p = parent[static_cast<std::size_t>(p)]) {
      const int up = parent[static_cast<std::size_t>(p)];
      path.push_back(p == nodes_[static_cast<std::size_t>(up)].first ? 0 : 1);
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) put_bit(*it);
    count(symbol);
  }

  // The upper six bits of a position as the leading bits of a byte: 0 in 3
  // bits, 1-3 in 4, 4-11 in 5, 12-23 in 6, 24-47 in 7, 48-63 in 8.
  void put_position(std::uint32_t position) {
    const std::uint32_t upper = position >> 6;
    std::uint32_t lead = 0;
    std::uint32_t length = 0;
    if (upper == 0) {
      lead = 0x00, length = 3;
    } else if (upper < 4) {
      lead = 0x20 + 16 * (upper - 1), length = 4;
    } else if (upper < 12) {
      lead = 0x50 + 8 * (upper - 4), length = 5;
    } else if (upper < 24) {
      lead = 0x90 + 4 * (upper - 12), length = 6;
    } else if (upper < 48) {
      lead = 0xC0 + 2 * (upper - 24), length = 7;
    } else {
      lead = 0xF0 + (upper - 48), length = 8;
    }
    put_bits(lead >> (8 - length), length);
    put_bits(position & 0x3F, 6);
  }

  void push(std::uint8_t b) {
    ring_[r_] = b;
    known_[r_] = true;
    r_ = (r_ + 1) % kRing;
  }

  // The longest match for data[i...] among every ring position, copying as
  // the decoder does (a match may read bytes it has itself just written).
  void find_match(const std::vector<std::uint8_t>& data, std::size_t i, std::uint32_t& best,
                  std::uint32_t& best_position) {
    best = 0;
    const auto room = static_cast<std::uint32_t>(std::min<std::size_t>(kMaxMatch, data.size() - i));
    if (room < 3) return;
    for (std::uint32_t position = 0; position < kRing; ++position) {
      const std::uint32_t from = (r_ + kRing - position - 1) % kRing;
      if (!known_[from] || ring_[from] != data[i]) continue;
      std::uint32_t n = 0;
      while (n < room) {
        const std::uint32_t src = (from + n) % kRing;
        const std::uint32_t ahead = (src + kRing - r_) % kRing;  // bytes written by this match so far
        std::uint8_t b = 0;
        if (ahead < n) {
          b = data[i + ahead];
        } else if (known_[src]) {
          b = ring_[src];
        } else {
          break;
        }
        if (b != data[i + n]) break;
        ++n;
      }
      if (n > best) {
        best = n;
        best_position = position;
        if (n == room) return;
      }
    }
  }

  std::vector<std::uint8_t> pack() const {
    std::vector<std::uint8_t> out((bits_.size() + 7) / 8, 0);
    for (std::size_t b = 0; b < bits_.size(); ++b) {
      if (bits_[b] != 0) out[b / 8] = static_cast<std::uint8_t>(out[b / 8] | (0x80 >> (b % 8)));
    }
    return out;
  }

  Options options_;
  std::vector<Node> nodes_;
  std::array<std::uint8_t, kRing> ring_{};
  std::array<bool, kRing> known_{};
  std::uint32_t r_ = kStart;
  std::vector<std::uint8_t> bits_;
};

}  // namespace rvx::test
