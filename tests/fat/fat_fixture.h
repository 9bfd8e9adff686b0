// Volumes for the engine tests: images made by mkfs.fat and filled with
// mtools, opened as flat images and mounted.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fat/fat_api.h"
#include "image/image_handle.h"
#include "support/memory_image.h"
#include "support/test_support.h"

namespace rvx::test {

struct VolumeKind {
  const char* name;
  const char* mkfs_options;  // besides -C
  std::uint32_t kib;         // image size in KiB
  std::uint32_t bytes_per_sector;
};

// FAT12 1.44 MB floppy, PC-98 1.2 MB floppy with 1024-byte sectors, FAT16
// and FAT32 hard-disk volumes.
const std::vector<VolumeKind>& volume_kinds();
const VolumeKind& volume_kind(const std::string& name);

// Makes a fresh image of the kind at `path`.
void make_volume_image(const VolumeKind& kind, const std::string& path);

// An image file opened as a flat image and mounted.
class MountedFile {
 public:
  MountedFile(const std::string& path, std::uint32_t bytes_per_sector, bool human68k = false);
  ~MountedFile();
  ResultCode mount_result() const { return mount_rc_; }
  MountedVolume& volume() { return volume_; }
  void unmount() { fat_unmount(volume_); }

 private:
  ImageHandle handle_;
  MountedVolume volume_;
  ResultCode mount_rc_ = -1;
};

// An image held in memory (for fault injection) and mounted.
class MountedMemory {
 public:
  MountedMemory(std::vector<std::uint8_t> bytes, std::uint32_t bytes_per_sector, bool human68k = false);
  ~MountedMemory();
  ResultCode mount_result() const { return mount_rc_; }
  MountedVolume& volume() { return volume_; }
  MemoryStream& memory() { return *memory_; }

 private:
  std::shared_ptr<MemoryStream> memory_;
  ImageHandle handle_;
  MountedVolume volume_;
  ResultCode mount_rc_ = -1;
};

// A test on a fresh volume of the kind its parameter names (volume_kinds),
// made by mkfs.fat in its own folder; skipped without mkfs.fat, mcopy and
// fsck.fat. A test's own SetUp calls this one first and returns when
// IsSkipped().
class FreshVolumeTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  // A file of the volume as mcopy reads it out (`path` from the root, "/A/B").
  std::vector<std::uint8_t> mtools_get(const std::string& path);

  TempDir dir_;
  const VolumeKind* kind_ = nullptr;
  std::string image_;
  std::uint32_t cluster_ = 0;  // bytes per cluster
};

std::vector<ListingRecord> list(MountedVolume& v, const EntryPath& path = {});
// The record whose long name (or, with human68k, Human68k name) is `name`.
const ListingRecord* find_record(const std::vector<ListingRecord>& records, const std::string& name,
                                 bool human68k = false);
// Index of the named entry in the folder at `path`; fails the test when absent.
std::uint32_t index_of(MountedVolume& v, const EntryPath& path, const std::string& name);
// fat_get_file into the host folder at `host_folder`, opened for the call (a
// folder that cannot be opened is handed over closed).
ResultCode get_file(MountedVolume& v, const EntryPath& path, const std::string& host_folder, std::uint32_t index);

// A whole image file (read in one go; images are megabytes).
std::vector<std::uint8_t> load_image(const std::string& path);
// The first 90 bytes of an image file.
BootRecord read_boot_sector(const std::string& image);

}  // namespace rvx::test
