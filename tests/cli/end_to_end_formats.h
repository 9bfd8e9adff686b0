// The container formats of the end-to-end pass: for each, the disk it holds,
// how an image of it is made from that disk, whether rvx may write it, and
// how a peer reads the FAT volume back out of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "image/image_handle.h"

namespace rvx::test {

// The disk inside an image, laid out as a flat file before the container
// wraps it: a PC/AT disk with an MBR and one FAT partition from 1 MiB on, a
// PC-98 disk with its boot mark, a partition table in its second sector and
// one partition from cylinder 1 to the last, an FM-Towns disk with one
// partition from sector 64 on, or a floppy that is the volume.
struct DiskPlan {
  enum class Shape { PcAt, Gpt, Lvm2, Pc98, FmTowns, Floppy, RomDisk };
  Shape shape = Shape::Floppy;
  std::uint64_t disk_bytes = 0;     // the flat disk's size
  std::uint64_t volume_offset = 0;  // where the FAT volume starts in it
  std::uint64_t volume_bytes = 0;
  std::vector<std::string> mkfs;  // mkfs.fat options (before -C)
  std::uint8_t mbr_type = 0;      // PC/AT: the partition's type byte
  // PC-98: the sector size, the cylinder's size and the partition's
  // cylinders (first and last, both inside it).
  std::uint32_t pc98_sector_bytes = 0;
  std::uint32_t pc98_cylinder_bytes = 0;
  std::uint16_t pc98_first = 0, pc98_last = 0;
  // The floppy's shape, for the generators that need it.
  std::uint32_t tracks = 0, sectors = 0, sector_bytes = 0;
  // An X68000 disk: names are Human68k's (no long names), so the tree put
  // into it has names of 8 + 3 bytes that every peer reads alike.
  bool human68k = false;
};

// A PC/AT disk of `mib` MiB with one FAT16 or FAT32 partition.
DiskPlan pcat_disk(std::uint32_t mib, int fat_bits);
// A PC/AT disk of `mib` MiB with a GUID partition table (made by sgdisk)
// and one FAT16 partition from 1 MiB to 2 MiB before the end.
DiskPlan gpt_disk(std::uint32_t mib);
// A PC/AT disk of `mib` MiB whose one MBR partition (type 0x8E, from
// 1 MiB on) is an LVM2 physical volume of 4 MiB extents from 1 MiB into it,
// holding one logical volume over every whole extent, formatted FAT16.
DiskPlan lvm2_disk(std::uint32_t mib);
// A PC-98 disk of `cylinders` of `heads` x `spt` sectors of `bps` bytes, its
// one FAT16 partition over cylinders 1 to the last; `disk_bytes` may be
// larger than the cylinders (a container of a fixed size).
DiskPlan pc98_disk(std::uint32_t bps, std::uint32_t heads, std::uint32_t spt, std::uint16_t cylinders,
                   std::uint64_t disk_bytes = 0);
// An FM-Towns disk of `mib` MiB with one FAT16 partition.
DiskPlan towns_disk(std::uint32_t mib);
// The PC-98 2HD floppy: 77 cylinders, 2 heads, 8 sectors of 1024 bytes.
DiskPlan pc98_2hd_floppy();
// A PC floppy of 80 cylinders, 2 heads and `spt` sectors of 512 bytes.
DiskPlan pc_floppy(std::uint32_t spt);
// The X68000 2HQ floppy: 80 cylinders, 2 heads, 18 sectors of 512 bytes.
DiskPlan x68k_2hq_floppy();
// The ROM disk's 256 KiB volume.
DiskPlan rom_disk();

// The files of one row: its own folder, the flat disk, and the image (in a
// folder of its own, with any files it names beside it).
struct RowFiles {
  std::string dir;
  std::string raw;
  std::string image;
  DiskPlan disk;
  std::string file(const std::string& name) const { return dir + "/" + name; }
};

// Every file in the image's folder (the image, its extents, bases, data
// files) with its bytes.
std::map<std::string, std::vector<std::uint8_t>> image_files(const RowFiles& f);

// Lays the FAT volume of the row's plan, made by mkfs.fat (the ROM disk's
// by its generator), into the flat disk `f.raw` with the plan's partition
// table; the volume holds the host folder `tree` (copied in by mtools with
// its times) unless `tree` is empty. "" or what failed.
std::string build_flat_disk(const RowFiles& f, const std::string& tree);

// Makes the image from the flat disk: "" or what failed.
using MakeImage = std::function<std::string(const RowFiles&)>;
// Writes the FAT volume as a peer reads it out of the image into `volume`:
// "" or what failed.
using PeerVolume = std::function<std::string(const RowFiles&, const std::string& volume)>;

struct FormatRow {
  std::string name;
  ImageType type;         // the row is run only when the build opens this type
  std::string made_by;    // the tool or generator that makes the image
  std::string file_name;  // the image's name (its extension picks the probes)
  bool writable;
  DiskPlan disk;
  MakeImage make;
  std::string peer;                // what the peer check runs, for the results table
  PeerVolume peer_volume;          // null: the volume is a flat copy made with BG
  std::string qemu_check;          // the qemu-img format whose check the image must pass; empty: none
  std::vector<std::string> tools;  // tools the row needs beyond mkfs.fat, mtools and fsck.fat
  // Files beside the image that writes must leave alone (parents, bases).
  std::vector<std::string> unchanged = {};
};

std::vector<FormatRow> end_to_end_formats();

// The rows of end_to_end_formats() whose format the build opens; rows of
// formats it lacks are no rows at all.
std::vector<FormatRow> built_end_to_end_rows();

// `run_row` of every row, three rows at a time; the outcomes in row order.
template <typename Outcome, typename RunRow>
std::vector<Outcome> run_rows(const std::vector<FormatRow>& rows, RunRow run_row) {
  std::vector<Outcome> outcomes(rows.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < rows.size();) outcomes[i] = run_row(rows[i]);
    });
  for (std::thread& t : workers) t.join();
  return outcomes;
}
// The files of `row` in the folder `dir`, with the image's own folder made.
RowFiles row_files(const FormatRow& row, const std::string& dir);
// Whether the machine has the tools the row needs beyond the common ones.
bool row_tools_available(const FormatRow& row);
// The row's image made in `f`: its flat disk holding the host folder `tree`
// ("" for none), wrapped by the row's maker. "" or what failed.
std::string make_row_image(const FormatRow& row, const RowFiles& f, const std::string& tree);
// Lays the FAT volume file `volume` into the flat disk `f.raw` of the plan
// (partition table and marks included; a floppy's volume becomes the disk):
// "" or what failed.
std::string lay_volume(const RowFiles& f, const std::string& volume);
// Writes `bytes` over the file from `offset`.
void write_at(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);

}  // namespace rvx::test
