// Parallels disk bundles (see parallels_bundle.h): choosing and reading the
// descriptor, opening the storages of its one snapshot, and transfers cut at
// storage boundaries.
#include "formats/vm/parallels_bundle.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <new>

#include "formats/vm/vhd.h"
#include "image/checked_math.h"
#include "image/host.h"
#include "text/host_text.h"
#include "text/text_format.h"
#include "text/xml_reader.h"

namespace rvx {

namespace {

constexpr std::string_view kDescriptorName = "DiskDescriptor.xml";
constexpr std::string_view kRootStart = "<Parallels_disk_image";
constexpr std::string_view kDeclarationStart = "<?xml";
constexpr std::string_view kZeroGuid = "{00000000-0000-0000-0000-000000000000}";

using Rule = ParallelsDescriptorRule;

bool is_xml_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A child's text as an unsigned decimal number, white space around it
// ignored.
bool child_text(const XmlNode* node, std::string_view name, TextSlice& text) {
  if (!xml_child_text(node, name, text)) return false;
  while (text.length > 0 && is_xml_space(text.data[0])) text = TextSlice(text.data + 1, text.length - 1);
  while (text.length > 0 && is_xml_space(text.data[text.length - 1])) text.length--;
  return true;
}

bool child_number(const XmlNode* node, std::string_view name, std::uint32_t& out) {
  TextSlice text;
  return child_text(node, name, text) && parse_decimal32(TextEncoding::Utf8, text, out);
}

// A sector number of the disk: 64-bit, and its byte offset must fit 64 bits.
bool child_sector(const XmlNode* node, std::string_view name, std::uint64_t& out) {
  constexpr std::uint64_t kMaxSector = std::numeric_limits<std::uint64_t>::max() / kParallelsSectorBytes;
  TextSlice text;
  return child_text(node, name, text) && parse_decimal64(TextEncoding::Utf8, text, out) && out <= kMaxSector;
}

bool has_text(const XmlNode* node, std::string_view name) {
  TextSlice ignored;
  return xml_child_text(node, name, ignored);
}

std::string_view text_of(const XmlNode* node, std::string_view name) {
  TextSlice text;
  return xml_child_text(node, name, text) ? text.view() : std::string_view{};
}

// The children of `node` named `name`, in document order.
std::vector<const XmlNode*> children_named(const XmlNode* node, std::string_view name) {
  std::vector<const XmlNode*> out;
  for (const std::unique_ptr<XmlNode>& child : node->children) {
    if (xml_is_element(child.get(), name)) out.push_back(child.get());
  }
  return out;
}

// The storages in disk order by their texts: the first starts at "0", each
// next one where the one before ends.
Rule chain_storages(const std::vector<const XmlNode*>& storages, std::vector<const XmlNode*>& out) {
  std::multimap<std::string_view, const XmlNode*> by_start;
  for (const XmlNode* s : storages) by_start.emplace(text_of(s, "Start"), s);
  std::string_view expected = "0";
  while (!by_start.empty()) {
    // Of several with one Start, the first in document order.
    const auto next = by_start.lower_bound(expected);
    if (next == by_start.end() || next->first != expected) return Rule::Chain;
    out.push_back(next->second);
    expected = text_of(next->second, "End");
    by_start.erase(next);
  }
  return Rule::Valid;
}

// The storage's Image of the snapshot `guid`, its type and file.
Rule read_storage(const XmlNode* storage, std::string_view guid, ParallelsStorageLine& line) {
  if (!child_sector(storage, "Start", line.start) || !child_sector(storage, "End", line.end)) return Rule::Element;
  if (line.start >= line.end) return Rule::Range;
  const XmlNode* image = nullptr;
  for (const XmlNode* candidate : children_named(storage, "Image")) {
    TextSlice text;
    if (!xml_child_text(candidate, "GUID", text)) return Rule::Image;
    if (text.view() == guid) {
      image = candidate;
      break;
    }
  }
  // A range without a file of the snapshot could be neither read nor written.
  if (image == nullptr || !has_text(image, "Type") || !has_text(image, "File")) return Rule::Image;
  const std::string_view type = text_of(image, "Type");
  if (type == "Compressed") {
    line.type = ParallelsStorageType::Sparse;
  } else if (type == "Plain") {
    line.type = ParallelsStorageType::Raw;
  } else {
    return Rule::Type;
  }
  line.file = std::string(text_of(image, "File"));
  return Rule::Valid;
}

Rule read_tree(const XmlNode* root, ParallelsDescriptor& out) {
  const XmlNode* disk = xml_find_child(root, "Parallels_disk_image");
  const XmlNode* parameters = xml_find_child(disk, "Disk_Parameters");
  if (!child_sector(parameters, "Disk_size", out.disk_sectors) || !child_number(parameters, "Heads", out.heads) ||
      !child_number(parameters, "Sectors", out.sectors_per_track) ||
      !child_number(parameters, "Padding", out.padding)) {
    return Rule::Element;
  }
  const XmlNode* snapshots = xml_find_child(disk, "Snapshots");
  const XmlNode* data = xml_find_child(disk, "StorageData");
  if (snapshots == nullptr || data == nullptr) return Rule::Element;
  const std::vector<const XmlNode*> shots = children_named(snapshots, "Shot");
  const std::vector<const XmlNode*> storages = children_named(data, "Storage");
  for (const XmlNode* shot : shots) {
    if (!has_text(shot, "GUID") || !has_text(shot, "ParentGUID")) return Rule::Element;
  }
  for (const XmlNode* storage : storages) {
    if (!has_text(storage, "Start") || !has_text(storage, "End")) return Rule::Element;
  }
  if (shots.empty()) return Rule::NoShot;
  if (storages.empty()) return Rule::NoStorage;
  if (shots.size() != 1 || text_of(shots[0], "ParentGUID") != kZeroGuid) return Rule::Snapshots;
  const std::string_view guid = text_of(shots[0], "GUID");
  std::vector<const XmlNode*> ordered;
  if (const Rule rule = chain_storages(storages, ordered); rule != Rule::Valid) return rule;
  out.storages.resize(ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (const Rule rule = read_storage(ordered[i], guid, out.storages[i]); rule != Rule::Valid) return rule;
  }
  return Rule::Valid;
}

bool starts_with(std::span<const std::uint8_t> text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

bool is_parallels_descriptor_name(std::string_view name) {
  return name.size() == kDescriptorName.size() &&
         std::equal(name.begin(), name.end(), kDescriptorName.begin(), [](char a, char b) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
}

ParallelsDescriptorChoice choose_parallels_descriptor(std::uint64_t size, bool named_descriptor) {
  using Choice = ParallelsDescriptorChoice;
  // An empty file or the 4096-byte marker stands for the bundle, unless it
  // is the descriptor itself.
  if (size == 0) return named_descriptor ? Choice::None : Choice::Sibling;
  if (size == kParallelsMarkerBytes) return named_descriptor ? Choice::Given : Choice::Sibling;
  if (size >= kParallelsDescriptorMinBytes && size <= kParallelsDescriptorMaxBytes) return Choice::Given;
  return Choice::None;
}

ParallelsDescriptorRule parse_parallels_descriptor(std::span<const std::uint8_t> text, ParallelsDescriptor& out) {
  out = ParallelsDescriptor{};
  if (!starts_with(text, kRootStart) && !starts_with(text, kDeclarationStart)) return Rule::Start;
  if (text.size() > kXmlMaxInput) return Rule::Xml;
  const XmlTree tree = xml_parse(text.data(), static_cast<std::uint32_t>(text.size()));
  if (!tree) return Rule::Xml;
  try {
    return read_tree(tree.get(), out);
  } catch (const std::bad_alloc&) {
    return Rule::Xml;
  }
}

ResultCode parallels_descriptor_code(ParallelsDescriptorRule rule) {
  switch (rule) {
    case Rule::Valid:
      return kOk;
    case Rule::NoShot:
    case Rule::NoStorage:
      return kErrMemory;
    default:
      return kErrFormat;
  }
}

// ---- Transfers ----

template <typename Transfer>
ResultCode ParallelsBundleState::each_storage(std::uint64_t offset, std::uint32_t length, Transfer transfer) {
  if (!range_fits(offset, length, geometry.capacity())) return kErrUnsupported;
  std::uint32_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    const std::uint64_t sector = at / kParallelsSectorBytes;
    // The last storage that begins at or before the sector.
    auto it =
        std::upper_bound(storages.begin(), storages.end(), sector,
                         [](std::uint64_t s, const ParallelsStorage& storage) { return s < storage.first_sector; });
    if (it == storages.begin()) return kErrUnsupported;
    --it;
    const std::uint64_t begin = it->first_sector * kParallelsSectorBytes;
    const std::uint64_t end = (it->first_sector + it->sectors) * kParallelsSectorBytes;
    // The storages need not reach the end of the disk.
    if (at >= end) return kErrUnsupported;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, end - at));
    if (const ResultCode rc = transfer(*it, at - begin, n, done); rc < 0) return rc;
    done += n;
  }
  return kOk;
}

ResultCode ParallelsBundleState::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  return each_storage(offset, length,
                      [buffer](ParallelsStorage& s, std::uint64_t at, std::uint32_t n, std::uint32_t done) {
                        if (s.sparse) return s.sparse->engine.read(at, n, buffer + done);
                        return s.raw->read(at, n, buffer + done) ? kOk : kErrRead;
                      });
}

