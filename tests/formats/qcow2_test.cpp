// qcow2 behaviours beyond plain reading and writing: snapshots, AES keys,
// feature words, zero clusters, backing files of every kind and hostile
// tables.
#include "formats/vm/qcow2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "image/format_table.h"
#include "qcow2_fixtures.h"
#include "support/memory_image.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::QcowBytes;
using test::slurp_file;

// The qcow2 open's own result (the detector would go on to other formats).
ResultCode open_file(const std::string& path, bool read_only) {
  ImageHandle handle;
  return open_image_as(handle, image_format_for(kImageQcow2)->probe, path.c_str(), read_only);
}

QcowBytes read_all(ImageHandle& handle) {
  DiskGeometry g;
  image_geometry(handle, g);
  QcowBytes disk(g.capacity());
  EXPECT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
  return disk;
}

void patch(const std::string& path, std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
  QcowBytes file = slurp_file(path);
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
  test::write_file(path, file);
}

std::string check_output(const std::string& image, int& exit_code) {
  const auto r = test::run({"qemu-img", "check", "-f", "qcow2", image});
  exit_code = r.exit_code;
  return r.out + r.err;
}

// A snapshot of an older disk (OLD.TXT beside the files of disk.img), and
// the current disk made disk.img again by writing through qemu the clusters
// that differ, so that the rest stays shared with the snapshot.
constexpr const char* kSnapshotOfOlderDisk =
    "cp vol.img old.vol; mcopy -i old.vol hello.txt ::OLD.TXT; cp disk.img old.img"
    "; dd if=old.vol of=old.img bs=512 seek=2048 conv=notrunc status=none"
    "; qemu-img convert -O qcow2 old.img s.qcow2; qemu-img snapshot -c first s.qcow2"
    "; for c in $(cmp -l old.img disk.img | awk '{print int(($1 - 1) / 65536)}' | uniq); do"
    " dd if=disk.img of=chunk bs=65536 skip=$c count=1 status=none"
    "; qemu-io -f qcow2 -c \"write -q -s chunk $((c * 65536)) 65536\" s.qcow2; done";

// The read-only commands read the current disk (the header's L1 table), as
// qemu does, and leave the file alone; puts and deletes change the current
// disk only, copying every cluster they change, so that the snapshot still
// reads the disk it was taken of and qemu-img check finds nothing wrong.
TEST(Qcow2, SnapshotsKeepTheirDiskWhileTheCurrentOneIsReadAndChanged) {
  RVX_REQUIRE_QCOW2_PEERS();
  RVX_REQUIRE_TOOL("qemu-io");
  RVX_REQUIRE_TOOL("cmp");
  test::TempDir dir;
  test::make_qcow2_disks(dir, kSnapshotOfOlderDisk);
  const std::string image = dir.file("s.qcow2");
  const QcowBytes disk = slurp_file(dir.file("disk.img"));
  const QcowBytes old_disk = slurp_file(dir.file("old.img"));
  ASSERT_NE(old_disk, disk);
  ASSERT_EQ(test::peer_raw(dir, image), disk);
  const QcowBytes original = slurp_file(image);
  {
    ImageHandle handle;
    ASSERT_EQ(open_image_as(handle, image_format_for(kImageQcow2)->probe, image.c_str(), true), kOk);
    EXPECT_EQ(read_all(handle), disk);
  }
  const auto listed = test::run_rvx({image});
  EXPECT_EQ(listed.exit_code, 0) << listed.out;
  test::expect_peer_reads(dir, image, original);
  // A backing image with a snapshot is read the same way.
  ASSERT_EQ(
      test::run({"qemu-img", "create", "-q", "-f", "qcow2", "-b", image, "-F", "qcow2", dir.file("o.qcow2")}).exit_code,
      0);
  {
    ImageHandle handle;
    ASSERT_EQ(open_image_as(handle, image_format_for(kImageQcow2)->probe, dir.file("o.qcow2").c_str(), true), kOk);
    EXPECT_EQ(read_all(handle), disk);
  }

  test::put_peer_changes(dir, image);
  int code = -1;
  const std::string report = check_output(image, code);
  EXPECT_EQ(code, 0) << report;
  EXPECT_EQ(report.find("leaked"), std::string::npos) << report;
  EXPECT_EQ(test::peer_raw(dir, image, "-l snapshot.name=first"), old_disk);
  test::expect_peer_changes(dir, "qcow2", image);
  ASSERT_EQ(test::run({"qemu-img", "snapshot", "-a", "first", image}).exit_code, 0);
  EXPECT_EQ(test::peer_raw(dir, image), old_disk) << "the snapshot applied gives the disk it was taken of";
}

