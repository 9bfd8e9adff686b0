// A read-only consistency check of a mounted FAT volume, and the usage
// figures of a volume. The check reads the allocation table once (every
// copy, sequentially), then walks the folders from the root; it reads
// nothing else and writes nothing. Its state per cluster is two bits
// (used in the table, claimed by a chain), and the table copy in use is held
// whole up to 64 MiB, in chunks of that much beyond, so memory stays bounded
// on the largest volumes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fat/fat_api.h"
#include "image/result_code.h"

namespace rvx {

class CFatVolume;
struct FatContext;

enum class CheckFinding : std::uint8_t {
  ChainLoop,         // the chain comes back to a cluster it has passed
  ChainFreeCluster,  // the chain reaches a free cluster (`value`)
  ChainBadCluster,   // the chain reaches a cluster marked bad (`value`)
  ChainReserved,     // cluster `value`'s entry holds a reserved value (`expected`)
  ChainPastEnd,      // cluster `value`'s entry points past the last cluster (`expected`)
  StartOutOfRange,   // the entry's first cluster (`value`) is no data cluster
  SharedClusters,    // cluster `value` is also in `other_path`'s chain
  FolderAbove,       // a folder entry names its own folder or one above it
  LostClusters,      // `value` clusters marked used lie in no chain
  LostOutOfRange,    // cluster `value` in no chain points past the last cluster (`expected`)
  SizeBeyondChain,   // size `value` is more than the chain's `expected` bytes hold
  ChainBeyondSize,   // size `value` leaves whole clusters of the chain unused
  CopiesDiffer,      // table copy `value` differs from the copy in use
  FsInfoFreeWrong,   // FSInfo says `value` free clusters, the table `expected`
  DotMissing,        // a folder's first entry is not "."
  DotWrong,          // "." names cluster `value`, not the folder's `expected`
  DotDotMissing,     // a folder's second entry is not ".."
  DotDotWrong,       // ".." names cluster `value`, not the parent's `expected`
  BadName,           // the stored name holds a byte no name may hold
};

struct CheckProblem {
  CheckFinding kind = CheckFinding::ChainLoop;
  std::string path;  // Shift_JIS, "/"-separated from the root ("/" itself); empty for the table
  std::string other_path;
  std::uint64_t value = 0;
  std::uint64_t expected = 0;
};

// The figures `--df` shows. The free count is counted over the table.
struct VolumeUsage {
  int fat_bits = 12;  // 12, 16 or 32
  bool human68k = false;
  std::uint32_t cluster_size = 0;
  std::uint32_t cluster_count = 0;
  std::uint32_t free_clusters = 0;
  bool fsinfo_known = false;  // FAT32 with a valid FSInfo sector holding a count
  std::uint32_t fsinfo_free = 0;
  std::string label;  // Shift_JIS, trailing spaces removed; empty for none
};

struct CheckReport {
  std::vector<CheckProblem> problems;  // table first, then in folder order, lost clusters last
  int fat_bits = 12;
  bool human68k = false;
  std::uint32_t files = 0;
  std::uint32_t folders = 0;
  std::uint32_t used_clusters = 0;  // entries of the table in use (neither free nor bad)
  std::uint32_t cluster_count = 0;
};

// Usage of the mounted volume: the free clusters as the engine counts them
// over its table, the FSInfo count beside it, and the label of the root
// folder's label entry.
[[nodiscard]] ResultCode fat_volume_usage(MountedVolume& mounted, VolumeUsage& out);

// The check. A result below 0 when the table or a folder could not be read;
// the problems found so far are in `out` then.
[[nodiscard]] ResultCode fat_check_volume(MountedVolume& mounted, CheckReport& out);

// The engine's side of the two entry functions above (exceptions inside).
void CheckVolume(CFatVolume& volume, CheckReport& out);
void ReadVolumeUsage(CFatVolume& volume, VolumeUsage& out);
// The free count of a FAT32 FSInfo sector whose signatures are valid and
// whose count is known (not 0xFFFFFFFF); false otherwise.
bool read_fsinfo_free(const FatContext& context, std::uint32_t& free);

// "FAT12", "FAT16", "FAT32" or "Human68k".
const char* fat_type_name(int fat_bits, bool human68k);

// The printed text of one problem (English, image text left as Shift_JIS).
std::string describe_check_problem(const CheckProblem& problem);
// A short stable word for the kind, as the JSON output names it.
const char* check_finding_name(CheckFinding kind);

}  // namespace rvx
