// Making an empty folder and deleting an entry with everything beneath it.
#pragma once

#include <cstdint>

#include "fat/fat_api.h"
#include "fat/fat_directory.h"

namespace rvx {

// Makes the folder `name` (Shift_JIS) in the directory. When the name is
// present and `query` agrees, the present entry is deleted first and the
// name prepared once more.
void MakeFolder(CDirectory& directory, TextSlice name, bool short_names_only, ListingRecord& out, ReplaceQuery query,
                void* user_data);

// Stores `cluster` as the entry's first cluster: the low half, and the high
// half where the dialect's entries keep one.
void set_cluster(DirEntry& e, std::uint32_t cluster, const FatDialect& dialect);

// Deletes entry i: a file with its clusters, a folder with its whole tree.
// Unused entries, long-name entries, labels, "." and ".." are left alone.
void Delete(CDirectory& directory, std::uint32_t i);

}  // namespace rvx