// A copied flag left set on a cluster that a snapshot also counts (an
// inconsistent image) does not let a write change the snapshot's data: the
// count decides, and the cluster is copied.
TEST(Qcow2, WriteCopiesASharedClusterWhoseCopiedFlagIsSet) {
  RVX_REQUIRE_QCOW2_PEERS();
  test::TempDir dir;
  test::make_qcow2_disks(dir, "qemu-img convert -O qcow2 disk.img s.qcow2; qemu-img snapshot -c first s.qcow2");
  const std::string image = dir.file("s.qcow2");
  QcowBytes file = slurp_file(image);
  const std::uint64_t l2_table = load_be64(&file[load_be64(&file[kQcow2L1Offset])]) & kQcow2OffsetMask;
  ASSERT_GE(l2_table, 512u);
  std::size_t slot = 0;
  while (slot < 8192 && (load_be64(&file[l2_table + slot * 8]) & kQcow2OffsetMask) == 0) ++slot;
  ASSERT_LT(slot, 8192u);
  std::uint8_t* entry = &file[l2_table + slot * 8];
  store_be64(entry, load_be64(entry) | kQcow2Copied);
  test::write_file(image, file);

  QcowBytes expected = slurp_file(dir.file("disk.img"));
  const std::uint64_t at = slot * std::uint64_t{65536};
  const std::vector<std::uint8_t> bytes(512, 0xA5);
  std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
  {
    ImageHandle handle;
    ASSERT_EQ(open_image_as(handle, image_format_for(kImageQcow2)->probe, image.c_str(), false), kOk);
    ASSERT_EQ(image_write(handle, at, 512, bytes.data()), kOk);
  }
  EXPECT_EQ(test::peer_raw(dir, image, "-l snapshot.name=first"), slurp_file(dir.file("disk.img")));
  EXPECT_EQ(test::peer_raw(dir, image), expected);
}

constexpr const char* kSecret = "0123456789abcdef";

std::string secret_options(const std::string& image) {
  return std::string("--object secret,id=s,data=") + kSecret +
         " --image-opts driver=qcow2,encrypt.format=aes,encrypt.key-secret=s,file.filename=" + image;
}

ResultCode open_with_key(const std::string& path, const std::string& key, bool read_only, ImageHandle& handle) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
  const OpenContext context{.key = std::span<const std::uint8_t>(bytes, key.size())};
  return open_image_as(handle, image_format_for(kImageQcow2)->probe, path.c_str(), read_only, context);
}

// An AES image: the command line has no key and ends with -210 (exit 1,
// nothing printed); opened with the key, sectors decrypt to what qemu-img
// reads and writes encrypt so that qemu-img reads them back.
TEST(Qcow2, AesImagesOpenWithTheirKeyAsQemuImgReadsThem) {
  RVX_REQUIRE_QCOW2_PEERS();
  test::TempDir dir;
  test::make_qcow2_disks(dir, std::string("qemu-img convert --object secret,id=s,data=") + kSecret +
                                  " -O qcow2 -o encrypt.format=aes,encrypt.key-secret=s,cluster_size=4096"
                                  " disk.img e.qcow2");
  const std::string image = dir.file("e.qcow2");
  const QcowBytes original = slurp_file(image);
  ImageHandle refused;
  EXPECT_EQ(detect_and_open(refused, image.c_str(), true), kErrNeedKey);
  EXPECT_EQ(refused.type, kImageQcow2);
  const auto listed = test::run_rvx({image});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.out, "");
  ImageHandle short_key;
  EXPECT_EQ(open_with_key(image, "0123456789", true, short_key), kErrKeyLength);

  const QcowBytes peer = test::peer_raw(dir, "", secret_options(image));
  ASSERT_EQ(peer, slurp_file(dir.file("disk.img")));
  {
    ImageHandle handle;
    ASSERT_EQ(open_with_key(image, kSecret, true, handle), kOk);
    EXPECT_EQ(read_all(handle), peer);
  }
  EXPECT_EQ(slurp_file(image), original);

  // In place (the boot sector's cluster), into a stored cluster part by
  // part, and into clusters not stored (a new one, and one at the disk's end).
  QcowBytes expected = peer;
  {
    ImageHandle handle;
    ASSERT_EQ(open_with_key(image, kSecret, false, handle), kOk);
    QcowBytes data = test::sector_pattern(24);
    for (const std::uint64_t at : {std::uint64_t{512}, std::uint64_t{2048 * 512 + 1024}, std::uint64_t{60} << 20,
                                   (std::uint64_t{64} << 20) - 12 * 512}) {
      ASSERT_EQ(image_write(handle, at, 12 * 512, data.data()), kOk) << at;
      std::copy(data.begin(), data.begin() + 12 * 512, expected.begin() + static_cast<std::ptrdiff_t>(at));
      std::rotate(data.begin(), data.begin() + 512, data.end());
    }
    EXPECT_EQ(read_all(handle), expected);
  }
  EXPECT_EQ(test::peer_raw(dir, "", secret_options(image)), expected);
  const auto checked = test::run_shell("qemu-img check " + secret_options(image));
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
}

