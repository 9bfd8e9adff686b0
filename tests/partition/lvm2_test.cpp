// LVM2 physical volumes on generated disks: the metadata parser on its own,
// the label and headers one field broken at a time, the layout rules, and
// the logical volumes in the PC/AT list from MBR and extended partitions.
#include "partition/lvm2.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "partition/partition_table.h"
#include "support/lvm2_builder.h"
#include "support/memory_image.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::Lvm2Builder;

// The span borrows the string's buffer and leaves out its terminating NUL, so the string must
// outlive it. In parse the text is a reference that stays valid until the parser has returned.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Results come back two ways: the refusal is the return value and the groups land in out. The
// tests compare the refusal exactly, so a text must break one rule before any other.
Lvm2Refusal parse(const std::string& text, Lvm2Metadata& out) { return parse_lvm2_metadata(bytes_of(text), out); }

// ---- The metadata text ------------------------------------------------------

TEST(Lvm2Metadata, ParsesTheToolsForm) {
  // The builder's other defaults stay in force: pe_start 2048, 64 extents and two volumes. Its
  // default extent size is 8 sectors, which the disk tests further down count on.
  Lvm2Builder b;
  b.extent_size = 8192;
  Lvm2Metadata m;
  ASSERT_EQ(parse(b.metadata_text(), m), Lvm2Refusal::None);
  ASSERT_EQ(m.groups.size(), 1u);
  const Lvm2VolumeGroup& g = m.groups[0];
  EXPECT_EQ(g.name, "vg0");
  EXPECT_EQ(g.extent_size, 8192u);
  ASSERT_EQ(g.physical_volumes.size(), 1u);
  EXPECT_EQ(g.physical_volumes[0].name, "pv0");
  EXPECT_EQ(g.physical_volumes[0].id, "Dwm6d3-ABO3-lURp-cDTc-FJom-ASVr-1wyUII");
  EXPECT_EQ(g.physical_volumes[0].pe_start, 2048u);
  EXPECT_EQ(g.physical_volumes[0].pe_count, 64u);
  ASSERT_EQ(g.logical_volumes.size(), 2u);
  EXPECT_EQ(g.logical_volumes[1].name, "lvb");
  ASSERT_EQ(g.logical_volumes[1].segments.size(), 1u);
  // The second volume follows the first without a gap: lva takes extents 0 to 3, so the stripe of
  // lvb starts at extent 4 and runs for 8 extents.
  const Lvm2Segment& s = g.logical_volumes[1].segments[0];
  EXPECT_EQ(s.extent_count, 8u);
  EXPECT_EQ(s.type, "striped");
  EXPECT_EQ(s.stripe_count, 1u);
  ASSERT_EQ(s.stripes.size(), 1u);
  EXPECT_EQ(s.stripes[0].volume, "pv0");
  EXPECT_EQ(s.stripes[0].start_extent, 4u);
}

// A group in the smallest form the grammar takes, with one thing changed
// per case.
std::string group(const std::string& group_body, const std::string& lv_body = "segment_count = 0") {
  // Both arguments are pasted in as raw text. Because lv_body sits between the braces of lv, a
  // body may close lv and open a sibling: "segment_count = 0 } lv { segment_count = 0" yields two
  // volumes of one name, and the closing braces added here still balance.
  return "vg { extent_size = 8 " + group_body +
         " physical_volumes { pv0 { id = \"x\" dev_size = 1 pe_start = 0 pe_count = 1 } }"
         " logical_volumes { lv { " +
         lv_body + " } } }\nversion = 1\n";
}
// The seg brace is left open on purpose. Each user adds stripe_count, stripes where wanted, and
// the closing brace, while group() closes the levels above it.
const std::string kSegment = "segment_count = 1 seg { start_extent = 0 extent_count = 1 type = \"striped\" ";

