// Parallels bundles: the descriptor's rules on text, and bundles of raw and
// sparse storage files in a folder, opened through the detector.
#include "formats/vm/parallels_bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "formats/parallels_builder.h"
#include "image/format_kit.h"
#include "image/image_handle.h"
#include "support/memory_image.h"
#include "support/test_support.h"

namespace rvx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rule = ParallelsDescriptorRule;

const char* rule_name(Rule r) {
  switch (r) {
    case Rule::Valid:
      return "valid";
    case Rule::Start:
      return "start";
    case Rule::Xml:
      return "xml";
    case Rule::Element:
      return "element";
    case Rule::NoShot:
      return "no shot";
    case Rule::NoStorage:
      return "no storage";
    case Rule::Snapshots:
      return "snapshots";
    case Rule::Chain:
      return "chain";
    case Rule::Range:
      return "range";
    case Rule::Image:
      return "image";
    case Rule::Type:
      return "type";
  }
  return "?";
}

std::string two_storages() {
  return test::bundle_descriptor(2000, {{1000, 2000, "Compressed", "b.hds"}, {0, 1000, "Plain", "a.raw"}});
}

// `text` with the first `from` replaced by `to`.
std::string edited(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string shot(const std::string& guid, const std::string& parent) {
  return "<Shot><GUID>" + guid + "</GUID><ParentGUID>" + parent + "</ParentGUID></Shot>";
}

Rule parse(const std::string& text, ParallelsDescriptor& out) {
  return parse_parallels_descriptor(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), out);
}

TEST(ParallelsDescriptor, Rules) {
  const std::string base = two_storages();
  const std::string zero = test::kZeroGuid;
  const std::string guid = test::kBundleGuid;
  struct Case {
    const char* name;
    std::string text;
    Rule rule;
  } cases[] = {
      {"as written", base, Rule::Valid},
      {"root element first", base.substr(base.find("<Parallels_disk_image")), Rule::Valid},
      {"line ends around a number", edited(base, "<Heads>16</Heads>", "<Heads>\r\n  16\n</Heads>"), Rule::Valid},
      {"blank before the declaration", " " + base, Rule::Start},
      {"not XML", edited(base, "</Disk_Parameters>", "</Disk_Parameter>"), Rule::Xml},
      {"no disk size", edited(base, "<Disk_size>2000</Disk_size>", ""), Rule::Element},
      {"padding not a number", edited(base, "<Padding>0</Padding>", "<Padding>-1</Padding>"), Rule::Element},
      {"disk size beyond 32 bits", edited(base, "<Disk_size>2000", "<Disk_size>4294967296"), Rule::Valid},
      {"disk size whose bytes pass 64 bits", edited(base, "<Disk_size>2000", "<Disk_size>36028797018963968"),
       Rule::Element},
      {"storage end whose bytes pass 64 bits", edited(base, "<End>2000</End>", "<End>36028797018963968</End>"),
       Rule::Element},
      {"no snapshots", edited(edited(base, "<Snapshots>", "<Other>"), "</Snapshots>", "</Other>"), Rule::Element},
      {"shot without parent", edited(base, "<ParentGUID>" + zero + "</ParentGUID>", ""), Rule::Element},
      {"storage without end", edited(base, "<End>2000</End>", ""), Rule::Element},
      {"no shot", edited(edited(base, "<Shot>", "<Other>"), "</Shot>", "</Other>"), Rule::NoShot},
      {"two shots", edited(base, "</Snapshots>", shot(guid + "x", guid) + "</Snapshots>"), Rule::Snapshots},
      {"parent not zero", edited(base, "<ParentGUID>" + zero, "<ParentGUID>" + guid), Rule::Snapshots},
      {"start written with a zero in front", edited(base, "<Start>0</Start>", "<Start>00</Start>"), Rule::Chain},
      {"gap between storages", edited(base, "<Start>1000</Start>", "<Start>1001</Start>"), Rule::Chain},
      {"storage ending before its start",
       test::bundle_descriptor(2000, {{0, 1000, "Plain", "a"}, {1000, 500, "Plain", "b"}}), Rule::Range},
      {"empty storage", test::bundle_descriptor(2000, {{0, 0, "Plain", "a"}}), Rule::Range},
      {"no image of the snapshot",
       edited(base, "<GUID>" + guid + "</GUID>\n                <Type>Plain",
              "<GUID>{1}</GUID>\n                <Type>Plain"),
       Rule::Image},
      {"image without file", edited(base, "<File>a.raw</File>", ""), Rule::Image},
      {"unknown type", edited(base, "<Type>Plain</Type>", "<Type>Split</Type>"), Rule::Type},
  };
  for (const Case& c : cases) {
    ParallelsDescriptor d;
    EXPECT_STREQ(rule_name(parse(c.text, d)), rule_name(c.rule)) << c.name;
  }
  // No Storage at all has a code of its own.
  std::string no_storage = base.substr(0, base.find("<StorageData>")) + "<StorageData></StorageData>" +
                           base.substr(base.find("</StorageData>") + 14);
  ParallelsDescriptor d;
  EXPECT_STREQ(rule_name(parse(no_storage, d)), "no storage");
  EXPECT_EQ(parallels_descriptor_code(Rule::NoStorage), kErrMemory);
  EXPECT_EQ(parallels_descriptor_code(Rule::NoShot), kErrMemory);
  EXPECT_EQ(parallels_descriptor_code(Rule::Chain), kErrFormat);

  ASSERT_EQ(parse(base, d), Rule::Valid);
  EXPECT_EQ(d.disk_sectors, 2000u);
  EXPECT_EQ(d.heads, 16u);
  EXPECT_EQ(d.sectors_per_track, 63u);
  ASSERT_EQ(d.storages.size(), 2u);
  EXPECT_EQ(d.storages[0].file, "a.raw") << "in disk order";
  EXPECT_EQ(d.storages[0].type, ParallelsStorageType::Raw);
  EXPECT_EQ(d.storages[1].start, 1000u);
  EXPECT_EQ(d.storages[1].end, 2000u);
  EXPECT_EQ(d.storages[1].type, ParallelsStorageType::Sparse);
}

