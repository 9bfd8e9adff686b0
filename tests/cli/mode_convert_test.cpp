// rvx --convert, run as the user runs it: every container the build opens
// into a flat image, a disk through the copy engine into blank containers
// that qemu-img made (checked by qemu-img), the floppy of a set, refusals
// before anything is made, and failures that leave no target behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "cli/end_to_end_formats.h"
#include "formats/d88_files.h"
#include "image/format_table.h"
#include "image/image_handle.h"
#include "ops/convert_targets.h"
#include "ops/disk_convert.h"
#include "support/memory_image.h"
#include "support/test_support.h"

namespace rvx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kMiB = 1024 * 1024;

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string mtools_env() { return "env LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 "; }

// The row's flat disk: its FAT volume made by mkfs.fat with one file in it
// (so that the disk holds more than its tables), laid out by the plan.
std::string build_disk(const RowFiles& f) {
  const DiskPlan& d = f.disk;
  const std::string volume = f.file("volume.img");
  if (d.shape == DiskPlan::Shape::RomDisk) return "the ROM disk's volume is not made here";
  std::string mkfs = "mkfs.fat";
  for (const std::string& option : d.mkfs) mkfs += " " + shell_quote(option);
  mkfs += " -C " + shell_quote(volume) + " " + std::to_string(d.volume_bytes / 1024) + " >/dev/null";
  write_file(f.file("note.txt"), std::string(3000, 'n'));
  const std::string copy =
      mtools_env() + "mcopy -i " + shell_quote(volume) + " " + shell_quote(f.file("note.txt")) + " ::/NOTE.TXT";
  if (run_shell(mkfs).exit_code != 0 || run_shell(copy).exit_code != 0) return "mkfs.fat or mcopy failed";
  return lay_volume(f, volume);
}

struct FileState {
  Bytes bytes;
  struct timespec written {};
};

// The bytes and write time of every file in a folder and below.
std::vector<std::pair<std::string, FileState>> snapshot(const std::string& folder) {
  std::vector<std::pair<std::string, FileState>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    files.push_back({entry.path(), FileState{read_file(entry.path()), st.st_mtim}});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return files;
}

bool same_files(const std::vector<std::pair<std::string, FileState>>& a,
                const std::vector<std::pair<std::string, FileState>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const FileState& x = a[i].second;
    const FileState& y = b[i].second;
    if (a[i].first != b[i].first || x.bytes != y.bytes || x.written.tv_sec != y.written.tv_sec ||
        x.written.tv_nsec != y.written.tv_nsec) {
      return false;
    }
  }
  return true;
}

// The disk the image holds is the flat disk; where one is longer (a
// container that rounds its size up, or holds whole cylinders only) the
// rest of it is zeros.
std::string disk_matches(const Bytes& converted, const Bytes& raw) {
  const std::size_t common = std::min(converted.size(), raw.size());
  if (!std::equal(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(common), converted.begin()))
    return "differs from the disk";
  const Bytes& longer = converted.size() > raw.size() ? converted : raw;
  if (!std::all_of(longer.begin() + static_cast<std::ptrdiff_t>(common), longer.end(),
                   [](std::uint8_t b) { return b == 0; })) {
    return converted.size() > raw.size() ? "holds more than zeros past the disk" : "lost the end of the disk";
  }
  return "";
}

// BG of partition (or floppy) 0 of two images gives the same bytes.
std::string same_partition(const std::string& a, const std::string& b, const std::string& dir) {
  const std::string from_a = dir + "/bg-a.bin", from_b = dir + "/bg-b.bin";
  const CommandResult ra = run_rvx({"BG", a, "0", from_a});
  const CommandResult rb = run_rvx({"BG", b, "0", from_b});
  if (ra.exit_code != 0 || rb.exit_code != 0) return "BG failed: " + ra.out + rb.out;
  const bool same = read_file(from_a) == read_file(from_b);
  std::filesystem::remove(from_a);
  std::filesystem::remove(from_b);
  return same ? "" : "BG of partition 0 differs";
}

bool standard_floppy_size(std::uint64_t bytes) {
  DiskGeometry geometry;
  return find_standard_floppy_geometry(geometry, bytes);
}

