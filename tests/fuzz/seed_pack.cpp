// Packs an image file as a fuzz seed: selector byte, 32-bit little-endian
// length, then the file without its trailing zero bytes (the harnesses put
// them back). Usage: rvx_seed_pack SELECTOR INPUT OUTPUT
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "text/byte_order.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SELECTOR INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  const unsigned long selector = std::strtoul(argv[1], nullptr, 0);
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.eof() && in.fail()) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  if (bytes.size() > rvx::fuzz::kMaxPackedLength) {
    std::fprintf(stderr, "%s is larger than a packed input may be\n", argv[2]);
    return 1;
  }
  const auto length = static_cast<std::uint32_t>(bytes.size());
  while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  std::uint8_t header[rvx::fuzz::kPackedHeaderSize] = {static_cast<std::uint8_t>(selector)};
  rvx::store_le32(header + 1, length);
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : 1;
}
