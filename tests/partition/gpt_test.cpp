// GUID partition tables made by sgdisk: the entries against sgdisk's own
// listing, both checksums with the backup table standing in for a damaged
// primary, the header and entry rules one field at a time, and a partition
// that starts past 2 TiB on a sparse disk.
#include "partition/gpt.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "partition/partition_table.h"
#include "support/memory_image.h"
#include "support/test_support.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

using test::run;
using test::TempDir;

// The CRC-32 of the GUID tables, bit by bit (apart from the code under test).
std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n) {
  // The register starts as all ones and is inverted at the end, as CRC-32 requires, so an empty
  // input gives 0.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // Bits go in lowest first. Both uses of crc on the right read the value before the shift, so
    // the polynomial is applied when the bit shifted out was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return ~crc;
}

// Recomputes the array checksum into the header, then the header's own.
void reseal(std::uint8_t* header, const std::uint8_t* array) {
  // The array checksum goes first because it lies inside the 92 bytes that the header's own
  // checksum covers. The length follows the count in the header, 128 entries giving 16384 bytes,
  // so the array must have that many bytes readable.
  store_le32(header + 88, crc32_of(array, std::size_t{load_le32(header + 80)} * 128));
  // The header's checksum is defined with its own field as zero; a value left here would enter the
  // sum.
  store_le32(header + 16, 0);
  store_le32(header + 16, crc32_of(header, 92));
}

// Both sectors belong to the partition, as sgdisk prints them.
struct SgdiskPartition {
  std::uint64_t start;
  std::uint64_t end;
};

// sgdisk's listing: "   1            2048           18431   8.0 MiB     0700  ".
std::vector<SgdiskPartition> sgdisk_layout(const std::string& raw) {
  const test::CommandResult r = run({"sgdisk", "-p", raw});
  std::vector<SgdiskPartition> out;
  std::istringstream lines(r.out);
  bool table = false;
  for (std::string line; std::getline(lines, line);) {
    // Rows are accepted only below the heading, so that no text above it is taken for a partition.
    if (line.find("Number") != std::string::npos) {
      table = true;
      continue;
    }
    unsigned number = 0;
    SgdiskPartition p{};
    // A row counts only if all three numbers were read, which passes over blank lines and other
    // text.
    if (table && std::sscanf(line.c_str(), " %u %" SCNu64 " %" SCNu64, &number, &p.start, &p.end) == 3)
      out.push_back(p);
  }
  return out;
}

// Returns nothing because ASSERT needs a void function. A failure here marks the test as failed
// but ends only this helper.
void make_gpt_disk(const std::string& raw, const std::string& size, const std::vector<std::string>& sgdisk_args) {
  ASSERT_EQ(run({"truncate", "-s", size, raw}).exit_code, 0);
  std::vector<std::string> argv = {"sgdisk"};
  argv.insert(argv.end(), sgdisk_args.begin(), sgdisk_args.end());
  argv.push_back(raw);
  const test::CommandResult r = run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

ResultCode read_file_gpt(const std::string& raw, std::vector<PcAtPartitionEntry>& entries,
                         std::uint32_t maximum = kMaxPartitions, std::uint32_t bytes_per_sector = 512) {
  ImageHandle handle;
  // The geometry is worked out from the file's length, and the sector count is cut to 32 bits, so
  // the size divided by the sector size must fit there.
  const std::uint64_t size = std::filesystem::file_size(raw);
  if (const ResultCode rc = test::open_file_image(
          handle, raw, test::sector_geometry(static_cast<std::uint32_t>(size / bytes_per_sector), bytes_per_sector), 0,
          true);
      rc < 0)
    return rc;
  // The read starts from the PC/AT table in sector 0, so it also covers the step from the
  // protective entry to the GUID tables.
  return read_pcat_partitions(handle, 0, maximum, entries);
}

// Partitions from a GUID table are reported with type 0x00. The count includes both ends: 2048 to
// 4095 is 4095 - 2048 + 1 = 2048 sectors.
void expect_layout(const std::vector<PcAtPartitionEntry>& got, const std::vector<SgdiskPartition>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].type, 0x00) << i;
    EXPECT_EQ(got[i].start_sector, want[i].start) << i;
    EXPECT_EQ(got[i].sector_count, want[i].end - want[i].start + 1) << i;
  }
}

