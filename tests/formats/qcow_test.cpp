// qcow version 1 images made by qemu-img from a partitioned FAT disk: plain,
// compressed, encrypted and over raw and qcow backing files. Reads match
// qemu-img's reading of the same file; P, PL and D leave images that
// qemu-img, fsck.fat and mtools accept; the header rules, the backing
// rules and hostile tables give their codes without changing the file.
#include "formats/vm/qcow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kSecret = "0123456789abcdef";

// The explicit 16 leaves out the literal's closing zero byte and is the key length AES-128 needs.
// The span points at static storage, so contexts that hold it never outlive the bytes.
std::span<const std::uint8_t> secret_bytes() { return {reinterpret_cast<const std::uint8_t*>(kSecret), 16}; }

// Opening at the end lets tellg give the size in one step, and seekg then goes back to the start
// for the read. A file that does not open gives an empty vector and no test failure.
Bytes slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The qemu-img options that read or write the encrypted image.
std::string secret_object() { return std::string("--object secret,id=s,data=") + kSecret; }
// The options name the key just by the id `s`, so the command line must also carry
// secret_object(), which defines that id.
std::string keyed_source(const std::string& file) {
  return "--image-opts driver=qcow,encrypt.format=aes,encrypt.key-secret=s,file.filename=" + file;
}

// disk.img: 16 MiB, one FAT16 partition of 30000 sectors at 2048 with a few
// files; its qcow conversions (plain, compressed, encrypted), and overlays
// in kids/ over the raw disk and over plain.qcow, each with a few clusters
// of their own written by qemu-io.
std::string make_disks(const test::TempDir& dir) {
  // The volume is built on its own and then copied in at sector 2048, so the numbers must agree:
  // 15000 blocks of 1 KiB are the partition's 30000 sectors. Of the two overlay writes, the one at
  // 1000k ends at 1003k, before the partition starts at 1024k; the one at 12M falls inside it, far
  // behind the small set of files. `set -e` makes a failed step show in the exit code that the
  // tests assert.
  return "set -e; cd " + test::shell_quote(dir.path()) +
         "; truncate -s 16M disk.img"
         "; echo 'start=2048, size=30000, type=6' | sfdisk -q disk.img"
         "; mkfs.fat -C -F 16 vol.img 15000 >/dev/null"
         "; head -c 300000 /dev/urandom > big.bin; echo hello > hello.txt"
         "; export MTOOLS_SKIP_CHECK=1; mmd -i vol.img ::DOCS ::DOCS/SUB"
         "; mcopy -i vol.img big.bin ::BIG.BIN; mcopy -i vol.img hello.txt ::DOCS/HELLO.TXT"
         "; mcopy -i vol.img hello.txt ::DOCS/SUB/GONE.TXT"
         "; dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"
         "; head -c 700000 /dev/urandom > new.txt; cp hello.txt 'Long name file.text'"
         "; mkdir -p tree; for i in $(seq 1 20); do echo file $i > tree/f$i.txt; done"
         "; qemu-img convert -f raw -O qcow disk.img plain.qcow"
         // qemu-img exits 1 after writing a compressed qcow image whole (its
         // closing empty compressed write is refused); compare checks it.
         "; qemu-img convert -c -f raw -O qcow disk.img compressed.qcow || true"
         "; qemu-img compare -q -f raw -F qcow disk.img compressed.qcow"
         "; qemu-img convert " +
         secret_object() +
         " -f raw -O qcow -o encrypt.format=aes,encrypt.key-secret=s disk.img encrypted.qcow"
         "; mkdir kids; cd kids"
         "; qemu-img create -q -f qcow -b ../disk.img -F raw over_raw.qcow"
         "; qemu-img create -q -f qcow -b ../plain.qcow -F qcow over_qcow.qcow"
         "; for f in over_raw over_qcow; do qemu-io -f qcow -c 'write -P 0xa5 12M 70k'"
         " -c 'write -P 0x3c 1000k 3k' $f.qcow >/dev/null; done";
}