// Converts the row's image into a flat one and says what went wrong ("" for
// nothing): the result is the flat disk, SRC and the files beside it are
// unchanged, and a disk rvx reads the same way in both gives the same BG.
std::string convert_row(const FormatRow& row) {
  for (const std::string& tool : row.tools)
    if (!tool_available(tool)) return "";
  TempDir dir;
  RowFiles f{
      .dir = dir.path(), .raw = dir.file("raw.img"), .image = dir.file("image/" + row.file_name), .disk = row.disk};
  std::filesystem::create_directories(std::filesystem::path(f.image).parent_path());
  if (const std::string why = build_disk(f); !why.empty()) return why.find("ROM") != std::string::npos ? "" : why;
  if (const std::string why = row.make(f); !why.empty()) return "not made: " + why;
  const Bytes raw = read_file(f.raw);
  const bool floppy = row.disk.shape == DiskPlan::Shape::Floppy;
  const std::string target = dir.file(floppy ? "out.ima" : "out.img");
  const auto before = snapshot(dir.file("image"));
  const CommandResult r = run_rvx({"--convert", f.image, target});
  if (!same_files(before, snapshot(dir.file("image")))) return "the source's files changed";
  if (floppy && !standard_floppy_size(raw.size())) {
    // A flat floppy file holds the standard shapes only.
    if (r.exit_code != 1 || exists(target) || r.out.find("standard floppies only") == std::string::npos)
      return "a non-standard floppy was not refused: " + r.out;
    return "";
  }
  if (r.exit_code != 0) return "rvx --convert failed: " + r.out + r.err;
  if (const std::string why = disk_matches(read_file(target), raw); !why.empty()) return why;
  if (row.qemu_check.empty() || !tool_available("qemu-img")) return "";
  const CommandResult compared = run({"qemu-img", "compare", "-q", "-f", row.qemu_check, "-F", "raw", f.image, target});
  if (compared.exit_code != 0) return "qemu-img compare: " + compared.out + compared.err;
  const bool pcat = row.disk.shape == DiskPlan::Shape::PcAt || row.disk.shape == DiskPlan::Shape::Gpt;
  return pcat ? same_partition(f.image, target, dir.path()) : "";
}

TEST(ConvertMode, EveryContainerIntoAFlatImage) {
  REQUIRE_DISK_TOOLS();
  std::size_t converted = 0;
  for (const FormatRow& row : end_to_end_formats()) {
    const ImageFormat* format = image_format_for(row.type);
    if (format == nullptr || format->ops == nullptr) continue;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(convert_row(row), "");
    ++converted;
  }
  EXPECT_GT(converted, 10u);
}

// A PC/AT disk with a FAT32 volume, its data spread over the disk.
struct PcatSource {
  TempDir dir;
  RowFiles f{.dir = dir.path(), .raw = dir.file("disk.img"), .image = "", .disk = pcat_disk(40, 32)};
  std::string ready = build_disk(f);
};

// The engine fills blank containers that qemu-img made; qemu-img then finds
// them equal to the source and clean, and rvx reads the same partition.
TEST(ConvertMode, IntoBlankContainersQemuImgMade) {
  RVX_REQUIRE_TOOL("qemu-img");
  REQUIRE_DISK_TOOLS();
  const PcatSource source;
  ASSERT_EQ(source.ready, "");
  struct Target {
    const char* qemu_format;
    const char* name;
    bool checked;  // qemu-img check knows the format
  };
  const Target targets[] = {{"qcow2", "out.qcow2", true}, {"vdi", "out.vdi", true},    {"vpc", "out.vhd", false},
                            {"vmdk", "out.vmdk", true},   {"qcow", "out.qcow", false}, {"parallels", "out.hdd", true}};
  for (const Target& t : targets) {
    SCOPED_TRACE(t.qemu_format);
    const std::string target = source.dir.file(t.name);
    const std::string size = std::to_string(40 * kMiB);
    ASSERT_EQ(run({"qemu-img", "create", "-q", "-f", t.qemu_format, target, size}).exit_code, 0);
    ImageHandle from;
    ImageHandle to;
    ASSERT_EQ(open_file_image(from, source.f.raw, sector_geometry(40 * 2048), 0, true), kOk);
    ASSERT_EQ(detect_and_open(to, target.c_str(), false), kOk);
    ConvertCounts counts;
    const ConvertOutcome outcome = convert_disk(from, to, ConvertSettings{}, &counts);
    image_close(to);
    image_close(from);
    ASSERT_TRUE(outcome.ok()) << convert_failure_text(outcome.failure) << " at " << outcome.offset;
    const CommandResult compared = run({"qemu-img", "compare", "-f", "raw", "-F", t.qemu_format, source.f.raw, target});
    EXPECT_EQ(compared.exit_code, 0) << compared.out << compared.err;
    if (t.checked) {
      const CommandResult checked = run({"qemu-img", "check", "-q", "-f", t.qemu_format, target});
      EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    }
    EXPECT_EQ(same_partition(source.f.raw, target, source.dir.path()), "");
    // And back to a flat disk through the mode: the original bytes.
    const std::string back = source.dir.file(std::string("back-") + t.qemu_format + ".img");
    const CommandResult r = run_rvx({"--convert", target, back});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(disk_matches(read_file(back), read_file(source.f.raw)), "");
    // Only what holds data was written: the empty FAT32 data area stays a hole.
    EXPECT_LT(counts.bytes_written, 4 * kMiB);
  }
}

