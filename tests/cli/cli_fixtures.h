// Shared pieces of the command-line tests: expected message lines in
// Shift_JIS, and a generator of small PC-98 HDI disks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace rvx::test {

// UTF-8 text in Shift_JIS (the test fails loudly when it has no such form).
std::string sjis(const std::string& utf8);

// The UTF-8 text converted to Shift_JIS, with the first "%s" or "%u"
// replaced by `arg` (already in display form), and a line end.
std::string sjis_line(const std::string& utf8_format, const std::string& arg = "");

struct Pc98Partition {
  std::uint16_t start_cylinder;
  std::uint16_t end_cylinder;
  std::string name;  // at most 16 bytes
};

// An HDI of 8 heads, 17 sectors per track and 512-byte sectors: a 4096-byte
// header, then the disk. Every sector is filled with its own number (32-bit,
// repeated) so that a range read from the wrong place shows; sectors 0 and 1
// then receive the boot mark and the partition table.
struct HdiDisk {
  static constexpr std::uint32_t kHeads = 8;
  static constexpr std::uint32_t kSectorsPerTrack = 17;
  static constexpr std::uint32_t kSectorBytes = 512;
  static constexpr std::uint32_t kCylinderBytes = kHeads * kSectorsPerTrack * kSectorBytes;
  static constexpr std::uint32_t kHeaderBytes = 4096;

  std::uint32_t cylinders = 64;
  std::vector<Pc98Partition> partitions;

  std::vector<std::uint8_t> build() const;
};

// Runs rvx with `args` under strace, tracing `syscalls` (strace's
// "trace=" list) of every thread into `trace`; the sanitizers' leak check is
// off, as it cannot run under a tracer.
CommandResult run_rvx_traced(const std::string& trace, const std::string& syscalls,
                             const std::vector<std::string>& args);

// A loop device over part of a file (none when losetup fails: device() is
// empty), detached when the object goes.
class LoopDevice {
 public:
  LoopDevice(const std::string& file, std::uint64_t offset, std::uint64_t size);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

// A small file system of its own, mounted for the test and unmounted with
// it; empty when it cannot be mounted here.
struct SmallTmpfs {
  TempDir dir;
  bool mounted = false;
  explicit SmallTmpfs(std::uint64_t bytes) {
    const std::string size = "size=" + std::to_string((bytes + 4095) / 4096 * 4) + "k";
    mounted = run({"mount", "-t", "tmpfs", "-o", size, "tmpfs", dir.path()}).exit_code == 0;
  }
  ~SmallTmpfs() {
    if (mounted) (void)run({"umount", dir.path()});
  }
};

// Bytes [offset, offset + length) of a file.
std::vector<std::uint8_t> file_range(const std::string& path, std::uint64_t offset, std::uint64_t length);

}  // namespace rvx::test

// What the tests that build their disks with mkfs.fat, mtools and sfdisk
// need; the test is skipped without them.
#define REQUIRE_DISK_TOOLS()      \
  do {                            \
    RVX_REQUIRE_TOOL("mkfs.fat"); \
    RVX_REQUIRE_TOOL("mcopy");    \
    RVX_REQUIRE_TOOL("sfdisk");   \
  } while (0)
