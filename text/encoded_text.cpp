// Slice functions and predefined characters, written once over the
// per-encoding operations.
#include "text/encoded_text.h"

#include <array>
#include <cstring>

namespace rvx {
namespace {

// ---- Predefined constants, widened at compile time ----

constexpr int kConstantCount = 11;
// The longest string below, the invalid-name set, has exactly 10 characters. A longer one would
// make the 4-byte layouts write past their 40-byte row, which the compile-time build rejects.
constexpr std::uint32_t kConstantMaxChars = 10;
// The ASCII text of each TextConstant, in enum order. The invalid-name set
// holds the colon three times; a set is only ever searched, so the repeats
// are harmless.
constexpr const char* kConstantText[kConstantCount] = {
    "\r", "\n", "\r\n", " \t", "\\", "/", ".", ":", "..", "\\\\", "/:*?\"<>|::",
};

// Layouts: the byte form shared by Shift_JIS, EUC-JP and UTF-8, then the
// four wide forms.
constexpr int kLayoutCount = 5;

struct Layout {
  std::uint32_t unit;
  bool big_endian;
};
constexpr Layout kLayouts[kLayoutCount] = {{1, false}, {2, false}, {2, true}, {4, false}, {4, true}};

// Encodings 0 to 2 share layout 0, and 3, 4, 5 and 6 map to 1, 2, 3 and 4. This ties kLayouts to
// the numeric order of TextEncoding, so reordering either one means changing the other.
constexpr int layout_of(TextEncoding encoding) {
  const int e = static_cast<int>(encoding);
  return e <= 2 ? 0 : e - 2;
}

// The character's byte goes first in little-endian units and last in big-endian ones. 0x5C becomes
// 5C 00 in layout {2, false} and 00 00 00 5C in {4, true}.
constexpr void widen_into(std::uint8_t* out, std::uint8_t c, Layout layout) {
  for (std::uint32_t i = 0; i < layout.unit; ++i) out[i] = 0;
  out[layout.big_endian ? layout.unit - 1 : 0] = c;
}

// Each row has room for the widest layout and carries no terminator, so a reader needs the length.
// `chars` counts characters, not bytes, which lets one count serve all five layouts.
struct ConstantStore {
  std::uint8_t bytes[kLayoutCount][kConstantCount][kConstantMaxChars * 4] = {};
  std::uint32_t chars[kConstantCount] = {};
};

constexpr ConstantStore build_constants() {
  ConstantStore store;
  for (int k = 0; k < kConstantCount; ++k) {
    std::uint32_t n = 0;
    while (kConstantText[k][n] != 0) ++n;
    store.chars[k] = n;
    for (int l = 0; l < kLayoutCount; ++l) {
      for (std::uint32_t i = 0; i < n; ++i) {
        widen_into(&store.bytes[l][k][i * kLayouts[l].unit], static_cast<std::uint8_t>(kConstantText[k][i]),
                   kLayouts[l]);
      }
    }
  }
  return store;
}

// Being constexpr, the store is filled before any code runs and stays in place for the whole
// program, so slices handed out by text_constant don't expire.
constexpr ConstantStore kConstants = build_constants();

// ---- Helpers over slices ----

bool same_char(const std::uint8_t* a, std::uint32_t a_length, const std::uint8_t* b, std::uint32_t b_length) {
  // The lengths are compared first, so memcmp doesn't read past the shorter character.
  return a_length == b_length && std::memcmp(a, b, a_length) == 0;
}

bool is_ascii_char(TextEncoding encoding, const std::uint8_t* p, std::uint32_t length, char c) {
  std::uint8_t value = 0;
  return ascii_value(encoding, p, length, value) && value == static_cast<std::uint8_t>(c);
}

bool is_blank(TextEncoding encoding, const std::uint8_t* p, std::uint32_t length) {
  return is_ascii_char(encoding, p, length, ' ') || is_ascii_char(encoding, p, length, '\t');
}

// The slice points into `set` itself, so the string must outlive it. In a wide encoding the string
// has to end in a whole zero unit, not a single zero byte.
TextSlice cstring_set(const char* set, TextEncoding encoding) {
  TextSlice s;
  text_from_cstring(encoding, s, set);
  return s;
}

// The first position whose character satisfies the predicate, walking by
// text_step.
template <typename Predicate>
std::uint32_t find_first(TextSlice text, TextEncoding encoding, Predicate matches) {
  // text_step gives at least 1 while pos < length and at most what is left, so the walk ends
  // exactly at text.length, and `matches` sees no bytes beyond the slice.
  for (std::uint32_t pos = 0; pos < text.length;) {
    const std::uint32_t n = text_step(encoding, text, pos);
    if (matches(text.data + pos, n)) return pos;
    pos += n;
  }
  return kTextNotFound;
}

// A terminator needs the whole unit to be zero: the UTF-16 bytes 41 00 hold one zero byte but are
// the letter A.
bool is_zero_unit(const std::uint8_t* p, std::uint32_t unit) {
  for (std::uint32_t i = 0; i < unit; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

// `pos` must not exceed text.length, or the unsigned subtraction wraps to a huge remainder.
std::uint32_t text_step(TextEncoding encoding, TextSlice text, std::uint32_t pos) {
  const std::uint32_t remaining = text.length - pos;
  const std::uint32_t unit = code_unit_size(encoding);
  // A tail shorter than one unit is taken whole, because char_length needs a complete first unit
  // to read. One odd byte at the end of a UTF-16 slice gives a step of 1.
  if (remaining < unit) return remaining;
  std::uint32_t n = char_length(encoding, text.data + pos);
  if (n == 0) n = unit;
  return n > remaining ? remaining : n;
}

TextSlice text_constant(TextConstant which, TextEncoding encoding) {
  const int k = static_cast<int>(which);
  const int l = layout_of(encoding);
  // The character count is scaled to bytes here: LineBreakSet has 2 characters, so it is 2 bytes
  // in UTF-8 and 4 in UTF-16.
  return TextSlice(kConstants.bytes[l][k], kConstants.chars[k] * kLayouts[l].unit);
}

void text_from_cstring(TextEncoding encoding, TextSlice& out, const void* p) {
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  const std::uint32_t unit = code_unit_size(encoding);
  std::uint32_t pos = 0;
  // No length bounds this walk, so the memory at p must contain a zero unit at a unit-aligned
  // offset from p. For the UTF-8 bytes E3 81 00 the first unit announces 3 bytes, the inner loop
  // stops at k = 2, and the slice is 2 bytes long.
  while (!is_zero_unit(bytes + pos, unit)) {
    std::uint32_t n = char_length(encoding, bytes + pos);
    if (n == 0) n = unit;
    // Never step over the terminator: a character cut short by a zero unit
    // keeps the units before the zero.
    std::uint32_t k = unit;
    while (k < n && !is_zero_unit(bytes + pos + k, unit)) k += unit;
    pos += k;
  }
  out = TextSlice(bytes, pos);
}

void make_ascii_text(TextEncoding encoding, const char* ascii, TextSlice& out, std::uint8_t* buffer) {
  const std::uint32_t n = static_cast<std::uint32_t>(std::strlen(ascii));
  const Layout layout = kLayouts[layout_of(encoding)];
  // In the one-byte layouts the slice aliases `ascii` and `buffer` is left untouched; in the wide
  // ones it aliases `buffer`. Callers must therefore keep both alive as long as the slice is used.
  if (layout.unit == 1) {
    out = TextSlice(reinterpret_cast<const std::uint8_t*>(ascii), n);
    return;
  }
  for (std::uint32_t i = 0; i < n; ++i)
    widen_into(buffer + i * layout.unit, static_cast<std::uint8_t>(ascii[i]), layout);
  out = TextSlice(buffer, n * layout.unit);
}

bool text_measure(std::uint32_t max_bytes, const std::uint8_t* p, TextEncoding encoding, TextSlice terminator,
                  std::uint32_t& length) {
  for (std::uint32_t pos = 0; pos < max_bytes;) {
    std::uint32_t n = 0;
    // Validation comes before the terminator test, so an invalid character fails the call even if
    // a terminator follows it. A character cut off by max_bytes also fails, rather than counting
    // as a maximum used up. `length` is not written on failure.
    if (!validate_char(encoding, p + pos, max_bytes - pos, n)) return false;
    if (same_char(p + pos, n, terminator.data, terminator.length)) {
      length = pos;
      return true;
    }
    pos += n;
  }
  length = kTextNotFound;
  return true;
}

// One offset walks both slices, which relies on characters that compare equal having the same
// length. A slice that is a prefix of the other sorts first: "ab" against "abc" gives -1.
int text_compare(TextSlice a, TextSlice b, std::uint32_t max_bytes, bool fold, TextEncoding encoding) {
  std::uint32_t p = 0;
  // The limit is tested only where a character starts, so a character that begins below max_bytes
  // is compared whole even if it extends past it.
  while (p < max_bytes) {
    if (p >= a.length) return p < b.length ? -1 : 0;
    if (p >= b.length) return 1;
    std::uint32_t na = 0, nb = 0;
    if (!validate_char(encoding, a.data + p, a.length - p, na) ||
        !validate_char(encoding, b.data + p, b.length - p, nb)) {
      break;
    }
    if (const int c = compare_char(encoding, a.data + p, na, b.data + p, nb, fold); c != 0) return c;
    p += na;
  }
  // Invalid text from here on: plain unsigned bytes decide.
  for (; p < a.length && p < max_bytes; ++p) {
    // Everything before p has already compared equal, so the byte comparison can go on from there.
    // `fold` has no effect in this part: 'A' and 'a' differ.
    if (p >= b.length) return 1;
    if (a.data[p] != b.data[p]) return a.data[p] < b.data[p] ? -1 : 1;
  }
  // The limit is checked before the lengths, so slices that agree up to max_bytes are equal even
  // when one is longer.
  if (p >= max_bytes) return 0;
  return p < b.length ? -1 : 0;
}

int text_compare_cstring(const char* cstring, TextSlice text, std::uint32_t max_bytes, bool fold) {
  return text_compare_cstring(cstring, text, max_bytes, fold, TextEncoding::ShiftJis);
}

int text_compare_cstring(const char* cstring, TextSlice text, std::uint32_t max_bytes, bool fold,
                         TextEncoding encoding) {
  // The slice is the left operand although the string comes first in the parameters: a negative
  // result means `text` sorts before `cstring`.
  return text_compare(text, cstring_set(cstring, encoding), max_bytes, fold, encoding);
}

// The set is walked character by character, so a byte inside a two-byte member doesn't match on
// its own. The comparison is by exact bytes, without case folding, and an empty set contains
// nothing.
bool char_in_set(TextEncoding encoding, const std::uint8_t* p, std::uint32_t length, TextSlice set) {
  return find_first(set, encoding, [&](const std::uint8_t* q, std::uint32_t n) {
           return same_char(p, length, q, n);
         }) != kTextNotFound;
}

std::uint32_t text_find_char(TextSlice text, TextEncoding encoding, TextSlice character) {
  return find_first(text, encoding, [&](const std::uint8_t* p, std::uint32_t n) {
    return same_char(p, n, character.data, character.length);
  });
}

// A slice of one character is a set with one member, so the set search does the work.
std::uint32_t text_find_last(TextSlice text, TextSlice character, TextEncoding encoding) {
  return text_find_last_of(text, character, true, encoding);
}

std::uint32_t text_find_text(TextSlice needle, TextSlice haystack, TextEncoding encoding) {
  if (needle.empty()) return 0;
  if (needle.length > haystack.length) return kTextNotFound;
  // The earlier length check keeps this subtraction from wrapping. Matches are tried only at
  // character starts: in the Shift_JIS bytes 95 5C 5C, the needle 5C is found at 2, not at 1,
  // where it is a trail byte.
  for (std::uint32_t pos = 0; pos <= haystack.length - needle.length;) {
    if (std::memcmp(haystack.data + pos, needle.data, needle.length) == 0) return pos;
    pos += text_step(encoding, haystack, pos);
  }
  return kTextNotFound;
}

std::uint32_t text_find_first_of(TextSlice text, TextSlice set, TextEncoding encoding) {
  return find_first(text, encoding,
                    [&](const std::uint8_t* p, std::uint32_t n) { return char_in_set(encoding, p, n, set); });
}

std::uint32_t text_find_first_of(TextSlice text, const char* set, TextEncoding encoding) {
  return text_find_first_of(text, cstring_set(set, encoding), encoding);
}

std::uint32_t text_find_first_not_of(TextSlice text, TextSlice set, TextEncoding encoding) {
  return find_first(text, encoding,
                    [&](const std::uint8_t* p, std::uint32_t n) { return !char_in_set(encoding, p, n, set); });
}

std::uint32_t text_find_first_not_of(TextSlice text, const char* set, TextEncoding encoding) {
  return text_find_first_not_of(text, cstring_set(set, encoding), encoding);
}

std::uint32_t text_find_first_of_before(TextSlice text, TextEncoding encoding, TextSlice set,
                                        std::optional<TextSlice> stop) {
  bool stopped = false;
  const std::uint32_t pos = find_first(text, encoding, [&](const std::uint8_t* p, std::uint32_t n) {
    // `set` is asked before `stop`, so a character in both counts as found.
    if (char_in_set(encoding, p, n, set)) return true;
    stopped = stop && char_in_set(encoding, p, n, *stop);
    return stopped;
  });
  // find_first returns a position for a stop as well as for a hit; the flag tells the two apart.
  return stopped ? kTextNotFound : pos;
}

std::uint32_t text_find_first_of_within(TextSlice text, TextEncoding encoding, TextSlice set,
                                        std::optional<TextSlice> allowed) {
  bool stopped = false;
  const std::uint32_t pos = find_first(text, encoding, [&](const std::uint8_t* p, std::uint32_t n) {
    if (char_in_set(encoding, p, n, set)) return true;
    // With "=" as the set and blanks allowed, "  =" gives 2, while "  x=" ends at the x and gives
    // kTextNotFound. Without `allowed` nothing ends the search early.
    stopped = allowed && !char_in_set(encoding, p, n, *allowed);
    return stopped;
  });
  return stopped ? kTextNotFound : pos;
}

std::uint32_t text_find_first_not_of_before(TextSlice text, TextSlice set, std::optional<TextSlice> stop,
                                            TextEncoding encoding) {
  // The stop set is asked first: its characters are usually outside `set`
  // (skip blanks, but not past a line break).
  bool stopped = false;
  const std::uint32_t pos = find_first(text, encoding, [&](const std::uint8_t* p, std::uint32_t n) {
    // A character in both sets therefore stops the search. With blanks as `set` and line breaks as
    // `stop`, " \nx" gives kTextNotFound; without a stop set it gives 1.
    stopped = stop && char_in_set(encoding, p, n, *stop);
    return stopped || !char_in_set(encoding, p, n, set);
  });
  return stopped ? kTextNotFound : pos;
}

std::uint32_t text_find_first_not_of_before(TextSlice text, const char* set, std::optional<TextSlice> stop,
                                            TextEncoding encoding) {
  return text_find_first_not_of_before(text, cstring_set(set, encoding), stop, encoding);
}

// The walk runs forward over the whole slice and remembers the latest hit, because going backwards
// a byte such as 0x5C could be a character or the trail byte of one.
std::uint32_t text_find_last_of(TextSlice text, TextSlice set, bool in_set, TextEncoding encoding) {
  std::uint32_t last = kTextNotFound;
  for (std::uint32_t pos = 0; pos < text.length;) {
    const std::uint32_t n = text_step(encoding, text, pos);
    if (char_in_set(encoding, text.data + pos, n, set) == in_set) last = pos;
    pos += n;
  }
  return last;
}

void text_trim(TextSlice text, TextSlice& out, TextEncoding encoding) {
  std::uint32_t start = kTextNotFound, end = 0;
  for (std::uint32_t pos = 0; pos < text.length;) {
    const std::uint32_t n = text_step(encoding, text, pos);
    if (!is_blank(encoding, text.data + pos, n)) {
      if (start == kTextNotFound) start = pos;
      // `end` moves past each non-blank character, so inner blanks stay and trailing ones drop
      // off: " a b " gives start 1 and end 4, the slice "a b".
      end = pos + n;
    }
    pos += n;
  }
  if (start == kTextNotFound) {
    out = TextSlice(text.data, 0);
    return;
  }
  out = TextSlice(text.data + start, end - start);
}

// `text` is a copy, so a caller may pass the same slice as `text` and `rest` to step through
// lines. "ab\n" gives "ab", true and an empty rest; a further call on that rest gives an empty
// line and false.
bool text_split_line(TextSlice text, TextSlice& line, TextSlice& rest, TextEncoding encoding) {
  const std::uint32_t pos = text_find_first_of(text, text_constant(TextConstant::LineBreakSet, encoding), encoding);
  if (pos == kTextNotFound) {
    line = text;
    rest = TextSlice(text.data + text.length, 0);
    return false;
  }
  std::uint32_t after = pos + text_step(encoding, text, pos);
  // The bound matters when a CR is the last character, since nothing may be read after it. For
  // "ab\r\ncd", `after` goes from 3 to 4; "\n\r" counts as two breaks.
  if (is_ascii_char(encoding, text.data + pos, after - pos, '\r') && after < text.length) {
    const std::uint32_t n = text_step(encoding, text, after);
    if (is_ascii_char(encoding, text.data + after, n, '\n')) after += n;
  }
  line = TextSlice(text.data, pos);
  rest = TextSlice(text.data + after, text.length - after);
  return true;
}

namespace {

// Walks validated characters from `pos` to the first one that satisfies the
// predicate (or the end). False at an invalid character.
template <typename Predicate>
bool scan_valid(TextSlice text, TextEncoding encoding, std::uint32_t& pos, Predicate stop_at) {
  // Reaching the end also returns true, so callers compare pos with text.length to tell it from a
  // match.
  while (pos < text.length) {
    std::uint32_t n = 0;
    if (!validate_char(encoding, text.data + pos, text.length - pos, n)) return false;
    if (stop_at(text.data + pos, n)) return true;
    pos += n;
  }
  return true;
}

}  // namespace

// The outputs are written only on the successful paths, so a failed call leaves `token`, `at_end`
// and `rest` as they were.
bool text_next_token(TextSlice& token, bool& at_end, TextSlice& rest, TextEncoding encoding) {
  const auto not_blank = [&](const std::uint8_t* p, std::uint32_t n) { return !is_blank(encoding, p, n); };
  const auto blank_or_quote = [&](const std::uint8_t* p, std::uint32_t n) {
    return is_blank(encoding, p, n) || is_ascii_char(encoding, p, n, '"');
  };
  const auto quote = [&](const std::uint8_t* p, std::uint32_t n) { return is_ascii_char(encoding, p, n, '"'); };

  std::uint32_t pos = 0;
  if (!scan_valid(rest, encoding, pos, not_blank)) return false;
  if (pos == rest.length) {
    token = rest = TextSlice(rest.data + rest.length, 0);
    at_end = true;
    return true;
  }
  const std::uint32_t unit = text_step(encoding, rest, pos);
  std::uint32_t start = pos, end = pos, next = pos;
  if (quote(rest.data + pos, unit)) {
    // The token lies between the quotes and `next` lies past the closing one. For ` "a b" c`,
    // start is 2, end 5 and next 6, leaving " c". An empty pair of quotes gives an empty token
    // with at_end false, so at_end, not the token's length, marks the end.
    start = end = pos + unit;
    if (!scan_valid(rest, encoding, end, quote) || end == rest.length) return false;
    next = end + text_step(encoding, rest, end);
  } else {
    if (!scan_valid(rest, encoding, end, blank_or_quote)) return false;
    // The scan also halts at a quote, which is how ab"c is rejected. The bound comes first because
    // `end` may equal rest.length, where there is no character to read.
    if (end < rest.length && quote(rest.data + end, text_step(encoding, rest, end))) return false;
    next = end;
  }
  token = TextSlice(rest.data + start, end - start);
  rest = TextSlice(rest.data + next, rest.length - next);
  at_end = false;
  return true;
}

}  // namespace rvx
