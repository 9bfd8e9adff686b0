// The fuzz harnesses, one per layer. Each takes one input and returns an
// empty string when the code under test handled it soundly, otherwise a
// description of the rule it broke (a write on a read-only run, data that
// does not read back, ...). Memory errors, undefined behaviour, leaks and
// hangs are caught by the sanitizers and libFuzzer themselves.
//
// The libFuzzer targets call these and abort on a non-empty answer; the
// regression test replays committed inputs through the same functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rvx::fuzz {

// Packed input (fuzz_support.h). The selector's low six bits pick the file
// extension under test, bit 6 a read-write run (write sectors, read them
// back, reopen and read them again), bit 7 (read-only runs) the front end's
// read-only commands as well (partition list, root listings, and on small
// disks G and BG into an output folder). The image is opened as the
// command line opens it; its geometry is taken and sectors are read at
// spread-out offsets, past the end and at overflowing offsets; floppy sets
// have every floppy selected. The image file must not change.
std::string check_detect(const std::uint8_t* bytes, std::size_t size);

// Packed input. The selector's low two bits pick the sector size (512, 256,
// 1024, 2048). Every partition-table reader and the X68000 boot examination
// run on the disk.
std::string check_partitions(const std::uint8_t* bytes, std::size_t size);

// Packed input: a FAT volume. Selector bit 0 mounts in Human68k mode, bits
// 1-2 pick the sector size as above, bit 3 goes through the file commands
// (listing, then a get of everything) instead of the engine's functions,
// bit 4 puts a file and a folder tree, deletes, and lists and gets again on
// a writable copy. Otherwise every folder is listed and every file got into
// a scratch folder, and the volume must see no write.
std::string check_mount(const std::uint8_t* bytes, std::size_t size);

// The geometry sidecar's text, next to a 1 MiB image.
std::string check_sidecar(const std::uint8_t* bytes, std::size_t size);

// Text: byte 0 picks the encoding of the text, byte 1 the target of a
// conversion, the rest is the text (at most 4 KiB).
std::string check_text(const std::uint8_t* bytes, std::size_t size);

// A VMDK descriptor: the text itself, or a whole descriptor or sparse
// extent file.
std::string check_vmdk_descriptor(const std::uint8_t* bytes, std::size_t size);

// LVM2 metadata text (at most 2 KiB is taken as text; more is refused):
// parsed on its own, then as the text of a physical volume on a small disk.
// An accepted text holds no more than the limits allow, and the volumes
// listed lie inside their physical volume and apart.
std::string check_lvm2_metadata(const std::uint8_t* bytes, std::size_t size);
// An LZHUF payload of a compressed floppy archive: the first two bytes give
// the cylinder's length, the rest is the payload.
std::string check_lzhuf(const std::uint8_t* bytes, std::size_t size);
// XML text: the reader's tree, and the Parallels descriptor read from it.
std::string check_xml(const std::uint8_t* bytes, std::size_t size);
// A qcow or qcow2 image file, opened as each of the two types from memory:
// read-only, then read-write with sectors written and read back.
std::string check_qcow(const std::uint8_t* bytes, std::size_t size);

// The extension a detect selector stands for ("" for none).
const char* detect_extension(std::uint8_t selector);

}  // namespace rvx::fuzz