TEST(Lvm2Metadata, GrammarCases) {
  struct Case {
    const char* name;
    std::string text;
    Lvm2Refusal want;
  };
  // The parser judges form and leaves layout to lvm2_linear_volumes, so a group with nothing but
  // extent_size passes. Some inputs sit right at an edge: 4294967296 is one more than 32 bits
  // hold, and the trail bytes 0x7D and 0x5D are '}' and ']' in ASCII. An odd number of stripes
  // items gives BadValue, not StripeCount, since a name has lost its start extent.
  const Case cases[] = {
      {"smallest group", group(""), Lvm2Refusal::None},
      {"comments and bare words", "# top\nvg { extent_size = 8 # size\n format = lvm2 }\nversion = 1 # end",
       Lvm2Refusal::None},
      {"empty value at the end", "version = 1\ndescription =", Lvm2Refusal::None},
      {"Shift_JIS trail byte that looks like a brace", "description = \"\x83\x7D\x83\x5D\"\nversion = 1",
       Lvm2Refusal::None},
      {"stripes of bare names", group("", kSegment + "stripe_count = 1 stripes = [pv0, 0] }"), Lvm2Refusal::None},
      {"no version", "vg { extent_size = 8 }", Lvm2Refusal::MissingSetting},
      {"group without extent_size", "vg { }\nversion = 1", Lvm2Refusal::MissingSetting},
      {"physical volume without pe_count",
       "vg { extent_size = 8 physical_volumes { pv0 { id = \"x\" dev_size = 1 pe_start = 0 } } }\nversion = 1",
       Lvm2Refusal::MissingSetting},
      {"segment without stripes", group("", kSegment + "stripe_count = 0 }"), Lvm2Refusal::MissingSetting},
      {"name with a dash", group("", "segment_count = 0 } lv-b { segment_count = 0"), Lvm2Refusal::Syntax},
      {"setting given twice", group("seqno = 1 seqno = 2"), Lvm2Refusal::Duplicate},
      {"two volumes of one name", group("", "segment_count = 0 } lv { segment_count = 0"), Lvm2Refusal::Duplicate},
      {"unknown setting", group("colour = 1"), Lvm2Refusal::UnknownName},
      {"unknown section in a group", group("tags { }"), Lvm2Refusal::UnknownName},
      {"section inside a segment", group("", kSegment + "stripe_count = 0 stripes = [] deeper { } }"),
       Lvm2Refusal::UnknownName},
      {"setting in a volume list", "vg { extent_size = 8 logical_volumes { x = 1 } }\nversion = 1",
       Lvm2Refusal::UnknownName},
      {"value starting with a second =", "version == 1", Lvm2Refusal::Syntax},
      {"bare word with =", "version = 1=2", Lvm2Refusal::Syntax},
      {"bare word with a quote", "version = 1\ncontents = a\"b", Lvm2Refusal::Syntax},
      {"quote across a line end", "version = 1\ncontents = \"a\nb\"", Lvm2Refusal::Syntax},
      {"unterminated quote", "version = 1\ncontents = \"a", Lvm2Refusal::Syntax},
      {"unclosed section", "version = 1\nvg { extent_size = 8", Lvm2Refusal::Syntax},
      {"closing brace at the top", "version = 1 }", Lvm2Refusal::Syntax},
      {"array without its end", "version = 1\nflags = [\"a\", ", Lvm2Refusal::Syntax},
      {"array with an empty item", "version = 1\nflags = [\"a\",, \"b\"]", Lvm2Refusal::Syntax},
      {"number too large", "version = 4294967296", Lvm2Refusal::BadNumber},
      {"quoted number", "version = \"1\"", Lvm2Refusal::BadNumber},
      {"signed number", "version = -1", Lvm2Refusal::BadNumber},
      {"segment_count differs",
       group("",
             "segment_count = 2 seg { start_extent = 0 extent_count = 1 type = "
             "\"striped\" stripe_count = 1 stripes = [\"pv0\", 0] }"),
       Lvm2Refusal::SegmentCount},
      {"stripe_count differs", group("", kSegment + "stripe_count = 2 stripes = [\"pv0\", 0] }"),
       Lvm2Refusal::StripeCount},
      {"stripes ending after a name", group("", kSegment + "stripe_count = 1 stripes = [\"pv0\", 0, \"pv1\"] }"),
       Lvm2Refusal::BadValue},
      {"stripe start quoted", group("", kSegment + "stripe_count = 1 stripes = [\"pv0\", \"0\"] }"),
       Lvm2Refusal::BadNumber},
      {"five stripes", group("", kSegment + "stripe_count = 5 stripes = [a, 0, b, 0, c, 0, d, 0, e, 0] }"),
       Lvm2Refusal::TooMany},
      {"five groups",
       "a { extent_size = 1 } b { extent_size = 1 } c { extent_size = 1 } d { extent_size = 1 } "
       "e { extent_size = 1 }\nversion = 1",
       Lvm2Refusal::TooMany},
      {"five logical volumes",
       "vg { extent_size = 8 logical_volumes { a { segment_count = 0 } b { segment_count = 0 } c { segment_count = 0 }"
       " d { segment_count = 0 } e { segment_count = 0 } } }\nversion = 1",
       Lvm2Refusal::TooMany},
  };
  for (const Case& c : cases) {
    // A new object per case keeps the groups of an accepted text from showing up in the check of a
    // later refusal.
    Lvm2Metadata m;
    EXPECT_EQ(parse(c.text, m), c.want) << c.name;
    // A refusal must not leave half a result. In "no version" the group is complete before the end
    // of the text shows that the setting is absent, and even then groups has to be empty.
    if (c.want != Lvm2Refusal::None) {
      EXPECT_TRUE(m.groups.empty()) << c.name;
    }
  }
}

