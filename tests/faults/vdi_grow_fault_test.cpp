// A put into a dynamic VDI whose Nth write fails, for every write the put
// makes: the run reports the failure (a failed grow with the damage warning
// and exit code 2), and no map entry of the file points at a place its data
// does not fill.
#include <gtest/gtest.h>

#include "faults/grow_faults.h"
#include "formats/vm/vdi.h"
#include "text/byte_order.h"

namespace rvx {
namespace {

// 16 MiB disk, one FAT16 partition, converted by qemu-img (1 MiB blocks);
// the file put is 3 MiB, so the put appends new blocks.
struct Disk {
  test::TempDir dir;
  std::vector<std::uint8_t> vdi;
  Disk() {
    test::make_grow_fault_disk(dir, 28000, 3000000, "qemu-img convert -f raw -O vdi disk.img disk.vdi");
    vdi = test::read_file(dir.file("disk.vdi"));
  }
};

TEST(VdiGrowFaults, EveryFailedWriteOfAPut) {
  RVX_REQUIRE_TOOL("qemu-img");
  RVX_REQUIRE_TOOL("sfdisk");
  RVX_REQUIRE_TOOL("mkfs.fat");
  const Disk disk;
  const std::string source = disk.dir.file("big.bin");
  int opened = 0;
  const int grows = test::expect_every_failed_write_reported(
      disk.vdi.size(),
      [&](std::uint64_t n) { return test::put_failing_write<VdiState>(disk.vdi, kImageVdi, open_vdi, source, n); },
      [&](const std::vector<std::uint8_t>& file) {
        VdiHeader header;
        ASSERT_TRUE(decode_vdi_header(file, header));
        const std::uint64_t stride = header.block_bytes + std::uint64_t{header.block_extra};
        for (std::uint32_t b = 0; b < header.blocks; ++b) {
          const std::uint32_t entry = load_le32(&file[header.map_offset + std::size_t{b} * 4]);
          if (entry >= kVdiZeroBlock) continue;
          // The place's data was written before the entry: the file holds it whole.
          EXPECT_LE(header.data_offset + (entry + 1) * stride, file.size()) << "block " << b;
        }
        // No entry names a place past the count, and the file opens after a
        // stop at any write: bytes of a block whose adding stopped lie past
        // the places the count takes in, and are ignored.
        for (std::uint32_t b = 0; b < header.blocks; ++b) {
          const std::uint32_t entry = load_le32(&file[header.map_offset + std::size_t{b} * 4]);
          if (entry < kVdiZeroBlock) {
            EXPECT_LT(entry, header.allocated) << "block " << b;
          }
        }
        auto memory = std::make_shared<MemoryStream>(file);
        VdiState state;
        EXPECT_EQ(open_vdi(state, test::memory_context(*memory), "", true), kOk);
        ++opened;
      });
  EXPECT_EQ(opened, grows) << "every stop leaves a file that opens";
}

}  // namespace
}  // namespace rvx
