#include "cli/end_to_end_formats.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cli/cli_fixtures.h"
#include "formats/cowd_builder.h"
#include "formats/d88_files.h"
#include "formats/dim_files.h"
#include "formats/floppy_archive_builder.h"
#include "formats/floppy_container_files.h"
#include "formats/parallels_builder.h"
#include "formats/pc98_hdd_headers.h"
#include "formats/retro_floppy_files.h"
#include "formats/sparse_builders.h"
#include "formats/vhd_builder.h"
#include "image/format_table.h"
#include "support/lvm2_builder.h"
#include "support/test_support.h"
#include "support/towns_table.h"

namespace rvx::test {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string failed(const std::string& what, const CommandResult& r) {
  return what + " failed (" + std::to_string(r.exit_code) + "): " + r.out.substr(0, 200) + r.err.substr(0, 200);
}

// Bytes [offset, offset + length) of a file into a file of their own.
std::string slice(const std::string& from, std::uint64_t offset, std::uint64_t length, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  Bytes bytes(length);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(in.gcount()) != length) return "the file " + from + " is too short";
  write_file(to, bytes);
  return "";
}

// ---- images made by qemu-img -----------------------------------------------

MakeImage qemu_convert(const std::string& format, const std::string& options) {
  return [=](const RowFiles& f) {
    std::vector<std::string> argv = {"qemu-img", "convert", "-q", "-f", "raw", "-O", format};
    if (!options.empty()) argv.insert(argv.end(), {"-o", options});
    argv.insert(argv.end(), {f.raw, f.image});
    const CommandResult r = run(argv);
    return r.exit_code == 0 ? "" : failed("qemu-img convert", r);
  };
}

// A child over a base converted from the disk; writes go to the child.
MakeImage qemu_child(const std::string& format) {
  return [=](const RowFiles& f) {
    const std::string base = std::filesystem::path(f.image).parent_path() / ("base." + format);
    CommandResult r = run({"qemu-img", "convert", "-q", "-f", "raw", "-O", format, f.raw, base});
    if (r.exit_code != 0) return failed("qemu-img convert", r);
    r = run({"qemu-img", "create", "-q", "-f", format, "-b", std::filesystem::path(base).filename(), "-F", format,
             f.image});
    return r.exit_code == 0 ? "" : failed("qemu-img create", r);
  };
}

// The volume as qemu-img reads the disk out of the image.
PeerVolume qemu_volume(const std::string& format) {
  return [=](const RowFiles& f, const std::string& volume) {
    const std::string disk = f.file("qemu.raw");
    const CommandResult r = run({"qemu-img", "convert", "-q", "-f", format, "-O", "raw", f.image, disk});
    if (r.exit_code != 0) return failed("qemu-img convert -O raw", r);
    const std::string cut = slice(disk, f.disk.volume_offset, f.disk.volume_bytes, volume);
    std::filesystem::remove(disk);
    return cut;
  };
}

// ---- images made by the tests' generators ------------------------------------

// A header, then the flat disk.
MakeImage header_then_disk(std::function<Bytes(const DiskPlan&)> header) {
  return [=](const RowFiles& f) {
    Bytes file = header(f.disk);
    const Bytes disk = read_file(f.raw);
    file.insert(file.end(), disk.begin(), disk.end());
    write_file(f.image, file);
    return std::string();
  };
}

// The volume at its place behind a header of `header_bytes`.
PeerVolume volume_behind(std::uint64_t header_bytes) {
  return [=](const RowFiles& f, const std::string& volume) {
    return slice(f.image, header_bytes + f.disk.volume_offset, f.disk.volume_bytes, volume);
  };
}

MakeImage from_flat(std::function<Bytes(const Bytes& flat)> wrap) {
  return [=](const RowFiles& f) {
    write_file(f.image, wrap(read_file(f.raw)));
    return std::string();
  };
}

PeerVolume read_back(std::function<Bytes(const RowFiles&)> flat_of) {
  return [=](const RowFiles& f, const std::string& volume) {
    write_file(volume, flat_of(f));
    return std::string();
  };
}

// The floppy as floptool reads it out of the image, in its PC-98 flat form.
PeerVolume floptool_volume(const std::string& format) {
  return [=](const RowFiles& f, const std::string& volume) {
    std::filesystem::remove(volume);
    const CommandResult r = run({"floptool", "flopconvert", format, "pc98", f.image, volume});
    return r.exit_code == 0 ? "" : failed("floptool flopconvert", r);
  };
}

