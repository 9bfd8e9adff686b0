// The FAT engine's boundary: plain functions over a mounted volume. Inside,
// the engine is classes with exceptions; every function here runs its body
// under one guard that turns an engine exception into its code and any other
// exception into kFsInvalidFat, so no exception leaves the engine.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/host.h"
#include "image/image_handle.h"
#include "image/result_code.h"
#include "text/text_slice.h"

namespace rvx {

class CFatVolume;
class CFileChains;

// The first 90 bytes of a FAT volume's boot sector, as read or as prepared by
// the front end for disks whose first sector holds no usable record.
using BootRecord = std::array<std::uint8_t, 90>;

struct MountedVolume {
  const ImageHandle* image = nullptr;
  std::uint64_t partition_offset = 0;
  std::unique_ptr<CFatVolume> volume;
  // The chains of the files used in place (fat_read_at and the rest below).
  std::unique_ptr<CFileChains> chains;

  MountedVolume();
  ~MountedVolume();
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;
};

// A folder inside a volume named by entry numbers from the root: each index
// names a folder entry of the directory reached so far. The empty path is the
// root. (On disk-side APIs the list is ended by 0xFFFFFFFF; here the vector's
// length ends it.)
using EntryPath = std::vector<std::uint32_t>;

// One directory entry as the host side sees it. Names are Shift_JIS,
// zero-terminated.
struct ListingRecord {
  std::uint32_t index = 0;
  char short_name[13] = {};
  char long_name[260] = {};
  char human68k_name[23] = {};
  // The stored long name, when the entry has one that Shift_JIS cannot
  // spell (Über.txt: `long_name` then shows the short name); empty
  // otherwise. Where the other side is Unicode it names the entry.
  std::u16string unicode_long_name;
  std::uint8_t attributes = 0;
  SystemTime created;
  SystemTime accessed;
  SystemTime written;
  std::uint32_t size = 0;
  std::uint32_t first_cluster = 0;  // the entry's chain; 0 for an empty file
};

// The largest file an entry's 32-bit size field can describe; a host file of
// 4 GiB or more cannot be stored (kFsFileTooLarge).
constexpr std::uint64_t kFatMaxFileSize = 0xFFFFFFFFu;

// For reckoning a new tree ahead of storing it: whether a new entry could be
// named `name` (Shift_JIS) on the mounted volume as far as the name alone
// decides (0, or kFsInvalidName for a name the engine refuses in any folder),
// and the most directory entries it may take (1, and with long names the
// long-name entries of the whole name).
[[nodiscard]] ResultCode fat_check_new_name(const MountedVolume& mounted, TextSlice name, bool short_names_only,
                                            std::uint32_t& max_entries);

// What a new folder will hold once its content is stored, for the space
// check made before an entry of its name is replaced: the size of every file
// and, for every folder (the new one first), the directory entries it will
// hold, "." and ".." and long-name entries included. Empty: the new folder
// alone.
struct FolderTreeSize {
  std::vector<std::uint64_t> file_sizes;
  std::vector<std::uint64_t> folder_entries;
};

// Asked before a new folder is made. When an entry of the same name exists,
// `existing_index` is that entry: on yes, `incoming` describes what the new
// folder will hold, and the entry is deleted only when that fits in the free
// clusters together with what the deletion frees (COutOfClusterException
// otherwise, nothing changed); on no the make fails as existing. For a name
// no entry has, `existing_index` is kNewEntryIndex: on yes the new tree must
// fit in the free clusters, with the growth of the receiving folder, before
// anything is written; on no the folder is made without that reckoning.
constexpr std::uint32_t kNewEntryIndex = 0xFFFFFFFF;
using ReplaceQuery = bool (*)(void* user_data, std::uint32_t existing_index, TextSlice name, FolderTreeSize& incoming);

// Mounts the volume of the partition that holds `partition_size` bytes from
// `partition_offset` (a floppy: offset 0 and its capacity). The volume never
// reads or writes outside that range: a record that claims more than the
// partition holds has only the clusters wholly inside it, and one whose
// tables or root area reach beyond it is refused (kFsInvalidFat).
// `human68k` picks the dialect of X68000 volumes for the whole mount: names
// of 18 + 3 bytes without long names (a request for long names stores these),
// entries without creation and access times or a high cluster half, a FAT16
// table stored most significant byte first, and table copies that may differ.
[[nodiscard]] ResultCode fat_mount(MountedVolume& mounted, const ImageHandle& image, std::uint64_t partition_offset,
                                   std::uint64_t partition_size, const BootRecord* prepared, bool human68k);
void fat_unmount(MountedVolume& mounted);

// Whether the mounted volume names its entries the Human68k way: its
// records' display name is then `human68k_name`, else `long_name`. False
// when nothing is mounted.
[[nodiscard]] bool fat_human68k_names(const MountedVolume& mounted);

// The width of the mounted volume's allocation table entries: 12, 16 or 32;
// 0 when nothing is mounted.
[[nodiscard]] int fat_table_bits(const MountedVolume& mounted);

[[nodiscard]] ResultCode fat_list_folder(MountedVolume& mounted, const EntryPath& path,
                                         std::vector<ListingRecord>& out);
// `name` is the new folder's image name (Shift_JIS).
[[nodiscard]] ResultCode fat_make_folder(MountedVolume& mounted, const EntryPath& path, TextSlice name,
                                         bool short_names_only, ListingRecord& out, ReplaceQuery query, void* user_data,
                                         std::uint32_t& existing_index);
[[nodiscard]] ResultCode fat_delete_entry(MountedVolume& mounted, const EntryPath& path, std::uint32_t index);
// Edits of entry `index` of the folder at `path` (a file or a folder other
// than "." and ".."; anything else is kFsNotFound). Data, first cluster and
// size stay as they are.
// A new name in the same folder, prepared as a new entry's would be (alias,
// long name, Human68k rules) against the other entries; a name another entry
// has is kFsAlreadyExists with that entry in `existing_index`.
[[nodiscard]] ResultCode fat_rename_entry(MountedVolume& mounted, const EntryPath& path, std::uint32_t index,
                                          TextSlice name, bool short_names_only, ListingRecord& out,
                                          std::uint32_t& existing_index);
// Moves the entry into the folder at `to` under its name (kFsAlreadyExists
// when `to` has it). A folder cannot move into itself or below itself
// (kFsInvalidName). The new entry is written first, then a moved folder's
// "..", then the old entry is marked deleted. `out` is the new entry.
[[nodiscard]] ResultCode fat_move_entry(MountedVolume& mounted, const EntryPath& path, std::uint32_t index,
                                        const EntryPath& to, bool short_names_only, ListingRecord& out,
                                        std::uint32_t& existing_index);
// Sets the bits `set`, then clears the bits `clear`, of read-only (0x01),
// hidden (0x02), system (0x04) and archive (0x20); other bits are ignored.
[[nodiscard]] ResultCode fat_set_attributes(MountedVolume& mounted, const EntryPath& path, std::uint32_t index,
                                            std::uint8_t set, std::uint8_t clear, ListingRecord& out);
// The last-write time (local calendar time; FAT keeps even seconds of 1980
// to 2107) and, where the entries keep one, the last-access date.
[[nodiscard]] ResultCode fat_set_written_time(MountedVolume& mounted, const EntryPath& path, std::uint32_t index,
                                              const SystemTime& written, ListingRecord& out);

// Changes to the table and to folders are gathered and written in runs (the
// table before the entries that name new chains, the entries before the
// table that frees theirs). Each changing function below writes its own at
// its end; while held, they stay gathered across calls until
// fat_write_changes, so a command of many items writes each changed sector
// once. A fatal result drops what was gathered and not written.
void fat_hold_changes(MountedVolume& mounted, bool held);
// Writes what is gathered; a failed write is fatal.
[[nodiscard]] ResultCode fat_write_changes(MountedVolume& mounted);
// Stores the host file under the image name made from the last component of
// `host_path` (converted UTF-8 -> CP932; a name that cannot be converted is
// kFsInvalidName).
[[nodiscard]] ResultCode fat_put_file(MountedVolume& mounted, const EntryPath& path, const char* host_path,
                                      bool short_names_only, ListingRecord& out, std::uint32_t& existing_index);
// The same for the file `host_name` of the open host folder, opened relative
// to it.
[[nodiscard]] ResultCode fat_put_file_at(MountedVolume& mounted, const EntryPath& path, const HostFolder& host_folder,
                                         const char* host_name, bool short_names_only, ListingRecord& out,
                                         std::uint32_t& existing_index);
// Writes entry `index` of the folder out as a file in `host_folder`, named by
// its display name converted CP932 -> UTF-8, with the entry's times. The file
// is made relative to the folder's descriptor: a link of that name is
// replaced, never followed. Something other than a file or a link in the
// way is kFsAlreadyExists; a file that cannot be created is kFsFileOpen. A
// file that was begun and could not be finished is removed again.
[[nodiscard]] ResultCode fat_get_file(MountedVolume& mounted, const EntryPath& path, const HostFolder& host_folder,
                                      std::uint32_t index);

// fat_get_file in two steps: the file's bytes and times read out of the image
// into `out` (at most a file's size in memory), then the host file written
// from them. fat_write_host_file touches neither the image nor the volume, so
// it may run on another thread while the image is read further; it fails as
// fat_get_file does on the host's side.
struct FileForHost {
  std::string host_name;
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::unique_ptr<std::uint8_t[]> bytes;
  HostFileTime accessed;
  HostFileTime written;
};
[[nodiscard]] ResultCode fat_read_file(MountedVolume& mounted, const EntryPath& path, std::uint32_t index,
                                       FileForHost& out);
[[nodiscard]] ResultCode fat_write_host_file(const HostFolder& host_folder, const FileForHost& file);

// ---- Files used in place, as a volume mounted as a folder uses them ----
// Entries are named by their folder's path and their index in it; the
// changing functions follow the gathered-writes rules above.

// The file or folder entry of the folder whose display name is `name`
// (Shift_JIS, or the marked form of a name beyond it), letter case ignored
// as the existence test ignores it; kFsNotFound when there is none.
[[nodiscard]] ResultCode fat_find_entry(MountedVolume& mounted, const EntryPath& path, TextSlice name,
                                        std::uint32_t& index, ListingRecord& out);
// 0 when a new entry `name` would be stored under exactly that name (letter
// case apart); kFsInvalidName when the name rules would store it otherwise
// (shortened on a volume kept to short names, trimmed) or refuse it;
// kFsAlreadyExists (and `existing_index`) when the name is present.
[[nodiscard]] ResultCode fat_check_exact_name(MountedVolume& mounted, const EntryPath& path, TextSlice name,
                                              bool short_names_only, std::uint32_t& existing_index);
// Makes the empty file `name` with the present time.
[[nodiscard]] ResultCode fat_create_file(MountedVolume& mounted, const EntryPath& path, TextSlice name,
                                         bool short_names_only, ListingRecord& out, std::uint32_t& existing_index);
// Up to `length` bytes of file entry `index` from `offset` into `out` (all
// `length` bytes of which may be written: whole clusters go there directly);
// `count` receives how many are the file's (0 at or past the end).
[[nodiscard]] ResultCode fat_read_at(MountedVolume& mounted, const EntryPath& path, std::uint32_t index,
                                     std::uint64_t offset, std::uint32_t length, std::uint8_t* out,
                                     std::uint32_t& count);
// Where bytes [offset, offset + length) of file entry `index` lie on the
// disk, for a reader that takes them from the image's bytes itself: runs
// of consecutive clusters in file order, offsets from the start of the
// partition, the last cut at the file's end. `count` receives the bytes
// covered (0 at or past the end). File data still gathered for writing
// there is written first, so the disk holds what the file holds.
struct FileRun {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};
[[nodiscard]] ResultCode fat_map_at(MountedVolume& mounted, const EntryPath& path, std::uint32_t index,
                                    std::uint64_t offset, std::uint32_t length, std::vector<FileRun>& runs,
                                    std::uint32_t& count);
// Writes `length` bytes at `offset`, growing the file (a gap past the old
// end reads as zeros): new clusters' data, then the table, then the entry.
// kFsFileTooLarge past 4 GiB - 1, kFsOutOfClusters when the volume is full
// (nothing changed then).
[[nodiscard]] ResultCode fat_write_at(MountedVolume& mounted, const EntryPath& path, std::uint32_t index,
                                      std::uint64_t offset, const std::uint8_t* bytes, std::uint32_t length);
// Sets the file's size: grown with zeros, or cut (the entry written before
// the freed clusters).
[[nodiscard]] ResultCode fat_set_size(MountedVolume& mounted, const EntryPath& path, std::uint32_t index,
                                      std::uint64_t size);
// The kept chains are forgotten: to be called after clusters were freed by
// anything but the functions above (a delete, a rename over a file).
void fat_forget_chains(MountedVolume& mounted);

struct VolumeSpace {
  std::uint32_t cluster_size = 0;
  std::uint32_t clusters = 0;
  std::uint32_t free_clusters = 0;
};
[[nodiscard]] ResultCode fat_volume_space(MountedVolume& mounted, VolumeSpace& out);

}  // namespace rvx
