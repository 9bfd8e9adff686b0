// The disk that the virtual-disk peer tests start from, the changes they
// make to it with rvx, and the peers' check of the changed disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace rvx::test {

struct PeerDiskSize {
  int disk_mib = 64;
  int volume_kib = 50000;  // the FAT16 partition from sector 2048
  int new_txt_bytes = 3000000;
};

// Shell commands run in `dir` (more may follow after a ";"): disk.img with one FAT16 partition at sector 2048 (also
// kept as vol.img) holding BIG.BIN, DOCS/HELLO.TXT and DOCS/SUB/GONE.TXT, made by sfdisk, mkfs.fat and mtools; and the
// host items the tests put: new.txt, 'Long name file.text', and tree/ of 30 small files and inner/blob.bin.
inline std::string peer_disk_commands(const TempDir& dir, const PeerDiskSize& size = {}) {
  return "set -e; cd " + shell_quote(dir.path()) + "; truncate -s " + std::to_string(size.disk_mib) +
         "M disk.img"
         "; echo 'start=2048, size=" +
         std::to_string(2 * size.volume_kib) +
         ", type=6' | sfdisk -q disk.img"
         "; mkfs.fat -C -F 16 vol.img " +
         std::to_string(size.volume_kib) +
         " >/dev/null"
         "; head -c 300000 /dev/urandom > big.bin; echo hello > hello.txt"
         "; export MTOOLS_SKIP_CHECK=1; mmd -i vol.img ::DOCS ::DOCS/SUB"
         "; mcopy -i vol.img big.bin ::BIG.BIN; mcopy -i vol.img hello.txt ::DOCS/HELLO.TXT"
         "; mcopy -i vol.img hello.txt ::DOCS/SUB/GONE.TXT"
         "; dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"
         "; head -c " +
         std::to_string(size.new_txt_bytes) +
         " /dev/urandom > new.txt; cp hello.txt 'Long name file.text'"
         "; mkdir -p tree/inner; for i in $(seq 1 30); do echo file $i > tree/f$i.txt; done"
         "; head -c 70000 /dev/urandom > tree/inner/blob.bin";
}

// G and BG of `image` give what the disk holds (BIG.BIN, the two copies of
// hello.txt, the whole volume), and leave `image` as it was (`original`).
inline void expect_peer_reads(const TempDir& dir, const std::string& image, const std::vector<std::uint8_t>& original) {
  ASSERT_EQ(run_shell("mkdir -p " + shell_quote(dir.file("got"))).exit_code, 0);
  const auto got = run_rvx({"G", image, "0", dir.file("got")});
  EXPECT_EQ(got.exit_code, 0) << got.out;
  EXPECT_EQ(read_file(dir.file("got/BIG.BIN")), read_file(dir.file("big.bin")));
  EXPECT_EQ(read_file(dir.file("got/DOCS/HELLO.TXT")), read_file(dir.file("hello.txt")));
  EXPECT_EQ(read_file(dir.file("got/DOCS/SUB/GONE.TXT")), read_file(dir.file("hello.txt")));
  const auto bg = run_rvx({"BG", image, "0", dir.file("part.bin")});
  EXPECT_EQ(bg.exit_code, 0);
  EXPECT_EQ(read_file(dir.file("part.bin")), read_file(dir.file("vol.img")));
  EXPECT_EQ(read_file(image), original) << "read-only commands leave the file as it was";
}

// The changes the peer tests make: P of new.txt, PL of the long name into
// DOCS, P of tree into DOCS\SUB, D of DOCS\SUB\GONE.TXT.
inline void put_peer_changes(const TempDir& dir, const std::string& image) {
  EXPECT_EQ(run_rvx({"P", image, "0", dir.file("new.txt")}).exit_code, 0);
  EXPECT_EQ(run_rvx({"PL", image, "0", dir.file("Long name file.text"), "\\DOCS"}).exit_code, 0);
  EXPECT_EQ(run_rvx({"P", image, "0", dir.file("tree"), "\\DOCS\\SUB"}).exit_code, 0);
  EXPECT_EQ(run_rvx({"D", image, "0", "\\DOCS\\SUB\\GONE.TXT"}).exit_code, 0);
}

// The raw disk given the same changes (its partition replaced by the one rvx
// now reads out of `image`) compares equal to `image` as qemu-img reads it.
inline void expect_same_as_changed_raw(const TempDir& dir, const std::string& format, const std::string& image) {
  ASSERT_EQ(run_rvx({"BG", image, "0", dir.file("changed.vol")}).exit_code, 0);
  ASSERT_EQ(run_shell("cd " + shell_quote(dir.path()) +
                      " && dd if=changed.vol of=disk.img bs=512 seek=2048 conv=notrunc status=none")
                .exit_code,
            0);
  const auto compared = run({"qemu-img", "compare", "-f", format, "-F", "raw", image, dir.file("disk.img")});
  EXPECT_EQ(compared.exit_code, 0) << compared.out << compared.err;
}

// qemu-img's raw conversion of `image` (in `dir`, `format` its qemu-img
// name) holds a partition that fsck.fat -n passes and in which mtools finds
// what put_peer_changes did.
inline void expect_peer_changes(const TempDir& dir, const std::string& format, const std::string& image,
                                const PeerDiskSize& size = {}) {
  const std::string script = "set -e; cd " + shell_quote(dir.path()) + "; qemu-img convert -f " + format + " -O raw " +
                             shell_quote(image) +
                             " out.raw"
                             "; dd if=out.raw of=out.vol bs=512 skip=2048 count=" +
                             std::to_string(2 * size.volume_kib) +
                             " status=none"
                             "; fsck.fat -n out.vol"
                             "; export MTOOLS_SKIP_CHECK=1; rm -f m_new.txt m_big.bin m_blob.bin"
                             "; mcopy -n -i out.vol ::NEW.TXT m_new.txt; mcopy -n -i out.vol ::BIG.BIN m_big.bin"
                             "; mcopy -n -i out.vol ::DOCS/SUB/TREE/INNER/BLOB.BIN m_blob.bin"
                             "; mdir -i out.vol ::DOCS/SUB/TREE > tree.txt; mdir -i out.vol ::DOCS > docs.txt"
                             "; ! mdir -i out.vol ::DOCS/SUB/GONE.TXT";
  const auto peer = run_shell(script);
  ASSERT_EQ(peer.exit_code, 0) << peer.out << peer.err;
  EXPECT_EQ(read_file(dir.file("m_new.txt")), read_file(dir.file("new.txt")));
  EXPECT_EQ(read_file(dir.file("m_big.bin")), read_file(dir.file("big.bin")));
  EXPECT_EQ(read_file(dir.file("m_blob.bin")), read_file(dir.file("tree/inner/blob.bin")));
  const auto docs = read_file(dir.file("docs.txt"));
  EXPECT_NE(std::string(docs.begin(), docs.end()).find("Long name file.text"), std::string::npos);
  const auto tree = read_file(dir.file("tree.txt"));
  EXPECT_NE(std::string(tree.begin(), tree.end()).find("F30      TXT"), std::string::npos);
}

}  // namespace rvx::test
