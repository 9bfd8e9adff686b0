// The partition-table readers on small generated disks: the bytes are
// written to a file and opened as a flat image of the given geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "image/flat_image.h"
#include "partition/partition_table.h"
#include "support/test_support.h"
#include "support/towns_table.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

// A disk image in memory that is opened through a temporary file.
class TestDisk {
 public:
  // The bytes start as zeros, so an untouched sector has no signature and no entries. Every disk
  // has 8 heads and 17 sectors per track, and the first cast keeps the size from being computed in
  // 32 bits.
  TestDisk(std::uint32_t sectors, std::uint32_t bytes_per_sector = 512)
      : bytes_(std::size_t{sectors} * bytes_per_sector), geometry_{sectors, 8, 17, bytes_per_sector} {}

  // Pointers from here and from sector() lead into the buffer, which never changes its size, so
  // they stay valid while the disk lives. The offset is not checked against the end.
  std::uint8_t* at(std::uint64_t offset) { return bytes_.data() + offset; }
  // Sector numbers follow the disk's own sector size: sector 1 is byte 512 on most disks here and
  // byte 1024 on the one built with 1024-byte sectors.
  std::uint8_t* sector(std::uint64_t n) { return at(n * geometry_.bytes_per_sector); }

  // Opens the current bytes; the handle stays valid while this object lives.
  ImageHandle& open() {
    // The file is written anew on each call, so a change to the bytes counts from the next open()
    // on. All calls return the same handle, and the earlier opening is closed before it is used
    // again.
    test::write_file(dir_.file("disk.img"), bytes_);
    image_close(handle_);
    handle_.type = kImageNone;
    EXPECT_EQ(open_flat_with_geometry(handle_, dir_.file("disk.img").c_str(), true, 0, geometry_), kOk);
    return handle_;
  }

 private:
  // Members are destroyed in reverse order, so the handle goes before the directory that holds its
  // file.
  test::TempDir dir_;
  std::vector<std::uint8_t> bytes_;
  DiskGeometry geometry_;
  ImageHandle handle_;
};

// ---- PC/AT ----------------------------------------------------------------

void put_signature(std::uint8_t* record) {
  // The two bytes close a 512-byte record. They are separate from the entry writer because a
  // record is recognised by them even when its slots are empty.
  record[510] = 0x55;
  record[511] = 0xAA;
}

void put_pcat_entry(std::uint8_t* record, int slot, std::uint8_t type, std::uint32_t start, std::uint32_t count) {
  std::uint8_t* e = record + 446 + slot * 16;
  // Slot 0 is marked active and the others are not, which gives the copied boot indicator a value
  // that a test can recognise.
  e[0] = slot == 0 ? 0x80 : 0x00;
  e[1] = 0x01;  // CHS bytes are copied, never examined
  e[4] = type;
  e[7] = 0xFE;
  // Start and count are little-endian 32-bit values. The start is written as given: whether it
  // counts from the disk, the record or the extended partition depends on where the record lies.
  store_le32(e + 8, start);
  store_le32(e + 12, count);
  put_signature(record);
}

struct Expected {
  std::uint8_t type;
  std::uint32_t start;
  std::uint32_t count;
};

void expect_entries(const std::vector<PcAtPartitionEntry>& got, const std::vector<Expected>& want) {
  // The sizes must match before the loop, since it indexes got by the length of want. A failing
  // ASSERT returns from this helper alone; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].start_sector, want[i].start);
    EXPECT_EQ(got[i].sector_count, want[i].count);
  }
}

TEST(PcAtPartitions, BlankFirstSectorIsOneWholeDiskEntry) {
  TestDisk disk(2048);
  std::vector<PcAtPartitionEntry> entries;
  ASSERT_EQ(read_pcat_partitions(disk.open(), 0, kMaxPartitions, entries), kOk);
  // Without a signature the disk counts as unpartitioned: one entry of type 0 from sector 0 over
  // all 2048 sectors. It is a success, not a format error.
  expect_entries(entries, {{0x00, 0, 2048}});
  EXPECT_STREQ(partition_type_name(entries[0].type), "UNKNOWN");
}

