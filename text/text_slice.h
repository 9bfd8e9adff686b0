// TextSlice: a view of encoded text (pointer and byte length), not owning and
// not zero-terminated. All positions and lengths are bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace rvx {

enum class TextEncoding : int {
  ShiftJis = 0,
  EucJp = 1,
  Utf8 = 2,
  Utf16Le = 3,
  Utf16Be = 4,
  Utf32Le = 5,
  Utf32Be = 6,
};
constexpr int kTextEncodingCount = 7;

struct TextSlice {
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;

  constexpr TextSlice() = default;
  constexpr TextSlice(const std::uint8_t* d, std::uint32_t n) : data(d), length(n) {}
  TextSlice(std::string_view s)
      : data(reinterpret_cast<const std::uint8_t*>(s.data())), length(static_cast<std::uint32_t>(s.size())) {}

  bool empty() const { return length == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data), length}; }
};

// Position result of the search functions when nothing is found.
constexpr std::uint32_t kTextNotFound = 0xFFFFFFFFu;

}  // namespace rvx
