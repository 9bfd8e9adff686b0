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
#include "image/format_kit.h"
#include "image/host.h"
#include "text/encoded_text.h"
#include "text/path_extension.h"
#include "text/text_format.h"

namespace rvx {

namespace {

constexpr std::uint64_t kMaxSidecarBytes = 256;
constexpr std::string_view kSidecarExtension = ".rvi";
constexpr const char* kSidecarTag = "RVI";  // only these first three letters count
constexpr std::uint32_t kSidecarTagBytes = 3;
constexpr std::size_t kSidecarTokens = 6;

struct SidecarContent {
  std::uint32_t data_offset = 0;
  DiskGeometry geometry;
};

ResultCode decode_sidecar(std::string_view bytes, SidecarContent& out) {
  constexpr TextEncoding kSjis = TextEncoding::ShiftJis;
  TextSlice rest(bytes.substr(0, bytes.find('\0')));
  std::array<TextSlice, kSidecarTokens> tokens;
  bool at_end = false;
  for (TextSlice& token : tokens) {
    if (!text_next_token(token, at_end, rest, kSjis) || at_end) return kErrFormat;
  }
  TextSlice extra;
  if (!text_next_token(extra, at_end, rest, kSjis) || !at_end) return kErrFormat;
  if (text_compare_cstring(kSidecarTag, tokens[0], kSidecarTagBytes, false) != 0) return kErrFormat;
  std::array<std::uint32_t, kSidecarTokens - 1> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!parse_decimal32(kSjis, tokens[i + 1], values[i])) return kErrFormat;
  }
  out.data_offset = values[0];
  out.geometry = DiskGeometry{
      .total_sectors = values[1], .heads = values[2], .sectors_per_track = values[3], .bytes_per_sector = values[4]};
  return kOk;
}

// Folder part + base name + ".rvi": the last extension of the file name is
// replaced, a name without one gets ".rvi" appended.
std::optional<std::string> sidecar_path(std::string_view image_path) {
  std::string path(image_path.substr(0, path_extension_dot(image_path)));
  path += kSidecarExtension;
  if (path.size() >= kHostPathMax) return std::nullopt;
  return path;
}

// No sidecar (-207) when there is none to read; -201 when one is there but
// may not be read (a FIFO or device of that name), which ends detection.
ResultCode read_sidecar(const OpenContext& context, const std::string& path, std::string& bytes) {
  StreamPtr file;
  if (open_host_companion(context, path.c_str(), file) != kOk) {
    return file_refused(context, path.c_str()) ? kErrOpen : kErrUnsupported;
  }
  std::uint64_t size = 0;
  if (!file->size(size)) return kErrSize;
  if (size > kMaxSidecarBytes) return kErrFormat;
  bytes.assign(static_cast<std::size_t>(size), '\0');
  if (size > 0 && !file->read(0, static_cast<std::uint32_t>(size), reinterpret_cast<std::uint8_t*>(bytes.data()))) {
    return kErrRead;
  }
  return kOk;
}

// The sidecar's open: the sidecar is read from the host; the image itself
// opens through the context like any other format's file.
ResultCode open_sidecar_image(FlatImageState& state, const OpenContext& context, const char* path, bool read_only) {
  const auto sidecar = sidecar_path(path);
  if (!sidecar) return kErrUnsupported;
  std::string bytes;
  if (const ResultCode rc = read_sidecar(context, *sidecar, bytes); rc != kOk) return rc;
  SidecarContent content;
  if (const ResultCode rc = decode_sidecar(bytes, content); rc != kOk) return rc;
  return open_flat_image(state, context, path, read_only, content.data_offset, content.geometry);
}

}  // namespace

ResultCode probe_geometry_sidecar(ImageHandle& handle, const char* path, bool read_only, const OpenContext& context) {
  return probe_format<kImageFlat, FlatImageState, open_sidecar_image>(handle, path, read_only, context);
}

}  // namespace rvx
