// The extension of a host path: the text after the last "." of the path's
// last component. Host paths are bytes with "/" as the separator; the
// extensions compared against are ASCII, so a path whose extension equals
// one is ASCII there too and the bytewise comparison is exact for any
// encoding of the rest.
#pragma once

#include <cstddef>
#include <string_view>

namespace rvx {

// Where the extension's "." stands, or npos when the last component has none.
constexpr std::size_t path_extension_dot(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  return dot != std::string_view::npos && dot >= name_start ? dot : std::string_view::npos;
}

// The text after that "."; empty when there is none.
constexpr std::string_view path_extension(std::string_view path) {
  const std::size_t dot = path_extension_dot(path);
  return dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
}

// Equal when the two differ only in the case of ASCII letters.
constexpr bool extension_equals(std::string_view extension, std::string_view known) {
  if (extension.size() != known.size()) return false;
  constexpr auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < extension.size(); ++i)
    if (fold(extension[i]) != fold(known[i])) return false;
  return true;
}

}  // namespace rvx