TEST(Lvm2Metadata, DeepNestingAndSizeLimit) {
  // Sections inside sections far past the levels: refused at the first
  // level that takes none, without recursing further.
  std::string deep = "version = 1\n";
  // The text is 12 + 600 * 3 = 1812 bytes, below the size limit, so the nesting is what gets
  // refused. The first s is taken as a group and the second is a section that a group does not
  // know, which is found long before the unclosed braces at the end.
  for (int i = 0; i < 600; ++i) deep += "s {";
  Lvm2Metadata m;
  EXPECT_EQ(parse(deep, m), Lvm2Refusal::UnknownName);
  // The fixed parts take 29 bytes: 12 for the version line, 15 up to and including the opening
  // quote, and 2 for the closing quote and line end. With 2019 filler characters the text is
  // exactly 2048 bytes.
  std::string big = "version = 1\ndescription = \"" + std::string(2048 - 29, 'x') + "\"\n";
  ASSERT_EQ(big.size(), 2048u);
  EXPECT_EQ(parse(big, m), Lvm2Refusal::None);
  // A leading space means nothing to the grammar, so the one thing that changes is the length, now
  // 2049. The refusal is TextPlace, the same one the disk reader gives for a text of that size.
  big.insert(big.begin(), ' ');
  EXPECT_EQ(parse(big, m), Lvm2Refusal::TextPlace);
}

// ---- The layout rules ----------------------------------------------------------

std::array<std::uint8_t, kLvm2IdBytes> label_id(const std::string& id) {
  std::array<std::uint8_t, kLvm2IdBytes> out{};
  // The label form is a fixed array with no terminator. The id must have at least kLvm2IdBytes
  // characters, or copy_n would read past the end of the string.
  std::copy_n(id.begin(), kLvm2IdBytes, out.begin());
  return out;
}

