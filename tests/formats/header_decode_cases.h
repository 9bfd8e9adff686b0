// Table-driven refusal cases for the header decoders of the containers that
// hold a flat disk behind a header: each case changes one field of a valid
// header (or the file size) and names the result it must give.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include "formats/retro/hdd_container.h"
#include "image/result_code.h"

namespace rvx::test {

using HeaderBytes = std::vector<std::uint8_t>;
using HeaderMutation = std::function<void(HeaderBytes&, std::uint64_t& size)>;
using HeaderDecoder = ResultCode (*)(std::span<const std::uint8_t>, std::uint64_t, HddLayout&);

struct DecodeCase {
  const char* name;
  HeaderMutation mutate;
  ResultCode expected;
};

// Runs every case on a fresh copy of a valid header and file size.
inline void run_decode_cases(HeaderDecoder decode, const HeaderBytes& valid, std::uint64_t valid_size,
                             std::initializer_list<DecodeCase> cases) {
  HddLayout layout;
  ASSERT_EQ(decode(valid, valid_size, layout), kOk) << "the valid header";
  for (const DecodeCase& c : cases) {
    HeaderBytes header = valid;
    std::uint64_t size = valid_size;
    c.mutate(header, size);
    EXPECT_EQ(decode(header, size, layout), c.expected) << c.name;
  }
}

}  // namespace rvx::test