TEST(GptPartitions, SgdiskLayouts) {
  RVX_REQUIRE_TOOL("sgdisk");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::size_t count;
  };
  // A start of 0 leaves the place to sgdisk. Entry 200 begins at byte 199 * 128 = 25472 of the
  // array, beyond the 16384 bytes of a table of 128 entries, so the reader has to follow the
  // header's count. An empty table is a success with no partitions.
  const Case cases[] = {
      {"FAT16 and FAT32 with unused entries between",
       {"-n", "1:2048:+8M", "-t", "1:0700", "-n", "3:0:+4M", "-t", "3:ef00", "-n", "6:0:+2M", "-t", "6:0700"},
       3},
      {"256 entries, the last used one far down", {"-S", "256", "-n", "1:2048:+1M", "-n", "200:0:+1M"}, 2},
      {"partition from 2048 to 4095", {"-n", "1:2048:4095"}, 1},
      {"no partitions", {"-o"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string raw = dir.file("disk.raw");
    make_gpt_disk(raw, "20M", c.args);
    const std::vector<SgdiskPartition> layout = sgdisk_layout(raw);
    // The count is written out in the case, so a listing that was not understood cannot agree with
    // a reader that found nothing.
    ASSERT_EQ(layout.size(), c.count);
    std::vector<PcAtPartitionEntry> entries;
    ASSERT_EQ(read_file_gpt(raw, entries), kOk);
    expect_layout(entries, layout);
  }
}

TEST(GptPartitions, MaximumAndProtectiveEntryElsewhere) {
  RVX_REQUIRE_TOOL("sgdisk");
  TempDir dir;
  const std::string raw = dir.file("disk.raw");
  make_gpt_disk(raw, "8M", {"-n", "1:2048:+1M", "-n", "2:0:+1M", "-n", "3:0:+1M"});
  std::vector<PcAtPartitionEntry> entries;
  // Reaching the maximum ends the list without an error.
  ASSERT_EQ(read_file_gpt(raw, entries, 1), kOk);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].start_sector, 2048u);

  // The protective entry moved to the second slot, or starting elsewhere, is
  // an ordinary partition.
  std::vector<std::uint8_t> bytes = test::read_file(raw);
  // The four entries of the table in sector 0 are 16 bytes each from byte 446, so the second is at
  // 462. The GUID tables stay intact: only the place of the entry decides.
  std::copy_n(bytes.begin() + 446, 16, bytes.begin() + 462);
  std::fill_n(bytes.begin() + 446, 16, 0);
  test::write_file(raw, bytes);
  ASSERT_EQ(read_file_gpt(raw, entries), kOk);
  // The vector still held the earlier result, so a size of 1 also shows that a read replaces the
  // list instead of adding to it.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, 0xEE);
  EXPECT_EQ(entries[0].start_sector, 1u);
  std::copy_n(bytes.begin() + 462, 16, bytes.begin() + 446);
  std::fill_n(bytes.begin() + 462, 16, 0);
  // Byte 8 of an entry is its first sector. The entry is back in the first slot, and now only its
  // start of 2 instead of 1 sets it apart from a protective one.
  store_le32(bytes.data() + 446 + 8, 2);
  test::write_file(raw, bytes);
  ASSERT_EQ(read_file_gpt(raw, entries), kOk);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, 0xEE);
}

// ---- Checksums and the backup table -------------------------------------------

constexpr std::uint64_t kDiskBytes = 8 << 20;
// 8 MiB is 16384 sectors of 512 bytes, so the last is 16383.
constexpr std::uint64_t kLast = kDiskBytes / 512 - 1;
// The primary header is in sector 1 and its array starts in sector 2.
constexpr std::uint64_t kPrimaryHeader = 512;
constexpr std::uint64_t kPrimaryArray = 1024;
// The backup header takes the last sector of the disk.
constexpr std::uint64_t kBackupHeader = kLast * 512;
// 128 entries of 128 bytes fill 32 sectors, which lie directly before the backup header, from
// sector 16351 on.
constexpr std::uint64_t kBackupArray = (kLast - 32) * 512;