// Version 3 feature words: bits that change the meaning of the file are
// refused; a dirty or corrupt image opens only to be read; the autoclear
// bits are cleared by the first write.
TEST(Qcow2, FeatureWords) {
  RVX_REQUIRE_QCOW2_PEERS();
  test::TempDir dir;
  test::make_qcow2_disks(dir, "qemu-img convert -O qcow2 disk.img f.qcow2");
  const std::string image = dir.file("f.qcow2");
  const QcowBytes pristine = slurp_file(image);
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t bit;
    ResultCode read_only;
    ResultCode read_write;
  };
  const Case cases[] = {
      {"external data file", kQcow2IncompatibleFeatures + 7, 4, kErrFormat, kErrFormat},
      {"extended L2 entries", kQcow2IncompatibleFeatures + 7, 16, kErrFormat, kErrFormat},
      {"dirty", kQcow2IncompatibleFeatures + 7, 1, kOk, kErrFormat},
      {"corrupt", kQcow2IncompatibleFeatures + 7, 2, kOk, kErrFormat},
      {"lazy refcounts, clean", kQcow2CompatibleFeatures + 7, 1, kOk, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(image, pristine);
    patch(image, c.offset, {c.bit});
    const QcowBytes changed = slurp_file(image);
    EXPECT_EQ(open_file(image, true), c.read_only);
    EXPECT_EQ(open_file(image, false), c.read_write);
    if (c.read_write != kOk) {
      EXPECT_EQ(test::run_rvx({"P", image, "0", dir.file("hello.txt")}).exit_code, 1);
      EXPECT_EQ(slurp_file(image), changed);
    }
  }
  // A bitmaps bit: a put clears it and leaves an image qemu-img accepts.
  test::write_file(image, pristine);
  patch(image, kQcow2AutoclearFeatures + 7, {1});
  EXPECT_EQ(test::run_rvx({"P", image, "0", dir.file("hello.txt")}).exit_code, 0);
  EXPECT_EQ(load_be64(&slurp_file(image)[kQcow2AutoclearFeatures]), 0u);
  int code = -1;
  EXPECT_EQ(check_output(image, code).find("leaked"), std::string::npos);
  EXPECT_EQ(code, 0);
}

// Zero clusters, with and without a cluster kept for them, read as zeros
// whatever their offset holds; writing into them stores a new cluster and
// releases the old one.
TEST(Qcow2, ZeroClusters) {
  RVX_REQUIRE_QCOW2_PEERS();
  RVX_REQUIRE_TOOL("qemu-io");
  test::TempDir dir;
  test::make_qcow2_disks(dir,
                         "qemu-img convert -O qcow2 disk.img z.qcow2"
                         "; qemu-io -f qcow2 -c 'write -P 0x55 60M 256k' -c 'write -z 60M 64k'"
                         " -c 'write -z -u 61M 64k' -c 'write -z -u 62M 64k' -c 'write -z -u 63045632 64k'"
                         " z.qcow2 >/dev/null");
  const std::string image = dir.file("z.qcow2");
  QcowBytes expected = test::peer_raw(dir, image);
  ASSERT_EQ(expected[(60u << 20) + 10], 0);
  ASSERT_EQ(expected[(60u << 20) + (64u << 10)], 0x55);
  {
    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, image.c_str(), false), kOk);
    EXPECT_EQ(read_all(handle), expected);
    const QcowBytes data(4096, 0xA7);
    for (const std::uint64_t at :
         {(std::uint64_t{60} << 20) + 512, (std::uint64_t{60} << 20) + (128u << 10), (std::uint64_t{61} << 20)}) {
      ASSERT_EQ(image_write(handle, at, 4096, data.data()), kOk);
      std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(at), 4096, 0xA7);
    }
    // Zeros written into a zero cluster change nothing.
    const QcowBytes before = slurp_file(image);
    const QcowBytes zeros(4096, 0);
    ASSERT_EQ(image_write(handle, (std::uint64_t{62} << 20) + 8192, 4096, zeros.data()), kOk);
    EXPECT_EQ(slurp_file(image), before);
  }
  EXPECT_EQ(test::peer_raw(dir, image), expected);
  int code = -1;
  const std::string report = check_output(image, code);
  EXPECT_EQ(code, 0) << report;
  EXPECT_EQ(report.find("leaked"), std::string::npos) << report;
}