TEST(ParallelsDescriptor, WhichFileHoldsIt) {
  using Choice = ParallelsDescriptorChoice;
  struct Case {
    std::uint64_t size;
    bool named;
    Choice choice;
  } cases[] = {
      {0, true, Choice::None},        {0, false, Choice::Sibling},      {4096, true, Choice::Given},
      {4096, false, Choice::Sibling}, {127, false, Choice::None},       {128, true, Choice::Given},
      {128, false, Choice::Given},    {1u << 20, false, Choice::Given}, {(1u << 20) + 1, true, Choice::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_parallels_descriptor(c.size, c.named), c.choice) << c.size << " " << c.named;
  }
  EXPECT_TRUE(is_parallels_descriptor_name("diskdescriptor.XML"));
  EXPECT_FALSE(is_parallels_descriptor_name("DiskDescriptor.xml~"));
}

// A bundle folder: the descriptor, the files named, and the two markers.
struct Bundle {
  test::TempDir dir;
  std::string path(const std::string& name) const { return dir.file(name); }
  void write(const std::string& name, const Bytes& bytes) const { test::write_file(dir.file(name), bytes); }
  void write(const std::string& name, const std::string& text) const { test::write_file(dir.file(name), text); }
};

// The disk of 2000 sectors, each holding its number, split at sector 1000
// over two raw files.
Bytes split_raw(const Bundle& b, std::uint32_t first_end = 1000) {
  Bytes disk = test::sector_pattern(2000);
  b.write("a.raw", Bytes(disk.begin(), disk.begin() + first_end * 512));
  b.write("b.raw", Bytes(disk.begin() + first_end * 512, disk.end()));
  b.write("DiskDescriptor.xml",
          test::bundle_descriptor(2000, {{0, first_end, "Plain", "a.raw"}, {first_end, 2000, "Plain", "b.raw"}}));
  return disk;
}

// The bundle's own open, whose codes the detector would hide behind the
// formats it tries next.
ResultCode open_bundle(const std::string& path, bool read_only, ImageHandle& handle) {
  return probe_format<kImageParallelsBundle, ParallelsBundleState, open_parallels_bundle>(handle, path.c_str(),
                                                                                          read_only, OpenContext{});
}

ResultCode open_at(const std::string& path, bool read_only, ImageHandle& handle) {
  const ResultCode rc = detect_and_open(handle, path.c_str(), read_only);
  if (rc == kOk) {
    EXPECT_EQ(handle.type, kImageParallelsBundle) << path;
  }
  return rc;
}

