// The LVM2 metadata parser on arbitrary text, and the whole physical volume
// reader with that text in a volume made by the test generator.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/harnesses.h"
#include "image/flat_image.h"
#include "image/memory_stream.h"
#include "partition/lvm2.h"
#include "support/lvm2_builder.h"

namespace rvx::fuzz {
namespace {

// Takes each input through two passes: the text is first parsed directly, with its limits and the
// resulting volume layout checked, then embedded in a disk held in memory and read through the
// image layer. The returned string names the first rule found broken; an empty one means no rule
// was seen broken, which includes inputs that were refused and setups that failed. A violation in
// the direct pass ends the run before the disk is built.
constexpr std::uint64_t kVolumeStart = 8;
constexpr std::uint64_t kVolumeSectors = 4096;

std::string check_parsed(const Lvm2Metadata& m) {
  if (m.groups.size() > kLvm2MaxGroups) return "more groups than allowed";
  for (const Lvm2VolumeGroup& g : m.groups) {
    if (g.physical_volumes.size() > kLvm2MaxSectionsPerList || g.logical_volumes.size() > kLvm2MaxSectionsPerList)
      return "more volumes than allowed";
    for (const Lvm2LogicalVolume& lv : g.logical_volumes) {
      if (lv.segments.size() > kLvm2MaxSegments) return "more segments than allowed";
      for (const Lvm2Segment& s : lv.segments) {
        if (s.stripes.size() > kLvm2MaxStripes) return "more stripes than allowed";
        if (s.stripes.size() != s.stripe_count) return "stripe_count accepted unequal to the stripes";
      }
    }
  }
  return {};
}

std::string check_volumes(const std::vector<Lvm2Volume>& volumes, std::uint64_t sectors) {
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    const Lvm2Volume& a = volumes[i];
    // The count is compared with the room left after the start, so a huge count cannot wrap around
    // the test; checking the start first keeps the subtraction from going below zero. With 4096
    // sectors, a start of 4000 allows a count of at most 96.
    if (a.count == 0 || a.start >= sectors || a.count > sectors - a.start)
      return "a volume outside its physical volume";
    for (std::size_t j = 0; j < i; ++j) {
      const Lvm2Volume& b = volumes[j];
      // Ranges are half-open: sectors 0-7 and a volume starting at 8 only touch and pass, while a
      // start of 7 overlaps. Both volumes have already passed the bounds test, so the sums stay
      // within the sector count.
      if (a.start < b.start + b.count && b.start < a.start + a.count) return "two volumes share sectors";
    }
  }
  return {};
}

}  // namespace

std::string check_lvm2_metadata(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::uint8_t> text(bytes, size);
  Lvm2Metadata parsed;
  const Lvm2Refusal r = parse_lvm2_metadata(text, parsed);
  // A refusal is a normal outcome, not a failure; the same text still goes on to the disk pass.
  if (r == Lvm2Refusal::None) {
    if (size > kLvm2MaxTextBytes) return "text past the limit accepted";
    if (std::string broken = check_parsed(parsed); !broken.empty()) return broken;
    test::Lvm2Builder b;
    std::array<std::uint8_t, kLvm2IdBytes> id{};
    std::copy_n(b.label_id.begin(), kLvm2IdBytes, id.begin());
    std::vector<Lvm2Volume> volumes;
    if (lvm2_linear_volumes(parsed, id, kVolumeSectors, volumes) == Lvm2Refusal::None) {
      if (std::string broken = check_volumes(volumes, kVolumeSectors); !broken.empty()) return broken;
    } else if (!volumes.empty()) {
      return "a refused layout left volumes behind";
    }
  } else if (!parsed.groups.empty()) {
    return "a refused text left groups behind";
  }

  // The same text as a volume's metadata, read from a disk.
  if (size == 0 || size >= kLvm2MaxTextBytes) return {};
  test::Lvm2Builder b;
  // The explicit size keeps zero bytes inside the text instead of ending it there.
  b.text.assign(reinterpret_cast<const char*>(bytes), size);
  auto memory = std::make_shared<MemoryStream>(std::vector<std::uint8_t>((kVolumeStart + kVolumeSectors) * 512));
  b.write(memory->bytes.data() + kVolumeStart * 512, kVolumeSectors * 512);
  StreamPtr stream = memory->open();
  if (!stream) return {};
  ImageHandle handle;
  const DiskGeometry geometry{.total_sectors = static_cast<std::uint32_t>(kVolumeStart + kVolumeSectors),
                              .heads = 2,
                              .sectors_per_track = 16,
                              .bytes_per_sector = 512};
  // The handle gets a raw pointer to the memory stream, whose owner is declared earlier and so
  // outlives the handle.
  if (open_flat_with_geometry(handle, "memory", true, 0, geometry, open_memory_stream, memory.get()) != kOk) return {};
  std::vector<PcAtPartitionEntry> entries;
  const ResultCode rc = read_lvm2_volumes(handle, kVolumeStart, kVolumeSectors, kMaxPartitions, entries);
  if (rc != kOk && rc != kErrLvm) return "the volume reader gave a code of its own";
  if (rc != kOk && !entries.empty()) return "a refused volume appended entries";
  // Entries count sectors from the start of the disk, so valid ones lie within 8 to 4104.
  for (const PcAtPartitionEntry& e : entries)
    if (e.start_sector < kVolumeStart || e.start_sector + e.sector_count > kVolumeStart + kVolumeSectors)
      return "a listed volume outside its partition";
  return {};
}

}  // namespace rvx::fuzz