// Of a sparse container, only the pieces its map says hold data are read:
// 64 KiB written at 1 GiB into a 4 GiB disk cost one piece.
TEST(ConvertMode, TheHolesOfASparseContainerAreNotRead) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("qemu-io");
  for (const char* format : {"qcow2", "vdi", "vpc", "vmdk"}) {
    SCOPED_TRACE(format);
    const TempDir dir;
    const std::string image = dir.file("sparse.img");
    ASSERT_EQ(run({"qemu-img", "create", "-q", "-f", format, image, "4G"}).exit_code, 0);
    ASSERT_EQ(run({"qemu-io", "-f", format, "-c", "write -P 0x5a 1G 64k", image}).exit_code, 0);
    ImageHandle from;
    ASSERT_EQ(detect_and_open(from, image.c_str(), true), kOk);
    DiskGeometry geometry;
    image_geometry(from, geometry);
    const std::string flat = dir.file("flat.img");
    write_file(flat, Bytes());
    std::filesystem::resize_file(flat, geometry.capacity());
    ImageHandle to;
    ASSERT_EQ(open_file_image(to, flat, geometry), kOk);
    ConvertCounts counts;
    ASSERT_TRUE(convert_disk(from, to, ConvertSettings{}, &counts).ok());
    image_close(to);
    EXPECT_EQ(counts.bytes_read, kConvertPieceBytes);
    EXPECT_EQ(counts.bytes_written, 64 * 1024u);
    EXPECT_EQ(file_range(flat, 1024 * kMiB - 512, 1024), [] {
      Bytes expected(1024, 0);
      std::fill(expected.begin() + 512, expected.end(), 0x5a);
      return expected;
    }());
  }
}

// The image of a format row, made in `dir` under `name` (its flat disk at
// `raw` when given): "" or why not.
std::string make_row_image(const std::string& row_name, const TempDir& dir, const std::string& name,
                           const std::string& raw = "") {
  for (const FormatRow& row : end_to_end_formats()) {
    if (row.name != row_name) continue;
    const std::string work = dir.file(row_name + ".work");
    std::filesystem::create_directories(work);
    RowFiles f{.dir = work, .raw = raw.empty() ? work + "/raw.img" : raw, .image = dir.file(name), .disk = row.disk};
    if (const std::string why = build_disk(f); !why.empty()) return why;
    const std::string why = row.make(f);
    std::filesystem::remove_all(work);
    return why;
  }
  return "no row " + row_name;
}

Bytes two_floppy_set(Bytes& second_flat) {
  const D88Disk a = d88_2hd("ONE", sector_pattern(1232, 1024));
  D88Disk b = d88_2hd("TWO", sector_pattern(1232, 1024));
  for (std::uint8_t& byte : b.flat) byte ^= 0x5A;
  second_flat = b.flat;
  return build_d88_set({a, b});
}

