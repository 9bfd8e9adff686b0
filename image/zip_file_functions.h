// The file functions the zip library reaches files through. Each open file is
// a record with its own 64-bit position and an error word that a failed
// transfer sets to -1. By default a file is opened on the host by its name;
// a caller that already holds the file hands it in instead, and every open
// of the library then reaches that file whatever name it gives.
#pragma once

#include <minizip/ioapi.h>

#include <cstdint>

#include "image/host.h"

namespace rvx {

// A file already open, as the zip library sees it.
struct ZipFileAccess {
  void* state = nullptr;
  bool (*read)(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) = nullptr;
  // Null for a file that is only read.
  bool (*write)(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) = nullptr;
  bool (*size)(void* state, std::uint64_t& out) = nullptr;
};

// The file functions over `access`, or over host files opened by name when
// it is null. Mode bits 1 and 2 hold the access: exactly 1 reads (an existing
// file, shared with other readers); otherwise bit 4 opens an existing file
// and bit 8 creates or empties one, both for reading and writing, unshared.
// `access` must outlive every file the library opens through them.
void fill_zip_file_functions(zlib_filefunc64_def& out, const ZipFileAccess* access);

// A held host file, read and written.
ZipFileAccess zip_access_to(const HostFile& file);

}  // namespace rvx