TEST(PcAtPartitions, EmptySlotsAreSkippedAndFieldsCopied) {
  TestDisk disk(2048);
  put_pcat_entry(disk.sector(0), 0, 0x06, 63, 500);
  // Slot 1 is left as zeros between two used slots. The list closes the gap, so this entry comes
  // back at index 1.
  put_pcat_entry(disk.sector(0), 2, 0x0B, 600, 1000);
  std::vector<PcAtPartitionEntry> entries;
  ASSERT_EQ(read_pcat_partitions(disk.open(), 0, kMaxPartitions, entries), kOk);
  expect_entries(entries, {{0x06, 63, 500}, {0x0B, 600, 1000}});
  EXPECT_EQ(entries[0].boot_indicator, 0x80);
  // Byte 1 of the entry is the first start CHS byte and byte 7 the last end CHS byte, so these two
  // checks pin both ends of the copied fields.
  EXPECT_EQ(entries[0].start_chs[0], 0x01);
  EXPECT_EQ(entries[0].end_chs[2], 0xFE);
}

TEST(PcAtPartitions, MaximumStopsTheList) {
  TestDisk disk(2048);
  put_pcat_entry(disk.sector(0), 0, 0x06, 63, 500);
  put_pcat_entry(disk.sector(0), 1, 0x0B, 600, 1000);
  std::vector<PcAtPartitionEntry> entries;
  ASSERT_EQ(read_pcat_partitions(disk.open(), 0, 1, entries), kOk);
  expect_entries(entries, {{0x06, 63, 500}});
  // The vector still holds the entry of the call before. A maximum of 0 is no error, but the list
  // has to be emptied.
  ASSERT_EQ(read_pcat_partitions(disk.open(), 0, 0, entries), kOk);
  EXPECT_TRUE(entries.empty());
}

// Logical drives are relative to their own record; links to the next record
// are relative to the start of the extended partition.
TEST(PcAtPartitions, ExtendedChainOffsets) {
  TestDisk disk(7000);
  put_pcat_entry(disk.sector(0), 0, 0x01, 1, 999);
  put_pcat_entry(disk.sector(0), 1, 0x05, 1000, 6000);
  put_pcat_entry(disk.sector(0), 2, 0x83, 500, 20);  // after the extended one in slot order
  // The drive's start counts from its own record: 1000 + 63 = 1063.
  put_pcat_entry(disk.sector(1000), 0, 0x06, 63, 4000);
  // The link counts from the extended partition at 1000, so 5000 leads to the record at 6000. The
  // drive there starts at 6000 + 63 = 6063.
  put_pcat_entry(disk.sector(1000), 1, 0x05, 5000, 900);
  put_pcat_entry(disk.sector(6000), 0, 0x0B, 63, 800);
  std::vector<PcAtPartitionEntry> entries;
  ASSERT_EQ(read_pcat_partitions(disk.open(), 0, kMaxPartitions, entries), kOk);
  // The drives of the chain take the place of the extended entry. They come before the 0x83
  // partition of slot 2, although that one starts earlier on the disk.
  expect_entries(entries, {{0x01, 1, 999}, {0x06, 1063, 4000}, {0x0B, 6063, 800}, {0x83, 500, 20}});
}

