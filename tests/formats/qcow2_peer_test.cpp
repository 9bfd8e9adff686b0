// qcow2 images made by qemu-img in every form it writes (both versions,
// cluster sizes from 4 KiB to 2 MiB, compressed clusters, overlays on raw,
// qcow2, qcow and VHD bases): read as qemu-img reads them, changed by P, PL and
// D, and checked by qemu-img, fsck.fat and mtools, the base left unchanged.
#include <gtest/gtest.h>

#include "formats/vm/qcow2.h"
#include "qcow2_fixtures.h"

namespace rvx {
namespace {

using test::QcowBytes;
using test::slurp_file;

struct Variant {
  const char* image;
  const char* make;  // run in the folder of disk.img
  const char* base;  // the backing file, or ""
};

const Variant kVariants[] = {
    {"v3.qcow2", "qemu-img convert -O qcow2 -o compat=1.1 disk.img v3.qcow2", ""},
    {"v2.qcow2", "qemu-img convert -O qcow2 -o compat=0.10 disk.img v2.qcow2", ""},
    {"c4k.qcow2", "qemu-img convert -O qcow2 -o cluster_size=4096 disk.img c4k.qcow2", ""},
    {"c2m.qcow2", "qemu-img convert -O qcow2 -o cluster_size=2M disk.img c2m.qcow2", ""},
    {"z.qcow2", "qemu-img convert -c -O qcow2 disk.img z.qcow2", ""},
    {"z2.qcow2", "qemu-img convert -c -O qcow2 -o compat=0.10,cluster_size=4096 disk.img z2.qcow2", ""},
    {"over-raw.qcow2", "cp disk.img base.raw; qemu-img create -q -f qcow2 -b base.raw -F raw over-raw.qcow2",
     "base.raw"},
    {"over-short.qcow2",
     "head -c 40M disk.img > short.raw; qemu-img create -q -f qcow2 -b short.raw -F raw over-short.qcow2 64M",
     "short.raw"},
    {"over-qcow2.qcow2",
     "qemu-img convert -O qcow2 disk.img base.qcow2; "
     "qemu-img create -q -f qcow2 -o compat=0.10 -b base.qcow2 -F qcow2 over-qcow2.qcow2",
     "base.qcow2"},
    {"over-qcow.qcow2",
     "qemu-img convert -O qcow disk.img base.qcow; qemu-img create -q -f qcow2 -b base.qcow -F qcow over-qcow.qcow2",
     "base.qcow"},
    {"over-vpc.qcow2",
     "qemu-img convert -O vpc -o subformat=dynamic disk.img base.vhd; "
     "qemu-img create -q -f qcow2 -b base.vhd -F vpc over-vpc.qcow2",
     "base.vhd"},
};

std::string all_makes() {
  std::string s = "true";
  for (const Variant& v : kVariants) s += std::string("; ") + v.make;
  return s;
}

QcowBytes read_disk(const std::string& path) {
  ImageHandle handle;
  EXPECT_EQ(detect_and_open(handle, path.c_str(), true), kOk);
  EXPECT_EQ(handle.type, kImageQcow2);
  DiskGeometry g;
  image_geometry(handle, g);
  QcowBytes disk(g.capacity());
  EXPECT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
  return disk;
}

TEST(Qcow2Peers, EveryFormReadsAsQemuImgReadsIt) {
  RVX_REQUIRE_QCOW2_PEERS();
  test::TempDir dir;
  test::make_qcow2_disks(dir, all_makes());
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.image);
    const std::string image = dir.file(v.image);
    const QcowBytes original = slurp_file(image);
    EXPECT_EQ(read_disk(image), test::peer_raw(dir, image));
    const std::string got = dir.file(std::string("got-") + v.image);
    ASSERT_EQ(test::run_shell("mkdir -p " + test::shell_quote(got)).exit_code, 0);
    EXPECT_EQ(test::run_rvx({"G", image, "0", got}).exit_code, 0);
    EXPECT_EQ(slurp_file(got + "/BIG.BIN"), slurp_file(dir.file("big.bin")));
    EXPECT_EQ(test::run_rvx({"BG", image, "0", dir.file("part.bin")}).exit_code, 0);
    EXPECT_EQ(slurp_file(dir.file("part.bin")), slurp_file(dir.file("vol.img")));
    EXPECT_EQ(slurp_file(image), original) << "read-only commands leave the file as it was";
  }
}

// P, PL and D: qemu-img check finds no error and no leak, the raw
// conversion holds what was put as fsck.fat and mtools see it, and the
// backing file is as it was.
TEST(Qcow2Peers, ChangedImagesPassTheirChecks) {
  RVX_REQUIRE_QCOW2_PEERS();
  test::TempDir dir;
  test::make_qcow2_disks(dir, all_makes());
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.image);
    const std::string image = dir.file(v.image);
    const QcowBytes base = *v.base != '\0' ? slurp_file(dir.file(v.base)) : QcowBytes{};
    test::put_peer_changes(dir, image);
    const auto checked = test::run({"qemu-img", "check", "-f", "qcow2", image});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out.find("leaked"), std::string::npos) << checked.out;
    test::expect_peer_changes(dir, "qcow2", image);
    if (!base.empty()) {
      EXPECT_EQ(slurp_file(dir.file(v.base)), base) << "the backing file is unchanged";
    }
  }
}

}  // namespace
}  // namespace rvx
