// Path operations on encoded text: splitting, root prefixes, the validity
// test for Windows-form paths, normalisation and resolving a path against
// the folder of another.
#include "text/text_format.h"

namespace rvx {
namespace {

TextSlice separator_of(TextEncoding encoding, bool slash_form) {
  return text_constant(slash_form ? TextConstant::Slash : TextConstant::Backslash, encoding);
}

void split_after_last(TextEncoding encoding, TextSlice path, TextSlice separator, TextSlice& head, TextSlice& tail) {
  const std::uint32_t pos = text_find_last(path, separator, encoding);
  const std::uint32_t cut = pos == kTextNotFound ? 0 : pos + separator.length;
  head = TextSlice(path.data, cut);
  tail = TextSlice(path.data + cut, path.length - cut);
}

// The character at pos, or an empty slice at the end.
TextSlice char_at(TextEncoding encoding, TextSlice text, std::uint32_t pos) {
  if (pos >= text.length) return TextSlice(text.data + text.length, 0);
  return TextSlice(text.data + pos, text_step(encoding, text, pos));
}

bool is_char(TextEncoding encoding, TextSlice ch, TextConstant which) {
  const TextSlice c = text_constant(which, encoding);
  return ch.length == c.length && text_compare(ch, c, kTextNoLimit, false, encoding) == 0;
}

// Letter, colon: the drive prefix. Its length in bytes, or 0.
std::uint32_t drive_length(TextSlice path, TextEncoding encoding) {
  const TextSlice letter = char_at(encoding, path, 0);
  if (letter.empty() || !is_ascii_letter(encoding, letter.data, letter.length)) return 0;
  const TextSlice colon = char_at(encoding, path, letter.length);
  return is_char(encoding, colon, TextConstant::Colon) ? letter.length + colon.length : 0;
}

bool is_dot_component(TextSlice c, TextEncoding encoding) { return is_char(encoding, c, TextConstant::Dot); }

bool is_dot_dot_component(TextSlice c, TextEncoding encoding) {
  const TextSlice dd = text_constant(TextConstant::DotDot, encoding);
  return c.length == dd.length && text_compare(c, dd, kTextNoLimit, false, encoding) == 0;
}

}  // namespace

void split_after_last_backslash(TextEncoding encoding, TextSlice path, TextSlice& head, TextSlice& tail) {
  split_after_last(encoding, path, text_constant(TextConstant::Backslash, encoding), head, tail);
}

void split_after_last_slash(TextEncoding encoding, TextSlice path, TextSlice& head, TextSlice& tail) {
  split_after_last(encoding, path, text_constant(TextConstant::Slash, encoding), head, tail);
}

void split_dir_base_ext(TextSlice separator, TextSlice path, TextSlice& folder, TextSlice& base, TextSlice& extension,
                        TextEncoding encoding) {
  TextSlice name;
  split_after_last(encoding, path, separator, folder, name);
  const std::uint32_t dot = text_find_last(name, text_constant(TextConstant::Dot, encoding), encoding);
  if (dot == kTextNotFound) {
    base = name;
    extension = TextSlice(name.data + name.length, 0);
    return;
  }
  base = TextSlice(name.data, dot);
  const std::uint32_t after = dot + text_step(encoding, name, dot);
  extension = TextSlice(name.data + after, name.length - after);
}

void split_last_char(TextEncoding encoding, TextSlice text, TextSlice& head, TextSlice& last) {
  std::uint32_t start = 0;
  for (std::uint32_t pos = 0; pos < text.length; pos += text_step(encoding, text, pos)) start = pos;
  head = TextSlice(text.data, start);
  last = TextSlice(text.data + start, text.length - start);
}

std::uint32_t windows_root_length(TextSlice path, TextEncoding encoding) {
  if (const std::uint32_t drive = drive_length(path, encoding); drive != 0) {
    const TextSlice next = char_at(encoding, path, drive);
    return is_char(encoding, next, TextConstant::Backslash) ? drive + next.length : 0;
  }
  const TextSlice first = char_at(encoding, path, 0);
  if (!is_char(encoding, first, TextConstant::Backslash)) return 0;
  const TextSlice second = char_at(encoding, path, first.length);
  if (!is_char(encoding, second, TextConstant::Backslash)) return first.length;
  // \\server\ : through the backslash that ends the server name.
  const std::uint32_t server = first.length + second.length;
  const TextSlice rest(path.data + server, path.length - server);
  const TextSlice backslash = text_constant(TextConstant::Backslash, encoding);
  const std::uint32_t end = text_find_char(rest, encoding, backslash);
  if (end == kTextNotFound || end == 0) return server;
  return server + end + backslash.length;
}

std::uint32_t posix_root_length(TextEncoding encoding, TextSlice path) {
  return starts_with_slash(encoding, path) ? char_at(encoding, path, 0).length : 0;
}

bool is_absolute_windows_path(TextSlice path, TextEncoding encoding) {
  const std::uint32_t drive = drive_length(path, encoding);
  return drive != 0 && is_char(encoding, char_at(encoding, path, drive), TextConstant::Backslash);
}

bool starts_with_slash(TextEncoding encoding, TextSlice path) {
  return is_char(encoding, char_at(encoding, path, 0), TextConstant::Slash);
}

bool is_valid_windows_path(TextSlice path, TextEncoding encoding) {
  std::uint32_t start = 0;
  if (const std::uint32_t drive = drive_length(path, encoding); drive != 0) {
    const TextSlice next = char_at(encoding, path, drive);
    if (!is_char(encoding, next, TextConstant::Backslash)) return false;
    start = drive + next.length;
  }
  const TextSlice rest(path.data + start, path.length - start);
  if (rest.empty()) return true;
  if (is_char(encoding, char_at(encoding, rest, 0), TextConstant::Backslash)) return false;
  if (text_find_first_of(rest, text_constant(TextConstant::InvalidNameSet, encoding), encoding) != kTextNotFound) {
    return false;
  }
  return text_find_text(text_constant(TextConstant::DoubleBackslash, encoding), rest, encoding) == kTextNotFound;
}

bool normalize_path(TextSlice path, TextBuffer& buffer, TextEncoding encoding, bool slash_form) {
  const TextSlice separator = separator_of(encoding, slash_form);
  const std::uint32_t root = slash_form ? posix_root_length(encoding, path) : windows_root_length(path, encoding);
  // On failure the buffer is left empty: its old text is already overwritten.
  buffer.length = 0;
  if (!buffer_append(buffer, TextSlice(path.data, root))) return false;
  const std::uint32_t base = buffer.length;  // the kept components start here
  std::uint32_t kept = 0;                    // components that a ".." may remove
  TextSlice rest(path.data + root, path.length - root);
  bool more = !rest.empty();
  while (more) {
    const std::uint32_t end = text_find_char(rest, encoding, separator);
    more = end != kTextNotFound;
    const TextSlice component(rest.data, more ? end : rest.length);
    if (more) rest = TextSlice(rest.data + end + separator.length, rest.length - end - separator.length);
    if (component.empty() || is_dot_component(component, encoding)) continue;
    if (is_dot_dot_component(component, encoding) && kept > 0) {
      // Drop the last kept component and the separator before it.
      const TextSlice written(buffer.data + base, buffer.length - base);
      const std::uint32_t cut = text_find_last(written, separator, encoding);
      buffer.length = cut == kTextNotFound ? base : base + cut;
      --kept;
      continue;
    }
    if (is_dot_dot_component(component, encoding) && root != 0) {
      buffer.length = 0;  // above the root
      return false;
    }
    const bool first = buffer.length == base;
    if ((!first && !buffer_append(buffer, separator)) || !buffer_append(buffer, component)) {
      buffer.length = 0;
      return false;
    }
    if (!is_dot_dot_component(component, encoding)) ++kept;
  }
  return true;
}

bool resolve_relative_path(TextSlice path, TextBuffer& scratch, TextEncoding target_encoding,
                           TextEncoding path_encoding, TextSlice base_path, TextEncoding base_encoding, TextBuffer& out,
                           bool slash_form) {
  const bool absolute =
      slash_form ? starts_with_slash(path_encoding, path) : is_absolute_windows_path(path, path_encoding);
  scratch.length = 0;
  if (!absolute) {
    TextSlice folder, name;
    split_after_last(base_encoding, base_path, separator_of(base_encoding, slash_form), folder, name);
    if (convert_text(target_encoding, &scratch, base_encoding, folder) < 0) return false;
  }
  if (convert_text(target_encoding, &scratch, path_encoding, path) < 0) return false;
  return normalize_path(scratch.slice(), out, target_encoding, slash_form);
}

}  // namespace rvx
