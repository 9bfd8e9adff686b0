// Making the blank container of a new disk: the list of container formats
// rvx can create, what kind of disk each holds, and the one function that
// makes a container file of a format for a disk of a given shape. The disk
// inside reads as zeros; the layout is written afterwards through the
// image layer, as on any other image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_handle.h"
#include "image/new_disk.h"

namespace rvx {

enum class NewDiskMedia : std::uint8_t { Floppy, HardDisk };

// The table a hard disk of the container carries (and how its front end
// reads it), or for a floppy container whose volume the floppy holds.
enum class NewDiskFamily : std::uint8_t {
  PcAt,        // MBR or GPT, 512-byte sectors
  Pc98,        // PC-98 table, addressed by cylinder
  FmTowns,     // FM-Towns table
  X68kScsi,    // X68000 table behind the "X68SCSI1" header, 1024-byte sectors
  X68kSasi,    // X68000 table, 256-byte sectors
  PcFloppy,    // one FAT12 volume in the DOS layout of the floppy
  X68kFloppy,  // one Human68k volume
};

struct ContainerCreator;

// A format --create takes: a container's creator with the facts of the disk
// it holds that the layout is chosen by. Every row of container_creators()
// that rvx makes is one (under the creator's name); a few older names are
// kept beside them for the same creators.
struct CreatableFormat {
  std::string_view name;        // as --format takes it, lower case
  std::string_view extensions;  // the file extensions that choose it, separated by spaces
  NewDiskMedia media;
  NewDiskFamily family;
  // A hard disk's sectors and the heads and sectors per track the disk is
  // addressed with once opened (floppies take their shape's geometry).
  std::uint32_t bytes_per_sector = 512;
  std::uint32_t heads = 0;
  std::uint32_t sectors_per_track = 0;
  // A hard disk's size must be a whole multiple of this many bytes.
  std::uint64_t size_unit = 512;
  // Non-zero: the only disk size the container holds, and its file's size.
  std::uint64_t fixed_disk_bytes = 0;
  std::uint64_t fixed_file_bytes = 0;
  // A headerless disk found only by its partition table: it cannot hold a
  // whole-disk volume, and no floppy's size (that is taken as a floppy).
  bool found_by_table = false;
  // How the made file is opened to be laid out: kImageFlat for a headerless
  // disk (opened with the new disk's geometry), else the type whose probe
  // opens it.
  ImageType opened_as = kImageFlat;
  // The creator; null only in a format made up for a test of the layout.
  const ContainerCreator* creator = nullptr;
  // The container records its own file's name (a descriptor naming its
  // extents, a companion file, an archive member, a chain by name): it is
  // made under its final names rather than under a temporary one.
  bool named_in_place = false;
  // An older name of a creator's format, accepted by --format but not listed.
  bool alias = false;
};

// Every format rvx creates: the creators' rows in the order --formats lists
// them, then the older names.
std::span<const CreatableFormat> creatable_formats();
const CreatableFormat* creatable_format_named(std::string_view name);
// The format a file's extension chooses; null for none.
const CreatableFormat* creatable_format_for_path(std::string_view path);
// Why a container rvx reads cannot be created (a read-only row of the
// creators), or empty when no such row has this name.
std::string_view read_only_container_reason(std::string_view name);

// Makes the blank container of `format` at `path` for `disk`, listing every
// file and folder made in `made` (also on failure). -207 with `refusal`
// naming the format when rvx cannot create it; the creator's result
// otherwise.
[[nodiscard]] ResultCode create_blank_container(std::string_view format, const char* path, const NewDisk& disk,
                                                const ContainerOptions& options, std::vector<std::string>& made,
                                                std::string& refusal);

}  // namespace rvx