TEST(ParallelsBundle, OpensFromTheDescriptorOrAMarker) {
  const Bundle b;
  const Bytes disk = split_raw(b);
  b.write("disk.hdd", Bytes(4096, 0));
  b.write("empty.hdd", Bytes());
  b.write("marker", Bytes(4096, 0));
  for (const char* name : {"DiskDescriptor.xml", "disk.hdd", "empty.hdd", "marker"}) {
    SCOPED_TRACE(name);
    ImageHandle handle;
    ASSERT_EQ(open_at(b.path(name), true, handle), kOk);
    DiskGeometry g;
    image_geometry(handle, g);
    EXPECT_EQ(g.total_sectors, 2000u);
    EXPECT_EQ(g.heads, 16u);
    EXPECT_EQ(g.sectors_per_track, 63u);
    // Sectors 990 to 1009: ten from the end of the first file, ten from the
    // start of the second.
    Bytes part(20 * 512);
    ASSERT_EQ(image_read(handle, 990 * 512, static_cast<std::uint32_t>(part.size()), part.data()), kOk);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), disk.begin() + 990 * 512));
    image_close(handle);
  }
}

TEST(ParallelsBundle, DescriptorFileRules) {
  const Bundle b;
  split_raw(b);
  const std::string text = test::bundle_descriptor(2000, {{0, 1000, "Plain", "a.raw"}, {1000, 2000, "Plain", "b.raw"}});
  struct Case {
    const char* name;
    std::string file;
    std::string content;
    ResultCode rc;
  } cases[] = {
      {"4096 bytes named DiskDescriptor.xml is read itself", "DiskDescriptor.xml",
       text + std::string(4096 - text.size(), ' '), kOk},
      {"127 bytes", "DiskDescriptor.xml", "<?xml" + std::string(122, ' '), kErrFormat},
      {"beyond 1 MiB", "DiskDescriptor.xml", text + std::string((1u << 20) + 1 - text.size(), ' '), kErrFormat},
      {"empty descriptor", "DiskDescriptor.xml", "", kErrFormat},
      {"two shots", "DiskDescriptor.xml",
       edited(text, "</Snapshots>", shot(std::string(test::kBundleGuid) + "x", test::kBundleGuid) + "</Snapshots>"),
       kErrFormat},
      {"no shot", "DiskDescriptor.xml", edited(edited(text, "<Shot>", "<Other>"), "</Shot>", "</Other>"), kErrMemory},
      {"file missing", "DiskDescriptor.xml", edited(text, "b.raw", "c.raw"), kErrOpen},
      {"file name not in Shift_JIS", "DiskDescriptor.xml", edited(text, "b.raw", "b\xf0\x9f\x98\x80.raw"), kErrFormat},
  };
  for (const Case& c : cases) {
    b.write(c.file, c.content);
    ImageHandle handle;
    EXPECT_EQ(open_bundle(b.path(c.file), true, handle), c.rc) << c.name;
    if (c.rc == kOk) {
      EXPECT_EQ(handle.type, kImageParallelsBundle) << c.name;
    }
    image_close(handle);
  }
}

TEST(ParallelsBundle, RawStoragesMustHaveTheirSize) {
  for (const std::uint64_t size : {511999u, 512000u, 512512u}) {
    const Bundle b;
    split_raw(b);
    Bytes a = test::read_file(b.path("a.raw"));
    a.resize(size);
    b.write("a.raw", a);
    ImageHandle handle;
    EXPECT_EQ(open_bundle(b.path("DiskDescriptor.xml"), true, handle), size == 512000 ? kOk : kErrFormat) << size;
    image_close(handle);
  }
}

TEST(ParallelsBundle, StoragesShortOfTheDisk) {
  const Bundle b;
  split_raw(b);
  b.write("DiskDescriptor.xml", test::bundle_descriptor(2000, {{0, 1000, "Plain", "a.raw"}}));
  ImageHandle handle;
  ASSERT_EQ(open_at(b.path("DiskDescriptor.xml"), false, handle), kOk);
  std::uint8_t sector[1024];
  EXPECT_EQ(image_read(handle, 999 * 512, 512, sector), kOk);
  EXPECT_EQ(image_read(handle, 999 * 512, 1024, sector), kErrUnsupported);
  EXPECT_EQ(image_write(handle, 1500 * 512, 512, sector), kErrUnsupported);
  EXPECT_EQ(image_read(handle, 2000 * 512, 512, sector), kErrUnsupported);
  image_close(handle);
}

// A classic sparse storage whose data starts at sector 8 with Padding 1:
// cluster 0's entry is 7 and its data lies at byte 4096.
test::ParallelsPlan padded_plan() {
  test::ParallelsPlan p;
  p.cylinders = 2;
  p.heads = 16;
  p.cluster_sectors = 8;
  p.entries = 125;
  p.disk_sectors = 1000;
  p.data_sector = 8;
  p.padding = 1;
  p.stored = {0, 3};
  return p;
}

