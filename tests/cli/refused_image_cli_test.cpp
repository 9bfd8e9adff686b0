// Images that their format refuses, or that name a file that cannot be
// opened, end the run without touching the file, and say why on standard
// error; overlays lie over every kind of base that opens alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_fixtures.h"
#include "formats/floppy_container_files.h"
#include "formats/sparse_builders.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kNoPcAtTable = "パーティション情報(PC/AT)の取得に失敗しました。";

Bytes padded(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

// A qcow2 made by qemu-img whose header sets an incompatible feature bit
// this reader does not know (bit 40), grown with zeros to `size` bytes.
Bytes qcow2_with_unknown_feature(const TempDir& dir, std::size_t size) {
  const std::string made = dir.file("made.qcow2");
  EXPECT_EQ(run({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "compat=1.1", made, "1M"}).exit_code, 0);
  Bytes bytes = read_file(made);
  std::filesystem::remove(made);
  bytes[72 + 2] |= 0x01;  // incompatible features, a big-endian word at 72
  return padded(bytes, size);
}

// A fixed VHD's footer in the last 512 bytes, with a checksum that fails.
Bytes vhd_with_bad_footer(std::size_t size) {
  Bytes bytes(size, 0);
  std::memcpy(&bytes[size - 512], "conectix", 8);
  store_be32(&bytes[size - 512 + 64], 0x12345678);
  return bytes;
}

// A sparse VMDK header of version 9.
Bytes vmdk_of_unknown_version(std::size_t size) {
  Bytes bytes(size, 0);
  std::memcpy(&bytes[0], "KDMV", 4);
  store_le32(&bytes[4], 9);
  return bytes;
}

// A VDI header of version 7.0.
Bytes vdi_of_unknown_version(std::size_t size) {
  Bytes bytes(size, 0);
  store_le32(&bytes[64], 0xBEDA107F);
  store_le32(&bytes[68], 0x00070000);
  return bytes;
}

struct RefusedCase {
  const char* name;
  const char* file_name;  // the extension decides which fallbacks may try it
  std::size_t size;       // a size that a size-only probe takes
  Bytes (*make)(const TempDir&, std::size_t);
  const char* format;  // named on standard error
};

// Each file is a format's signature at a size that the ROM disk (512 KiB),
// the 66 MiB raw disk or a headerless floppy takes; P must refuse it and
// leave every byte as it was.
TEST(RefusedImage, NeverTakenBySizeOrExtension) {
  RVX_REQUIRE_TOOL("qemu-img");
  const RefusedCase cases[] = {
      {"qcow2 as ROM size", "disk.img", 524288, qcow2_with_unknown_feature, "qcow2"},
      {"qcow2 named rom", "disk.rom", 524288, qcow2_with_unknown_feature, "qcow2"},
      {"qcow2 as floppy", "disk.ima", 1474560, qcow2_with_unknown_feature, "qcow2"},
      {"VHD named rom", "disk.rom", 524288, [](const TempDir&, std::size_t n) { return vhd_with_bad_footer(n); },
       "VHD"},
      {"VHD as 66 MiB disk", "disk.img", 69206016, [](const TempDir&, std::size_t n) { return vhd_with_bad_footer(n); },
       "VHD"},
      {"VMDK as floppy", "disk.xdf", 1261568, [](const TempDir&, std::size_t n) { return vmdk_of_unknown_version(n); },
       "VMDK"},
      {"VDI as ROM size", "disk.bin", 524288, [](const TempDir&, std::size_t n) { return vdi_of_unknown_version(n); },
       "VDI"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir.file(c.file_name);
    const Bytes bytes = c.make(dir, c.size);
    ASSERT_EQ(bytes.size(), c.size);
    write_file(image, bytes);
    write_file(dir.file("NEW.TXT"), "new\r\n");

    const CommandResult put = run_rvx({"P", image, "0", dir.file("NEW.TXT")});
    EXPECT_EQ(put.exit_code, 1) << put.out;
    EXPECT_EQ(put.out.find(sjis("正常に終了しました。")), std::string::npos);
    EXPECT_TRUE(read_file(image) == bytes) << "the image is unchanged";
    EXPECT_NE(put.err.find(image + ": " + c.format), std::string::npos) << put.err;
  }
}

TEST(RefusedImage, TheRuleThatFailedIsNamed) {
  RVX_REQUIRE_TOOL("qemu-img");
  TempDir dir;
  const std::string image = dir.file("disk.qcow2");
  write_file(image, qcow2_with_unknown_feature(dir, 262144));
  const CommandResult list = run_rvx({image});
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_EQ(list.out, sjis_line(kNoPcAtTable)) << "stdout keeps its specified text";
  EXPECT_EQ(list.err, "rvx: " + image + ": qcow2: an unknown incompatible feature\n");

  const std::string plain = dir.file("plain.dat");
  write_file(plain, Bytes(5000, 0x11));
  const CommandResult none = run_rvx({plain});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, sjis_line(kNoPcAtTable));
  EXPECT_NE(none.err.find(plain + ": no format: "), std::string::npos) << none.err;

  // Right size and signature-free: the floppy fallback takes it, silently.
  const std::string floppy = dir.file("blank.ima");
  write_file(floppy, Bytes(1474561, 0));
  const CommandResult odd = run_rvx({floppy});
  EXPECT_EQ(odd.exit_code, 1);
  EXPECT_EQ(odd.out, "");
  EXPECT_NE(odd.err.find(floppy + ": no format: "), std::string::npos) << odd.err;
}

// A child whose parent is missing or is a folder: message 34 as for any
// file no format takes, and standard error names the parent looked for.
TEST(RefusedImage, ChildWithoutItsParent) {
  RVX_REQUIRE_TOOL("qemu-img");
  struct Child {
    const char* format;  // qemu-img's name
    const char* extension;
  };
  for (const Child child : {Child{"qcow2", "qcow2"}, Child{"vmdk", "vmdk"}, Child{"qcow", "qcow"}}) {
    for (const bool folder : {false, true}) {
      SCOPED_TRACE(std::string(child.format) + (folder ? " parent is a folder" : " parent missing"));
      TempDir dir;
      const std::string base = dir.file(std::string("base.") + child.extension);
      const std::string image = dir.file(std::string("child.") + child.extension);
      ASSERT_EQ(run({"qemu-img", "create", "-q", "-f", child.format, base, "4M"}).exit_code, 0);
      ASSERT_EQ(run({"qemu-img", "create", "-q", "-f", child.format, "-b", base, "-F", child.format, image}).exit_code,
                0);
      std::filesystem::remove(base);
      if (folder) std::filesystem::create_directory(base);
      const Bytes before = read_file(image);

      const CommandResult list = run_rvx({image});
      EXPECT_EQ(list.exit_code, 1);
      EXPECT_EQ(list.out, sjis_line(kNoPcAtTable));
      EXPECT_NE(list.err.find(image + ": "), std::string::npos) << list.err;
      EXPECT_NE(list.err.find(": " + base + "\n"), std::string::npos) << list.err;
      EXPECT_TRUE(read_file(image) == before);
    }
  }
}

TEST(RefusedImage, OverlayWithoutItsBase) {
  TempDir dir;
  const std::string overlay = dir.file("disk.ovl");
  write_file(overlay, build_overlay("gone.img", {}));
  const CommandResult list = run_rvx({overlay});
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_EQ(list.out, sjis_line(kNoPcAtTable));
  EXPECT_EQ(list.err,
            "rvx: " + overlay + ": overlay: a file it names cannot be opened: " + dir.file("gone.img") + "\n");
}

// A 16 MiB PC/AT disk with one FAT16 partition holding A.TXT, converted by
// qemu-img to each format that the overlay must accept under it.
TEST(OverlayImage, OverEveryBaseThatOpensAlone) {
  for (const char* tool : {"qemu-img", "sfdisk", "mkfs.fat", "mcopy"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  TempDir dir;
  const std::string raw = dir.file("disk.raw");
  write_file(raw, Bytes(16 << 20, 0));
  ASSERT_EQ(run_shell("echo 'start=2048, type=6' | sfdisk -q " + shell_quote(raw)).exit_code, 0);
  ASSERT_EQ(run({"mkfs.fat", "-F", "16", "--offset=2048", raw, "14336"}).exit_code, 0);
  write_file(dir.file("a.txt"), "under an overlay\r\n");
  ASSERT_EQ(run({"mcopy", "-i", raw + "@@1048576", dir.file("a.txt"), "::A.TXT"}).exit_code, 0);
  write_file(dir.file("b.txt"), "through the overlay\r\n");

  struct Base {
    const char* name;
    std::vector<std::string> convert;  // qemu-img convert options
    const char* file_name;
  };
  const Base bases[] = {
      {"dynamic VHD", {"-O", "vpc", "-o", "subformat=dynamic"}, "base.vhd"},
      {"VMDK", {"-O", "vmdk"}, "base.vmdk"},
  };
  for (const Base& b : bases) {
    SCOPED_TRACE(b.name);
    const std::string base = dir.file(b.file_name);
    std::vector<std::string> argv = {"qemu-img", "convert", "-q", "-f", "raw"};
    argv.insert(argv.end(), b.convert.begin(), b.convert.end());
    argv.insert(argv.end(), {raw, base});
    ASSERT_EQ(run(argv).exit_code, 0);
    const Bytes base_bytes = read_file(base);
    const std::string overlay = dir.file(std::string(b.file_name) + ".ovl");
    write_file(overlay, build_overlay(b.file_name, {}));

    const CommandResult list = run_rvx({overlay});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out, run_rvx({base}).out) << "listed as the disk under it";
    EXPECT_EQ(run_rvx({"P", overlay, "0", dir.file("b.txt")}).exit_code, 0);
    const std::string dest = dir.file(std::string("out-") + b.file_name);
    std::filesystem::create_directory(dest);
    EXPECT_EQ(run_rvx({"G", overlay, "0", dest}).exit_code, 0);
    EXPECT_TRUE(read_file(dest + "/A.TXT") == read_file(dir.file("a.txt")));
    EXPECT_TRUE(read_file(dest + "/B.TXT") == read_file(dir.file("b.txt")));
    EXPECT_TRUE(read_file(base) == base_bytes) << "the base is never written";
  }
}

// A 1.44 MB floppy by mkfs.fat behind a sized header, under an overlay.
TEST(OverlayImage, OverASizedHeaderFloppy) {
  for (const char* tool : {"mkfs.fat", "mcopy"})
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  TempDir dir;
  const std::string volume = dir.file("volume.img");
  ASSERT_EQ(run({"mkfs.fat", "-C", volume, "1440"}).exit_code, 0);
  write_file(dir.file("a.txt"), "on a floppy\r\n");
  ASSERT_EQ(run({"mcopy", "-i", volume, dir.file("a.txt"), "::A.TXT"}).exit_code, 0);
  const std::string base = dir.file("floppy.hdr");
  write_file(base, sized_header_file(read_file(volume), 256));
  const Bytes base_bytes = read_file(base);
  const std::string overlay = dir.file("floppy.ovl");
  write_file(overlay, build_overlay("floppy.hdr", {}));

  const CommandResult list = run_rvx({overlay, "0"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, run_rvx({base, "0"}).out);
  write_file(dir.file("b.txt"), "new\r\n");
  EXPECT_EQ(run_rvx({"P", overlay, "0", dir.file("b.txt")}).exit_code, 0);
  const std::string dest = dir.file("out");
  std::filesystem::create_directory(dest);
  EXPECT_EQ(run_rvx({"G", overlay, "0", dest}).exit_code, 0);
  EXPECT_TRUE(read_file(dest + "/A.TXT") == read_file(dir.file("a.txt")));
  EXPECT_TRUE(read_file(dest + "/B.TXT") == read_file(dir.file("b.txt")));
  EXPECT_TRUE(read_file(base) == base_bytes);
}

}  // namespace
}  // namespace rvx::test