ResultCode ParallelsBundleState::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  return each_storage(offset, length,
                      [buffer](ParallelsStorage& s, std::uint64_t at, std::uint32_t n, std::uint32_t done) {
                        if (s.sparse) return s.sparse->engine.write(at, n, buffer + done);
                        return s.raw->write(at, n, buffer + done) ? kOk : kErrWrite;
                      });
}

ResultCode ParallelsBundleState::flush() const {
  for (const ParallelsStorage& s : storages) {
    const ByteStream& stream = s.sparse ? *s.sparse->stream : *s.raw;
    if (!stream.sync()) return kErrWrite;
  }
  return kOk;
}

// ---- The open ----

namespace {

// The descriptor's bytes: the named file, or the descriptor beside it.
ResultCode load_descriptor(const OpenContext& context, const char* path, bool read_only, std::string& descriptor_path,
                           std::vector<std::uint8_t>& text) {
  ContextStream given;
  if (const ResultCode rc = open_context_stream(context, path, read_only, given); rc != kOk) return rc;
  std::uint64_t size = 0;
  if (!given.size(size)) return kErrSize;
  const std::string_view name = host_last_component(path);
  const ParallelsDescriptorChoice choice = choose_parallels_descriptor(size, is_parallels_descriptor_name(name));
  if (choice == ParallelsDescriptorChoice::None) return kErrFormat;
  descriptor_path = path;
  ContextStream sibling;
  const ContextStream* stream = &given;
  if (choice == ParallelsDescriptorChoice::Sibling) {
    descriptor_path =
        std::string(std::string_view(path).substr(0, std::strlen(path) - name.size())) + std::string(kDescriptorName);
    if (descriptor_path.size() >= kHostPathMax) return kErrFormat;
    given = ContextStream{};
    if (const ResultCode rc = open_context_stream(context, descriptor_path.c_str(), true, sibling); rc != kOk) {
      return rc == kDeclined ? rc : kErrFormat;
    }
    if (!sibling.size(size)) return kErrSize;
    if (size < kParallelsDescriptorMinBytes || size > kParallelsDescriptorMaxBytes) return kErrFormat;
    stream = &sibling;
  }
  try {
    text.resize(size);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  return stream->read(0, static_cast<std::uint32_t>(size), text.data()) ? kOk : kErrRead;
}

// A storage's file as a host path beside the descriptor. Names the image
// side cannot hold (no Shift_JIS form) are refused like the other formats'
// stored paths.
bool storage_path(const std::string& file, const std::string& descriptor_path, std::string& out) {
  std::string sjis;
  if (!utf8_to_cp932(file, sjis)) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sjis.data());
  return vhd_parent_host_path(std::span<const std::uint8_t>(bytes, sjis.size()), false, false, -1,
                              descriptor_path.c_str(), out);
}

ResultCode open_storage(const OpenContext& context, const ParallelsStorageLine& line, const std::string& file_path,
                        bool read_only, std::uint32_t padding, ParallelsStorage& out) {
  out.first_sector = line.start;
  out.sectors = line.end - line.start;
  out.type = line.type;
  const std::uint64_t bytes = out.sectors * kParallelsSectorBytes;
  if (line.type == ParallelsStorageType::Sparse) {
    out.sparse.reset(new (std::nothrow) ParallelsSparse);
    if (!out.sparse) return kErrMemory;
    return open_parallels_sparse(*out.sparse, context, file_path.c_str(), read_only, ParallelsRole::Storage, padding,
                                 bytes);
  }
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, file_path.c_str(), read_only, stream); rc != kOk) return rc;
  std::uint64_t size = 0;
  if (!stream.size(size)) return kErrSize;
  if (size != bytes) return kErrFormat;
  out.raw = stream.take();
  return kOk;
}

}  // namespace