TEST(PcAtPartitions, DamagedChainsAreRefused) {
  struct Case {
    const char* name;
    void (*build)(TestDisk&);
  };
  // Types 0x05, 0x0F and 0x85 are all followed as extended partitions. In the first case sector
  // 1000 is still zeros and so has no signature.
  const Case cases[] = {
      {"record without signature", [](TestDisk& d) { put_pcat_entry(d.sector(0), 0, 0x0F, 1000, 100); }},
      {"record linking to itself",
       [](TestDisk& d) {
         put_pcat_entry(d.sector(0), 0, 0x05, 1000, 100);
         put_pcat_entry(d.sector(1000), 0, 0x06, 1, 10);
         // A link of 0 means the start of the extended partition, sector 1000, which is this same
         // record.
         put_pcat_entry(d.sector(1000), 1, 0x05, 0, 100);
       }},
      {"two records linking to each other",
       [](TestDisk& d) {
         put_pcat_entry(d.sector(0), 0, 0x85, 1000, 100);
         put_pcat_entry(d.sector(1000), 0, 0x06, 1, 10);
         // The link of 50 leads to sector 1050, and the record there links back with 0 to sector
         // 1000. Comparing a record with just the one before it would not catch this loop.
         put_pcat_entry(d.sector(1000), 1, 0x05, 50, 100);
         put_pcat_entry(d.sector(1050), 0, 0x06, 1, 10);
         put_pcat_entry(d.sector(1050), 1, 0x05, 0, 100);
       }},
      {"logical start past 32 bits",
       [](TestDisk& d) {
         put_pcat_entry(d.sector(0), 0, 0x05, 1000, 100);
         // The sum 1000 + 0xFFFFFF00 is 4294968040, more than 32 bits hold. Wrapped around it
         // would look like a valid start of 744.
         put_pcat_entry(d.sector(1000), 0, 0x06, 0xFFFFFF00u, 10);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDisk disk(1100);
    c.build(disk);
    std::vector<PcAtPartitionEntry> entries;
    EXPECT_EQ(read_pcat_partitions(disk.open(), 0, kMaxPartitions, entries), kErrFormat);
  }
}

// A chain of link-only records that never repeats still ends: it is bounded
// by the number of records visited, and it does not recurse.
TEST(PcAtPartitions, EndlessChainOfDistinctRecordsEnds) {
  constexpr std::uint32_t kRecords = 3000;
  // The two extra sectors are the MBR at 0 and sector 3001, to which the last record links.
  TestDisk disk(kRecords + 2);
  put_pcat_entry(disk.sector(0), 0, 0x05, 1, kRecords);
  // Record i links to 1 + i, the sector right behind it, and describes no drive. The list
  // therefore never grows, and the maximum number of entries cannot end the walk.
  for (std::uint32_t i = 1; i <= kRecords; ++i) put_pcat_entry(disk.sector(i), 0, 0x05, i, kRecords);
  std::vector<PcAtPartitionEntry> entries;
  EXPECT_EQ(read_pcat_partitions(disk.open(), 0, kMaxPartitions, entries), kErrFormat);
}

TEST(PcAtPartitions, ReadFailuresPassUp) {
  // A handle that was never opened gives an error code from the read, so callers need no check of
  // their own before the call.
  ImageHandle unopened;
  std::vector<PcAtPartitionEntry> entries;
  EXPECT_EQ(read_pcat_partitions(unopened, 0, kMaxPartitions, entries), kErrUnsupported);

  TestDisk disk(2048);  // an extended record beyond the end of the disk
  put_pcat_entry(disk.sector(0), 0, 0x05, 5000, 100);
  // The failed read keeps its own code. kErrFormat is for records that could be read but make no
  // sense.
  EXPECT_EQ(read_pcat_partitions(disk.open(), 0, kMaxPartitions, entries), kErrUnsupported);
}

TEST(PcAtPartitions, TypeNames) {
  // The names are compared character by character and go into the slot texts tested below. Type
  // 0x05 is followed as an extended partition and has no name of its own.
  const std::pair<std::uint8_t, const char*> names[] = {
      {0x01, "DOS FAT12"},    {0x04, "DOS FAT16(<32M)"}, {0x06, "DOS FAT16(32M-2G)"}, {0x07, "HPFS/NTFS"},
      {0x0B, "DOS FAT32"},    {0x0C, "DOS FAT32X"},      {0x0E, "DOS FAT16X"},        {0x82, "Soloris/Linux swap"},
      {0x83, "Linux ext2fs"}, {0x05, "UNKNOWN"},         {0xEE, "UNKNOWN"},
  };
  for (const auto& [type, name] : names) EXPECT_STREQ(partition_type_name(type), name) << int{type};
}

// ---- PC-98 ----------------------------------------------------------------

void put_pc98_entry(std::uint8_t* table, int slot, std::uint16_t start, std::uint16_t end, const char* name) {
  // An entry is 32 bytes, with the start cylinder at 10, the end cylinder at 14 and the name in
  // the second half. Sixteen of them fill a 512-byte sector.
  std::uint8_t* e = table + slot * 32;
  e[0] = 0xA0;
  e[1] = 0x91;
  store_le16(e + 10, start);
  store_le16(e + 14, end);
  // The name field is padded with spaces and has no terminator. A name of 16 characters fills it,
  // and a longer one is cut there.
  for (int i = 0; i < 16; ++i) e[16 + i] = ' ';
  for (int i = 0; name[i] != '\0' && i < 16; ++i) e[16 + i] = static_cast<std::uint8_t>(name[i]);
}

TEST(Pc98Partitions, BootMarkRule) {
  // The table is refused for one pattern: the second byte is 0xAA and the first is not 0x55. A
  // second byte of any other value tried here passes, whatever the first one is.
  const struct {
    std::uint8_t first, second;
    ResultCode rc;
  } cases[] = {{0x12, 0xAA, kErrFormat}, {0x12, 0x34, kOk}, {0x55, 0xAA, kOk}, {0x00, 0x00, kOk}, {0x55, 0x00, kOk}};
  for (const auto& c : cases) {
    TestDisk disk(400);
    // The mark is read at bytes 254 and 255, the end of the first 256 bytes, and not at 510 as on
    // PC/AT disks.
    disk.at(0)[254] = c.first;
    disk.at(0)[255] = c.second;
    put_pc98_entry(disk.sector(1), 0, 1, 10, "MS-DOS");
    std::vector<Pc98PartitionEntry> entries;
    EXPECT_EQ(read_pc98_partitions(disk.open(), 512, kMaxPartitions, entries), c.rc)
        << std::hex << int{c.first} << " " << int{c.second};
  }
}

TEST(Pc98Partitions, EntriesKeptAsReadInOrder) {
  TestDisk disk(400);
  put_pc98_entry(disk.sector(1), 0, 1, 100, "FIRST");
  put_pc98_entry(disk.sector(1), 2, 101, 200, "THIRD");
  std::uint8_t* name_only = disk.sector(1) + 5 * 32;  // everything zero but the name
  name_only[16] = 'N';
  std::vector<Pc98PartitionEntry> entries;
  ASSERT_EQ(read_pc98_partitions(disk.open(), 512, kMaxPartitions, entries), kOk);
  ASSERT_EQ(entries.size(), 3u);
  // The 32 bytes must come back unchanged, including those that no accessor reads. The entry of
  // slot 2 is compared with byte 64 of the table.
  EXPECT_TRUE(std::equal(entries[0].raw.begin(), entries[0].raw.end(), disk.sector(1)));
  EXPECT_TRUE(std::equal(entries[1].raw.begin(), entries[1].raw.end(), disk.sector(1) + 64));
  EXPECT_EQ(entries[1].start_cylinder(), 101);
  EXPECT_EQ(entries[1].end_cylinder(), 200);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[1].name()), 5), "THIRD");
  // A slot is empty only when all of its 32 bytes are zero, so a single name character is enough
  // to keep it. The FM-Towns reader further down decides differently.
  EXPECT_EQ(entries[2].name()[0], 'N');

  ASSERT_EQ(read_pc98_partitions(disk.open(), 512, 1, entries), kOk);
  EXPECT_EQ(entries.size(), 1u);
}

