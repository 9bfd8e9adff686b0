// The containers a whole disk can be converted into, and what each can hold:
// hard disks or floppies, the sector sizes, the floppy shapes and the size
// limit. A disk is checked against its target's row before anything is made,
// so that a refusal leaves nothing behind and names the limit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "image/new_disk.h"

namespace rvx {

enum class TargetMedia : std::uint8_t { HardDisk, Floppy, Either };

struct ConvertTarget {
  std::string_view name;  // as --format takes it: a container creator's name
  // The extensions that choose it where no creator lists them (the raw
  // disk); else the creator's.
  std::string_view own_extensions = {};
  TargetMedia media = TargetMedia::Either;
  std::uint32_t sector_bytes = 0;       // 0: any sector size (the container records it)
  bool standard_floppies_only = false;  // only the six standard floppy sizes
  bool whole_cylinders = false;         // records cylinders x heads x sectors
  std::uint32_t heads = 0;              // non-zero: the only heads and sectors per track it has
  std::uint32_t sectors_per_track = 0;
  std::uint64_t min_bytes = 0;
  std::uint64_t max_bytes = 0;     // 0: no limit of its own
  std::string_view max_text = {};  // the limit as the refusal names it
  bool sparse = false;             // blocks never written take no room
};

std::span<const ConvertTarget> convert_targets();
// The row of a --format name (without regard to ASCII case); null for none.
const ConvertTarget* find_convert_target(std::string_view name);
// The extensions that choose the row, space-separated, without dots.
std::string_view target_extensions(const ConvertTarget& target);
// The row the extension of `path` chooses for a disk that is (or is not) a
// floppy: an extension that two rows share (".img") goes to the one that
// holds the disk's media. Null when no row has the extension.
const ConvertTarget* convert_target_for_path(std::string_view path, bool floppy);

// Whether the target holds the disk; false with `refusal` naming the limit.
bool target_holds(const ConvertTarget& target, const NewDisk& disk, std::string& refusal);

}  // namespace rvx