std::string beside(const RowFiles& f, const std::string& name) {
  return (std::filesystem::path(f.image).parent_path() / name).string();
}

// A COWD child of `version` over a version 1 base holding the disk.
MakeImage cowd_child(std::uint32_t version) {
  return [=](const RowFiles& f) {
    const Bytes disk = read_file(f.raw);
    const auto sectors = static_cast<std::uint32_t>(disk.size() / 512);
    write_file(beside(f, "base.dsk"), build_cowd(cowd1_plan(sectors), disk, sectors));
    CowdPlan child = version == 3 ? cowd3_plan(sectors) : cowd1_plan(sectors);
    child.flags = 18;
    child.parent = "base.dsk";
    write_file(f.image, build_cowd(child, {}, sectors));
    return std::string();
  };
}

std::uint32_t cylinders_of(const DiskPlan& d) {
  return static_cast<std::uint32_t>(d.disk_bytes / d.pc98_cylinder_bytes);
}

std::string sector_index_data(const std::string& index) { return index.substr(0, index.rfind('.')) + ".DAT"; }

FloppyShape shape_of(const DiskPlan& d) { return {d.tracks, d.sectors, d.sector_bytes}; }

}  // namespace

void write_at(const std::string& path, std::uint64_t offset, const Bytes& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::map<std::string, Bytes> image_files(const RowFiles& f) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(f.image).parent_path()))
    files[entry.path().filename()] = read_file(entry.path());
  return files;
}

std::string build_flat_disk(const RowFiles& f, const std::string& tree) {
  const DiskPlan& d = f.disk;
  const std::string volume = f.file("volume.img");
  if (d.shape == DiskPlan::Shape::RomDisk) {
    write_file(volume, rom_volume_with_boot_record());
  } else {
    std::vector<std::string> mkfs = {"mkfs.fat"};
    mkfs.insert(mkfs.end(), d.mkfs.begin(), d.mkfs.end());
    mkfs.insert(mkfs.end(), {"-C", volume, std::to_string(d.volume_bytes / 1024)});
    if (const CommandResult r = run(mkfs); r.exit_code != 0) return failed("mkfs.fat", r);
  }
  if (!tree.empty()) {
    const CommandResult r =
        run({"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1", "mcopy", "-s", "-m", "-i", volume, tree, "::/"});
    if (r.exit_code != 0) return failed("mcopy of the tree", r);
  }
  return lay_volume(f, volume);
}

DiskPlan pcat_disk(std::uint32_t mib, int fat_bits) {
  DiskPlan d;
  d.shape = DiskPlan::Shape::PcAt;
  d.disk_bytes = mib * kMiB;
  d.volume_offset = kMiB;
  d.volume_bytes = d.disk_bytes - kMiB;
  if (fat_bits == 32) {
    d.mkfs = {"-F", "32", "-s", "1", "-h", "2048"};
    d.mbr_type = 0x0C;
  } else {
    d.mkfs = {"-F", "16", "-h", "2048"};
    d.mbr_type = 0x06;
  }
  return d;
}

DiskPlan gpt_disk(std::uint32_t mib) {
  DiskPlan d = pcat_disk(mib, 16);
  d.shape = DiskPlan::Shape::Gpt;
  d.volume_bytes = d.disk_bytes - 2 * kMiB;
  return d;
}

DiskPlan lvm2_disk(std::uint32_t mib) {
  DiskPlan d = pcat_disk(mib, 16);
  d.shape = DiskPlan::Shape::Lvm2;
  d.mbr_type = 0x8E;
  d.volume_offset = 2 * kMiB;
  d.volume_bytes = (d.disk_bytes - 2 * kMiB) / (4 * kMiB) * (4 * kMiB);
  d.mkfs = {"-F", "16", "-h", "4096"};
  return d;
}

DiskPlan pc98_disk(std::uint32_t bps, std::uint32_t heads, std::uint32_t spt, std::uint16_t cylinders,
                   std::uint64_t disk_bytes) {
  DiskPlan d;
  d.shape = DiskPlan::Shape::Pc98;
  d.pc98_sector_bytes = bps;
  d.pc98_cylinder_bytes = bps * heads * spt;
  d.disk_bytes = disk_bytes != 0 ? disk_bytes : std::uint64_t{cylinders} * d.pc98_cylinder_bytes;
  d.pc98_first = 1;
  d.pc98_last = static_cast<std::uint16_t>(cylinders - 1);
  d.volume_offset = d.pc98_cylinder_bytes;
  d.volume_bytes = std::uint64_t{cylinders - 1u} * d.pc98_cylinder_bytes;
  d.mkfs = {"-F", "16", "-s", "2"};
  return d;
}