TEST(Pc98Partitions, TableFollowsTheSectorSize) {
  TestDisk disk(200, 1024);
  // This entry lies where the table would be with 512-byte sectors. If the sector size passed in
  // were ignored, start cylinder 7 would come back instead of 1.
  put_pc98_entry(disk.at(512), 0, 7, 8, "WRONG");
  put_pc98_entry(disk.at(1024), 0, 1, 50, "RIGHT");
  std::vector<Pc98PartitionEntry> entries;
  ASSERT_EQ(read_pc98_partitions(disk.open(), 1024, kMaxPartitions, entries), kOk);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].start_cylinder(), 1);
}

TEST(Pc98Partitions, EmptyTableGivesEmptyList) {
  TestDisk disk(400);
  std::vector<Pc98PartitionEntry> entries;
  // No entries is a valid result here, unlike on PC/AT, where a blank disk gives one entry for the
  // whole disk.
  ASSERT_EQ(read_pc98_partitions(disk.open(), 512, kMaxPartitions, entries), kOk);
  EXPECT_TRUE(entries.empty());
}

// ---- FM-Towns -------------------------------------------------------------

using test::put_towns_entry;
using test::put_towns_marks;

TEST(TownsPartitions, MarksAreRequired) {
  TestDisk no_maker(64);
  put_towns_marks(no_maker.at(0));
  // Both marks are written first and then one byte of one of them is spoiled, here in the second
  // sector. The other disk spoils the mark in the first sector, so each check is tested alone.
  no_maker.at(512)[5] = 0;
  std::vector<TownsPartitionEntry> entries;
  EXPECT_EQ(read_towns_partitions(no_maker.open(), kMaxPartitions, entries), kErrFormat);

  TestDisk no_ipl(64);
  put_towns_marks(no_ipl.at(0));
  no_ipl.at(0)[3] = '3';
  EXPECT_EQ(read_towns_partitions(no_ipl.open(), kMaxPartitions, entries), kErrFormat);
}

