#include "cli/cli_fixtures.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx::test {

std::string sjis(const std::string& utf8) {
  std::string out;
  if (!utf8_to_cp932(utf8, out)) throw std::runtime_error("no CP932 form: " + utf8);
  return out;
}

std::string sjis_line(const std::string& utf8_format, const std::string& arg) {
  std::string sjis = rvx::test::sjis(utf8_format);
  for (const char* conversion : {"%s", "%u"}) {
    if (const auto at = sjis.find(conversion); at != std::string::npos) {
      sjis.replace(at, 2, arg);
      break;
    }
  }
  return sjis + "\n";
}

std::vector<std::uint8_t> HdiDisk::build() const {
  const std::uint32_t sectors = cylinders * kHeads * kSectorsPerTrack;
  const std::uint32_t data_bytes = sectors * kSectorBytes;
  std::vector<std::uint8_t> file(kHeaderBytes + std::size_t{data_bytes});
  std::uint8_t* header = file.data();
  store_le32(header + 8, kHeaderBytes);
  store_le32(header + 12, data_bytes);
  store_le32(header + 16, kSectorBytes);
  store_le32(header + 20, kSectorsPerTrack);
  store_le32(header + 24, kHeads);
  store_le32(header + 28, cylinders);

  std::uint8_t* disk = file.data() + kHeaderBytes;
  for (std::uint32_t s = 0; s < sectors; ++s)
    for (std::uint32_t i = 0; i < kSectorBytes; i += 4) store_le32(disk + s * kSectorBytes + i, s);

  std::fill_n(disk, 2 * kSectorBytes, 0);
  disk[254] = 0x55;
  disk[255] = 0xAA;
  std::uint8_t* table = disk + kSectorBytes;
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    std::uint8_t* e = table + i * 32;
    e[0] = 0xA0;  // bootable DOS partition
    e[1] = 0xA1;
    store_le16(e + 10, partitions[i].start_cylinder);
    store_le16(e + 14, partitions[i].end_cylinder);
    std::fill_n(e + 16, 16, ' ');
    std::copy_n(partitions[i].name.begin(), std::min<std::size_t>(16, partitions[i].name.size()), e + 16);
  }
  return file;
}

CommandResult run_rvx_traced(const std::string& trace, const std::string& syscalls,
                             const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env",       "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1",
                                   "strace",    "-f",
                                   "-e",        "trace=" + syscalls,
                                   "-o",        trace,
                                   rvx_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::vector<std::uint8_t> file_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(length);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(in.gcount()) != length) bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

LoopDevice::LoopDevice(const std::string& file, std::uint64_t offset, std::uint64_t size) {
  const CommandResult r =
      run({"losetup", "-f", "--show", "-o", std::to_string(offset), "--sizelimit", std::to_string(size), file});
  if (r.exit_code == 0 && !r.out.empty()) device_ = r.out.substr(0, r.out.find('\n'));
}

LoopDevice::~LoopDevice() {
  if (!device_.empty()) run({"losetup", "-d", device_});
}

}  // namespace rvx::test
