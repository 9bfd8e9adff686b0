// A mounted FAT volume: the boot record and its layout, the allocation table
// (read on demand, its first chunk by the constructor) and, from the first
// operation on, the root directory with everything loaded beneath it.
#pragma once

#include <cstdint>
#include <memory>

#include "fat/fat_api.h"
#include "fat/fat_context.h"
#include "fat/fat_directory.h"
#include "fat/fat_gather.h"
#include "fat/fat_table.h"

namespace rvx {

class CFatVolume {
 public:
  virtual ~CFatVolume();
  CFatVolume(const CFatVolume&) = delete;
  CFatVolume& operator=(const CFatVolume&) = delete;

  // Creates the root directory object once.
  virtual void PrepareRoot() = 0;
  virtual CDirectory* Root() { return root_.get(); }

  CFatTable& Table() { return *table_; }
  CChangeGather& Gather() { return *gather_; }
  const FatContext& Context() const { return context_; }
  const VolumeLayout& Layout() const { return context_.layout; }

 protected:
  // Takes the boot record (the prepared one when given, else read from the
  // partition's first sector), checks it and computes the layout, limited to
  // the partition's `partition_size` bytes; the class must be the variant its
  // cluster count gives (CInvalidFATException). The dialect is held for the
  // whole mount.
  CFatVolume(const ImageHandle& image, std::uint64_t partition_offset, std::uint64_t partition_size,
             const BootRecord* prepared, const FatDialect& dialect);

  // The table gets to make its copies agree before the first write of any
  // kind (a delete marks its entries before the table changes); and the
  // gathered changes are set up over the table.
  void WatchFirstWrite();

  FatContext context_;
  std::unique_ptr<CFatTable> table_;
  std::unique_ptr<CChangeGather> gather_;
  std::unique_ptr<CDirectory> root_;  // declared after the table: destroyed first
};

// FAT12 and FAT16: a fixed root area after the tables; they differ only in
// the table, which the variant of the layout picks.
class CRootAreaVolume final : public CFatVolume {
 public:
  CRootAreaVolume(const ImageHandle& image, std::uint64_t partition_offset, std::uint64_t partition_size,
                  const BootRecord* prepared, const FatDialect& dialect);
  void PrepareRoot() override;
};

// Always reads its own boot record: the FAT32 fields lie beyond what a
// prepared record describes.
class CFat32Volume final : public CFatVolume {
 public:
  CFat32Volume(const ImageHandle& image, std::uint64_t partition_offset, std::uint64_t partition_size,
               const FatDialect& dialect);
  void PrepareRoot() override;
};

// Reads the 90-byte boot record at the partition's start (read exceptions).
void read_boot_record(const ImageHandle& image, std::uint64_t partition_offset, BootRecord& out);

// The checked record and layout of a mount, and the volume of its variant.
// The volume keeps to the partition's `partition_size` bytes from
// `partition_offset`.
std::unique_ptr<CFatVolume> make_volume(const ImageHandle& image, std::uint64_t partition_offset,
                                        std::uint64_t partition_size, const BootRecord* prepared,
                                        const FatDialect& dialect);

}  // namespace rvx
