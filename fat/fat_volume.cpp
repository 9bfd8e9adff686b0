#include "fat/fat_volume.h"

#include <algorithm>
#include <new>
#include <tuple>

#include "fat/fat_exception.h"

namespace rvx {

namespace {

// The tables and the root area must lie on the disk: a record that claims
// more would have the mount allocate and read far beyond it. Answers the
// part of the partition that the disk holds (a table entry may reach past
// the disk's end).
std::uint64_t check_fits_disk(const ImageHandle& image, std::uint64_t partition_offset, std::uint64_t partition_size,
                              const VolumeLayout& layout) {
  DiskGeometry geometry;
  image_geometry(image, geometry);
  const std::uint64_t capacity = geometry.capacity();
  if (capacity == 0) return partition_size;  // the disk did not say how large it is
  if (partition_offset > capacity || layout.data_offset() > capacity - partition_offset) throw CInvalidFATException();
  return std::min(partition_size, capacity - partition_offset);
}

void take_layout(const BootRecord& record, VolumeLayout& layout) {
  if (!check_boot_record(record) || !compute_layout(record, layout)) throw CInvalidFATException();
}

// A partition too small for the boot record is not read at all: the read
// would leave the partition.
void check_holds_boot_record(std::uint64_t partition_size) {
  if (partition_size < std::tuple_size_v<BootRecord>) throw CInvalidFATException();
}

// The record (prepared or the partition's own), read only from inside the
// partition.
void take_boot_record(const ImageHandle& image, std::uint64_t partition_offset, std::uint64_t partition_size,
                      const BootRecord* prepared, BootRecord& out) {
  if (prepared != nullptr) {
    out = *prepared;
    return;
  }
  check_holds_boot_record(partition_size);
  read_boot_record(image, partition_offset, out);
}

}  // namespace

void read_boot_record(const ImageHandle& image, std::uint64_t partition_offset, BootRecord& out) {
  throw_on_read_failure(image_read(image, partition_offset, static_cast<std::uint32_t>(out.size()), out.data()));
}

CFatVolume::CFatVolume(const ImageHandle& image, std::uint64_t partition_offset, std::uint64_t partition_size,
                       const BootRecord* prepared, const FatDialect& dialect) {
  context_.image = &image;
  context_.partition_offset = partition_offset;
  context_.dialect = dialect;
  take_boot_record(image, partition_offset, partition_size, prepared, context_.boot);
  take_layout(context_.boot, context_.layout);
  const std::uint64_t on_disk = check_fits_disk(image, partition_offset, partition_size, context_.layout);
  // A record may claim more sectors than its partition holds: the clusters
  // beyond the partition's end belong to whatever follows it, and those
  // beyond the disk's end do not exist.
  if (!fit_layout_to_range(context_.layout, on_disk)) throw CInvalidFATException();
}

// Changes still gathered are written rather than lost; the commands write
// them themselves, where a failure can be reported.
CFatVolume::~CFatVolume() {
  if (!gather_ || !gather_->Pending()) return;
  try {
    gather_->Flush();
  } catch (...) {
  }
}

void CFatVolume::WatchFirstWrite() {
  CFatTable* table = table_.get();
  context_.before_first_write = [table] { table->PrepareForChange(); };
  gather_ = make_owned<CChangeGather>(context_, *table_);
  context_.gather = gather_.get();
}

CRootAreaVolume::CRootAreaVolume(const ImageHandle& image, std::uint64_t partition_offset, std::uint64_t partition_size,
                                 const BootRecord* prepared, const FatDialect& dialect)
    : CFatVolume(image, partition_offset, partition_size, prepared, dialect) {
  switch (context_.layout.variant) {
    case FatVariant::Fat12:
      table_ = make_owned<CFat12Table>(context_);
      break;
    case FatVariant::Fat16:
      table_ = make_owned<CFat16Table>(context_);
      break;
    case FatVariant::Fat32:
      throw CInvalidFATException();
  }
  WatchFirstWrite();
}

void CRootAreaVolume::PrepareRoot() {
  if (!root_) root_ = make_owned<CRootDirectory>(context_, *table_);
}

CFat32Volume::CFat32Volume(const ImageHandle& image, std::uint64_t partition_offset, std::uint64_t partition_size,
                           const FatDialect& dialect)
    : CFatVolume(image, partition_offset, partition_size, nullptr, dialect) {
  if (context_.layout.variant != FatVariant::Fat32) throw CInvalidFATException();
  table_ = make_owned<CFat32Table>(context_);
  WatchFirstWrite();
}

void CFat32Volume::PrepareRoot() {
  if (!root_) root_ = make_owned<CClusterDirectory>(context_, *table_, nullptr, context_.layout.root_cluster);
}

std::unique_ptr<CFatVolume> make_volume(const ImageHandle& image, std::uint64_t partition_offset,
                                        std::uint64_t partition_size, const BootRecord* prepared,
                                        const FatDialect& dialect) {
  BootRecord record;
  take_boot_record(image, partition_offset, partition_size, prepared, record);
  VolumeLayout layout;
  take_layout(record, layout);
  switch (layout.variant) {
    case FatVariant::Fat12:
    case FatVariant::Fat16:
      return make_owned<CRootAreaVolume>(image, partition_offset, partition_size, prepared, dialect);
    case FatVariant::Fat32:
      return make_owned<CFat32Volume>(image, partition_offset, partition_size, dialect);
  }
  throw CInvalidFATException();
}

}  // namespace rvx