TEST(ParallelsBundle, SparseStorageWithPadding) {
  const Bundle b;
  split_raw(b);
  const Bytes sparse = test::parallels_file(padded_plan());
  ASSERT_EQ(test::parallels_entry(sparse, 0), 7u);
  b.write("a.hds", sparse);
  b.write("DiskDescriptor.xml",
          test::bundle_descriptor(2000, {{0, 1000, "Compressed", "a.hds"}, {1000, 2000, "Plain", "b.raw"}}, 1));
  ImageHandle handle;
  ASSERT_EQ(open_at(b.path("DiskDescriptor.xml"), false, handle), kOk);
  Bytes two(2 * 4096);
  ASSERT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(two.size()), two.data()), kOk);
  EXPECT_EQ(two[0], sparse[4096]);
  EXPECT_EQ(two[4095], sparse[8191]);
  EXPECT_EQ(two[4096], 0) << "cluster 1 is a hole";
  ASSERT_EQ(image_read(handle, 3 * 4096 + 512, 512, two.data()), kOk);
  EXPECT_EQ(two[0], test::parallels_pattern(3, 512));
  // A write across both storages: the sparse one grows by a cluster whose
  // entry leaves the padding out, the raw one is written in place.
  Bytes data(4096, 0x3C);
  ASSERT_EQ(image_write(handle, 998 * 512, static_cast<std::uint32_t>(data.size()), data.data()), kOk);
  image_close(handle);
  const Bytes grown = test::read_file(b.path("a.hds"));
  ASSERT_EQ(grown.size(), sparse.size() + 4096);
  EXPECT_EQ(test::parallels_entry(grown, 998 / 8), sparse.size() / 512 - 1);
  EXPECT_EQ(grown[sparse.size() + (998 % 8) * 512], 0x3C);
  const Bytes raw = test::read_file(b.path("b.raw"));
  EXPECT_TRUE(std::all_of(raw.begin(), raw.begin() + 3072, [](std::uint8_t v) { return v == 0x3C; }));
  EXPECT_EQ(raw[3072], test::sector_pattern(2000)[(1000 + 6) * 512]);

  ASSERT_EQ(open_at(b.path("DiskDescriptor.xml"), true, handle), kOk);
  Bytes back(data.size());
  ASSERT_EQ(image_read(handle, 998 * 512, static_cast<std::uint32_t>(back.size()), back.data()), kOk);
  EXPECT_EQ(back, data);
  image_close(handle);
}

TEST(ParallelsBundle, SparseStorageRules) {
  struct Case {
    const char* name;
    void (*damage)(Bytes&);
    ResultCode rc;
  } cases[] = {
      {"as made", [](Bytes&) {}, kOk},
      {"no cylinders", [](Bytes& f) { store_le32(&f[24], 0); }, kErrFormat},
      {"no heads", [](Bytes& f) { store_le32(&f[20], 0); }, kErrFormat},
      {"no disk sectors", [](Bytes& f) { store_le32(&f[36], 0); }, kErrFormat},
      // Bytes past the clusters, as a stopped add of a cluster leaves them.
      {"one byte more", [](Bytes& f) { f.push_back(0); }, kOk},
      {"one byte less", [](Bytes& f) { f.pop_back(); }, kErrFormat},
      {"bad magic", [](Bytes& f) { f[0] = 'w'; }, kErrFormat},
  };
  for (const Case& c : cases) {
    const Bundle b;
    split_raw(b);
    Bytes sparse = test::parallels_file(padded_plan());
    c.damage(sparse);
    b.write("a.hds", sparse);
    b.write("DiskDescriptor.xml",
            test::bundle_descriptor(2000, {{0, 1000, "Compressed", "a.hds"}, {1000, 2000, "Plain", "b.raw"}}, 1));
    ImageHandle handle;
    EXPECT_EQ(open_bundle(b.path("DiskDescriptor.xml"), true, handle), c.rc) << c.name;
    image_close(handle);
  }
}

// ---- With the peers ----