TEST(Lvm2Layout, LinearVolumesAndTheirRefusals) {
  // With pe_start 2048, extents of 8192 sectors and a stripe from extent 10,
  // the volume starts 83968 sectors into the physical volume.
  Lvm2Builder b;
  // All three values are set here because the case table below depends on them: 20 extents in the
  // physical volume, lva in extents 10 and 11, lvb in extents 0 to 2.
  b.extent_size = 8192;
  b.pe_count = 20;
  // The volumes are listed against their order on the disk. The result must keep the order of the
  // metadata, so lva comes first although it starts later.
  b.volumes = {{"lva", 10, 2}, {"lvb", 0, 3}};
  // This is the smallest size that holds the physical volume: 2048 + 20 * 8192 = 165888 sectors.
  const std::uint64_t sectors = 2048 + 20 * 8192;
  Lvm2Metadata m;
  ASSERT_EQ(parse(b.metadata_text(), m), Lvm2Refusal::None);
  std::vector<Lvm2Volume> volumes;
  ASSERT_EQ(lvm2_linear_volumes(m, label_id(b.label_id), sectors, volumes), Lvm2Refusal::None);
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].name, "lva");
  EXPECT_EQ(volumes[0].start, 83968u);
  EXPECT_EQ(volumes[0].count, 2u * 8192);
  EXPECT_EQ(volumes[1].start, 2048u);
  EXPECT_EQ(volumes[1].count, 3u * 8192);
  // One sector less is refused although the volumes end at extent 12. All of pe_count has to fit
  // in the partition, not just the extents in use.
  EXPECT_EQ(lvm2_linear_volumes(m, label_id(b.label_id), sectors - 1, volumes), Lvm2Refusal::ExtentRange);

  struct Case {
    const char* name;
    // A plain function pointer is enough, because lambdas without captures convert to it. A change
    // that needs a local variable would not compile here.
    void (*change)(Lvm2Metadata&);
    Lvm2Refusal want;
  };
  // Each change starts from metadata that passes. With lva at extent 10, a count of 11 ends at 21,
  // past the 20 extents. Moving lvb to extent 11 puts it in 11 to 13, still inside the volume, so
  // the refusal comes from sharing extent 11 with lva. The id needs its dashes in the metadata,
  // and the segment type is compared with regard to case.
  const Case cases[] = {
      {"two groups", [](Lvm2Metadata& x) { x.groups.push_back(x.groups[0]); }, Lvm2Refusal::GroupShape},
      {"two physical volumes",
       [](Lvm2Metadata& x) { x.groups[0].physical_volumes.push_back(x.groups[0].physical_volumes[0]); },
       Lvm2Refusal::GroupShape},
      {"id differs in its last character", [](Lvm2Metadata& x) { x.groups[0].physical_volumes[0].id.back() = 'J'; },
       Lvm2Refusal::IdMismatch},
      {"id without its dashes",
       [](Lvm2Metadata& x) { x.groups[0].physical_volumes[0].id = "Dwm6d3ABO3lURpcDTcFJomASVr1wyUII"; },
       Lvm2Refusal::IdMismatch},
      {"two segments",
       [](Lvm2Metadata& x) {
         // The reference matters: without it the push would go into a copy of the list and the
         // metadata would stay valid.
         auto& s = x.groups[0].logical_volumes[0].segments;
         s.push_back(s[0]);
       },
       Lvm2Refusal::SegmentShape},
      {"segment not from extent 0",
       [](Lvm2Metadata& x) { x.groups[0].logical_volumes[0].segments[0].start_extent = 1; }, Lvm2Refusal::SegmentShape},
      {"mirrored type", [](Lvm2Metadata& x) { x.groups[0].logical_volumes[0].segments[0].type = "Striped"; },
       Lvm2Refusal::SegmentShape},
      {"stripe on another volume",
       [](Lvm2Metadata& x) { x.groups[0].logical_volumes[0].segments[0].stripes[0].volume = "pv1"; },
       Lvm2Refusal::StripeName},
      {"extents past the volume's",
       [](Lvm2Metadata& x) { x.groups[0].logical_volumes[0].segments[0].extent_count = 11; }, Lvm2Refusal::ExtentRange},
      {"volumes sharing extents",
       [](Lvm2Metadata& x) { x.groups[0].logical_volumes[1].segments[0].stripes[0].start_extent = 11; },
       Lvm2Refusal::ExtentRange},
      {"no extents", [](Lvm2Metadata& x) { x.groups[0].logical_volumes[0].segments[0].extent_count = 0; },
       Lvm2Refusal::ExtentRange},
      {"extent size 0", [](Lvm2Metadata& x) { x.groups[0].extent_size = 0; }, Lvm2Refusal::ExtentRange},
  };
  for (const Case& c : cases) {
    // The change is made on a copy, so the next case again starts from the accepted metadata in m.
    Lvm2Metadata changed = m;
    c.change(changed);
    EXPECT_EQ(lvm2_linear_volumes(changed, label_id(b.label_id), sectors, volumes), c.want) << c.name;
    EXPECT_TRUE(volumes.empty()) << c.name;  // a refused layout hands out nothing
  }
}

