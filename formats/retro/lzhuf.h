// The LZHUF coder of the compressed floppy archives: LZSS over a 4096-byte
// ring with matches of 3 to 15 bytes, its symbols (269: the 256 literal bytes
// and 13 match lengths) coded by an adaptive Huffman tree, the match
// positions by a fixed code for their upper six bits followed by the lower
// six bits as they are. Every cylinder of an archive is one stream of its own.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace rvx {

constexpr std::uint32_t kLzhufRingBytes = 4096;
constexpr std::uint32_t kLzhufLookAhead = 15;
constexpr std::uint32_t kLzhufThreshold = 2;
// The ring's first bytes are spaces when a stream starts, and the first
// byte decoded goes right after them.
constexpr std::uint32_t kLzhufRingStart = kLzhufRingBytes - kLzhufLookAhead;
constexpr std::uint32_t kLzhufSymbols = 256 - kLzhufThreshold + kLzhufLookAhead;  // 269
constexpr std::uint32_t kLzhufNodes = 2 * kLzhufSymbols - 1;                      // 537
constexpr std::uint32_t kLzhufRoot = kLzhufNodes - 1;
// The tree is rebuilt with halved frequencies when the root's reaches this.
constexpr std::uint32_t kLzhufMaxFrequency = 0x8000;

// The fixed code of a match position's upper six bits: the first eight bits
// read select the upper bits and how many bits the whole code has.
std::uint8_t lzhuf_position_upper(std::uint8_t first_byte);
std::uint8_t lzhuf_position_code_bits(std::uint8_t first_byte);

// The adaptive Huffman tree shared by the decoder and any coder of the same
// streams. Nodes 0..536 are kept in order of frequency; the two sons of a
// node lie side by side, the first at child[node]. A child of kLzhufNodes or
// more is the leaf of symbol child - kLzhufNodes.
class LzhufTree {
 public:
  void reset();
  // Counts one more use of `symbol` and keeps the tree ordered.
  void update(std::uint32_t symbol);

  std::uint32_t child(std::uint32_t node) const { return child_[node]; }
  // The node of a leaf is parent_of_leaf(symbol); the parent of a node
  // below the root is parent(node).
  std::uint32_t parent(std::uint32_t node) const { return parent_[node]; }
  std::uint32_t leaf_node(std::uint32_t symbol) const { return parent_[symbol + kLzhufNodes]; }

 private:
  void rebuild();

  // One entry past the nodes holds a frequency no node reaches, which stops
  // the search for a node's new place.
  std::array<std::uint32_t, kLzhufNodes + 1> frequency_{};
  std::array<std::uint32_t, kLzhufNodes + kLzhufSymbols> parent_{};
  std::array<std::uint32_t, kLzhufNodes> child_{};
};

// Decodes one stream. The working state is kept between streams, so one
// decoder serves every cylinder of a floppy.
class LzhufDecoder {
 public:
  // Fills `output` exactly from `input`: input past its end reads as zero
  // bits, a match running past the end of `output` is cut there. Bytes are
  // never read outside `input`; the work is bounded by the output's length.
  void decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

 private:
  std::uint32_t bit();
  std::uint32_t bits(std::uint32_t count);
  std::uint32_t symbol();
  std::uint32_t position();

  LzhufTree tree_;
  std::array<std::uint8_t, kLzhufRingBytes> ring_{};
  std::span<const std::uint8_t> input_;
  std::size_t next_byte_ = 0;
  std::uint32_t buffer_ = 0;  // bits not yet used, the next one highest
  std::uint32_t buffered_ = 0;
};

}  // namespace rvx