TEST(GptPartitions, DamagedTablesFallBackToTheBackup) {
  RVX_REQUIRE_TOOL("sgdisk");
  TempDir dir;
  const std::string raw = dir.file("disk.raw");
  make_gpt_disk(raw, "8M", {"-n", "1:2048:+2M", "-n", "3:0:+2M"});
  const std::vector<std::uint8_t> good = test::read_file(raw);
  ASSERT_EQ(good.size(), kDiskBytes);
  // Confirms that sgdisk put the backup where the constants say, before the cases below change
  // bytes there.
  ASSERT_EQ(std::string(good.begin() + kBackupHeader, good.begin() + kBackupHeader + 8), "EFI PART");
  const std::vector<SgdiskPartition> layout = sgdisk_layout(raw);

  struct Case {
    const char* name;
    std::vector<std::uint64_t> flipped;  // bytes whose low bit is changed
    ResultCode want;
    GptCopy copy;
  };
  // An unused entry counts too, since the checksum covers the whole array. A copy is good only if
  // its header and its array both are: in the last case each copy has one sound half, and the
  // halves are not combined.
  const Case cases[] = {
      {"intact", {}, kOk, GptCopy::Primary},
      {"primary header checksum field", {kPrimaryHeader + 16}, kOk, GptCopy::Backup},
      {"primary header revision", {kPrimaryHeader + 10}, kOk, GptCopy::Backup},
      {"primary first used entry's start", {kPrimaryArray + 32}, kOk, GptCopy::Backup},
      {"primary unused entry", {kPrimaryArray + 5 * 128 + 3}, kOk, GptCopy::Backup},
      {"backup header", {kBackupHeader + 40}, kOk, GptCopy::Primary},
      {"backup array", {kBackupArray + 32}, kOk, GptCopy::Primary},
      {"both headers", {kPrimaryHeader + 40, kBackupHeader + 40}, kErrFormat, GptCopy::Primary},
      {"both arrays", {kPrimaryArray + 40, kBackupArray + 40}, kErrFormat, GptCopy::Primary},
      {"primary header and backup array", {kPrimaryHeader + 80, kBackupArray + 1}, kErrFormat, GptCopy::Primary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = good;
    for (const std::uint64_t at : c.flipped) bytes[at] ^= 1;
    auto memory = std::make_shared<MemoryStream>(bytes);
    ImageHandle handle;
    ASSERT_EQ(test::open_memory_image(handle, memory, test::sector_geometry(kDiskBytes / 512), 0, true), kOk);
    std::vector<PcAtPartitionEntry> entries;
    // Set to a known value before the call; the refused cases do not look at it.
    GptCopy copy = GptCopy::Primary;
    ASSERT_EQ(read_gpt_partitions(handle, kMaxPartitions, entries, &copy), c.want);
    if (c.want == kOk) {
      EXPECT_EQ(copy, c.copy);
      expect_layout(entries, layout);
    } else {
      // On a refusal no partition may be handed out, not even those read before the fault was
      // found.
      EXPECT_TRUE(entries.empty());
    }
    EXPECT_EQ(memory->bytes, bytes);  // read only
  }

  // A blank primary sector (a disk whose start was overwritten) and a disk
  // grown after partitioning (the backup no longer in the last sector, but
  // where the primary header says) both still list.
  std::vector<std::uint8_t> blank = good;
  std::fill_n(blank.begin() + kPrimaryHeader, 512, 0);
  test::write_file(raw, blank);
  std::vector<PcAtPartitionEntry> entries;
  ASSERT_EQ(read_file_gpt(raw, entries), kOk);
  expect_layout(entries, layout);
  std::vector<std::uint8_t> grown = good;
  // The primary array is damaged so that the backup is needed. The primary header is still good
  // and names sector 16383, while the disk now ends 65536 / 512 = 128 sectors later.
  grown[kPrimaryArray + 40] ^= 1;
  grown.resize(kDiskBytes + 65536);
  test::write_file(raw, grown);
  ASSERT_EQ(read_file_gpt(raw, entries), kOk);
  expect_layout(entries, layout);
}

// ---- Header and entry rules --------------------------------------------------

TEST(GptHeader, EachFieldRule) {
  RVX_REQUIRE_TOOL("sgdisk");
  TempDir dir;
  const std::string raw = dir.file("disk.raw");
  make_gpt_disk(raw, "8M", {"-n", "1:2048:+2M", "-n", "2:0:+2M"});
  const std::vector<std::uint8_t> disk = test::read_file(raw);
  const std::uint8_t* array = disk.data() + kPrimaryArray;

  struct Case {
    const char* name;
    std::size_t offset;
    int width;  // 4 or 8
    std::uint64_t value;
    GptRefusal want;
  };
  // Each value breaks one rule. The usable sectors run from 34 to 16350, so an array at 2048 lies
  // among them, and one of 32 sectors from 16373 would run past the end of the disk.
  const Case cases[] = {
      {"signature", 0, 4, 0x20494646, GptRefusal::Signature},
      {"revision 1.1", 8, 4, 0x00010001, GptRefusal::Revision},
      {"header size 93", 12, 4, 93, GptRefusal::HeaderSize},
      {"this sector 2", 24, 8, 2, GptRefusal::ThisSector},
      {"entry size 256", 84, 4, 256, GptRefusal::EntrySize},
      {"1025 entries", 80, 4, 1025, GptRefusal::EntryCount},
      {"last usable past the disk", 48, 8, kLast + 1, GptRefusal::UsableRange},
      {"first usable after last usable", 40, 8, kLast - 33 + 1, GptRefusal::UsableRange},
      {"array over the usable sectors", 72, 8, 2048, GptRefusal::ArrayPlace},
      {"array over the header", 72, 8, 1, GptRefusal::ArrayPlace},
      {"array past the disk", 72, 8, kLast - 10, GptRefusal::ArrayPlace},
      {"array in sector 0", 72, 8, 0, GptRefusal::ArrayPlace},
  };
  GptHeader h;
  // The arguments after the bytes are the sector the header was read from and the number of
  // sectors on the disk. The unchanged header must pass first, or the refusals below would prove
  // nothing.
  ASSERT_EQ(decode_gpt_header({disk.data() + kPrimaryHeader, 512}, 1, kLast + 1, h), GptRefusal::None);
  EXPECT_EQ(h.entry_count, 128u);
  // The header in sector 1 and 32 sectors of entries from sector 2 leave 34 as the first usable
  // one.
  EXPECT_EQ(h.first_usable, 34u);
  EXPECT_EQ(h.last_usable, kLast - 33);
  for (const Case& c : cases) {
    std::vector<std::uint8_t> sector(disk.begin() + kPrimaryHeader, disk.begin() + kPrimaryHeader + 512);
    if (c.width == 4) {
      store_le32(sector.data() + c.offset, static_cast<std::uint32_t>(c.value));
    } else {
      store_le64(sector.data() + c.offset, c.value);
    }
    // Sealing again makes the checksums right for the changed header, so the refusal must come
    // from the field's own rule. The case of 1025 entries sums 131200 bytes from the array on,
    // which the 8 MiB image holds.
    reseal(sector.data(), array);
    EXPECT_EQ(decode_gpt_header(sector, 1, kLast + 1, h), c.want) << c.name;
  }
  // The checksum covers the 92 header bytes only, with its own field zero.
  std::vector<std::uint8_t> sector(disk.begin() + kPrimaryHeader, disk.begin() + kPrimaryHeader + 512);
  sector[100] ^= 0xFF;
  EXPECT_EQ(decode_gpt_header(sector, 1, kLast + 1, h), GptRefusal::None);
  // Byte 91 is the last one covered and belongs to the array checksum. The header is not sealed
  // again this time, so the mismatch has to be noticed.
  sector[91] ^= 0xFF;
  EXPECT_EQ(decode_gpt_header(sector, 1, kLast + 1, h), GptRefusal::HeaderChecksum);
}

TEST(GptEntries, RangesInsideTheUsableSectorsAndApart) {
  RVX_REQUIRE_TOOL("sgdisk");
  TempDir dir;
  const std::string raw = dir.file("disk.raw");
  make_gpt_disk(raw, "8M", {"-n", "1:2048:4095", "-n", "2:4096:6143", "-n", "4:8192:10239"});
  const std::vector<std::uint8_t> good = test::read_file(raw);

  // The entry is an index from 0, one less than sgdisk's number: 3 is the partition made as number
  // 4.
  struct Case {
    const char* name;
    int entry;
    std::uint64_t first;
    std::uint64_t last;
    GptRefusal want;
  };
  // Partition 1 ends at 4095, so a start of 4095 shares one sector and 4096 shares none. The range
  // 2100 to 2200 in the last used entry lies inside the first one, which a comparison of
  // neighbours in listed order would miss. The usable range ends at kLast - 33, so kLast - 32 is
  // one too far.
  const Case cases[] = {
      {"last before first", 1, 6143, 4096, GptRefusal::EntryInverted},
      {"one sector", 1, 4096, 4096, GptRefusal::None},
      {"before the first usable sector", 0, 33, 4095, GptRefusal::EntryOutside},
      {"past the last usable sector", 3, 8192, kLast - 32, GptRefusal::EntryOutside},
      {"sharing a sector with the previous", 1, 4095, 6143, GptRefusal::EntriesOverlap},
      {"inside another, listed after it", 3, 2100, 2200, GptRefusal::EntriesOverlap},
      {"touching, not sharing", 1, 4096, 8191, GptRefusal::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = good;
    // The same change in both copies, both sealed again: no copy is left
    // to fall back to.
    for (const auto& [header, array] : {std::pair{kPrimaryHeader, kPrimaryArray}, {kBackupHeader, kBackupArray}}) {
      // The first sector is at byte 32 of an entry and the last at byte 40, eight bytes each.
      store_le64(bytes.data() + array + c.entry * 128 + 32, c.first);
      store_le64(bytes.data() + array + c.entry * 128 + 40, c.last);
      reseal(bytes.data() + header, bytes.data() + array);
    }
    GptHeader h;
    ASSERT_EQ(decode_gpt_header({bytes.data() + kPrimaryHeader, 512}, 1, kLast + 1, h), GptRefusal::None);
    std::vector<GptEntry> used;
    // The decoder names the exact rule broken, while the reader below reports the same faults as
    // one format error.
    EXPECT_EQ(decode_gpt_entries(h, {bytes.data() + kPrimaryArray, 128 * 128}, used), c.want);
    test::write_file(raw, bytes);
    std::vector<PcAtPartitionEntry> entries;
    EXPECT_EQ(read_file_gpt(raw, entries), c.want == GptRefusal::None ? kOk : kErrFormat);
  }
}

// ---- 64-bit sectors ----------------------------------------------------------

// A sparse 3 TiB disk (4096-byte sectors in its geometry, so the image layer
// can address it) whose GUID table puts a FAT16 partition at 2^32 + 2048
// sectors of 512 bytes. The start must arrive whole, not cut to 32 bits.
TEST(GptPartitions, PartitionPastTwoTebibytes) {
  RVX_REQUIRE_TOOL("sgdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  const std::string raw = dir.file("huge.raw");
  // In sectors of 512 bytes this is 4294969344. Cut to 32 bits it would be 2048, a believable
  // start, so the mistake would not show by itself.
  const std::uint64_t start = (std::uint64_t{1} << 32) + 2048;
  make_gpt_disk(raw, "3T", {"-n", "1:" + std::to_string(start) + ":+16M", "-t", "1:0700"});
  // The offset is in sectors of 512 bytes, the size in blocks of 1024: 16384 of them make the 16
  // MiB of the partition.
  ASSERT_EQ(run({"mkfs.fat", "-F", "16", "--offset", std::to_string(start), raw, "16384"}).exit_code, 0);
  const std::vector<SgdiskPartition> layout = sgdisk_layout(raw);
  ASSERT_EQ(layout.size(), 1u);
  ASSERT_EQ(layout[0].start, start);

  ImageHandle handle;
  // 3 TiB in sectors of 4096 bytes is 805306368, which fits in 32 bits; in sectors of 512 bytes it
  // would be 6442450944, which does not.
  const DiskGeometry geometry =
      test::sector_geometry(static_cast<std::uint32_t>((std::uint64_t{3} << 40) / 4096), 4096);
  ASSERT_EQ(test::open_file_image(handle, raw, geometry, 0, true), kOk);
  std::vector<PartitionSlot> slots;
  ASSERT_EQ(read_partition_slots(handle, PartitionScheme::PcAt, geometry, slots), kOk);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_TRUE(slots[0].selectable);
  // The slot gives a byte offset, counted from the table's 512-byte sectors although the geometry
  // has 4096-byte ones.
  EXPECT_EQ(slots[0].offset, start * 512);
  EXPECT_EQ(slots[0].size, 16u << 20);
  // The listed text must also carry the start whole, in decimal sectors of 512 bytes.
  EXPECT_EQ(slots[0].listed, " 00[UNKNOWN] 16MB 4294969344-");

  // The boot sector mkfs.fat wrote is what the slot's offset reads.
  std::vector<std::uint8_t> boot(512);
  ASSERT_EQ(image_read(handle, slots[0].offset, 512, boot.data()), kOk);
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);
  // Bytes 54 to 58 hold the start of the file system name in a FAT16 boot sector, so this tells
  // the partition's own sector from another that merely ends in 55 AA.
  EXPECT_EQ(std::string(boot.begin() + 54, boot.begin() + 59), "FAT16");
}

}  // namespace
}  // namespace rvx