// ---- Volumes on a disk ----------------------------------------------------------

constexpr std::uint32_t kDiskSectors = 8192;
// The partition covers sectors 2048 to 6143. The builder's default group needs 2048 + 64 * 8 =
// 2560 of its 4096 sectors, so there is room to spare and a refusal comes from the field a test
// breaks.
constexpr std::uint32_t kPvStart = 2048;
constexpr std::uint32_t kPvSectors = 4096;

// Slots 0 to 3 fit: slot 3 starts at byte 494 and ends right before the signature at 510. The
// bytes not set here, such as the boot indicator, keep their values. The signature is written on
// every call, so a record with one entry is already complete.
void put_mbr_entry(std::uint8_t* record, int slot, std::uint8_t type, std::uint32_t start, std::uint32_t count) {
  std::uint8_t* e = record + 446 + slot * 16;
  e[4] = type;
  store_le32(e + 8, start);
  store_le32(e + 12, count);
  record[510] = 0x55;
  record[511] = 0xAA;
}

// Tests edit the bytes through at(), volume() and area(), then call open() and read. As handle is
// declared after memory, it is destroyed first.
struct LvmDisk {
  std::shared_ptr<MemoryStream> memory = std::make_shared<MemoryStream>(std::vector<std::uint8_t>(kDiskSectors * 512));
  ImageHandle handle;

  // There is no bounds check, so the offset must stay below kDiskSectors * 512.
  std::uint8_t* at(std::uint64_t offset) { return memory->bytes.data() + offset; }
  // The label sits in the second sector of the volume by default, at volume() + 512, with the
  // physical volume header 32 bytes into it.
  std::uint8_t* volume() { return at(std::uint64_t{kPvStart} * 512); }
  // The metadata area begins 4096 bytes into the volume. Its header fills the first 512 bytes, and
  // the metadata text starts right after it, at area() + 512.
  std::uint8_t* area() { return volume() + 4096; }

  explicit LvmDisk(const Lvm2Builder& b = {}) {
    // The ordinary partitions in slots 0 and 2 frame the LVM one, so a test can see what the
    // reader keeps before it and appends after it. Their ranges, 63 to 1062 and 7000 to 7999, stay
    // clear of the volume.
    put_mbr_entry(at(0), 0, 0x06, 63, 1000);
    put_mbr_entry(at(0), 1, 0x8E, kPvStart, kPvSectors);
    put_mbr_entry(at(0), 2, 0x0B, 7000, 1000);
    b.write(volume(), std::uint64_t{kPvSectors} * 512);
  }
  ImageHandle& open() {
    // Closing and resetting the type first lets a test call open() several times on one disk. The
    // check below is an EXPECT because ASSERT macros return without a value and cannot be used in
    // a function that returns one.
    image_close(handle);
    handle.type = kImageNone;
    EXPECT_EQ(test::open_memory_image(handle, memory, test::sector_geometry(kDiskSectors), 0, true), kOk);
    return handle;
  }
};