QcowBytes::iterator find_backing_extension(QcowBytes& file) {
  const std::uint8_t type[] = {0xE2, 0x79, 0x2A, 0xCA};
  const auto end = file.begin() + 4096;
  const auto at = std::search(file.begin(), end, std::begin(type), std::end(type));
  return at == end ? file.end() : at;
}

// Overlays: bytes equal to the base's store nothing; the file is the same.
// Without the backing-format extension the base opens as qcow2 only, so a
// raw base is refused, never probed.
TEST(Qcow2, BackingFiles) {
  RVX_REQUIRE_QCOW2_PEERS();
  test::TempDir dir;
  test::make_qcow2_disks(
      dir,
      "cp disk.img base.raw; qemu-img create -q -f qcow2 -b base.raw -F raw o.qcow2"
      "; qemu-img convert -O qcow2 disk.img base.qcow2"
      "; qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 q.qcow2"
      "; for n in missing other self bad; do qemu-img create -q -f qcow2 -b base.raw -F raw $n.qcow2; done"
      "; qemu-img rebase -q -u -b 'C:\\disks\\base.raw' -F raw bad.qcow2"
      "; qemu-img rebase -q -u -b gone.raw -F raw missing.qcow2"
      "; qemu-img rebase -q -u -b self.qcow2 -F qcow2 self.qcow2"
      "; qemu-img create -q -f qcow2 -b base.raw -F raw -o compat=0.10 plain.qcow2");
  {
    const std::string image = dir.file("o.qcow2");
    const QcowBytes before = slurp_file(image);
    ImageHandle handle;
    ASSERT_EQ(detect_and_open(handle, image.c_str(), false), kOk);
    const QcowBytes base = slurp_file(dir.file("base.raw"));
    ASSERT_EQ(image_write(handle, 2048 * 512, 64 * 1024, base.data() + 2048 * 512), kOk);
    image_close(handle);
    EXPECT_EQ(slurp_file(image), before);
  }
  EXPECT_EQ(open_file(dir.file("missing.qcow2"), true), kErrOpen);
  EXPECT_EQ(open_file(dir.file("self.qcow2"), true), kErrFormat);
  EXPECT_EQ(open_file(dir.file("bad.qcow2"), true), kErrFormat) << "a drive letter names nothing here";
  // The extension names a format that is not built as a base.
  {
    const std::string other = dir.file("other.qcow2");
    QcowBytes file = slurp_file(other);
    const auto ext = find_backing_extension(file);
    ASSERT_NE(ext, file.end());
    std::copy_n("dmg", 3, ext + 8);
    test::write_file(other, file);
    EXPECT_EQ(open_file(other, true), kErrUnsupported);
  }
  // The extension removed: a qcow2 base still opens, a raw one is refused.
  for (const char* name : {"q.qcow2", "plain.qcow2"}) {
    QcowBytes file = slurp_file(dir.file(name));
    const auto ext = find_backing_extension(file);
    ASSERT_NE(ext, file.end()) << name;
    std::fill_n(ext, 4, 0);
    test::write_file(dir.file(name), file);
  }
  EXPECT_EQ(open_file(dir.file("q.qcow2"), true), kOk);
  EXPECT_EQ(open_file(dir.file("plain.qcow2"), true), kErrFormat);
}

// A chain of overlays that loops back on itself ends with -206.
TEST(Qcow2, BackingLoopIsRefused) {
  RVX_REQUIRE_TOOL("qemu-img");
  test::TempDir dir;
  const auto made = test::run_shell("set -e; cd " + test::shell_quote(dir.path()) +
                                    "; qemu-img create -q -f qcow2 a.qcow2 1M"
                                    "; qemu-img create -q -f qcow2 -b a.qcow2 -F qcow2 b.qcow2"
                                    "; qemu-img rebase -q -u -b b.qcow2 -F qcow2 a.qcow2");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(open_file(dir.file("a.qcow2"), true), kErrFormat);
  EXPECT_EQ(test::run_rvx({dir.file("b.qcow2")}).exit_code, 1);
}

