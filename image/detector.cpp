// The format detector: the probes named by the file's extension first, then
// every format in one fixed fallback order.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "image/format_table.h"
#include "image/open_refusal.h"
#include "text/path_extension.h"

namespace rvx {

namespace {

constexpr std::size_t kMaxProbesPerExtension = 3;

struct ExtensionProbes {
  std::string_view extension;
  std::array<ImageType, kMaxProbesPerExtension> types;
  std::size_t count;
};

// Compared in this order; the first equal extension is taken.
constexpr ExtensionProbes kExtensionProbes[] = {
    {"vmdk", {kImageVmdk, kImageCowd3Base, kImageCowd3Child}, 3},
    {"dsk", {kImageCowd1Base, kImageCowd1Child}, 2},
    {"vhdx", {kImageVhdx}, 1},
    {"vhd", {kImageVhdDynamic, kImageVhdFixed}, 2},
    {"qcow", {kImageQcow}, 1},
    {"qcow2", {kImageQcow2}, 1},
    {"hdd", {kImageParallels, kImageParallelsBundle, kImageVhd100}, 3},
    {"vdi", {kImageVdi}, 1},
    {"hdi", {kImageHdi}, 1},
    {"thd", {kImageThd}, 1},
    {"nhd", {kImageNhd}, 1},
    {"slh", {kImageSlh}, 1},
    {"h0", {kImageRawMiB}, 1},
    {"h1", {kImageRawMiB}, 1},
    {"h2", {kImageRawMiB}, 1},
    {"h3", {kImageRawMiB}, 1},
    {"h4", {kImageRawMiB}, 1},
    {"fdi", {kImageFdi}, 1},
    {"d88", {kImageD88}, 1},
    {"nfd", {kImageNfd0, kImageNfd1}, 2},
    {"dcu", {kImageDcp}, 1},
    {"dcp", {kImageDcp}, 1},
    {"2hd", {kImageSectorIndex}, 1},
    {"2dd", {kImageSectorIndex}, 1},
    {"2d", {kImageSectorIndex}, 1},
    {"imz", {kImageImz}, 1},
    {"dim", {kImageDim}, 1},
    {"rom", {kImageRomDisk}, 1},
};

// Type 22 is reached only through its extensions. The flat image with its
// geometry sidecar is tried twice: once among the virtual-machine formats and
// once more at the very end.
constexpr ImageType kFallbackOrder[] = {
    kImageVmdk,        kImageVhdx,          kImageVhdDynamic, kImageVhdFixed,    kImageParallels, kImageParallelsBundle,
    kImageBochs,       kImageChainedSparse, kImageQcow,       kImageQcow2,       kImageVdi,       kImageFlat,
    kImageCowd3Base,   kImageCowd3Child,    kImageCowd1Base,  kImageCowd1Child,  kImageHdi,       kImageThd,
    kImageNhd,         kImageVhd100,        kImageRaw66M,     kImageSlh,         kImageFdi,       kImageD88,
    kImageNfd0,        kImageNfd1,          kImageDcp,        kImageSectorIndex, kImageImz,       kImageDim,
    kImageSizedHeader, kImageFloppyArchive, kImageRomDisk,    kImageOverlay,     kImageFlat,
};

// The probes that take a file by its size or its extension alone: they
// never take a file that another format recognises.
constexpr ImageType kSizeOnlyTypes[] = {kImageRaw66M, kImageRawMiB, kImageSizedHeader, kImageRomDisk};

bool size_only(ImageType type) {
  return std::find(std::begin(kSizeOnlyTypes), std::end(kSizeOnlyTypes), type) != std::end(kSizeOnlyTypes);
}

bool carries(DetectionFile& file, std::uint64_t size, const FormatSignature& signature) {
  const std::uint64_t length = signature.bytes.size();
  std::uint64_t at = signature.offset;
  if (signature.from_end) {
    if (signature.offset > size) return false;
    at = size - signature.offset;
  }
  if (at > size || length > size - at) return false;
  std::array<std::uint8_t, 64> bytes{};
  if (length > bytes.size() || !file.read(at, static_cast<std::uint32_t>(length), bytes.data())) return false;
  return std::memcmp(bytes.data(), signature.bytes.data(), length) == 0;
}

const ExtensionProbes* probes_for_extension(std::string_view extension) {
  for (const ExtensionProbes& entry : kExtensionProbes) {
    if (extension_equals(extension, entry.extension)) return &entry;
  }
  return nullptr;
}

enum class Outcome { Opened, Stopped, TryNext };

Outcome run_probe(ImageType type, ImageHandle& handle, const char* path, bool read_only, const OpenContext& context,
                  ResultCode& rc) {
  const ImageFormat* format = image_format_for(type);
  if (format == nullptr || format->probe == nullptr) return Outcome::TryNext;
  if (size_only(type) && context.file != nullptr && file_claimed(*context.file, context)) return Outcome::TryNext;
  // Only the file under the outermost detection is described; the
  // detections nested in its probes share the log and leave it to them.
  RefusalLog* log = context.depth == 1 ? context.refusals : nullptr;
  if (log != nullptr) log->begin_probe();
  restart_table_charges(context);
  rc = format->probe(handle, path, read_only, context);
  if (log != nullptr && rc != kOk) log->end_probe(format->name, rc == kErrOpen);
  if (rc == kOk) return Outcome::Opened;
  if (open_chain_stopped(context)) {
    rc = kErrFormat;  // a nested open ran too deep: no other probe may try again
    return Outcome::Stopped;
  }
  if (rc == kDeclined || rc == kErrOpen) return Outcome::Stopped;
  if (rc == kErrNeedKey) {
    // An encrypted image is recognised; the handle names its type so that
    // the caller can say which key is missing.
    handle.type = type;
    handle.state = nullptr;
    return Outcome::Stopped;
  }
  return Outcome::TryNext;
}

// The chain's list of files learns the format of an image that opened, and
// forgets the files of the probes when none did.
ResultCode noted(const ImageHandle& handle, const OpenContext& context, ResultCode rc) {
  if (rc == kOk) {
    note_image_type(context, handle.type);
  } else {
    restart_table_charges(context);
  }
  return rc;
}

}  // namespace

std::string format_extensions(ImageType type) {
  std::string out;
  for (const ExtensionProbes& entry : kExtensionProbes) {
    if (std::find(entry.types.begin(), entry.types.begin() + entry.count, type) == entry.types.begin() + entry.count) {
      continue;
    }
    if (!out.empty()) out += ' ';
    out += entry.extension;
  }
  return out;
}

const char* signature_format(DetectionFile& file, const OpenContext& context) {
  std::uint64_t size = 0;
  if (file.open(context) != kOk || !file.size(size)) return nullptr;
  for (const FormatSignature& signature : format_signatures()) {
    if (!carries(file, size, signature)) continue;
    const ImageFormat* format = image_format_for(signature.type);
    return format != nullptr ? format->name : "";
  }
  return nullptr;
}

bool file_claimed(DetectionFile& file, const OpenContext& context) {
  // The log describes the outermost file only; a parent's detection asks
  // its signature alone.
  if (context.depth <= 1 && context.refusals != nullptr && context.refusals->claimed()) return true;
  return signature_format(file, context) != nullptr;
}

ResultCode detect_and_open(ImageHandle& handle, const char* path, bool read_only, const OpenContext& outer) {
  OpenChain chain;
  OpenContext context;
  if (const ResultCode rc = enter_nested_open(outer, chain, path, context); rc != kOk) return rc;
  // Every probe that reads this file with this flag reads it through one
  // open; the format that opens it keeps that stream. The outermost caller
  // may hand in a file of its own, to open the same file after a detection
  // that found nothing; nested opens always start with a file of their own.
  DetectionFile own_file(path, read_only);
  const bool caller_file = outer.depth == 0 && outer.file != nullptr && outer.file->is(path, read_only);
  context.file = caller_file ? outer.file : &own_file;
  ResultCode rc = kErrUnsupported;
  if (const ExtensionProbes* entry = probes_for_extension(path_extension(path)); entry != nullptr) {
    for (std::size_t i = 0; i < entry->count; ++i) {
      const ImageType type = entry->types[i];
      if (run_probe(type, handle, path, read_only, context, rc) != Outcome::TryNext) return noted(handle, context, rc);
    }
  }
  for (const ImageType type : kFallbackOrder) {
    if (run_probe(type, handle, path, read_only, context, rc) != Outcome::TryNext) return noted(handle, context, rc);
  }
  return noted(handle, context, kErrUnsupported);
}

ResultCode open_image_as(ImageHandle& handle, ImageProbe probe, const char* path, bool read_only,
                         const OpenContext& outer) {
  OpenChain chain;
  OpenContext context;
  if (const ResultCode rc = enter_nested_open(outer, chain, path, context); rc != kOk) return rc;
  const ResultCode rc = probe(handle, path, read_only, context);
  return rc != kOk && open_chain_stopped(context) ? kErrFormat : noted(handle, context, rc);
}

}  // namespace rvx
