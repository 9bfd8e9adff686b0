// The qcow family's opens on arbitrary bytes, held in memory: read-only,
// reads spread over the disk must leave the bytes as they were; read-write
// (on a copy that cannot grow), a written sector must read back as written,
// also after the image is opened again.
#include <algorithm>
#include <memory>
#include <vector>

#include "fuzz/harnesses.h"
#include "image/format_table.h"
#include "image/memory_stream.h"

namespace rvx::fuzz {
namespace {

// Runs the input through the qcow2 type and then the qcow type, each starting from its own copy of
// the bytes. Three opens share that copy in order: a read-only one, after which the bytes are
// compared with the original, a read-write one that notes the offsets it wrote, and a read-only
// one that checks those offsets again. An empty string means no rule was broken, and input that a
// type refuses to open passes.
constexpr std::uint32_t kSector = 512;

// The context carries a plain pointer, so the stream must outlive the open; check_type declares it
// before its handles, which are therefore destroyed first.
OpenContext memory_context(MemoryStream& memory) {
  return OpenContext{.opener = open_memory_stream, .user_data = &memory};
}

// Leaves out duplicates among the five picks: 5120 bytes are 10 sectors and give 0, 512, 1536,
// 2560 and 4608. The early return for a disk below one sector keeps sectors - 1 from wrapping.
std::vector<std::uint64_t> spread_offsets(std::uint64_t capacity) {
  std::vector<std::uint64_t> offsets;
  const std::uint64_t sectors = capacity / kSector;
  if (sectors == 0) return offsets;
  for (const std::uint64_t s : {std::uint64_t{0}, std::uint64_t{1}, sectors / 3, sectors / 2, sectors - 1}) {
    if (std::find(offsets.begin(), offsets.end(), s * kSector) == offsets.end()) offsets.push_back(s * kSector);
  }
  return offsets;
}

std::string check_type(ImageType type, const std::uint8_t* bytes, std::size_t size) {
  const ImageFormat* format = image_format_for(type);
  if (format == nullptr || format->probe == nullptr) return {};
  const std::vector<std::uint8_t> original(bytes, bytes + size);
  auto memory = std::make_shared<MemoryStream>(original);
  {
    ImageHandle handle;
    if (open_image_as(handle, format->probe, "image", true, memory_context(*memory)) == kOk) {
      DiskGeometry g;
      image_geometry(handle, g);
      std::vector<std::uint8_t> sector(kSector * 2);
      for (const std::uint64_t at : spread_offsets(g.capacity()))
        (void)image_read(handle, at, kSector * 2 > g.capacity() - at ? kSector : kSector * 2, sector.data());
      if (image_read(handle, g.capacity(), kSector, sector.data()) == kOk) return "a read past the disk succeeded";
    }
  }
  // Compared after the handle's scope has ended, so a change made while closing counts too.
  if (memory->bytes != original) return "a read-only open changed the file";

  std::vector<std::uint64_t> written;
  std::vector<std::uint8_t> data(kSector);
  {
    ImageHandle handle;
    if (open_image_as(handle, format->probe, "image", false, memory_context(*memory)) != kOk) return {};
    DiskGeometry g;
    image_geometry(handle, g);
    std::vector<std::uint8_t> back(kSector);
    for (const std::uint64_t at : spread_offsets(g.capacity())) {
      // The fill is derived from the offset and lies between 0x40 and 0xA0, so it is never zero:
      // offset 512 gives 512 % 97 = 27, hence 0x5B.
      std::fill(data.begin(), data.end(), static_cast<std::uint8_t>(0x40 + at % 97));
      if (image_write(handle, at, kSector, data.data()) != kOk) continue;
      if (image_read(handle, at, kSector, back.data()) != kOk) return "a written sector does not read";
      if (back != data) return "a written sector reads back otherwise";
      written.push_back(at);
    }
  }
  ImageHandle again;
  if (open_image_as(again, format->probe, "image", true, memory_context(*memory)) != kOk) return {};
  std::vector<std::uint8_t> back(kSector);
  for (const std::uint64_t at : written) {
    // Recomputing the fill from the offset saves keeping the written data.
    std::fill(data.begin(), data.end(), static_cast<std::uint8_t>(0x40 + at % 97));
    // A later write may have replaced an earlier one only where they overlap.
    if (image_read(again, at, kSector, back.data()) == kOk && back != data &&
        std::count(written.begin(), written.end(), at) == 1) {
      return "a written sector reads otherwise after reopening";
    }
  }
  return {};
}

}  // namespace

std::string check_qcow(const std::uint8_t* bytes, std::size_t size) {
  if (std::string broken = check_type(kImageQcow2, bytes, size); !broken.empty()) return broken;
  return check_type(kImageQcow, bytes, size);
}

}  // namespace rvx::fuzz