Bytes load(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// disk.img: 24 MiB, one FAT16 partition from sector 2048 holding files,
// split at sector 20000 (inside the volume) into a qemu-img Parallels file
// and a raw file, with the bundle's descriptor and its marker disk.hdd.
std::string make_bundle(const test::TempDir& dir) {
  return "set -e; cd " + test::shell_quote(dir.path()) +
         "; truncate -s 24M disk.img"
         "; echo 'start=2048, size=40000, type=6' | sfdisk -q disk.img"
         "; mkfs.fat -C -F 16 vol.img 20000 >/dev/null"
         "; head -c 9000000 /dev/urandom > big.bin; echo hello > hello.txt"
         "; export MTOOLS_SKIP_CHECK=1; mmd -i vol.img ::DOCS"
         "; mcopy -i vol.img big.bin ::BIG.BIN; mcopy -i vol.img hello.txt ::DOCS/HELLO.TXT"
         "; mcopy -i vol.img hello.txt ::DOCS/GONE.TXT"
         "; dd if=vol.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"
         "; mkdir b.hdd; head -c 4096 /dev/zero > b.hdd/b.hdd"
         "; dd if=disk.img of=first.raw bs=512 count=20000 status=none"
         "; qemu-img convert -f raw -O parallels first.raw 'b.hdd/b.hdd.0.{5fbaabe3}.hds'; rm first.raw"
         "; dd if=disk.img of=b.hdd/second.raw bs=512 skip=20000 status=none"
         "; head -c 3000000 /dev/urandom > new.txt; cp hello.txt 'Long name file.text'";
}

TEST(ParallelsBundlePeers, QemuFileAndRawFile) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("fsck.fat");
  RVX_REQUIRE_TOOL("mcopy");
  test::TempDir dir;
  const auto made = test::run_shell(make_bundle(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  test::write_file(dir.file("b.hdd/DiskDescriptor.xml"),
                   test::bundle_descriptor(49152, {{0, 20000, "Compressed", "b.hdd.0.{5fbaabe3}.hds"},
                                                   {20000, 49152, "Plain", "second.raw"}}));
  const std::string marker = dir.file("b.hdd/b.hdd");
  const std::string sparse = dir.file("b.hdd/b.hdd.0.{5fbaabe3}.hds");

  ImageHandle handle;
  ASSERT_EQ(open_at(marker, true, handle), kOk);
  Bytes disk(49152 * 512);
  ASSERT_EQ(image_read(handle, 0, static_cast<std::uint32_t>(disk.size()), disk.data()), kOk);
  EXPECT_TRUE(disk == load(dir.file("disk.img")));
  image_close(handle);

  const Bytes sparse_before = load(sparse);
  ASSERT_EQ(test::run_shell("mkdir -p " + test::shell_quote(dir.file("got"))).exit_code, 0);
  const auto got = test::run_rvx({"G", marker, "0", dir.file("got")});
  EXPECT_EQ(got.exit_code, 0) << got.out;
  EXPECT_TRUE(load(dir.file("got/BIG.BIN")) == load(dir.file("big.bin")));
  const auto bg = test::run_rvx({"BG", dir.file("b.hdd/DiskDescriptor.xml"), "0", dir.file("part.bin")});
  EXPECT_EQ(bg.exit_code, 0) << bg.out;
  EXPECT_TRUE(load(dir.file("part.bin")) == load(dir.file("vol.img")));
  EXPECT_TRUE(load(sparse) == sparse_before) << "read-only commands leave the files as they were";

  EXPECT_EQ(test::run_rvx({"P", marker, "0", dir.file("new.txt")}).exit_code, 0);
  EXPECT_EQ(test::run_rvx({"PL", marker, "0", dir.file("Long name file.text"), "\\DOCS"}).exit_code, 0);
  EXPECT_EQ(test::run_rvx({"D", marker, "0", "\\DOCS\\GONE.TXT"}).exit_code, 0);
  const auto checked = test::run({"qemu-img", "check", "-f", "parallels", sparse});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  const std::string script = "set -e; cd " + test::shell_quote(dir.path()) +
                             "; qemu-img convert -f parallels -O raw 'b.hdd/b.hdd.0.{5fbaabe3}.hds' out.raw"
                             "; cat b.hdd/second.raw >> out.raw"
                             "; dd if=out.raw of=out.vol bs=512 skip=2048 count=40000 status=none"
                             "; fsck.fat -n out.vol"
                             "; export MTOOLS_SKIP_CHECK=1; mcopy -n -i out.vol ::NEW.TXT m_new.txt"
                             "; mcopy -n -i out.vol ::BIG.BIN m_big.bin"
                             "; mdir -i out.vol ::DOCS > docs.txt; ! mdir -i out.vol ::DOCS/GONE.TXT";
  const auto peer = test::run_shell(script);
  ASSERT_EQ(peer.exit_code, 0) << peer.out << peer.err;
  EXPECT_TRUE(load(dir.file("m_new.txt")) == load(dir.file("new.txt")));
  EXPECT_TRUE(load(dir.file("m_big.bin")) == load(dir.file("big.bin")));
  const Bytes docs = load(dir.file("docs.txt"));
  EXPECT_NE(std::string(docs.begin(), docs.end()).find("Long name file.text"), std::string::npos);
}

}  // namespace
}  // namespace rvx
