// The VMDK descriptor reader on arbitrary bytes: as a stand-alone text file
// and as a file whose first sector is taken for a hosted sparse header. A
// descriptor that is accepted must hold what its creation type promises.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/vm/vmdk.h"
#include "fuzz/harnesses.h"
#include "image/memory_stream.h"

namespace rvx::fuzz {
namespace {

std::string check_record(const VmdkDescriptor& d) {
  if (d.extents.empty() || d.extents.size() > kVmdkMaxExtents) return "accepted descriptor with no or too many extents";
  if (!d.split && d.extents.size() != 1) return "monolithic descriptor with several extents";
  if (d.child != !d.parent_hint.empty()) return "child flag and parent hint disagree";
  if (d.child && d.flat) return "flat child accepted";
  for (const VmdkExtentLine& e : d.extents) {
    if (e.sparse == d.flat) return "extent kind differs from the disk's";
    if (e.sparse && e.offset != 0) return "sparse extent with an offset";
  }
  return {};
}

}  // namespace

std::string check_vmdk_descriptor(const std::uint8_t* bytes, std::size_t size) {
  VmdkDescriptor parsed;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (parse_vmdk_descriptor(text, parsed)) {
    if (std::string broken = check_record(parsed); !broken.empty()) return broken;
  }
  auto memory = std::make_shared<MemoryStream>(std::vector<std::uint8_t>(bytes, bytes + size));
  StreamPtr stream = memory->open();
  if (!stream) return {};
  VmdkDescriptor read;
  bool embedded = false;
  const ResultCode rc = read_vmdk_descriptor(*stream, read, embedded);
  if (rc == kOk) {
    if (embedded && read.split) return "embedded descriptor of a split disk accepted";
    if (!embedded && size > kVmdkMaxDescriptorBytes) return "descriptor file beyond the limit accepted";
    if (std::string broken = check_record(read); !broken.empty()) return broken;
  } else if (rc != kErrFormat && rc != kErrRead && rc != kErrMemory && rc != kErrSize) {
    return "descriptor reader gave a code of its own";
  }
  return {};
}

}  // namespace rvx::fuzz