TEST(Lvm2Volumes, AppendedInPlaceOfTheirMbrPartition) {
  LvmDisk disk;
  std::vector<PcAtPartitionEntry> entries;
  ASSERT_EQ(read_pcat_partitions(disk.open(), 0, kMaxPartitions, entries), kOk);
  ASSERT_EQ(entries.size(), 4u);
  // Extents start pe_start sectors into the partition, so the first is at 2048 + 2048 = 4096. That
  // puts lva at 4096 with 32 sectors and lvb at 4128 with 64.
  const std::uint64_t first_extent = kPvStart + 2048;
  EXPECT_EQ(entries[0].type, 0x06);
  // The type byte is 0x00 and not 0x8E: the entry stands for a logical volume, and the partition
  // around it does not appear in the list.
  EXPECT_EQ(entries[1].type, 0x00);
  EXPECT_EQ(entries[1].start_sector, first_extent);
  EXPECT_EQ(entries[1].sector_count, 4u * 8);
  EXPECT_EQ(entries[2].start_sector, first_extent + 4 * 8);
  EXPECT_EQ(entries[2].sector_count, 8u * 8);
  EXPECT_EQ(entries[3].type, 0x0B);

  // The maximum stops inside the volume group.
  ASSERT_EQ(read_pcat_partitions(disk.open(), 0, 2, entries), kOk);
  // One ordinary partition and the first logical volume use up the maximum of 2. The limit counts
  // list entries, not MBR slots, so a group may be cut in the middle.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].start_sector, first_extent);
}

TEST(Lvm2Volumes, InsideAnExtendedPartition) {
  LvmDisk disk;
  // The four entries of the constructor are wiped, 4 * 16 = 64 bytes, while the signature behind
  // them stays. The volume itself is not moved.
  std::fill_n(disk.at(446), 64, 0);
  put_mbr_entry(disk.at(0), 0, 0x05, 1024, kDiskSectors - 1024);
  // The logical drive's start is relative to its own record at 1024.
  put_mbr_entry(disk.at(1024 * 512), 0, 0x8E, kPvStart - 1024, kPvSectors);
  std::vector<PcAtPartitionEntry> entries;
  ASSERT_EQ(read_pcat_partitions(disk.open(), 0, kMaxPartitions, entries), kOk);
  ASSERT_EQ(entries.size(), 2u);
  // The start adds up in three steps: the record at 1024, the relative start of 1024 that leads to
  // the volume at 2048, and pe_start, giving 4096 as in the plain MBR test.
  EXPECT_EQ(entries[0].start_sector, kPvStart + 2048u);
  EXPECT_EQ(entries[1].sector_count, 64u);
}

TEST(Lvm2Volumes, LabelInAnyOfTheFirstFourSectors) {
  for (const std::uint32_t sector : {0u, 1u, 2u, 3u}) {
    Lvm2Builder b;
    b.label_sector = sector;
    LvmDisk disk(b);
    std::vector<PcAtPartitionEntry> entries;
    // It starts as a refusal so that None afterwards proves the reader wrote it on success. The
    // refusal tests start from None for the same reason.
    Lvm2Refusal why = Lvm2Refusal::NoLabel;
    EXPECT_EQ(read_lvm2_volumes(disk.open(), kPvStart, kPvSectors, kMaxPartitions, entries, &why), kOk) << sector;
    EXPECT_EQ(why, Lvm2Refusal::None);
    EXPECT_EQ(entries.size(), 2u) << sector;
  }
}