DiskPlan towns_disk(std::uint32_t mib) {
  DiskPlan d;
  d.shape = DiskPlan::Shape::FmTowns;
  d.disk_bytes = mib * kMiB;
  d.volume_offset = 64 * 512;
  d.volume_bytes = d.disk_bytes - d.volume_offset;
  d.mkfs = {"-F", "16", "-h", "64"};
  return d;
}

DiskPlan pc98_2hd_floppy() {
  DiskPlan d;
  d.disk_bytes = d.volume_bytes = 1261568;
  d.mkfs = {"-S", "1024", "-s", "1", "-f", "2", "-r", "192", "-g", "2/8", "-M", "0xFE", "-F", "12"};
  d.tracks = 154;
  d.sectors = 8;
  d.sector_bytes = 1024;
  return d;
}

DiskPlan pc_floppy(std::uint32_t spt) {
  DiskPlan d;
  d.tracks = 160;
  d.sectors = spt;
  d.sector_bytes = 512;
  d.disk_bytes = d.volume_bytes = std::uint64_t{160} * spt * 512;
  d.mkfs = {"-F", "12"};
  return d;
}

DiskPlan x68k_2hq_floppy() {
  DiskPlan d = pc_floppy(18);
  d.human68k = true;
  return d;
}

DiskPlan rom_disk() {
  DiskPlan d;
  d.shape = DiskPlan::Shape::RomDisk;
  d.disk_bytes = d.volume_bytes = 262144;
  return d;
}

std::string lay_volume(const RowFiles& f, const std::string& volume) {
  namespace fs = std::filesystem;
  const DiskPlan& d = f.disk;
  if (d.shape == DiskPlan::Shape::Floppy || d.shape == DiskPlan::Shape::RomDisk) {
    fs::rename(volume, f.raw);
    return "";
  }
  write_file(f.raw, Bytes());
  fs::resize_file(f.raw, d.disk_bytes);
  if (d.shape == DiskPlan::Shape::Gpt) {
    const std::uint64_t first = d.volume_offset / 512, last = first + d.volume_bytes / 512 - 1;
    const CommandResult r = run({"sgdisk", "-n", "1:" + std::to_string(first) + ":" + std::to_string(last), "-t",
                                 "1:0700", "-c", "1:E2E", f.raw});
    if (r.exit_code != 0) return failed("sgdisk", r);
  } else if (d.shape == DiskPlan::Shape::PcAt || d.shape == DiskPlan::Shape::Lvm2) {
    char type[8];
    std::snprintf(type, sizeof type, "%x", d.mbr_type);
    const CommandResult r =
        run_shell("echo 'start=2048, type=" + std::string(type) + "' | sfdisk -q " + shell_quote(f.raw));
    if (r.exit_code != 0) return failed("sfdisk", r);
    if (d.shape == DiskPlan::Shape::Lvm2) {
      // The physical volume fills the partition; its extents start 1 MiB in.
      Lvm2Builder pv;
      pv.extent_size = 8192;
      pv.pe_count = static_cast<std::uint32_t>(d.volume_bytes / (8192 * 512));
      pv.volumes = {{"lve2e", 0, pv.pe_count}};
      Bytes head(8192);
      pv.write(head.data(), d.disk_bytes - 1024 * 1024);
      write_at(f.raw, 1024 * 1024, head);
    }
  } else if (d.shape == DiskPlan::Shape::FmTowns) {
    Bytes table(1024, 0);
    put_towns_marks(table.data());
    put_towns_entry(table.data(), 0, 0x01, static_cast<std::uint32_t>(d.volume_offset / 512),
                    static_cast<std::uint32_t>(d.volume_bytes / 512), "MS-DOS");
    write_at(f.raw, 0, table);
  } else {
    // The boot mark and the partition table of a PC-98 disk, taken from
    // the HDI generator and placed for this disk's sector size.
    HdiDisk hdi;
    hdi.cylinders = 2;
    hdi.partitions = {{d.pc98_first, d.pc98_last, "MS-DOS"}};
    const Bytes built = hdi.build();
    const auto disk = built.begin() + HdiDisk::kHeaderBytes;
    write_at(f.raw, 0, Bytes(disk, disk + 256));
    write_at(f.raw, d.pc98_sector_bytes, Bytes(disk + HdiDisk::kSectorBytes, disk + HdiDisk::kSectorBytes + 256));
  }
  write_at(f.raw, d.volume_offset, read_file(volume));
  fs::remove(volume);
  return "";
}

