// Whole files between the host and a file entry of a loaded directory, one
// cluster at a time.
#pragma once

#include <cstdint>

#include "fat/fat_api.h"
#include "fat/fat_directory.h"

namespace rvx {

// Stores the host file `host_name` of host_folder (without a folder, the
// path host_name) under its last component as a new entry of the directory;
// out receives the new entry's record.
void PutFile(CDirectory& directory, const HostFolder* host_folder, const char* host_name, bool short_names_only,
             ListingRecord& out);

// Writes entry `index`'s data to <display name> in host_folder and gives the
// host file the entry's times. A file begun and then not finished is removed.
void GetFile(CDirectory& directory, std::uint32_t index, const HostFolder& host_folder);

// GetFile in two steps, for writing the host file elsewhere (on another
// thread): the entry's bytes and times read out of the image, then the host
// file written from them. The second touches only the host.
void ReadFileForHost(CDirectory& directory, std::uint32_t index, FileForHost& out);
void WriteHostFile(const HostFolder& host_folder, const FileForHost& file);

// Writes a new short entry at s, its long-name entries in front of it, and
// fills out from it as a listing would.
void write_new_entry(CDirectory& directory, std::uint32_t s, const DirEntry& entry, const PreparedName& name,
                     ListingRecord& out);

// The regime a new name is made in.
NameRegime name_regime(const FatDialect& dialect, bool short_names_only);

}  // namespace rvx