// Each case breaks one field of a good volume; the checksums that cover the
// field are made good again unless the case is about them.
TEST(Lvm2Volumes, StructureRefusals) {
  struct Case {
    const char* name;
    void (*change)(LvmDisk&);
    Lvm2Refusal want;
  };
  // The label checksum at byte 16 covers what follows it, from byte 20 to the end of the sector:
  // 512 - 20 = 492 bytes. Without a new checksum a changed field would be refused as NoLabel
  // before its own rule is reached.
  const auto reseal_label = [](LvmDisk& d) {
    std::uint8_t* label = d.volume() + 512;
    store_le32(label + 16, test::lvm2_checksum(label + 20, 492));
  };
  // The case lambdas must not capture, or they would not convert to function pointers. A static
  // local can be used without a capture, hence this second name.
  static const auto reseal = reseal_label;
  const Case cases[] = {
      {"label says sector 0 while in sector 1",
       [](LvmDisk& d) {
         store_le64(d.volume() + 512 + 8, 0);
         reseal(d);
       },
       Lvm2Refusal::NoLabel},
      {"label sector with a high word",
       [](LvmDisk& d) {
         // The low 32 bits are 1, the right sector. The label is refused only if all 64 bits are
         // compared.
         store_le64(d.volume() + 512 + 8, 0x100000001ull);
         reseal(d);
       },
       Lvm2Refusal::NoLabel},
      {"label checksum", [](LvmDisk& d) { d.volume()[512 + 100] ^= 1; }, Lvm2Refusal::NoLabel},
      {"label type",
       [](LvmDisk& d) {
         d.volume()[512 + 31] = '2';
         reseal(d);
       },
       Lvm2Refusal::NoLabel},
      {"header past the sectors read",
       [](LvmDisk& d) {
         // The offset counts from the label, so the header would start at 512 + 1500 = 2012. The
         // four label sectors end at 2048, before the data area list that begins 40 bytes into the
         // header.
         store_le32(d.volume() + 512 + 20, 1500);
         reseal(d);
       },
       Lvm2Refusal::PvHeaderPlace},
      {"no data area",
       [](LvmDisk& d) {
         // Area lists are made of 16-byte pairs of offset and size, and a pair with offset 0 ends
         // the list. Clearing the first pair, at byte 40 of the header, leaves an empty list.
         store_le64(d.volume() + 512 + 32 + 40, 0);
         reseal(d);
       },
       Lvm2Refusal::PvDataArea},
      {"second data area",
       [](LvmDisk& d) {
         // Byte 56 holds the pair that ends the data list. An offset other than 0 turns it into a
         // second area.
         store_le64(d.volume() + 512 + 32 + 56, 1 << 20);
         reseal(d);
       },
       Lvm2Refusal::PvDataArea},
      {"second metadata area",
       [](LvmDisk& d) {
         // The metadata list begins at byte 72 of the header, so its ending pair is at 88 and is
         // overwritten in the same way.
         store_le64(d.volume() + 512 + 32 + 88, 1 << 20);
         reseal(d);
       },
       Lvm2Refusal::PvMetadataArea},
      {"metadata area past the partition",
       [](LvmDisk& d) {
         // The size of the metadata area is set to that of the whole partition. As the area starts
         // at byte 4096, it would end 4096 bytes too far.
         store_le64(d.volume() + 512 + 32 + 80, std::uint64_t{kPvSectors} * 512);
         reseal(d);
       },
       Lvm2Refusal::PvMetadataArea},
      {"area checksum", [](LvmDisk& d) { d.area()[300] ^= 1; }, Lvm2Refusal::AreaChecksum},
      {"area magic",
       [](LvmDisk& d) {
         d.area()[5] = 'l';
         Lvm2Builder::reseal_area(d.area());
       },
       Lvm2Refusal::AreaMagic},
      {"area version 2",
       [](LvmDisk& d) {
         store_le32(d.area() + 20, 2);
         Lvm2Builder::reseal_area(d.area());
       },
       Lvm2Refusal::AreaVersion},
      {"area start differs",
       [](LvmDisk& d) {
         // The area header repeats its own position, which is 4096 from the start of the volume. A
         // copy that says 8192 does not belong where it was found.
         store_le64(d.area() + 24, 8192);
         Lvm2Builder::reseal_area(d.area());
       },
       Lvm2Refusal::AreaPlace},
      {"no text offset",
       [](LvmDisk& d) {
         store_le64(d.area() + 40, 0);
         Lvm2Builder::reseal_area(d.area());
       },
       Lvm2Refusal::TextPlace},
      {"text of 2049 bytes",
       [](LvmDisk& d) {
         store_le64(d.area() + 48, 2049);
         Lvm2Builder::reseal_area(d.area());
       },
       Lvm2Refusal::TextPlace},
      {"text wrapping past the area's end",
       [](LvmDisk& d) {
         // The area is 1044480 bytes long, and the text would start 100 bytes before its end. A
         // text that continues at the front of the area is refused, not joined.
         store_le64(d.area() + 40, 1044480 - 100);
         Lvm2Builder::reseal_area(d.area());
       },
       Lvm2Refusal::TextPlace},
      {"text not Shift_JIS",
       [](LvmDisk& d) {
         // 0x81 opens a two-byte character, and a space is no valid second byte for it.
         d.area()[512 + 3] = 0x81;
         d.area()[512 + 4] = ' ';
       },
       Lvm2Refusal::TextEncoding},
      {"text cut by a NUL", [](LvmDisk& d) { d.area()[512 + 40] = 0; }, Lvm2Refusal::Syntax},
  };
  for (const Case& c : cases) {
    LvmDisk disk;
    c.change(disk);
    std::vector<PcAtPartitionEntry> entries;
    Lvm2Refusal why = Lvm2Refusal::None;
    EXPECT_EQ(read_lvm2_volumes(disk.open(), kPvStart, kPvSectors, kMaxPartitions, entries, &why), kErrLvm) << c.name;
    EXPECT_EQ(why, c.want) << c.name;
    EXPECT_TRUE(entries.empty()) << c.name;
    // Through the MBR the same code stops the list; what came before stays.
    EXPECT_EQ(read_pcat_partitions(disk.open(), 0, kMaxPartitions, entries), kErrLvm) << c.name;
    // The entry that stays is the partition in slot 0. The one in slot 2 is not reached, because
    // the error ends the walk over the slots.
    EXPECT_EQ(entries.size(), 1u) << c.name;
  }
}