std::vector<FormatRow> end_to_end_formats() {
  const std::string qemu_peer = "qemu-img convert -O raw, fsck.fat -n, mtools";
  const std::string qemu_check_peer = "qemu-img check, " + qemu_peer;
  const std::string volume_peer = "the volume at its place: fsck.fat -n, mtools";
  const std::string floptool_peer = "floptool flopconvert, fsck.fat -n, mtools";
  const std::string reader_peer = "the generator's reader, fsck.fat -n, mtools";
  const std::vector<std::string> qemu = {"qemu-img"};
  const std::vector<std::string> floptool = {"floptool"};

  std::vector<FormatRow>
      rows =
          {
              // ---- virtual-machine disks, PC/AT partitioned -----------------------
              {"VHD fixed", kImageVhdFixed, "qemu-img", "disk.vhd", true, pcat_disk(16, 16),
               qemu_convert("vpc", "subformat=fixed"), qemu_peer, qemu_volume("vpc"), "", qemu},
              // The same fixed VHD over a GUID-partitioned disk; sgdisk -v checks
              // the tables qemu-img reads out of it.
              {"VHD fixed, GPT disk",
               kImageVhdFixed,
               "qemu-img",
               "disk.vhd",
               true,
               gpt_disk(16),
               qemu_convert("vpc", "subformat=fixed,force_size=on"),
               "sgdisk -v, " + qemu_peer,
               [](const RowFiles& f, const std::string& volume) {
                 const std::string disk = f.file("qemu.raw");
                 CommandResult r = run({"qemu-img", "convert", "-q", "-f", "vpc", "-O", "raw", f.image, disk});
                 if (r.exit_code != 0) return failed("qemu-img convert -O raw", r);
                 r = run({"sgdisk", "-v", disk});
                 if (r.exit_code != 0 || r.out.find("No problems found") == std::string::npos)
                   return failed("sgdisk -v", r);
                 return slice(disk, f.disk.volume_offset, f.disk.volume_bytes, volume);
               },
               "",
               {"qemu-img", "sgdisk"}},
              {"VHD fixed, LVM2 logical volume", kImageVhdFixed, "qemu-img", "disk.vhd", true, lvm2_disk(16),
               qemu_convert("vpc", "subformat=fixed,force_size=on"), qemu_peer, qemu_volume("vpc"), "", qemu},
              {"VHD dynamic", kImageVhdDynamic, "qemu-img", "disk.vhd", true, pcat_disk(40, 32),
               qemu_convert("vpc", ""), qemu_peer, qemu_volume("vpc"), "", qemu},
              // A differencing VHD, empty, over a dynamic parent holding the disk
              // (both written by the VHD generator; qemu-img reads no differencing
              // VHD). Writes go to the child only.
              {"VHD differencing",
               kImageVhdDynamic,
               "generator",
               "disk.vhd",
               true,
               pcat_disk(16, 16),
               [](const RowFiles& f) {
                 const Bytes disk = read_file(f.raw);
                 VhdPlan parent;
                 parent.cylinders = static_cast<std::uint16_t>(disk.size() / (4 * 16 * 512));
                 parent.block_bytes = 2 * 1024 * 1024;
                 parent.unique_id = {7, 7, 7, 7};
                 for (std::uint32_t b = 0; b < parent.block_count(); ++b) {
                   const auto from = disk.begin() + static_cast<std::ptrdiff_t>(std::size_t{b} * parent.block_bytes);
                   const Bytes block(from, from + parent.block_bytes);
                   if (!all_zero(block.data(), block.size())) parent.blocks[b] = {.bitmap = {}, .data = block};
                 }
                 write_file(beside(f, "parent.vhd"), build_vhd(parent));
                 VhdPlan child = parent;
                 child.disk_type = kVhdDiskDifferencing;
                 child.unique_id = {42};
                 child.parent_unique_id = parent.unique_id;
                 child.parent_name = u"parent.vhd";
                 child.locators = {{.code = kVhdLocatorW2ru, .data = utf16le(".\\parent.vhd")}};
                 child.blocks.clear();
                 write_file(f.image, build_vhd(child));
                 return std::string();
               },
               "fsck.fat -n, mtools on BG's copy",
               nullptr,
               "",
               {},
               {"parent.vhd"}},
              {"VMDK monolithic sparse", kImageVmdk, "qemu-img", "disk.vmdk", true, pcat_disk(16, 16),
               qemu_convert("vmdk", "subformat=monolithicSparse"), qemu_check_peer, qemu_volume("vmdk"), "vmdk", qemu},
              {"VMDK split sparse", kImageVmdk, "qemu-img", "disk.vmdk", true, pcat_disk(40, 32),
               qemu_convert("vmdk", "subformat=twoGbMaxExtentSparse"), qemu_check_peer, qemu_volume("vmdk"), "vmdk",
               qemu},
              {"VMDK monolithic flat", kImageVmdk, "qemu-img", "disk.vmdk", true, pcat_disk(16, 16),
               qemu_convert("vmdk", "subformat=monolithicFlat"), qemu_check_peer, qemu_volume("vmdk"), "vmdk", qemu},
              {"VMDK split flat", kImageVmdk, "qemu-img", "disk.vmdk", true, pcat_disk(16, 16),
               qemu_convert("vmdk", "subformat=twoGbMaxExtentFlat"), qemu_check_peer, qemu_volume("vmdk"), "vmdk",
               qemu},
              {"VMDK child of a sparse base",
               kImageVmdk,
               "qemu-img",
               "disk.vmdk",
               true,
               pcat_disk(16, 16),
               qemu_child("vmdk"),
               qemu_check_peer,
               qemu_volume("vmdk"),
               "vmdk",
               qemu,
               {"base.vmdk"}},
              {"VMDK stream-optimized", kImageVmdk, "qemu-img", "disk.vmdk", false, pcat_disk(16, 16),
               qemu_convert("vmdk", "subformat=streamOptimized"), qemu_check_peer, qemu_volume("vmdk"), "vmdk", qemu},
              {"qcow", kImageQcow, "qemu-img", "disk.qcow", true, pcat_disk(16, 16), qemu_convert("qcow", ""),
               qemu_peer, qemu_volume("qcow"), "", qemu},
              {"qcow2 version 2", kImageQcow2, "qemu-img", "disk.qcow2", true, pcat_disk(16, 16),
               qemu_convert("qcow2", "compat=0.10"), qemu_check_peer, qemu_volume("qcow2"), "qcow2", qemu},
              {"qcow2 version 3", kImageQcow2, "qemu-img", "disk.qcow2", true, pcat_disk(40, 32),
               qemu_convert("qcow2", "compat=1.1"), qemu_check_peer, qemu_volume("qcow2"), "qcow2", qemu},
              {"qcow2 compressed clusters", kImageQcow2, "qemu-img", "disk.qcow2", true, pcat_disk(16, 16),
               [](const RowFiles& f) {
                 const CommandResult r =
                     run({"qemu-img", "convert", "-q", "-c", "-f", "raw", "-O", "qcow2", f.raw, f.image});
                 return r.exit_code == 0 ? "" : failed("qemu-img convert -c", r);
               },
               qemu_check_peer, qemu_volume("qcow2"), "qcow2", qemu},
              {"qcow2 child of a qcow2 base",
               kImageQcow2,
               "qemu-img",
               "disk.qcow2",
               true,
               pcat_disk(16, 16),
               qemu_child("qcow2"),
               qemu_check_peer,
               qemu_volume("qcow2"),
               "qcow2",
               qemu,
               {"base.qcow2"}},
              {"VDI dynamic", kImageVdi, "qemu-img", "disk.vdi", true, pcat_disk(16, 16), qemu_convert("vdi", ""),
               qemu_check_peer, qemu_volume("vdi"), "vdi", qemu},
              {"VDI fixed", kImageVdi, "qemu-img", "disk.vdi", true, pcat_disk(16, 16),
               qemu_convert("vdi", "static=on"), qemu_check_peer, qemu_volume("vdi"), "vdi", qemu},
              {"VHDX", kImageVhdx, "qemu-img", "disk.vhdx", false, pcat_disk(16, 16), qemu_convert("vhdx", ""),
               qemu_check_peer, qemu_volume("vhdx"), "vhdx", qemu},
              {"Parallels", kImageParallels, "qemu-img", "disk.hdd", true, pcat_disk(16, 16),
               qemu_convert("parallels", ""), qemu_check_peer, qemu_volume("parallels"), "parallels", qemu},
              // A bundle folder: its descriptor naming one sparse file made by
              // qemu-img, and the marker file the folder is opened by.
              {"Parallels bundle", kImageParallelsBundle, "qemu-img", "disk.hdd/disk.hdd", true, pcat_disk(16, 16),
               [](const RowFiles& f) {
                 const std::string storage = "disk.hdd.0." + std::string(kBundleGuid) + ".hds";
                 const CommandResult r =
                     run({"qemu-img", "convert", "-q", "-f", "raw", "-O", "parallels", f.raw, beside(f, storage)});
                 if (r.exit_code != 0) return failed("qemu-img convert", r);
                 write_file(f.image, Bytes(4096, 0));
                 const auto sectors = static_cast<std::uint32_t>(f.disk.disk_bytes / 512);
                 write_file(beside(f, "DiskDescriptor.xml"),
                            bundle_descriptor(sectors, {{0, sectors, "Compressed", storage}}));
                 return std::string();
               },
               "qemu-img check and convert -O raw of its file, fsck.fat -n, mtools",
               [](const RowFiles& f, const std::string& volume) {
                 RowFiles inner = f;
                 inner.image = beside(f, "disk.hdd.0." + std::string(kBundleGuid) + ".hds");
                 const CommandResult r = run({"qemu-img", "check", "-q", "-f", "parallels", inner.image});
                 if (r.exit_code != 0) return failed("qemu-img check", r);
                 return qemu_volume("parallels")(inner, volume);
               },
               "", qemu},
              {"COWD version 3", kImageCowd3Base, "generator", "disk.vmdk", true, pcat_disk(16, 16),
               from_flat([](const Bytes& flat) {
                 const auto sectors = static_cast<std::uint32_t>(flat.size() / 512);
                 return build_cowd(cowd3_plan(sectors), flat, sectors);
               }),
               qemu_peer, qemu_volume("vmdk"), "", qemu},
              {"COWD version 1", kImageCowd1Base, "generator", "disk.dsk", true, pcat_disk(16, 16),
               from_flat([](const Bytes& flat) {
                 const auto sectors = static_cast<std::uint32_t>(flat.size() / 512);
                 return build_cowd(cowd1_plan(sectors), flat, sectors);
               }),
               qemu_peer, qemu_volume("vmdk"), "", qemu},
              // Children of a version 1 base, empty: every grain reads the parent.
              {"COWD version 3 child",
               kImageCowd3Child,
               "generator",
               "disk.vmdk",
               true,
               pcat_disk(16, 16),
               cowd_child(3),
               "fsck.fat -n, mtools on BG's copy",
               nullptr,
               "",
               {},
               {"base.dsk"}},
              {"COWD version 1 child",
               kImageCowd1Child,
               "generator",
               "disk.dsk",
               true,
               pcat_disk(16, 16),
               cowd_child(1),
               "fsck.fat -n, mtools on BG's copy",
               nullptr,
               "",
               {},
               {"base.dsk"}},

              {"Bochs growing", kImageBochs, "generator", "disk.img", true, pcat_disk(16, 16),
               from_flat([](const Bytes& flat) { return build_bochs(flat); }), qemu_peer, qemu_volume("bochs"), "",
               qemu},
              // A chain of two: disk.0 holds the disk, disk.1 above it nothing yet.
              {"chained sparse",
               kImageChainedSparse,
               "generator",
               "disk.1",
               true,
               pcat_disk(16, 16),
               [](const RowFiles& f) {
                 const Bytes disk = read_file(f.raw);
                 write_file(beside(f, "disk.0"), build_chained(disk, 65536));
                 write_file(f.image, build_chained(disk, 65536, &disk));
                 return std::string();
               },
               "fsck.fat -n, mtools on BG's copy",
               nullptr,
               "",
               {},
               {"disk.0"}},
              // An overlay over a fixed VHD made by qemu-img; the base is never written.
              {"overlay over a fixed VHD",
               kImageOverlay,
               "generator",
               "disk.ovl",
               true,
               pcat_disk(16, 16),
               [](const RowFiles& f) {
                 const CommandResult r = run({"qemu-img", "convert", "-q", "-f", "raw", "-O", "vpc", "-o",
                                              "subformat=fixed", f.raw, beside(f, "base.vhd")});
                 if (r.exit_code != 0) return failed("qemu-img convert", r);
                 write_file(f.image, build_overlay("base.vhd", {}));
                 return std::string();
               },
               "fsck.fat -n, mtools on BG's copy",
               nullptr,
               "",
               qemu,
               {"base.vhd"}},

              // ---- PC-98 hard-disk containers -------------------------------------
              {"HDI",
               kImageHdi,
               "generator",
               "disk.hdi",
               true,
               pc98_disk(512, 8, 17, 120),
               header_then_disk([](const DiskPlan& d) {
                 HddHeader h = hdi(cylinders_of(d), 8, 17, 512);
                 h.resize(4096, 0);
                 return h;
               }),
               volume_peer,
               volume_behind(4096),
               "",
               {}},
              {"NHD",
               kImageNhd,
               "generator",
               "disk.nhd",
               true,
               pc98_disk(512, 8, 17, 120),
               header_then_disk([](const DiskPlan& d) { return nhd(512, cylinders_of(d), 8, 17, 512); }),
               volume_peer,
               volume_behind(512),
               "",
               {}},
              {"SLH",
               kImageSlh,
               "generator",
               "disk.slh",
               true,
               pc98_disk(512, 8, 17, 120),
               header_then_disk([](const DiskPlan& d) { return slh(d.disk_bytes, 512, cylinders_of(d), 8, 17); }),
               volume_peer,
               volume_behind(512),
               "",
               {}},
              {"VHD1.00",
               kImageVhd100,
               "generator",
               "disk.hdd",
               true,
               pc98_disk(512, 8, 17, 120),
               header_then_disk(
                   [](const DiskPlan& d) { return vhd100(512, 17, 8, static_cast<std::uint16_t>(cylinders_of(d))); }),
               volume_peer,
               volume_behind(220),
               "",
               {}},
              {"THD",
               kImageThd,
               "generator",
               "disk.thd",
               true,
               pc98_disk(256, 8, 33, 130),
               header_then_disk([](const DiskPlan& d) { return thd(cylinders_of(d)); }),
               volume_peer,
               volume_behind(256),
               "",
               {}},
              // The 66 MiB headerless disk: 8 heads of 20 sectors, the last
              // 3.5 MiB of the file beyond the disk.
              {"raw 66 MiB",
               kImageRaw66M,
               "generator",
               "disk.hdd",
               true,
               pc98_disk(512, 8, 20, 100, 69206016),
               [](const RowFiles& f) {
                 std::filesystem::copy_file(f.raw, f.image);
                 return std::string();
               },
               volume_peer,
               volume_behind(0),
               "",
               {}},

              {"raw disk of whole MiB (FM-Towns)",
               kImageRawMiB,
               "generator",
               "disk.h0",
               true,
               towns_disk(16),
               [](const RowFiles& f) {
                 std::filesystem::copy_file(f.raw, f.image);
                 return std::string();
               },
               volume_peer,
               volume_behind(0),
               "",
               {}},

              // ---- floppies ---------------------------------------------------------
              {"flat floppy 1.44 MB",
               kImageFlat,
               "mkfs.fat",
               "disk.ima",
               true,
               pc_floppy(18),
               [](const RowFiles& f) {
                 std::filesystem::copy_file(f.raw, f.image);
                 return std::string();
               },
               "the image itself: fsck.fat -n, mtools",
               [](const RowFiles& f, const std::string& volume) {
                 std::filesystem::copy_file(f.image, volume);
                 return std::string();
               },
               "",
               {}},
              {"FDI", kImageFdi, "generator", "disk.fdi", true, pc98_2hd_floppy(),
               from_flat([](const Bytes& flat) { return fdi_file(flat, 77, 2, 8, 1024); }), floptool_peer,
               floptool_volume("pc98_fdi"), "", floptool},
              {"sized header",
               kImageSizedHeader,
               "generator",
               "disk.img",
               true,
               pc_floppy(18),
               from_flat([](const Bytes& flat) { return sized_header_file(flat, 512); }),
               volume_peer,
               volume_behind(512),
               "",
               {}},
              {"ROM disk",
               kImageRomDisk,
               "generator",
               "disk.rom",
               true,
               rom_disk(),
               from_flat(
                   [](const Bytes& flat) {
                     Bytes file = flat;
                     std::fill(file.begin(), file.begin() + 512, 0xE5);  // the ROM holds no boot record
                     file.resize(524288, 0xA5);
                     return file;
                   }),
               "the volume with its boot record: fsck.fat -n, mtools",
               read_back([](const RowFiles& f) {
                 Bytes volume = read_file(f.image);
                 volume.resize(262144);
                 const Bytes boot = rom_volume_with_boot_record();
                 std::copy(boot.begin(), boot.begin() + 512, volume.begin());
                 return volume;
               }),
               "",
               {}},
              {"D88", kImageD88, "generator", "disk.d88", true, pc98_2hd_floppy(), from_flat([](const Bytes& flat) {
                 D88Disk d;
                 d.name = "E2E";
                 d.tracks = 154;
                 d.sectors = 8;
                 d.sector_bytes = 1024;
                 d.flat = flat;
                 return build_d88_disk(d);
               }),
               floptool_peer, floptool_volume("d88"), "", floptool},
              {"NFD r0", kImageNfd0, "generator", "disk.nfd", true, pc98_2hd_floppy(),
               from_flat([](const Bytes& flat) { return nfd0_file(flat, kShape2hd1024, 0x90); }), floptool_peer,
               floptool_volume("nfd"), "", floptool},
              {"NFD r1", kImageNfd1, "generator", "disk.nfd", true, pc98_2hd_floppy(),
               from_flat([](const Bytes& flat) { return nfd1_file(flat, kShape2hd1024, 0x90); }), floptool_peer,
               floptool_volume("nfd"), "", floptool},
              {"DCP full", kImageDcp, "generator", "disk.dcp", true, pc98_2hd_floppy(),
               from_flat([](const Bytes& flat) { return dcp_file(1, flat, true); }), floptool_peer,
               floptool_volume("dcx"), "", floptool},
              {"DCU packed",
               kImageDcp,
               "generator",
               "disk.dcu",
               true,
               pc98_2hd_floppy(),
               from_flat([](const Bytes& flat) { return dcp_file(1, flat, false); }),
               reader_peer,
               read_back([](const RowFiles& f) { return dcp_flat(read_file(f.image)); }),
               "",
               {}},
              {"sector index",
               kImageSectorIndex,
               "generator",
               "disk.2hd",
               true,
               pc98_2hd_floppy(),
               [](const RowFiles& f) {
                 const SectorIndexFiles files = sector_index_files(read_file(f.raw), shape_of(f.disk));
                 write_file(f.image, files.index);
                 write_file(sector_index_data(f.image), files.data);
                 return std::string();
               },
               reader_peer,
               read_back([](const RowFiles& f) {
                 return sector_index_flat({read_file(f.image), read_file(sector_index_data(f.image))});
               }),
               "",
               {}},
              {"DIM (X68000 2HQ)",
               kImageDim,
               "generator",
               "disk.dim",
               true,
               x68k_2hq_floppy(),
               from_flat([](const Bytes& flat) { return make_dim(flat, kDim2hq); }),
               "fsck.fat -n, mtools on BG's copy",
               nullptr,
               "",
               {}},
              {"IMZ",
               kImageImz,
               "zip",
               "disk.imz",
               true,
               pc_floppy(18),
               [](const RowFiles& f) {
                 const CommandResult r = run({"zip", "-q", "-j", f.image, f.raw});
                 return r.exit_code == 0 ? "" : failed("zip", r);
               },
               "unzip -t, unzip -p, fsck.fat -n, mtools",
               [](const RowFiles& f, const std::string& volume) {
                 CommandResult r = run({"unzip", "-tq", f.image});
                 if (r.exit_code != 0) return failed("unzip -t", r);
                 r = run_shell("unzip -p " + shell_quote(f.image) + " > " + shell_quote(volume));
                 return r.exit_code == 0 ? "" : failed("unzip -p", r);
               },
               "",
               {"zip", "unzip"}},
              // Read-only: the archive holds the floppy its generator was given.
              {"compressed floppy archive",
               kImageFloppyArchive,
               "generator",
               "disk.arc",
               false,
               pc_floppy(18),
               from_flat([](const Bytes& flat) {
                 ArchivedFloppy a;
                 a.name = "E2E";
                 a.flat = flat;
                 return build_floppy_archive({a});
               }),
               "the floppy it was made from, fsck.fat -n, mtools",
               [](const RowFiles& f, const std::string& volume) {
                 std::filesystem::copy_file(f.raw, volume);
                 return std::string();
               },
               "",
               {}},
          };
  return rows;
}

std::vector<FormatRow> built_end_to_end_rows() {
  std::vector<FormatRow> rows;
  for (FormatRow& row : end_to_end_formats()) {
    const ImageFormat* format = image_format_for(row.type);
    if (format != nullptr && format->ops != nullptr) rows.push_back(std::move(row));
  }
  return rows;
}

RowFiles row_files(const FormatRow& row, const std::string& dir) {
  RowFiles f{.dir = dir, .raw = dir + "/raw.img", .image = dir + "/image/" + row.file_name, .disk = row.disk};
  fs::create_directories(fs::path(f.image).parent_path());
  return f;
}

bool row_tools_available(const FormatRow& row) {
  return std::all_of(row.tools.begin(), row.tools.end(), [](const std::string& tool) { return tool_available(tool); });
}

std::string make_row_image(const FormatRow& row, const RowFiles& f, const std::string& tree) {
  const std::string made = build_flat_disk(f, tree);
  return made.empty() ? row.make(f) : made;
}

}  // namespace rvx::test
