// Files used in place, as a mounted folder uses them: an entry found by its
// name, an empty file made, bytes read and written at any offset, the size
// set. The chains of the files in use are kept in a small cache so that a
// long file is not walked again for each transfer.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "fat/fat_api.h"
#include "fat/fat_directory.h"

namespace rvx {

// The chains of recently used files, each known by where its entry stands
// and the first cluster it names. Every function below keeps the chains it
// changes up to date; a caller that frees clusters by other means (a delete,
// a rename over a file) forgets them all.
class CFileChains {
 public:
  struct Known {
    std::uint32_t folder;  // the first cluster of the entry's folder (0: a fixed root area)
    std::uint32_t index;
    std::uint32_t first;
    std::vector<std::uint32_t> clusters;
  };
  // The chain of entry `index` of the directory, beginning at `first`
  // (read from the table when it is not known). Stays valid until the
  // next call.
  Known& Of(const CDirectory& directory, std::uint32_t index, std::uint32_t first);
  void Drop(const Known& known);
  void Forget() { chains_.clear(); }

 private:
  static constexpr std::size_t kKept = 16;
  std::list<Known> chains_;  // most recently used last
};

// The entry named `name` (Shift_JIS, or the marked form of a name beyond
// it), letter case ignored as the existence test ignores it.
std::uint32_t FindEntry(CDirectory& directory, TextSlice name);

// Whether a new entry named `name` would be stored as it is given (only
// letter case may differ): CInvalidNameException for a name the rules would
// store in another form (shortened or numbered on a volume kept to short
// names, trimmed of trailing dots) or refuse, CAlreadyExistException for a
// name present.
void CheckExactName(CDirectory& directory, TextSlice name, bool short_names_only);

// Makes an empty file `name` with the present time.
void CreateFile(CDirectory& directory, TextSlice name, bool short_names_only, ListingRecord& out);

// Reads up to `length` bytes of file entry `index` from `offset` into `out`,
// which holds `length` bytes and may receive past the count; answers the
// count read (0 at or past the end).
std::uint32_t ReadAt(CDirectory& directory, CFileChains& chains, std::uint32_t index, std::uint64_t offset,
                     std::uint32_t length, std::uint8_t* out);

// Where bytes [offset, offset + length) of file entry `index` lie: `runs`
// receives runs of consecutive clusters (the last cut at the file's end);
// answers the count covered (0 at or past the end). Gathered file data in
// those runs is written to the disk first.
std::uint32_t MapAt(CDirectory& directory, CFileChains& chains, std::uint32_t index, std::uint64_t offset,
                    std::uint32_t length, std::vector<FileRun>& runs);

// Writes `length` bytes at `offset`, taking clusters for whatever lies past
// the file's end; a gap between the old end and `offset` reads as zeros.
// The new clusters' data is written before the table names them, the table
// before the entry's new size (as a put orders its writes).
void WriteAt(CDirectory& directory, CFileChains& chains, std::uint32_t index, std::uint64_t offset,
             const std::uint8_t* bytes, std::uint32_t length);

// Sets the file's size: a longer file is grown with zeros as WriteAt grows
// it; a shorter one has its entry written first and then the clusters past
// the new end freed (as a delete orders its writes).
void SetSize(CDirectory& directory, CFileChains& chains, std::uint32_t index, std::uint64_t size);

}  // namespace rvx