TEST(Lvm2Volumes, TextOfTheLimitIsRead) {
  Lvm2Builder b;
  std::string text = b.metadata_text();
  // The padding is a comment, which the parser skips, so the volumes stay the same. The 3 stands
  // for "# " and the line end. The subtraction is unsigned, so the default text must not exceed
  // 2044 bytes.
  text += "# " + std::string(2047 - text.size() - 3, 'x') + "\n";
  ASSERT_EQ(text.size() + 1, 2048u);  // with its NUL
  b.text = text;
  LvmDisk disk(b);
  std::vector<PcAtPartitionEntry> entries;
  EXPECT_EQ(read_lvm2_volumes(disk.open(), kPvStart, kPvSectors, kMaxPartitions, entries), kOk);
  EXPECT_EQ(entries.size(), 2u);
}

TEST(Lvm2Volumes, ReadFailuresPassUp) {
  LvmDisk disk;
  std::vector<PcAtPartitionEntry> entries;
  // A physical volume that runs past the disk: its metadata cannot be read.
  EXPECT_EQ(read_lvm2_volumes(disk.open(), kDiskSectors - 2, kPvSectors, kMaxPartitions, entries), kErrUnsupported);
  disk.memory->fail_read_at = 2;  // the metadata area header
  // A failed read keeps its own code and is not reported as kErrLvm, so callers can tell a bad
  // disk from a refused structure.
  EXPECT_EQ(read_lvm2_volumes(disk.open(), kPvStart, kPvSectors, kMaxPartitions, entries), kErrRead);
  EXPECT_TRUE(entries.empty());
}

}  // namespace
}  // namespace rvx