// mmd and mdir belong to mtools as mcopy does, so the check for mcopy stands for them too.
#define RVX_REQUIRE_PEERS()     \
  RVX_REQUIRE_TOOL("qemu-img"); \
  RVX_REQUIRE_TOOL("qemu-io");  \
  RVX_REQUIRE_TOOL("sfdisk");   \
  RVX_REQUIRE_TOOL("mkfs.fat"); \
  RVX_REQUIRE_TOOL("fsck.fat"); \
  RVX_REQUIRE_TOOL("mcopy")

OpenContext keyed_context() {
  OpenContext context;
  context.key = secret_bytes();
  return context;
}

// The whole disk through the format's own open.
Bytes read_disk(const std::string& path, const OpenContext& context = {}) {
  // The `true` opens the image for reading only. A single read of the full capacity makes the 16
  // MiB disks cross from one L2 table's 2 MiB span to the next, eight spans in all. The length is
  // cast to 32 bits, so this helper suits disks below 4 GiB.
  QcowState state;
  EXPECT_EQ(open_qcow(state, context, path.c_str(), true), kOk) << path;
  DiskGeometry g;
  state.disk_geometry(g);
  EXPECT_EQ(g.heads, 16u);
  EXPECT_EQ(g.sectors_per_track, 63u);
  Bytes disk(g.capacity());
  EXPECT_EQ(state.read(0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
  return disk;
}

// qemu-img's reading of the image as a raw disk.
Bytes peer_read(const test::TempDir& dir, const std::string& file, bool keyed = false) {
  // The output name is the same on every call and is overwritten, so a result is kept as the
  // returned bytes, not as the file.
  const std::string out = dir.file("peer.raw");
  const std::string source = keyed ? secret_object() + " " + keyed_source(file) : "-f qcow " + file;
  const auto r = test::run_shell("qemu-img convert " + source + " -O raw " + out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return slurp(out);
}

TEST(QcowHeader, RulesInOrder) {
  RVX_REQUIRE_TOOL("qemu-img");
  test::TempDir dir;
  ASSERT_EQ(test::run({"qemu-img", "create", "-q", "-f", "qcow", dir.file("a.qcow"), "64M"}).exit_code, 0);
  const Bytes made = slurp(dir.file("a.qcow"));
  ASSERT_GE(made.size(), kQcowHeaderBytes);
  // Just the header is kept, without the L1 table behind it: the decoder judges these bytes alone
  // and needs no file.
  const Bytes valid(made.begin(), made.begin() + kQcowHeaderBytes);
  QcowHeader h;
  ASSERT_EQ(decode_qcow_header(valid, h), QcowRule::Valid);
  EXPECT_EQ(h.disk_size, 64u << 20);
  EXPECT_EQ(h.cluster_bits, 12u);
  EXPECT_EQ(h.l2_bits, 9u);
  // Twelve cluster bits and nine L2 bits make one L2 table cover 2^21 bytes, 2 MiB, so 64 MiB
  // needs 32 L1 entries.
  EXPECT_EQ(h.l1_entries, 32u) << "64 MiB over 2 MiB spans";
  struct Case {
    const char* name;
    std::size_t offset;
    int width;  // 1, 4 or 8 bytes
    std::uint64_t value;
    QcowRule rule;
  };
  // Size limits count 512-byte sectors: 0x20000000000 is 2^41 bytes or 2^32 sectors, one more than
  // 32 bits hold, while 0x1FFFFFFFE00 is one sector less and passes. Cluster bits are tried on
  // both sides of the accepted range, 9 to 21, that is 512 bytes to 2 MiB. The wrong magic differs
  // from the real one in its last byte alone.
  const Case cases[] = {
      {"magic", 0, 4, 0x514649FC, QcowRule::Magic},
      {"version 2", kQcowVersion, 4, 2, QcowRule::Version},
      {"version 0", kQcowVersion, 4, 0, QcowRule::Version},
      {"size 0", kQcowDiskSize, 8, 0, QcowRule::DiskSize},
      {"size 1", kQcowDiskSize, 8, 1, QcowRule::DiskSize},
      {"size 2", kQcowDiskSize, 8, 2, QcowRule::Valid},
      {"sectors past 32 bits", kQcowDiskSize, 8, 0x20000000000ull, QcowRule::DiskSize},
      {"last 32-bit sector", kQcowDiskSize, 8, 0x1FFFFFFFE00ull, QcowRule::Valid},
      {"cluster bits 8", kQcowClusterBits, 1, 8, QcowRule::ClusterBits},
      {"cluster bits 9", kQcowClusterBits, 1, 9, QcowRule::Valid},
      {"cluster bits 21", kQcowClusterBits, 1, 21, QcowRule::Valid},
      {"cluster bits 22", kQcowClusterBits, 1, 22, QcowRule::ClusterBits},
      {"cluster bits 255", kQcowClusterBits, 1, 255, QcowRule::ClusterBits},
      {"L2 bits 19", kQcowL2Bits, 1, 19, QcowRule::L2Bits},
      {"L2 bits 200", kQcowL2Bits, 1, 200, QcowRule::L2Bits},
      {"encryption 1", kQcowEncryption, 4, 1, QcowRule::Valid},
      {"encryption 2", kQcowEncryption, 4, 2, QcowRule::Encryption},
  };
  // Each case patches a new copy of the valid header, so the one changed field must be what sets
  // the rule. Header words are big-endian, hence the store helpers; a one-byte field is set
  // directly.
  for (const Case& c : cases) {
    Bytes b = valid;
    if (c.width == 1) b[c.offset] = static_cast<std::uint8_t>(c.value);
    if (c.width == 4) store_be32(&b[c.offset], static_cast<std::uint32_t>(c.value));
    if (c.width == 8) store_be64(&b[c.offset], c.value);
    EXPECT_EQ(decode_qcow_header(b, h), c.rule) << c.name;
  }
  // One byte less than the 48-byte header. A short buffer is reported under the magic rule, though
  // the magic itself is intact in it.
  EXPECT_EQ(decode_qcow_header(std::span(valid.data(), 47), h), QcowRule::Magic) << "short";
  // The largest disk over the smallest spans still counts its L1 entries.
  Bytes big = valid;
  // With 512-byte clusters and one entry per L2 table, a span is a single sector. The disk's 2^32
  // - 1 sectors then need as many L1 entries, the highest count that fits 32 bits; rounding up in
  // 32-bit arithmetic would wrap here.
  store_be64(&big[kQcowDiskSize], 0x1FFFFFFFE00ull);
  big[kQcowClusterBits] = 9;
  big[kQcowL2Bits] = 0;
  ASSERT_EQ(decode_qcow_header(big, h), QcowRule::Valid);
  EXPECT_EQ(h.l1_entries, 0xFFFFFFFFull);
}

TEST(QcowHeader, L2Entries) {
  // An entry of zero means the cluster has no data in this file. Any other entry with the top bit
  // clear is a plain file offset.
  EXPECT_EQ(decode_qcow_l2_entry(0, 12).kind, QcowCluster::Kind::Absent);
  const QcowCluster stored = decode_qcow_l2_entry(0x123000, 12);
  EXPECT_EQ(stored.kind, QcowCluster::Kind::Stored);
  EXPECT_EQ(stored.offset, 0x123000u);
  // Cluster bits 12: the offset in the low 51 bits, the length in the 12
  // above them.
  const QcowCluster c = decode_qcow_l2_entry((1ull << 63) | (0xABCull << 51) | 0x7654321, 12);
  // The length field starts at bit 63 - 12 = 51, below the compressed flag. The offset need not be
  // a multiple of the cluster size, since compressed data is packed at any byte.
  EXPECT_EQ(c.kind, QcowCluster::Kind::Compressed);
  EXPECT_EQ(c.offset, 0x7654321u);
  EXPECT_EQ(c.length, 0xABCu);
  // The split moves with the cluster size: for 9 bits the length starts at bit 63 - 9 = 54. All
  // nine length bits are set, so a split one bit off would change the offset or the length.
  const QcowCluster c9 = decode_qcow_l2_entry((1ull << 63) | (0x1FFull << 54) | 0x31, 9);
  EXPECT_EQ(c9.offset, 0x31u);
  EXPECT_EQ(c9.length, 0x1FFu);
}

// Compares three readings of each image: the format's own open, qemu-img's conversion, and the
// files that the G command extracts. The image bytes are taken first, so the last check also
// covers what the command did.
TEST(QcowPeers, ReadsLikeQemuImg) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disks(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Bytes raw = slurp(dir.file("disk.img"));
  for (const char* name : {"plain.qcow", "compressed.qcow", "kids/over_raw.qcow", "kids/over_qcow.qcow"}) {
    SCOPED_TRACE(name);
    const std::string file = dir.file(name);
    const Bytes original = slurp(file);
    const Bytes peer = peer_read(dir, file);
    ASSERT_EQ(peer.size(), raw.size());
    EXPECT_EQ(read_disk(file), peer);
    // The folder is named by the image's size. Two images may have the same size, and `mkdir -p`
    // then accepts the folder that is already there.
    const std::string got = dir.file(std::string("got-") + std::to_string(original.size()));
    ASSERT_EQ(test::run_shell("mkdir -p " + test::shell_quote(got)).exit_code, 0);
    EXPECT_EQ(test::run_rvx({"G", file, "0", got}).exit_code, 0);
    EXPECT_EQ(slurp(got + "/BIG.BIN"), slurp(dir.file("big.bin")));
    EXPECT_EQ(slurp(got + "/DOCS/HELLO.TXT"), slurp(dir.file("hello.txt")));
    EXPECT_EQ(slurp(file), original) << "read-only commands leave the file as it was";
  }
  // Compares with the source disk itself, so here the result does not rest on qemu-img's reading.
  EXPECT_EQ(read_disk(dir.file("plain.qcow")), raw);
  const Bytes over = read_disk(dir.file("kids/over_raw.qcow"));
  // The overlay's write at 12 MiB is 70 KiB long, which is 140 whole clusters of 512 bytes. The
  // first byte must come from the overlay and the byte right after the write from the raw disk,
  // which shows that the choice is made per cluster.
  EXPECT_EQ(over[12 << 20], 0xA5);
  EXPECT_EQ(over[(12 << 20) + 70 * 1024], raw[(12 << 20) + 70 * 1024]) << "past the overlay's write: the base";
}

// The command line never gives a key: an encrypted image ends the run with
// exit code 1 and prints nothing. Through the format's own open with the
// key, it reads as qemu-img reads it with the same secret.
TEST(QcowPeers, EncryptedImageWithAndWithoutKey) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disks(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string file = dir.file("encrypted.qcow");
  const Bytes original = slurp(file);
  // The list includes P, which would write to the image if it got past the missing key; the
  // comparison after the loop shows that the file stayed as it was.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {file}, {file, "0"}, {"G", file, "0", dir.path()}, {"P", file, "0", dir.file("hello.txt")}}) {
    const auto r = test::run_rvx(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  EXPECT_EQ(slurp(file), original);
  // No key and a key of the wrong length have codes of their own, so a caller can tell "ask for a
  // key" from "this key cannot fit".
  QcowState none;
  EXPECT_EQ(open_qcow(none, OpenContext{}, file.c_str(), true), kErrNeedKey);
  QcowState short_key;
  OpenContext fifteen;
  fifteen.key = secret_bytes().first(15);
  EXPECT_EQ(open_qcow(short_key, fifteen, file.c_str(), true), kErrKeyLength);
  const Bytes raw = slurp(dir.file("disk.img"));
  const Bytes peer = peer_read(dir, file, true);
  EXPECT_EQ(peer, raw);
  EXPECT_EQ(read_disk(file, keyed_context()), peer);
  // Another key reads other bytes.
  OpenContext wrong;
  // This differs from kSecret in the last letter's case, a single bit. The context holds a view
  // into the string, so the string must stay alive through the read.
  const std::string other = "0123456789abcdeF";
  wrong.key = {reinterpret_cast<const std::uint8_t*>(other.data()), 16};
  // Nothing in the image tells a wrong key from the right one: read_disk still expects kOk from
  // the open and the read, and the difference shows in the bytes alone.
  EXPECT_NE(read_disk(file, wrong), peer);
  EXPECT_NE(original, slurp(dir.file("plain.qcow")));
}

// P, PL and D into every kind of image; qemu-img reads each result, whose
// volume passes fsck.fat with the files mtools sees, and no backing file
// changes.
TEST(QcowPeers, ChangedImagesPassTheirChecks) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disks(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Bytes raw_base = slurp(dir.file("disk.img"));
  const Bytes qcow_base = slurp(dir.file("plain.qcow"));
  // plain.qcow must come last. It is the backing file of over_qcow.qcow, so changing it earlier
  // would change what that overlay reads and break the comparison with qcow_base.
  for (const char* name : {"kids/over_raw.qcow", "kids/over_qcow.qcow", "compressed.qcow", "plain.qcow"}) {
    SCOPED_TRACE(name);
    const std::string file = dir.file(name);
    EXPECT_EQ(test::run_rvx({"P", file, "0", dir.file("new.txt")}).exit_code, 0);
    EXPECT_EQ(test::run_rvx({"PL", file, "0", dir.file("Long name file.text"), "\\DOCS"}).exit_code, 0);
    EXPECT_EQ(test::run_rvx({"P", file, "0", dir.file("tree"), "\\DOCS\\SUB"}).exit_code, 0);
    EXPECT_EQ(test::run_rvx({"D", file, "0", "\\DOCS\\SUB\\GONE.TXT"}).exit_code, 0);
    EXPECT_EQ(test::run({"qemu-img", "info", "-f", "qcow", file}).exit_code, 0);
    test::write_file(dir.file("out.raw"), peer_read(dir, file));
    // Checks that the format reads its own changes as qemu-img does, before the tools below look
    // at the volume inside.
    EXPECT_EQ(read_disk(file), slurp(dir.file("out.raw")));
    // Cuts the partition out of the raw disk, since fsck.fat and mtools work on a bare volume.
    // `fsck.fat -n` changes nothing, and its error status ends the script through `set -e`.
    // m_new.txt is removed first so that a copy from the image before cannot pass for this one.
    // The negated mdir must stay last: `set -e` ignores a command after `!`, so its status counts
    // just because it becomes the exit code of the script.
    const std::string script = "set -e; cd " + test::shell_quote(dir.path()) +
                               "; dd if=out.raw of=out.vol bs=512 skip=2048 count=30000 status=none"
                               "; fsck.fat -n out.vol; export MTOOLS_SKIP_CHECK=1"
                               "; rm -f m_new.txt; mcopy -n -i out.vol ::NEW.TXT m_new.txt"
                               "; mdir -i out.vol ::DOCS/SUB/TREE > tree.txt; mdir -i out.vol ::DOCS > docs.txt"
                               "; ! mdir -i out.vol ::DOCS/SUB/GONE.TXT";
    const auto peer = test::run_shell(script);
    ASSERT_EQ(peer.exit_code, 0) << peer.out << peer.err;
    EXPECT_EQ(slurp(dir.file("m_new.txt")), slurp(dir.file("new.txt")));
    const Bytes docs = slurp(dir.file("docs.txt"));
    // The long name shows that PL stored more than the 8.3 name.
    EXPECT_NE(std::string(docs.begin(), docs.end()).find("Long name file.text"), std::string::npos);
    const Bytes tree = slurp(dir.file("tree.txt"));
    // mdir pads the short name to eight columns and puts a space before the extension, so three
    // letters are followed by six spaces.
    EXPECT_NE(std::string(tree.begin(), tree.end()).find("F20      TXT"), std::string::npos);
    EXPECT_EQ(slurp(dir.file("disk.img")), raw_base) << "the raw backing file is unchanged";
    // For plain.qcow itself the comparison must be skipped, as the commands above have just
    // changed it.
    if (std::string(name) != "plain.qcow") {
      EXPECT_EQ(slurp(dir.file("plain.qcow")), qcow_base) << "the qcow backing file is unchanged";
    }
  }
}

// Bytes a hole already reads as store nothing; other bytes store whole
// clusters at the end of the file, and a changed compressed cluster is
// stored anew, uncompressed.
TEST(QcowWrites, WhatEachClusterKindStores) {
  RVX_REQUIRE_PEERS();
  test::TempDir dir;
  const auto made = test::run_shell(make_disks(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Bytes raw = slurp(dir.file("disk.img"));
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t length;
    bool same;             // write the bytes the disk already holds
    std::uint64_t growth;  // bytes the file grows by
  };
  // Clusters are 4 KiB in images without backing, 512 bytes over one;
  // their L2 tables are 4 KiB and 32 KiB.
  const struct {
    // Cases of one image run in order on the same file, so a later one relies on what earlier ones
    // stored. In plain.qcow a table covers 2 MiB: the write at 9 MiB + 100 adds the table for 8 to
    // 10 MiB and one cluster, 8192 bytes. "two clusters" then covers bytes 7680 to 8703 past 9
    // MiB, touching the second and third clusters there, and pays for no table. In over_raw.qcow
    // the first table exists already because of the write at 1000k.
    const char* file;
    std::vector<Case> cases;
  } images[] = {
      {"plain.qcow",
       {{"zeros into a hole", 9 << 20, 8192, true, 0},
        {"into a stored cluster", 2048 * 512, 512, false, 0},
        {"into a hole without a table", (9 << 20) + 100, 10, false, 4096 + 4096},
        {"two clusters", (9 << 20) + 8192 - 512, 1024, false, 8192},
        {"into a hole with a table", (1 << 20) + 900000, 10, false, 4096},
        {"new table", 15 << 20, 512, false, 4096 + 4096}}},
      {"compressed.qcow",
       {{"same bytes into a compressed cluster", 2048 * 512, 4096, true, 0},
        {"into a compressed cluster", 2048 * 512 + 1024, 512, false, 4096}}},
      {"kids/over_raw.qcow",
       {{"the base's bytes", 1 << 20, 1 << 20, true, 0},
        {"into a hole with a table", (1 << 20) + 5, 3, false, 512},
        {"into a hole without a table", 5 << 20, 512, false, 32768 + 512}}},
  };
  for (const auto& image : images) {
    const std::string file = dir.file(image.file);
    Bytes expected = raw;
    // This overlay already holds clusters that differ from the raw disk, so the expected bytes
    // start from its own reading. The other two images start equal to the raw disk.
    if (std::string(image.file) == "kids/over_raw.qcow") expected = read_disk(file);
    for (const Case& c : image.cases) {
      SCOPED_TRACE(std::string(image.file) + ": " + c.name);
      const std::uint64_t before = slurp(file).size();
      Bytes data(expected.begin() + static_cast<std::ptrdiff_t>(c.offset),
                 expected.begin() + static_cast<std::ptrdiff_t>(c.offset + c.length));
      if (!c.same) {
        // The counter starts at 0x5B, so the first byte changes for certain, and so does some byte
        // in each cluster touched. Single bytes may stay: at index 165 the counter is 256, whose
        // low byte is 0.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(data[i] ^ (0x5B + i));
      }
      {
        // The inner scope destroys the state before the file is measured and handed to qemu-img,
        // so both see the image after it is closed.
        QcowState state;
        ASSERT_EQ(open_qcow(state, OpenContext{}, file.c_str(), false), kOk);
        ASSERT_EQ(state.write(c.offset, c.length, data.data()), kOk);
      }
      std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.offset));
      const std::uint64_t after = slurp(file).size();
      // The first new cluster starts at a cluster multiple.
      EXPECT_LE(after - before, c.growth + 4095) << after << " from " << before;
      // Together the two bounds allow the stored bytes plus at most 4095 bytes of alignment. The
      // difference is unsigned, so a file that shrank would wrap to a huge number and fail the
      // upper bound.
      EXPECT_GE(after - before, c.growth) << after << " from " << before;
      // The upper bound alone would let padding through; a write that stores nothing must not
      // lengthen the file at all.
      if (c.growth == 0) {
        EXPECT_EQ(after, before);
      }
      // The whole disk is compared, not just the written range, so a new cluster must also hold
      // the old bytes around the write: from zeros, from the inflated cluster or from the backing
      // file.
      EXPECT_EQ(peer_read(dir, file), expected);
    }
  }
  EXPECT_EQ(slurp(dir.file("disk.img")), raw);
}

// Returns the command text and leaves running it to the caller. Bytes are written as octal
// escapes, which a plain shell's printf understands, with always three digits so that a digit
// following in the data cannot join the escape. `bs=1` makes the seek count bytes, and `notrunc`
// keeps the rest of the file.
std::string header_bytes_as_shell(std::size_t offset, const Bytes& bytes, const std::string& file) {
  std::string hex;
  for (const std::uint8_t b : bytes) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", b);
    hex += octal;
  }
  return "printf '" + hex + "' | dd of=" + test::shell_quote(file) + " bs=1 seek=" + std::to_string(offset) +
         " conv=notrunc status=none";
}

// Backing files: a raw one must be exactly the disk's size; a name that is
// not a path, a missing file and a chain that loops give their codes.
TEST(QcowBacking, Refusals) {
  RVX_REQUIRE_TOOL("qemu-img");
  test::TempDir dir;
  const std::string d = test::shell_quote(dir.path());
  // The two wrong bases lie on either side of the 8 MiB disk, one smaller and one larger.
  // gone.qcow needs `-u`, which stops qemu-img from opening the backing file that does not exist,
  // and so also needs its size given. The loop images and empty.qcow start with a good base and
  // are patched below.
  const auto made = test::run_shell("set -e; cd " + d +
                                    "; truncate -s 8M base.raw; truncate -s 4M short.raw; truncate -s 9M long.raw"
                                    "; qemu-img create -q -f qcow -b base.raw -F raw same.qcow"
                                    "; qemu-img create -q -f qcow -b short.raw -F raw short.qcow 8M"
                                    "; qemu-img create -q -f qcow -b long.raw -F raw long.qcow 8M"
                                    "; qemu-img create -q -u -f qcow -b gone.raw -F raw gone.qcow 8M"
                                    "; qemu-img create -q -f qcow -b base.raw -F raw lpa.qcow"
                                    "; qemu-img create -q -f qcow -b base.raw -F raw lpb.qcow"
                                    "; qemu-img create -q -f qcow -b base.raw -F raw empty.qcow");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Rename the loop's backing names in place (as long as "base.raw").
  auto rename = [&](const char* file, const char* target) {
    const Bytes header = slurp(dir.file(file));
    // The name's place is read from the header, so the patch does not depend on where qemu-img
    // puts it.
    const std::uint64_t at = load_be64(&header[kQcowBackingOffset]);
    const std::string t = target;
    const auto r = test::run_shell(header_bytes_as_shell(at, Bytes(t.begin(), t.end()), dir.file(file)));
    ASSERT_EQ(r.exit_code, 0);
    Bytes length(4);
    store_be32(length.data(), static_cast<std::uint32_t>(t.size()));
    ASSERT_EQ(test::run_shell(header_bytes_as_shell(kQcowBackingLength, length, dir.file(file))).exit_code, 0);
  };
  // After both calls lpa.qcow names lpb.qcow and lpb.qcow names lpa.qcow, so following the names
  // never reaches an image without backing.
  rename("lpa.qcow", "lpb.qcow");
  rename("lpb.qcow", "lpa.qcow");
  {
    // An empty name: its length word 0.
    const auto r = test::run_shell(header_bytes_as_shell(kQcowBackingLength, Bytes(4, 0), dir.file("empty.qcow")));
    ASSERT_EQ(r.exit_code, 0);
  }
  // A missing file gives the open error, while a wrong size, a loop and an empty name count as
  // format errors. same.qcow shows that the refusals do not come from having a raw base at all.
  const struct {
    const char* file;
    ResultCode expected;
  } cases[] = {
      {"same.qcow", kOk},      {"short.qcow", kErrFormat}, {"long.qcow", kErrFormat},
      {"gone.qcow", kErrOpen}, {"lpa.qcow", kErrFormat},   {"empty.qcow", kErrFormat},
  };
  for (const auto& c : cases) {
    const std::string file = dir.file(c.file);
    const Bytes before = slurp(file);
    QcowState state;
    EXPECT_EQ(open_qcow(state, OpenContext{}, file.c_str(), true), c.expected) << c.file;
    EXPECT_EQ(slurp(file), before) << c.file;
  }
  // Opened for writing, the loop meets the image's own lock first.
  QcowState writable;
  // Which code comes back is left open here; a negative value is enough, as kOk would mean that
  // the loop was accepted.
  EXPECT_LT(open_qcow(writable, OpenContext{}, dir.file("lpa.qcow").c_str(), false), 0);
}

// Tables and lengths that point where they must not: each gives its code,
// nothing crashes and a refused write changes nothing.
TEST(QcowHostile, TablesAndLengths) {
  RVX_REQUIRE_TOOL("qemu-img");
  test::TempDir dir;
  // The 1 MiB of random bytes gives the first clusters real data, and the growth to 4 MiB adds
  // zeros behind it. The disk thus has two L1 entries, one per 2 MiB.
  const auto made = test::run_shell("set -e; cd " + test::shell_quote(dir.path()) +
                                    "; head -c 1M /dev/urandom > data.raw; truncate -s 4M data.raw"
                                    "; qemu-img convert -f raw -O qcow data.raw p.qcow"
                                    "; qemu-img convert -c -f raw -O qcow data.raw c.qcow || true"
                                    "; qemu-img compare -q -f raw -F qcow data.raw c.qcow");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Bytes plain = slurp(dir.file("p.qcow"));
  const Bytes compressed = slurp(dir.file("c.qcow"));
  // Follows the tables by hand: the header gives the L1 table's offset, and its first entry gives
  // the first L2 table. Entry 0 of each table covers disk offset 0, where the read and the write
  // below take place.
  const std::uint64_t l1_at = load_be64(&plain[kQcowL1Offset]);
  const std::uint64_t l2_at = load_be64(&plain[l1_at]);
  const std::uint64_t c_l2_at = load_be64(&compressed[load_be64(&compressed[kQcowL1Offset])]);
  ASSERT_NE(l2_at, 0u);
  struct Case {
    const char* name;
    bool use_compressed;
    std::size_t at;
    std::uint64_t value;
    // The read and write codes are not looked at when the open is refused, so kOk in those rows is
    // just a filler.
    ResultCode open, read, write;
  };
  // The L1 table takes 16 bytes, so at 8 bytes before the end half of it is missing, and at
  // 0xFFFFFFFFFFFFFFF8 its end wraps round to 8. A cluster lying on the header or the L1 table can
  // still be read, but a write there would destroy the image's own structure, so it is refused.
  // The compressed entries split at bit 51: 4095 bytes starting 10 before the end run past it, and
  // 200 bytes at offset 48 do not inflate to a cluster.
  const Case cases[] = {
      {"L1 table past the end", false, kQcowL1Offset, plain.size() - 8, kErrRead, kOk, kOk},
      {"L1 table offset wraps", false, kQcowL1Offset, 0xFFFFFFFFFFFFFFF8ull, kErrRead, kOk, kOk},
      {"L2 table past the end", false, l1_at, plain.size(), kOk, kErrRead, kErrRead},
      {"L2 table on the header", false, l1_at, 16, kOk, kErrFormat, kErrFormat},
      {"L2 table on the L1 table", false, l1_at, l1_at, kOk, kErrFormat, kErrFormat},
      {"cluster past the end", false, l2_at, plain.size() + 4096, kOk, kErrRead, kErrFormat},
      {"cluster on the header", false, l2_at, 8, kOk, kOk, kErrFormat},
      {"cluster on the L1 table", false, l2_at, l1_at, kOk, kOk, kErrFormat},
      {"compressed length past the end", true, c_l2_at, (1ull << 63) | (4095ull << 51) | (compressed.size() - 10), kOk,
       kErrRead, kErrRead},
      {"compressed data damaged", true, c_l2_at, (1ull << 63) | (200ull << 51) | 48, kOk, kErrRead, kErrRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `file` stays aside as the damaged image before any access, and the stream works on its own
    // bytes, so the two can be compared after the write.
    Bytes file = c.use_compressed ? compressed : plain;
    store_be64(&file[c.at], c.value);
    auto memory = std::make_shared<MemoryStream>(file);
    memory->growable = true;
    QcowState state;
    ASSERT_EQ(open_qcow(state, test::memory_context(*memory), "", false), c.open);
    if (c.open != kOk) continue;
    Bytes sector(512);
    EXPECT_EQ(state.read(0, 512, sector.data()), c.read);
    std::fill(sector.begin(), sector.end(), 0xC3);
    // The write covers 512 bytes of a 4 KiB cluster, so a compressed cluster must be inflated
    // first to keep the rest. That is why bad compressed data gives the write the same code as the
    // read.
    EXPECT_EQ(state.write(0, 512, sector.data()), c.write);
    if (c.write != kOk) {
      // Comparing the whole vectors covers the length too, so a refused write may not leave an
      // appended cluster or table behind.
      EXPECT_EQ(memory->bytes, file) << "a refused write changes nothing";
    }
  }
}

}  // namespace
}  // namespace rvx