TEST(TownsPartitions, EntriesAndEmptySlots) {
  TestDisk disk(64);
  put_towns_marks(disk.at(0));
  // The start is 100 plus the slot number, so the start of an entry shows which slot it came from.
  for (int slot = 0; slot < 10; ++slot) put_towns_entry(disk.at(0), slot, 0x01, 100 + slot, 2000, "TOWNS");
  std::vector<TownsPartitionEntry> entries;
  ASSERT_EQ(read_towns_partitions(disk.open(), kMaxPartitions, entries), kOk);
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[9].start_sector(), 109u);
  EXPECT_EQ(entries[9].sector_count(), 2000u);
  EXPECT_EQ(entries[9].type(), 0x01);

  // Slot 1 keeps its name but its first 16 bytes are cleared: it is empty.
  std::fill_n(disk.at(544 + 48), 16, 0);
  ASSERT_EQ(read_towns_partitions(disk.open(), kMaxPartitions, entries), kOk);
  ASSERT_EQ(entries.size(), 9u);
  // With slot 1 gone, index 1 is slot 2, whose start is 102. The slots are 48 bytes long from byte
  // 544 on, and the name outside the first 16 bytes does not keep a slot in use.
  EXPECT_EQ(entries[1].start_sector(), 102u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[1].name()), 5), "TOWNS");
}

// ---- Slots: the one record the front end selects from -----------------------

void expect_slot(const PartitionSlot& slot, std::uint64_t offset, std::uint64_t size, bool selectable,
                 const std::string& listed) {
  // Offset and size are in bytes, while the number at the end of the listed text keeps the unit of
  // the scheme: sectors for PC/AT and FM-Towns, cylinders for PC-98.
  EXPECT_EQ(slot.offset, offset);
  EXPECT_EQ(slot.size, size);
  EXPECT_EQ(slot.selectable, selectable);
  EXPECT_EQ(slot.listed, listed);
}