// The qemu-img format of a target qemu reads ("" for none), and whether
// qemu-img check knows it.
std::pair<std::string, bool> qemu_format_of(std::string_view target) {
  if (target == "qcow2" || target == "vdi" || target == "parallels" || target.starts_with("vmdk"))
    return {target.starts_with("vmdk") ? "vmdk" : std::string(target), true};
  // qemu reads a bundle's storage file, not its folder.
  if (target == "parallels-bundle") return {"parallels", true};
  if (target == "qcow" || target == "bochs" || target == "raw") return {std::string(target), false};
  if (target == "vhd") return {"vpc", false};
  return {"", false};
}

// The file qemu-img opens of a converted image: a bundle's storage file.
std::string qemu_file_of(const std::string& image) {
  if (!std::filesystem::is_directory(image)) return image;
  for (const auto& entry : std::filesystem::directory_iterator(image))
    if (entry.path().extension() == ".hds") return entry.path();
  return image;
}

// The file an image is opened by: a bundle's descriptor in its folder.
std::string opened_by(const std::string& image) {
  return std::filesystem::is_directory(image) ? image + "/DiskDescriptor.xml" : image;
}

bool staging_left(const std::string& folder) {
  for (const std::string& name : names_in(folder))
    if (name.starts_with(".rvx-convert-")) return true;
  return false;
}

// Two hard disks (a PC-98 table, an MBR with a FAT32 volume) and two floppies
// (the PC-98 2HD, the 1.44 MB one) through every target that holds them and
// back to a flat image: the original bytes, qemu-img finds DST equal to the
// disk and clean, and BG of the first partition or floppy is the same.
TEST(ConvertMode, EveryTargetAndBack) {
  REQUIRE_DISK_TOOLS();
  struct Source {
    const char* row;
    const char* file;
    bool floppy;
    bool pc98;
  };
  const Source sources[] = {{"HDI", "pc98.hdi", false, true},
                            {"", "pcat.img", false, false},
                            {"D88", "2hd.d88", true, true},
                            {"flat floppy 1.44 MB", "1440.ima", true, false}};
  const bool qemu = tool_available("qemu-img");
  for (const Source& source : sources) {
    SCOPED_TRACE(source.file);
    const TempDir dir;
    const std::string raw = dir.file("disk.raw");
    std::string image = dir.file(source.file);
    if (source.row[0] == '\0') {
      RowFiles f{.dir = dir.path(), .raw = image, .image = "", .disk = pcat_disk(40, 32)};
      ASSERT_EQ(build_disk(f), "");
      std::filesystem::copy_file(image, raw);
    } else {
      ASSERT_EQ(make_row_image(source.row, dir, source.file, raw), "");
    }
    const Bytes original = read_file(raw);
    std::size_t converted = 0;
    for (const ConvertTarget& target : convert_targets()) {
      const std::string name(target.name);
      if (target.media == (source.floppy ? TargetMedia::HardDisk : TargetMedia::Floppy)) continue;
      SCOPED_TRACE(name);
      // Named with its first extension, as the images are opened by, in a
      // folder of its own: a container of several files takes more names.
      const std::string_view extensions = target_extensions(target);
      const std::string folder = dir.file("to-" + name);
      std::filesystem::create_directory(folder);
      const std::string dst = folder + "/out." + std::string(extensions.substr(0, extensions.find(' ')));
      const CommandResult r = run_rvx({"--convert", image, dst, "--format", name});
      if (r.exit_code == 1 && r.out.find("cannot convert into " + name) != std::string::npos) {
        EXPECT_TRUE(names_in(folder).empty()) << r.out;  // a shape the container cannot hold
        if (source.pc98 && !source.floppy && (name == "qcow2" || name == "vdi")) {
          EXPECT_NE(r.out.find("does not keep the disk's geometry"), std::string::npos) << r.out;
        }
        continue;
      }
      ASSERT_EQ(r.exit_code, 0) << r.out;
      EXPECT_FALSE(staging_left(folder));
      ++converted;
      // A flat DST is the disk itself (a PC-98 disk in a .img is not
      // recognised by its bytes alone: it is checked as bytes only).
      const bool flat = name == "raw" || name == "flat";
      const std::string back = flat ? dst : dir.file("back.img");
      if (!flat) {
        const CommandResult b = run_rvx({"--convert", opened_by(dst), back, "--format", "raw", "--force"});
        ASSERT_EQ(b.exit_code, 0) << b.out;
      }
      EXPECT_EQ(disk_matches(read_file(back), original), "");
      // A container the commands open shows the source's partitions where
      // the source has them: one that would not (a PC-98 table, which counts
      // in cylinders, in a container that records no geometry) is refused.
      if (!flat) {
        EXPECT_EQ(same_partition(image, opened_by(dst), dir.path()), "");
      }
      const auto [qemu_format, checked] = qemu_format_of(name);
      if (qemu && !qemu_format.empty()) {
        const std::string read = qemu_file_of(dst);
        const CommandResult compared = run({"qemu-img", "compare", "-q", "-f", "raw", "-F", qemu_format, raw, read});
        EXPECT_EQ(compared.exit_code, 0) << compared.out << compared.err;
        if (checked) {
          const CommandResult clean = run({"qemu-img", "check", "-q", "-f", qemu_format, read});
          EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
        }
      }
      std::filesystem::remove_all(folder);
    }
    // The 2HD floppy of 1024-byte sectors goes into no container of 512-byte
    // sectors; the PC-98 disk keeps its table only where the cylinders are kept.
    EXPECT_GE(converted, source.pc98 ? (source.floppy ? 9u : 5u) : (source.floppy ? 15u : 12u));
  }
}

