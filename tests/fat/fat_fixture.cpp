#include "fat/fat_fixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "text/byte_order.h"

namespace rvx::test {

const std::vector<VolumeKind>& volume_kinds() {
  static const std::vector<VolumeKind> kinds = {
      {"fat12", "-F 12", 1440, 512},
      {"pc98", "-F 12 -S 1024", 1232, 1024},
      {"fat16", "-F 16 -s 4", 16384, 512},
      {"fat32", "-F 32 -s 1", 40960, 512},
  };
  return kinds;
}

const VolumeKind& volume_kind(const std::string& name) {
  for (const VolumeKind& k : volume_kinds()) {
    if (name == k.name) return k;
  }
  throw std::runtime_error("no volume kind " + name);
}

void make_volume_image(const VolumeKind& kind, const std::string& path) {
  shell(std::string("mkfs.fat -C ") + kind.mkfs_options + " " + shell_quote(path) + " " + std::to_string(kind.kib) +
        " >/dev/null");
}

MountedFile::MountedFile(const std::string& path, std::uint32_t bytes_per_sector, bool human68k) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "no image " << path;
    return;
  }
  const DiskGeometry geometry =
      sector_geometry(static_cast<std::uint32_t>(st.st_size / bytes_per_sector), bytes_per_sector);
  if (open_file_image(handle_, path, geometry) != 0) {
    ADD_FAILURE() << "cannot open " << path;
    return;
  }
  mount_rc_ = fat_mount(volume_, handle_, 0, geometry.capacity(), nullptr, human68k);
}

MountedFile::~MountedFile() { fat_unmount(volume_); }

MountedMemory::MountedMemory(std::vector<std::uint8_t> bytes, std::uint32_t bytes_per_sector, bool human68k)
    : memory_(std::make_shared<MemoryStream>(std::move(bytes))) {
  const DiskGeometry geometry =
      sector_geometry(static_cast<std::uint32_t>(memory_->bytes.size() / bytes_per_sector), bytes_per_sector);
  if (open_memory_image(handle_, memory_, geometry) != 0) {
    ADD_FAILURE() << "cannot open memory image";
    return;
  }
  mount_rc_ = fat_mount(volume_, handle_, 0, geometry.capacity(), nullptr, human68k);
}

MountedMemory::~MountedMemory() { fat_unmount(volume_); }

std::vector<ListingRecord> list(MountedVolume& v, const EntryPath& path) {
  std::vector<ListingRecord> out;
  EXPECT_EQ(fat_list_folder(v, path, out), 0);
  return out;
}

const ListingRecord* find_record(const std::vector<ListingRecord>& records, const std::string& name, bool human68k) {
  for (const ListingRecord& r : records) {
    if (name == (human68k ? r.human68k_name : r.long_name)) return &r;
  }
  return nullptr;
}

ResultCode get_file(MountedVolume& v, const EntryPath& path, const std::string& host_folder, std::uint32_t index) {
  HostFolder folder;
  (void)host_open_folder(host_folder.c_str(), folder);
  return fat_get_file(v, path, folder, index);
}

std::uint32_t index_of(MountedVolume& v, const EntryPath& path, const std::string& name) {
  const std::vector<ListingRecord> records = list(v, path);
  const ListingRecord* r = find_record(records, name);
  if (r == nullptr) {
    ADD_FAILURE() << name << " not listed";
    return 0xFFFFFFFF;
  }
  return r->index;
}

std::vector<std::uint8_t> load_image(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(in.good()) << path;
  return bytes;
}

BootRecord read_boot_sector(const std::string& image) {
  BootRecord boot{};
  std::ifstream in(image, std::ios::binary);
  in.read(reinterpret_cast<char*>(boot.data()), boot.size());
  EXPECT_TRUE(in.good()) << image;
  return boot;
}

void FreshVolumeTest::SetUp() {
  RVX_REQUIRE_TOOL("mkfs.fat");
  RVX_REQUIRE_TOOL("mcopy");
  RVX_REQUIRE_TOOL("fsck.fat");
  kind_ = &volume_kind(GetParam());
  image_ = dir_.file("disk.img");
  make_volume_image(*kind_, image_);
  const BootRecord boot = read_boot_sector(image_);
  cluster_ = std::uint32_t{load_le16(&boot[11])} * boot[13];
}

std::vector<std::uint8_t> FreshVolumeTest::mtools_get(const std::string& path) {
  const std::string out = dir_.file("mtools-copy");
  std::remove(out.c_str());
  mtools("mcopy", image_, "-n " + shell_quote("::" + path) + " " + shell_quote(out));
  return read_file(out);
}

}  // namespace rvx::test
