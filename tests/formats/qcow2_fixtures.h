// The disks the qcow2 tests start from: a 64 MiB raw disk with one FAT16
// partition (mkfs.fat, mtools) and the host files the tests put into it.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace rvx::test {

using QcowBytes = std::vector<std::uint8_t>;

// A whole file in one read.
inline QcowBytes slurp_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  QcowBytes bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// In `dir`: disk.img (one FAT16 partition of 100000 sectors at sector
// 2048 holding BIG.BIN, DOCS/HELLO.TXT and DOCS/SUB/GONE.TXT), the host
// files big.bin, new.txt (3 MB), "Long name file.text" and a folder tree/.
// `then` runs in `dir` afterwards.
inline void make_qcow2_disks(const TempDir& dir, const std::string& then) {
  const auto made = run_shell("set -e; cd " + shell_quote(dir.path()) +
                              "; truncate -s 64M disk.img"
                              "; echo 'start=2048, size=100000, type=6' | sfdisk -q disk.img"
                              "; mkfs.fat -C -F 16 vol.img 50000 >/dev/null"
                              "; head -c 300000 /dev/urandom > big.bin; echo hello > hello.txt"
                              "; export MTOOLS_SKIP_CHECK=1; mmd -i vol.img ::DOCS ::DOCS/SUB"
                              "; mcopy -i vol.img big.bin ::BIG.BIN; mcopy -i vol.img hello.txt ::DOCS/HELLO.TXT"
                              "; mcopy -i vol.img hello.txt ::DOCS/SUB/GONE.TXT"
                              "; dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"
                              "; head -c 3000000 /dev/urandom > new.txt; cp hello.txt 'Long name file.text'"
                              "; mkdir -p tree; for i in $(seq 1 20); do echo file $i > tree/f$i.txt; done; " +
                              then);
  EXPECT_EQ(made.exit_code, 0) << made.out << made.err;
}

// The peer's reading of an image: qemu-img's raw conversion of it. `extra`
// comes before the image's name; an empty name leaves it to `extra`.
inline QcowBytes peer_raw(const TempDir& dir, const std::string& image, const std::string& extra = "") {
  const std::string out = dir.file("peer.raw");
  const auto r = run_shell("qemu-img convert -O raw " + extra + (image.empty() ? "" : " " + shell_quote(image)) + " " +
                           shell_quote(out));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  QcowBytes bytes = slurp_file(out);
  std::remove(out.c_str());
  return bytes;
}

}  // namespace rvx::test

#define RVX_REQUIRE_QCOW2_PEERS() \
  RVX_REQUIRE_TOOL("qemu-img");   \
  RVX_REQUIRE_TOOL("sfdisk");     \
  RVX_REQUIRE_TOOL("mkfs.fat");   \
  RVX_REQUIRE_TOOL("fsck.fat");   \
  RVX_REQUIRE_TOOL("mcopy")
