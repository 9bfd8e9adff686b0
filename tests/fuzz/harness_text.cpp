// The text layer on arbitrary bytes in every encoding: measuring, tokens,
// lines, numbers, paths, conversions between encodings and the host-text
// boundary.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/harnesses.h"
#include "text/encoded_text.h"
#include "text/host_text.h"
#include "text/text_format.h"

namespace rvx::fuzz {
namespace {

// The first two input bytes choose a source and a target encoding, and the rest is the text that
// passes through walks, paths, conversion and host text in that order, stopping at the first
// broken rule. The checks share one slice into a single copy owned by check_text. Results are
// judged by general rules, such as slices staying inside the input, loops ending and two forms of
// a call agreeing, because arbitrary bytes have no expected output. Some calls have their results
// ignored and are run just for the sanitizers.
constexpr std::size_t kMaxText = 4096;
// Bytes per code unit, indexed by the numeric value of TextEncoding, so the order must follow that
// enumeration.
constexpr std::uint32_t kUnitBytes[kTextEncodingCount] = {1, 1, 1, 2, 2, 4, 4};

// An empty part counts as inside wherever it points, since no byte of it can be read.
bool within(TextSlice part, TextSlice whole) {
  if (part.length == 0) return true;
  return part.data >= whole.data && part.data + part.length <= whole.data + whole.length;
}

std::string check_walks(TextSlice text, TextEncoding encoding) {
  const std::uint8_t zeros[4] = {};
  const TextSlice terminator(zeros, kUnitBytes[static_cast<int>(encoding)]);
  std::uint32_t length = 0;
  // A length of kTextNotFound is an answer of its own and is not held against the input's size.
  if (text_measure(text.length, text.data, encoding, terminator, length) && length != kTextNotFound &&
      length > text.length)
    return "text_measure answered a length past its input";

  TextSlice rest = text;
  for (std::uint32_t steps = 0;; ++steps) {
    // A walk that consumes at least one byte per step cannot need more steps than this: a 10-byte
    // text is reported when steps reaches 12. Without the bound, a call that leaves rest unchanged
    // would loop forever.
    if (steps > text.length + 1) return "text_next_token does not move on";
    TextSlice token;
    bool at_end = false;
    if (!text_next_token(token, at_end, rest, encoding) || at_end) break;
    if (!within(token, text) || !within(rest, text)) return "text_next_token left its input";
  }
  rest = text;
  for (std::uint32_t steps = 0; !rest.empty(); ++steps) {
    if (steps > text.length + 1) return "text_split_line does not move on";
    TextSlice line;
    TextSlice after;
    const bool broke = text_split_line(rest, line, after, encoding);
    if (!within(line, text) || !within(after, text)) return "text_split_line left its input";
    // No line break was found, so this was the last line and after is not followed.
    if (!broke) break;
    rest = after;
  }
  return {};
}

std::string check_paths(TextSlice text, TextEncoding encoding) {
  TextSlice folder;
  TextSlice base;
  TextSlice extension;
  // A backslash in the encoding: the low byte first or last in its unit.
  const std::uint32_t unit = kUnitBytes[static_cast<int>(encoding)];
  const bool big_endian = encoding == TextEncoding::Utf16Be || encoding == TextEncoding::Utf32Be;
  std::uint8_t backslash[4] = {};
  // In UTF-16 the unit is 5C 00 for little endian and 00 5C for big endian; in big-endian UTF-32
  // the index is 3. Single-byte encodings use index 0.
  backslash[big_endian ? unit - 1 : 0] = '\\';
  const TextSlice separator(backslash, unit);
  split_dir_base_ext(separator, text, folder, base, extension, encoding);
  if (!within(folder, text) || !within(base, text) || !within(extension, text))
    return "split_dir_base_ext left its input";
  // The 64 spare bytes leave room for a result longer than the text and keep the storage non-empty
  // for an empty text.
  std::vector<std::uint8_t> storage(text.length + 64);
  for (const bool slash_form : {false, true}) {
    TextBuffer buffer(storage.data(), static_cast<std::uint32_t>(storage.size()));
    if (normalize_path(text, buffer, encoding, slash_form) && buffer.length > buffer.capacity)
      return "normalize_path overran its buffer";
  }
  std::uint32_t value32 = 0;
  std::uint64_t value64 = 0;
  (void)parse_decimal32(encoding, text, value32);
  (void)parse_decimal64(encoding, text, value64);
  return {};
}

// The count-only form must agree with the conversion into a buffer.
std::string check_conversion(TextSlice text, TextEncoding source, TextEncoding target) {
  // A null buffer asks for the count alone.
  const std::int64_t counted = convert_text(target, nullptr, source, text);
  // Room for each source byte to become a four-byte unit, plus 16 spare: 10 bytes of text get 56.
  std::vector<std::uint8_t> storage(text.length * 4 + 16);
  TextBuffer buffer(storage.data(), static_cast<std::uint32_t>(storage.size()));
  const std::int64_t produced = convert_text(target, &buffer, source, text);
  if (counted != produced) return "convert_text counted differently from what it produced";
  // Both forms may fail together; the comparison above has already made sure that they agree on
  // it.
  if (produced != kConvertFailed && static_cast<std::uint64_t>(produced) != buffer.length)
    return "convert_text answered a length other than what it appended";
  return {};
}

// Unicode -> CP932 -> Unicode gives the text back: every character CP932 has
// maps back to itself.
std::string check_host_text(std::string_view bytes) {
  std::string sjis;
  if (utf8_to_cp932(bytes, sjis)) {
    std::string back;
    if (!cp932_to_utf8(sjis, back)) return "CP932 text made from UTF-8 does not convert back";
    if (back != bytes) return "UTF-8 -> CP932 -> UTF-8 changed the text";
  }
  std::string utf8;
  // This direction asks only that the way back succeeds, not that the bytes match, because CP932
  // has duplicate codes for some characters.
  if (cp932_to_utf8(bytes, utf8)) {
    std::string again;
    if (!utf8_to_cp932(utf8, again)) return "UTF-8 made from CP932 does not convert back";
  }
  std::string argument;
  (void)image_path_from_argument(bytes, argument);
  (void)host_path_for_display(bytes);
  return {};
}

}  // namespace

std::string check_text(const std::uint8_t* bytes, std::size_t size) {
  // Two bytes are needed for the encodings; an input of exactly two tests the empty text.
  if (size < 2 || size > kMaxText) return {};
  const auto source = static_cast<TextEncoding>(bytes[0] % kTextEncodingCount);
  const auto target = static_cast<TextEncoding>(bytes[1] % kTextEncodingCount);
  // A copy of exactly the text's length, so that any read past it shows.
  const std::vector<std::uint8_t> copy(bytes + 2, bytes + size);
  const TextSlice text(copy.data(), static_cast<std::uint32_t>(copy.size()));
  for (auto check : {check_walks, check_paths})
    if (std::string broken = check(text, source); !broken.empty()) return broken;
  if (std::string broken = check_conversion(text, source, target); !broken.empty()) return broken;
  // The host-text check takes the same bytes without regard to the chosen encoding.
  return check_host_text(text.view());
}

}  // namespace rvx::fuzz