TEST(PartitionSlots, RangeAndListTextOfEachScheme) {
  const DiskGeometry geometry{4096, 8, 17, 512};
  std::vector<PartitionSlot> slots;

  TestDisk pcat(4096);
  put_pcat_entry(pcat.sector(0), 0, 0x06, 2048, 2048);
  put_pcat_entry(pcat.sector(0), 1, 0x83, 100, 0xFFFFFFFF);  // the size is kept, however far past the disk
  ASSERT_EQ(read_partition_slots(pcat.open(), PartitionScheme::PcAt, geometry, slots), kOk);
  ASSERT_EQ(slots.size(), 2u);
  expect_slot(slots[0], 2048 * 512, 2048 * 512, true, " 06[DOS FAT16(32M-2G)] 1MB 2048-");
  // The product needs 64 bits, hence the suffix. Megabytes are rounded down: 0xFFFFFFFF sectors
  // are 512 bytes short of 2097152 MB and so show as 2097151.
  expect_slot(slots[1], 100 * 512, 0xFFFFFFFFull * 512, true, " 83[Linux ext2fs] 2097151MB 100-");

  // PC-98 by cylinders of 8 x 17 x 512 bytes; an end before the start is
  // damaged: listed with no size, not selectable.
  TestDisk pc98(4096);
  put_pc98_entry(pc98.sector(1), 0, 1, 100, "MS-DOS");
  put_pc98_entry(pc98.sector(1), 1, 30, 20, "BACKWARDS");
  ASSERT_EQ(read_partition_slots(pc98.open(), PartitionScheme::Pc98, geometry, slots), kOk);
  ASSERT_EQ(slots.size(), 2u);
  // A cylinder is 8 * 17 * 512 = 69632 bytes. The end cylinder is included, so 1 to 100 makes 100
  // cylinders or 6963200 bytes, which is 6.6 MB and shows as 6.
  expect_slot(slots[0], 69632, 6963200, true, " [MS-DOS          ] 6MB 1-");
  // The damaged entry stays in the list with its start cylinder in the text, but offset and size
  // are both 0, so no range can be taken from it.
  expect_slot(slots[1], 0, 0, false, " [BACKWARDS       ] 0MB 30-");

  // FM-Towns names are cut at their first zero byte.
  TestDisk towns(4096);
  put_towns_marks(towns.at(0));
  put_towns_entry(towns.at(0), 1, 0x81, 64, 2048, "DATA");
  ASSERT_EQ(read_partition_slots(towns.open(), PartitionScheme::FmTowns, geometry, slots), kOk);
  ASSERT_EQ(slots.size(), 1u);
  expect_slot(slots[0], 64 * 512, 2048 * 512, true, " 81[DATA] 1MB 64-");
}

TEST(PartitionSlots, FailuresLeaveNoSlots) {
  TestDisk disk(4096);
  // The disk holds a valid FM-Towns table and a valid PC-98 entry. The failures below therefore
  // come from the scheme or the geometry, not from a blank disk.
  put_towns_marks(disk.at(0));
  put_towns_entry(disk.at(0), 0, 0x01, 64, 2048, "TOWNS");
  put_pc98_entry(disk.sector(1), 0, 1, 10, "MS-DOS");
  ImageHandle& handle = disk.open();
  const DiskGeometry geometry{4096, 8, 17, 512};
  // Heads times sectors alone comes close to 2 to the power of 64, and the factor of 512 takes it
  // past that. The product has to be refused, since a wrapped one would give a plausible but wrong
  // offset.
  const DiskGeometry huge{4096, 0xFFFFFFFF, 0xFFFFFFFF, 512};  // no cylinder size can be computed
  const struct {
    const char* name;
    PartitionScheme scheme;
    DiskGeometry geometry;
  } cases[] = {
      {"X68000, not read yet", PartitionScheme::X68000, geometry},
      {"a value that names no scheme", static_cast<PartitionScheme>(7), geometry},
      {"PC-98 cylinders beyond 64 bits", PartitionScheme::Pc98, huge},
  };
  for (const auto& c : cases) {
    // The vector starts with three slots, so finding it empty proves that the failing call cleared
    // it.
    std::vector<PartitionSlot> slots(3);
    // Any negative code will do here. The test fixes that the call fails, not which error it
    // names.
    EXPECT_LT(read_partition_slots(handle, c.scheme, c.geometry, slots), 0) << c.name;
    EXPECT_TRUE(slots.empty()) << c.name;
  }
  ImageHandle unopened;
  std::vector<PartitionSlot> slots;
  EXPECT_EQ(read_partition_slots(unopened, PartitionScheme::PcAt, geometry, slots), kErrUnsupported);
}

}  // namespace
}  // namespace rvx
