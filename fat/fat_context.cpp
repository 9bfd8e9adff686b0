#include "fat/fat_context.h"

#include "fat/fat_exception.h"
#include "fat/fat_gather.h"

namespace rvx {

FatDialect fat_dialect(bool human68k) {
  if (!human68k) return {};
  return {.human68k_names = true, .bare_entries = true, .fat16_msb_first = true, .lone_first_copy = true};
}

void FatContext::Read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const {
  // File data still gathered for writing is on the disk before it is read.
  if (gather != nullptr && gather->DataOverlaps(offset, length)) gather->WriteData();
  throw_on_read_failure(image_read(*image, partition_offset + offset, length, buffer));
}

void FatContext::BeforeWrite() const {
  if (!written && !preparing_ && before_first_write) {
    preparing_ = true;
    try {
      before_first_write();
    } catch (...) {
      preparing_ = false;
      throw;
    }
    preparing_ = false;
  }
  written = true;
}

void FatContext::Write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) const {
  BeforeWrite();
  throw_on_write_failure(image_write(*image, partition_offset + offset, length, buffer));
}

void FatContext::WriteUnreferenced(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) const {
  BeforeWrite();
  throw_on_new_cluster_write_failure(image_write(*image, partition_offset + offset, length, buffer));
}

}  // namespace rvx