TEST(ConvertMode, RefusalsComeBeforeAnythingIsMade) {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  const TempDir folder;
  ASSERT_EQ(make_row_image("THD", folder, "sasi.thd"), "");  // 256-byte sectors, 8 heads x 33
  ASSERT_EQ(make_row_image("HDI", folder, "disk.hdi"), "");  // 512-byte sectors
  Bytes second;
  write_file(folder.file("set.d88"), two_floppy_set(second));
  D88Disk odd;
  odd.name = "ODD";
  odd.media = 0x00;  // a 2D floppy of 40 cylinders: 320 KiB, no standard size
  odd.tracks = 80;
  odd.sectors = 8;
  odd.flat = sector_pattern(640);
  write_file(folder.file("odd.d88"), build_d88_disk(odd));
  write_file(folder.file("taken.img"), std::string("keep me"));
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --convert; names in the folder
    const char* says;
  };
  const Case cases[] = {
      {"256-byte sectors into VHD", {"sasi.thd", "out.vhd"}, "vhd holds sectors of 512 bytes only, not of 256"},
      {"512-byte sectors into THD", {"disk.hdi", "out.thd"}, "thd holds sectors of 256 bytes only, not of 512"},
      {"a hard disk into D88", {"disk.hdi", "out.d88"}, "d88 holds floppies, not a hard disk"},
      {"a non-standard floppy into a flat file", {"odd.d88", "out.ima"}, "holds the standard floppies only"},
      {"a set of two without --floppy", {"set.d88", "out.hdm"}, "holds 2 floppies: choose one with --floppy N"},
      {"an existing target", {"disk.hdi", "taken.img"}, "exists; --force replaces it"},
      {"the source as its own target", {"disk.hdi", "disk.hdi", "--force"}, "is the source itself"},
      {"an unknown format", {"disk.hdi", "out.x", "--format", "tape"}, "no container is named \"tape\""},
      {"a container over a base", {"disk.hdi", "out.1", "--format", "chained-sparse"}, "reads through a base image"},
      {"no extension", {"disk.hdi", "out"}, "the extension names no container"},
      {"a missing folder", {"disk.hdi", "nowhere/out.img"}, "its folder does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot(folder.path());
    std::vector<std::string> args = {"--convert"};
    for (std::size_t i = 0; i < c.args.size(); ++i) args.push_back(i < 2 ? folder.file(c.args[i]) : c.args[i]);
    const CommandResult r = run_rvx(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_TRUE(same_files(before, snapshot(folder.path())));
  }
}

TEST(ConvertMode, OneFloppyOfASetAndAReplacedTarget) {
  const TempDir dir;
  Bytes second;
  write_file(dir.file("set.d88"), two_floppy_set(second));
  write_file(dir.file("out.hdm"), std::string("old"));
  CommandResult r = run_rvx({"--convert", dir.file("set.d88"), dir.file("out.hdm"), "--floppy", "1", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(read_file(dir.file("out.hdm")), second);
  r = run_rvx({"--convert", dir.file("set.d88"), dir.file("again.hdm"), "--floppy", "2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(exists(dir.file("again.hdm")));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"set.d88", "out.hdm"}));
}

// A container of several files takes every name only once all are free (or
// --force is given), replaces an old image of the same names, never a
// folder that holds no bundle, and after a failed copy leaves the old files
// as they were.
TEST(ConvertMode, SeveralFilesTakeTheirNamesTogether) {
  REQUIRE_DISK_TOOLS();
  const PcatSource source;
  ASSERT_EQ(source.ready, "");
  const Bytes original = read_file(source.f.raw);
  const TempDir out;
  const auto convert = [&](const std::string& dst, const char* format, bool force) {
    std::vector<std::string> args = {"--convert", source.f.raw, out.file(dst), "--format", format};
    if (force) args.push_back("--force");
    return run_rvx(args);
  };
  const auto back_to_flat = [&](const std::string& dst) {
    const std::string flat = out.file("flat.img");
    const CommandResult r = run_rvx({"--convert", opened_by(out.file(dst)), flat, "--format", "raw", "--force"});
    Bytes bytes = r.exit_code == 0 ? read_file(flat) : Bytes();
    std::filesystem::remove(flat);
    return bytes;
  };

  // A companion's name is taken: refused, nothing made or changed; --force
  // replaces it.
  write_file(out.file("split-s001.vmdk"), std::string("someone's file"));
  auto before = snapshot(out.path());
  CommandResult r = convert("split.vmdk", "vmdk-split", false);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("split-s001.vmdk exists; --force replaces it"), std::string::npos) << r.out;
  EXPECT_TRUE(same_files(before, snapshot(out.path())));
  EXPECT_FALSE(staging_left(out.path()));
  r = convert("split.vmdk", "vmdk-split", true);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(names_in(out.path()), (std::set<std::string>{"split.vmdk", "split-s001.vmdk"}));
  EXPECT_EQ(disk_matches(back_to_flat("split.vmdk"), original), "");

  // An old bundle is replaced by the new one; a folder that is no bundle
  // is not.
  ASSERT_EQ(convert("disk.hdd", "parallels-bundle", false).exit_code, 0);
  write_file(out.file("disk.hdd/old-note.txt"), std::string("of the old bundle"));
  r = convert("disk.hdd", "parallels-bundle", true);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(exists(out.file("disk.hdd/old-note.txt")));
  EXPECT_EQ(disk_matches(back_to_flat("disk.hdd"), original), "");
  std::filesystem::create_directories(out.file("keep.hdd/inner"));
  std::filesystem::copy_file(out.file("disk.hdd/DiskDescriptor.xml"), out.file("keep.hdd/DiskDescriptor.xml"));
  before = snapshot(out.path());
  r = convert("keep.hdd", "parallels-bundle", true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("keep.hdd is not a file"), std::string::npos) << r.out;
  EXPECT_TRUE(same_files(before, snapshot(out.path())));

  // A copy that fails part-way (the file-size limit is passed) over an
  // existing split image leaves the old files as they were.
  write_file(source.dir.file("big.bin"), sector_pattern(12 * 2048));
  ASSERT_EQ(run_shell(mtools_env() + "mcopy -i " + shell_quote(source.f.raw) + "@@1M " +
                      shell_quote(source.dir.file("big.bin")) + " ::/BIG.BIN")
                .exit_code,
            0);
  before = snapshot(out.path());
  r = run_shell("ulimit -f 4096; exec " + shell_quote(rvx_binary()) + " --convert " + shell_quote(source.f.raw) + " " +
                shell_quote(out.file("split.vmdk")) + " --format vmdk-split --force");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("failed at disk offset"), std::string::npos) << r.out;
  EXPECT_TRUE(same_files(before, snapshot(out.path())));
  EXPECT_FALSE(staging_left(out.path()));
}

// A disk of 12 MiB of data, from a qcow2 image, into a folder that cannot
// take it: no target and no temporary stays, and the message says what failed.
TEST(ConvertMode, AFailedWriteLeavesNoTarget) {
  RVX_REQUIRE_TOOL("qemu-img");
  REQUIRE_DISK_TOOLS();
  const PcatSource source;
  ASSERT_EQ(source.ready, "");
  write_file(source.dir.file("big.bin"), sector_pattern(12 * 2048));
  ASSERT_EQ(run_shell(mtools_env() + "mcopy -i " + shell_quote(source.f.raw) + "@@1M " +
                      shell_quote(source.dir.file("big.bin")) + " ::/BIG.BIN")
                .exit_code,
            0);
  const std::string image = source.dir.file("disk.qcow2");
  ASSERT_EQ(run({"qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow2", source.f.raw, image}).exit_code, 0);
  const TempDir limited;
  const std::string target = limited.file("out.img");
  const CommandResult r = run_shell("ulimit -f 4096; exec " + shell_quote(rvx_binary()) + " --convert " +
                                    shell_quote(image) + " " + shell_quote(target));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("writing " + target + " failed"), std::string::npos) << r.out;
  EXPECT_TRUE(names_in(limited.path()).empty());

  RVX_REQUIRE_TOOL("mount");
  const SmallTmpfs small(4 * kMiB);
  if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  const CommandResult full = run_rvx({"--convert", image, small.dir.file("out.img")});
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_NE(full.out.find("failed at disk offset"), std::string::npos) << full.out;
  EXPECT_TRUE(names_in(small.dir.path()).empty());
}

// A run stopped by a signal while it copies takes its staging folder with
// it: a flat file, and a bundle (a folder of files inside the staging one).
TEST(ConvertMode, AStoppedRunLeavesNoTemporary) {
  const TempDir dir;
  // 256 MiB of data: the copy takes long enough to be stopped part-way.
  const std::string raw = dir.file("plain.img");
  Bytes data(256 * kMiB);
  for (std::size_t i = 0; i < data.size(); i += 512) data[i] = 0xA5;
  write_file(raw, data);
  ASSERT_EQ(run_shell("echo 'start=2048, type=c' | sfdisk -q " + shell_quote(raw)).exit_code, 0);
  const std::string binary = rvx_binary();
  struct Case {
    const char* target;
    const char* format;
    const char* made;  // in the staging folder once the copy starts
  };
  for (const Case& c :
       {Case{"out.img", "raw", "out.img"}, Case{"out.hdd", "parallels-bundle", "out.hdd/DiskDescriptor.xml"}}) {
    SCOPED_TRACE(c.format);
    const std::string target = dir.file(c.target);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(binary.c_str(), binary.c_str(), "--convert", raw.c_str(), target.c_str(), "--format", c.format,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
      for (const std::string& name : names_in(dir.path()))
        seen = seen || (name.starts_with(".rvx-convert-") && exists(dir.file(name + "/" + c.made)));
      if (!seen) ::usleep(500);
    }
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(seen) << "the staged image never appeared";
    if (WIFEXITED(status)) GTEST_SKIP() << "the copy ended before the signal came";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"plain.img"}));
  }
}

