// A put into a qcow image whose Nth write fails, for every write the put
// makes, many of them while tables and clusters are appended: the run
// reports the failure (a failed grow with the damage warning and exit code
// 2), no table entry points past the file's end, and qemu-img reads the
// file as this format does. The same for an encrypted image opened with its
// key, whose clean put qemu-img also reads with the same secret.
#include <gtest/gtest.h>

#include "faults/grow_faults.h"
#include "formats/vm/qcow.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kSecret = "fedcba9876543210";

// 16 MiB disk, one FAT16 partition from 1 MiB, converted by qemu-img (4 KiB
// clusters, 2 MiB per L2 table). A 900 KB file fills the volume's first
// clusters, so the 300 KB file put runs past the disk's first 2 MiB: the
// put writes in place, appends clusters and a new table.
struct Disk {
  test::TempDir dir;
  Bytes plain;
  Bytes encrypted;
  Disk() {
    test::make_grow_fault_disk(dir, 30000, 300000,
                               std::string("head -c 900000 /dev/urandom > fill.bin"
                                           "; MTOOLS_SKIP_CHECK=1 mcopy -i disk.img@@1M fill.bin ::FILL.BIN"
                                           "; qemu-img convert -f raw -O qcow disk.img plain.qcow"
                                           "; qemu-img convert --object secret,id=s,data=") +
                                   kSecret + " -f raw -O qcow -o encrypt.format=aes,encrypt.key-secret=s" +
                                   " disk.img encrypted.qcow");
    plain = test::read_file(dir.file("plain.qcow"));
    encrypted = test::read_file(dir.file("encrypted.qcow"));
  }
};

OpenContext with_key(OpenContext context, bool keyed) {
  if (keyed) context.key = {reinterpret_cast<const std::uint8_t*>(kSecret), 16};
  return context;
}

// Every L2 table and cluster the tables name lies wholly in the file.
void expect_entries_in_file(const Bytes& file) {
  QcowHeader h;
  ASSERT_EQ(decode_qcow_header(file, h), QcowRule::Valid);
  const std::uint64_t table_bytes = 8ull << h.l2_bits;
  const std::uint64_t cluster = 1ull << h.cluster_bits;
  for (std::uint64_t i = 0; i < h.l1_entries; ++i) {
    const std::uint64_t table = load_be64(&file[h.l1_offset + i * 8]);
    if (table == 0) continue;
    ASSERT_LE(table + table_bytes, file.size()) << "L2 table " << i;
    for (std::uint64_t e = 0; e < (1ull << h.l2_bits); ++e) {
      const QcowCluster c = decode_qcow_l2_entry(load_be64(&file[table + e * 8]), h.cluster_bits);
      const std::uint64_t length = c.kind == QcowCluster::Kind::Stored ? cluster : c.length;
      EXPECT_LE(c.offset + length, file.size()) << "cluster " << i << "/" << e;
    }
  }
}

