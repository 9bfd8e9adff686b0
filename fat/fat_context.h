// What every part of a mounted volume shares: the image, where the partition
// starts, the boot record and its layout. Every image transfer of the engine
// goes through here, so image-layer results become exceptions in one place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "fat/fat_api.h"
#include "fat/fat_exception.h"
#include "fat/fat_layout.h"

namespace rvx {

class CChangeGather;

// How a FAT dialect departs from the ordinary layout, chosen once at mount
// and held by the volume; every part of the engine reads it from here. The
// ordinary dialect is all fields false.
struct FatDialect {
  // Names of up to 18 + 3 bytes, bytes 12-21 of an entry continuing the base
  // name; no long-name entries (a put that asks for long names stores these).
  bool human68k_names = false;
  // Bytes 13-21 of an entry hold no creation or access times and no high
  // cluster half: new entries carry only the last-write time and date.
  bool bare_entries = false;
  // A FAT16 table stores each entry most significant byte first.
  bool fat16_msb_first = false;
  // Table copies may differ: the first copy is used and written on alone.
  bool lone_first_copy = false;

  bool operator==(const FatDialect&) const = default;
};

// The ordinary dialect, or the one of X68000 (Human68k) volumes.
FatDialect fat_dialect(bool human68k);

struct FatContext {
  const ImageHandle* image = nullptr;
  std::uint64_t partition_offset = 0;
  BootRecord boot{};
  VolumeLayout layout;
  FatDialect dialect;
  // Set by the first write of the mount. From then on a read that fails may
  // cut an operation short after it changed the image.
  mutable bool written = false;
  // Runs once, just before the mount's first write (the table makes its
  // copies agree there); the writes it makes itself do not run it again.
  // What it throws fails that first write.
  std::function<void()> before_first_write;
  // Where the table and folders leave their changes until they are written
  // in runs (see CChangeGather); held by the volume.
  CChangeGather* gather = nullptr;

  // Offsets are from the start of the partition.
  // Read failures: -2xx CDiskReadException, -3xx CDiskReadFatalException.
  void Read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const;
  // A change to the table or a directory, or file data that the table already
  // refers to: any failure is CDiskWriteFatalException.
  void Write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) const;
  // A cluster nothing refers to yet: -2xx CDiskWriteException, -3xx fatal.
  void WriteUnreferenced(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) const;

 private:
  void BeforeWrite() const;
  mutable bool preparing_ = false;
};

// An engine object on the heap; exhausted memory is CMallocException.
template <typename T, typename... Args>
std::unique_ptr<T> make_owned(Args&&... args) {
  try {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
}

}  // namespace rvx
