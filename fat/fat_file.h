// Whole files between the host and a file entry of a loaded directory, one
// cluster at a time.
#pragma once

#include <cstdint>

#include "fat/fat_api.h"
#include "fat/fat_directory.h"

namespace rvx {

// Stores the host file under the last component of host_path as a new entry
// of the directory; out receives the new entry's record.
void PutFile(CDirectory& directory, const char* host_path, bool short_names_only, ListingRecord& out);

// Writes entry `index`'s data to <display name> in host_folder and gives the
// host file the entry's times. A file begun and then not finished is removed.
void GetFile(CDirectory& directory, std::uint32_t index, const HostFolder& host_folder);

// Writes a new short entry at s, its long-name entries in front of it, and
// fills out from it as a listing would.
void write_new_entry(CDirectory& directory, std::uint32_t s, const DirEntry& entry, const PreparedName& name,
                     ListingRecord& out);

// The regime a new name is made in.
NameRegime name_regime(const FatDialect& dialect, bool short_names_only);

}  // namespace rvx