// Hostile tables in a small image made by qemu-img, each changed in
// memory: the read that meets it fails with its code, nothing crashes,
// and a write is refused when the tables claim one cluster twice or name
// one past the end of the file (they are walked before the first change),
// leaving the file as it was.
TEST(Qcow2, HostileTables) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("qemu-io");
  test::TempDir dir;
  const auto made = test::run_shell("set -e; cd " + test::shell_quote(dir.path()) +
                                    "; qemu-img create -q -f qcow2 h.qcow2 4M"
                                    "; qemu-io -f qcow2 -c 'write -P 0x11 0 64k' h.qcow2 >/dev/null"
                                    "; qemu-img convert -c -O qcow2 h.qcow2 hc.qcow2");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const QcowBytes plain = slurp_file(dir.file("h.qcow2"));
  const QcowBytes compressed = slurp_file(dir.file("hc.qcow2"));
  // Offsets of the tables, as qemu-img lays a new image out.
  const auto l1_of = [](const QcowBytes& f) { return load_be64(&f[kQcow2L1Offset]); };
  const auto l2_of = [&](const QcowBytes& f) { return load_be64(&f[l1_of(f)]) & kQcow2OffsetMask; };
  const auto reftable_of = [](const QcowBytes& f) { return load_be64(&f[kQcow2RefcountTableOffset]); };
  struct Case {
    const char* name;
    const QcowBytes* image;
    std::function<void(QcowBytes&)> change;
    ResultCode read;
    ResultCode write;  // a write of new data into the disk's second cluster
  };
  const auto set64 = [](QcowBytes& f, std::uint64_t at, std::uint64_t v) { store_be64(&f[at], v); };
  const Case cases[] = {
      {"L1 entry past the file", &plain, [&](QcowBytes& f) { set64(f, l1_of(f), kQcow2Copied | (1ull << 40)); },
       kErrFormat, kErrFormat},
      {"L1 entry misaligned", &plain, [&](QcowBytes& f) { set64(f, l1_of(f), kQcow2Copied | (l2_of(f) + 512)); },
       kErrFormat, kErrFormat},
      {"L2 entry past the file", &plain, [&](QcowBytes& f) { set64(f, l2_of(f), kQcow2Copied | (1ull << 40)); },
       kErrFormat, kErrFormat},
      {"L2 entry misaligned", &plain,
       [&](QcowBytes& f) { set64(f, l2_of(f), kQcow2Copied | ((load_be64(&f[l2_of(f)]) & kQcow2OffsetMask) + 512)); },
       kErrFormat, kErrFormat},
      {"compressed length past the buffer", &compressed,
       [&](QcowBytes& f) { set64(f, l2_of(f), load_be64(&f[l2_of(f)]) | (0xFFull << 54)); }, kErrFormat, kOk},
      {"compressed data past the file", &compressed,
       [&](QcowBytes& f) { set64(f, l2_of(f), kQcow2Compressed | f.size()); }, kErrFormat, kErrFormat},
      {"compressed data that is not deflate", &compressed,
       [&](QcowBytes& f) {
         const std::uint64_t at = load_be64(&f[l2_of(f)]) & ((1ull << 54) - 1);
         std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(at), 16, 0xFF);
       },
       kErrFormat, kOk},
      {"refcount block past the file", &plain, [&](QcowBytes& f) { set64(f, reftable_of(f), 1ull << 40); }, kOk,
       kErrFormat},
      {"no refcount block", &plain, [&](QcowBytes& f) { set64(f, reftable_of(f), 0); }, kOk, kErrFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QcowBytes file = *c.image;
    c.change(file);
    auto memory = std::make_shared<MemoryStream>(file);
    memory->growable = true;
    {
      Qcow2State state;
      ASSERT_EQ(open_qcow2(state, test::memory_context(*memory), "", true), kOk);
      QcowBytes buffer(128 * 1024);
      EXPECT_EQ(state.read(0, static_cast<std::uint32_t>(buffer.size()), buffer.data()), c.read);
    }
    {
      Qcow2State state;
      ASSERT_EQ(open_qcow2(state, test::memory_context(*memory), "", false), kOk);
      const QcowBytes data(4096, 0x22);
      EXPECT_EQ(state.write(64 * 1024, 4096, data.data()), c.write);
    }
    if (c.write != kOk) {
      EXPECT_EQ(memory->bytes, file) << "a refused write changes nothing";
    }
  }
}

}  // namespace
}  // namespace rvx