// The disk as this format reads it (keyed when the image is encrypted).
Bytes read_all(const Bytes& file, bool keyed) {
  auto memory = std::make_shared<MemoryStream>(file);
  QcowState state;
  EXPECT_EQ(open_qcow(state, with_key(test::memory_context(*memory), keyed), "", true), kOk);
  Bytes disk(state.geometry.capacity());
  EXPECT_EQ(state.read(0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
  return disk;
}

// qemu-img reads each file as this format does. Version 1 images have no
// qemu-img check: qemu-img compare reads every cluster through qemu's own
// reading of the tables and compares it with this format's reading of the
// disk's first 4 MiB, where the put writes; the rest must read as zeros,
// as it does in the disk the image was made from. The files go to qemu-img
// in batches, a few shell runs for the whole loop.
class PeerReads {
 public:
  PeerReads(const test::TempDir& dir, bool keyed) : dir_(dir), keyed_(keyed) {}
  ~PeerReads() { check(); }

  void add(const Bytes& file) {
    const std::string n = std::to_string(count_++);
    test::write_file(dir_.file("failed-" + n + ".qcow"), file);
    Bytes head = read_all(file, keyed_);
    head.resize(kComparedBytes);
    test::write_file(dir_.file("ours-" + n + ".raw"), head);
    if (count_ == kBatch) check();
  }

 private:
  void check() {
    if (count_ == 0) return;
    const std::string images =
        keyed_ ? std::string("--object secret,id=s,data=") + kSecret +
                     " --image-opts driver=raw,file.filename=ours-$i.raw"
                     " driver=qcow,encrypt.format=aes,encrypt.key-secret=s,file.filename=failed-$i.qcow"
               : "-f raw -F qcow ours-$i.raw failed-$i.qcow";
    const auto r = test::run_shell("cd " + test::shell_quote(dir_.path()) + "; for i in $(seq 0 " +
                                   std::to_string(count_ - 1) + "); do qemu-img compare -q " + images +
                                   " || echo \"run $i: qemu-img reads otherwise\"; rm -f failed-$i.qcow ours-$i.raw"
                                   "; done");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "") << r.err;
    count_ = 0;
  }

  static constexpr std::size_t kBatch = 20;
  static constexpr std::size_t kComparedBytes = 4u << 20;
  const test::TempDir& dir_;
  bool keyed_;
  std::size_t count_ = 0;
};

void run_fault_loop(const Disk& disk, const Bytes& image, bool keyed) {
  const std::string source = disk.dir.file("big.bin");
  auto open = [keyed](QcowState& state, const OpenContext& context, const char* path, bool read_only) {
    return open_qcow(state, with_key(context, keyed), path, read_only);
  };
  test::TempDir scratch;
  PeerReads peer(scratch, keyed);
  test::expect_every_failed_write_reported(
      image.size(),
      [&](std::uint64_t n) { return test::put_failing_write<QcowState>(image, kImageQcow, open, source, n); },
      [&](const Bytes& file) {
        expect_entries_in_file(file);
        peer.add(file);
      });
}

TEST(QcowGrowFaults, EveryFailedWriteOfAPut) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  const Disk disk;
  run_fault_loop(disk, disk.plain, false);
}

TEST(QcowGrowFaults, EveryFailedWriteOfAKeyedPut) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  const Disk disk;
  run_fault_loop(disk, disk.encrypted, true);
}

// The clean keyed put: qemu-img, given the secret, reads a volume that
// passes fsck.fat and holds the file put.
TEST(QcowGrowFaults, KeyedPutReadByQemuImg) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("fsck.fat");
  RVX_REQUIRE_TOOL("mcopy");
  const Disk disk;
  auto open = [](QcowState& state, const OpenContext& context, const char* path, bool read_only) {
    return open_qcow(state, with_key(context, true), path, read_only);
  };
  const test::GrowFaultOutcome o =
      test::put_failing_write<QcowState>(disk.encrypted, kImageQcow, open, disk.dir.file("big.bin"), 0);
  ASSERT_EQ(o.result, 0) << o.out;
  EXPECT_GT(o.memory->bytes.size(), disk.encrypted.size());
  test::write_file(disk.dir.file("put.qcow"), o.memory->bytes);
  const auto r = test::run_shell(
      "set -e; cd " + test::shell_quote(disk.dir.path()) + "; qemu-img convert --object secret,id=s,data=" + kSecret +
      " --image-opts driver=qcow,encrypt.format=aes,encrypt.key-secret=s,file.filename=put.qcow -O raw put.raw"
      "; dd if=put.raw of=put.vol bs=512 skip=2048 count=30000 status=none; fsck.fat -n put.vol"
      "; MTOOLS_SKIP_CHECK=1 mcopy -n -i put.vol ::BIG.BIN got.bin; cmp got.bin big.bin");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_all(o.memory->bytes, true), test::read_file(disk.dir.file("put.raw")));
}

}  // namespace
}  // namespace rvx