ResultCode open_parallels_bundle(ParallelsBundleState& state, const OpenContext& context, const char* path,
                                 bool read_only) {
  std::string descriptor_path;
  ParallelsDescriptor d;
  {
    std::vector<std::uint8_t> text;
    if (const ResultCode rc = load_descriptor(context, path, read_only, descriptor_path, text); rc != kOk) return rc;
    if (const ResultCode rc = parallels_descriptor_code(parse_parallels_descriptor(text, d)); rc != kOk) return rc;
  }
  std::vector<ParallelsStorage> storages;
  try {
    storages.resize(d.storages.size());
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  // A bundle is one folder: its storages lie in it or below it, named
  // relative to it; a name that leads elsewhere is not the bundle's.
  std::string bundle_folder;
  if (!normalised_folder_of(descriptor_path.c_str(), bundle_folder)) return kErrFormat;
  for (std::size_t i = 0; i < d.storages.size(); ++i) {
    std::string file_path;
    if (!storage_path(d.storages[i].file, descriptor_path, file_path)) return kErrFormat;
    if (d.storages[i].file.starts_with('/') || !path_within_folder(bundle_folder, file_path.c_str())) {
      return refuse_file(context, file_path.c_str(), FileRefusal::OutsideBundle);
    }
    if (const ResultCode rc = open_storage(context, d.storages[i], file_path, read_only, d.padding, storages[i]);
        rc != kOk) {
      return rc;
    }
  }
  state.storages = std::move(storages);
  state.geometry = DiskGeometry{.total_sectors = d.disk_sectors,
                                .heads = d.heads,
                                .sectors_per_track = d.sectors_per_track,
                                .bytes_per_sector = kParallelsSectorBytes};
  return kOk;
}

}  // namespace rvx
