// The geometry sidecar: a short text file "<image base name>.rvi" next to a
// headerless disk dump that names the data offset and the geometry:
//
//   RVI <data offset> <total sectors> <heads> <sectors per track> <bytes per sector>
//
// Shift_JIS text, at most 256 bytes, cut at the first zero byte; tokens are
// separated by spaces and tabs and may be enclosed in double quotes.
#include <array>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/flat_image.h"
#include "image/host.h"

namespace rvx {

namespace {

constexpr std::uint64_t kMaxSidecarBytes = 256;
constexpr std::string_view kSidecarExtension = ".rvi";
constexpr std::string_view kSidecarTag = "RVI";
constexpr std::size_t kSidecarTokens = 6;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool valid_shift_jis(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead <= 0x7F || (lead >= 0xA1 && lead <= 0xDF)) {
      ++i;
      continue;
    }
    if (!((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC)) || i + 1 >= text.size()) return false;
    const auto trail = static_cast<std::uint8_t>(text[i + 1]);
    if (!((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFC))) return false;
    i += 2;
  }
  return true;
}

// Splits the text into tokens; nullopt on an unclosed quote or a quote inside
// an unquoted token. Quotes, blanks and line ends are single bytes that never
// occur inside a two-byte Shift_JIS character, so bytes can be scanned.
std::optional<std::vector<std::string_view>> tokenize(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  for (;;) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    if (pos == text.size()) return tokens;
    if (text[pos] == '"') {
      const std::size_t close = text.find('"', pos + 1);
      if (close == std::string_view::npos) return std::nullopt;
      tokens.push_back(text.substr(pos + 1, close - pos - 1));
      pos = close + 1;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() && !is_blank(text[pos])) {
      if (text[pos] == '"') return std::nullopt;
      ++pos;
    }
    tokens.push_back(text.substr(start, pos - start));
  }
}

// Decimal digits only, blanks around them ignored, modulo 2^32.
std::optional<std::uint32_t> parse_decimal(std::string_view token) {
  while (!token.empty() && is_blank(token.front())) token.remove_prefix(1);
  while (!token.empty() && is_blank(token.back())) token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10u + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

struct SidecarContent {
  std::uint32_t data_offset = 0;
  DiskGeometry geometry;
};

ResultCode decode_sidecar(std::string_view bytes, SidecarContent& out) {
  const std::string_view text = bytes.substr(0, bytes.find('\0'));
  if (!valid_shift_jis(text)) return kErrFormat;
  const auto tokens = tokenize(text);
  if (!tokens || tokens->size() != kSidecarTokens) return kErrFormat;
  if ((*tokens)[0].substr(0, kSidecarTag.size()) != kSidecarTag) return kErrFormat;
  std::array<std::uint32_t, kSidecarTokens - 1> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto value = parse_decimal((*tokens)[i + 1]);
    if (!value) return kErrFormat;
    values[i] = *value;
  }
  out.data_offset = values[0];
  out.geometry = DiskGeometry{
      .total_sectors = values[1], .heads = values[2], .sectors_per_track = values[3], .bytes_per_sector = values[4]};
  return kOk;
}

// Folder part + base name + ".rvi": the last extension of the file name is
// replaced, a name without one gets ".rvi" appended.
std::optional<std::string> sidecar_path(std::string_view image_path) {
  const std::size_t slash = image_path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = image_path.rfind('.');
  const std::size_t base_end = dot != std::string_view::npos && dot >= name_start ? dot : image_path.size();
  std::string path(image_path.substr(0, base_end));
  path += kSidecarExtension;
  if (path.size() >= kHostPathMax) return std::nullopt;
  return path;
}

ResultCode read_sidecar(const std::string& path, std::string& bytes) {
  HostFile file;
  if (!host_open(true, path.c_str(), file)) return kErrUnsupported;
  std::uint64_t size = 0;
  if (!host_size(file, size)) return kErrSize;
  if (size > kMaxSidecarBytes) return kErrFormat;
  bytes.assign(static_cast<std::size_t>(size), '\0');
  if (!host_read_at(0, bytes.data(), file, static_cast<std::uint32_t>(size))) return kErrRead;
  return kOk;
}

}  // namespace

ResultCode probe_geometry_sidecar(ImageHandle& handle, const char* path, bool read_only) {
  const auto sidecar = sidecar_path(path);
  if (!sidecar) return kErrUnsupported;
  std::string bytes;
  if (const ResultCode rc = read_sidecar(*sidecar, bytes); rc != kOk) return rc;
  SidecarContent content;
  if (const ResultCode rc = decode_sidecar(bytes, content); rc != kOk) return rc;
  return open_flat_with_geometry(handle, path, read_only, content.data_offset, content.geometry);
}

}  // namespace rvx