// Memory is the pieces in flight, whatever the size of the disk: a disk of
// 32 GiB with the same few MiB of data as one of 64 MiB peaks no higher.
TEST(ConvertMode, MemoryDoesNotGrowWithTheDisk) {
  RVX_REQUIRE_TOOL("sfdisk");
  const TempDir dir;
  long peaks[2] = {0, 0};
  const std::uint64_t sizes[2] = {64 * kMiB, 32768 * kMiB};
  for (int i = 0; i < 2; ++i) {
    const std::string image = dir.file("disk" + std::to_string(i) + ".img");
    write_file(image, Bytes());
    std::filesystem::resize_file(image, sizes[i]);
    ASSERT_EQ(run_shell("echo 'start=2048, type=c' | sfdisk -q " + shell_quote(image)).exit_code, 0);
    write_at(image, 8 * kMiB, sector_pattern(4096));
    const CommandResult r = run_rvx_measured({"--convert", image, dir.file("out" + std::to_string(i) + ".img")});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(dir.file("out0.img")).size(), sizes[0]);
    peaks[i] = r.peak_rss_kib;
  }
  if (peaks[0] == 0) GTEST_SKIP() << "/usr/bin/time missing";
  EXPECT_LT(peaks[1], peaks[0] + 16 * 1024);
  EXPECT_LT(peaks[1], 256 * 1024);
}

}  // namespace
}  // namespace rvx::test
