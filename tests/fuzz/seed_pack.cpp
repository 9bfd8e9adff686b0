// Tools for the seed corpora (make_seeds.sh).
//   rvx_seed_pack SELECTOR INPUT OUTPUT
//     packs an image file as a fuzz input (fuzz_support.h): its runs of
//     non-zero bytes become records, the zeros between them are left out.
//   rvx_seed_pack --d88 OUTPUT NAME FLOPPY [NAME FLOPPY ...]
//     writes a D88 file holding 2HD floppies (154 tracks of 8 sectors of
//     1024 bytes, 1,261,568 bytes each) under the given disk names.
//   rvx_seed_pack --lvm2 FILE SECTOR SECTORS
//     writes an LVM2 physical volume of SECTORS sectors (two logical volumes)
//     into the existing FILE from SECTOR on.
//   rvx_seed_pack --lvm2-text OUTPUT
//     writes the metadata text of that volume.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/lvm2_builder.h"
#include "text/byte_order.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Zero runs shorter than this stay inside a record.
constexpr std::size_t kMinGap = 32;

bool read_whole(const char* path, Bytes& out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  out.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(in);
}

bool write_whole(const char* path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

void append_le(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes pack(std::uint8_t selector, const Bytes& image) {
  Bytes out{selector};
  append_le(out, image.size(), 4);
  std::size_t at = 0;
  while (at < image.size()) {
    if (image[at] == 0) {
      ++at;
      continue;
    }
    std::size_t end = at;
    std::size_t last_nonzero = at;
    while (end < image.size() && end - at < rvx::fuzz::kMaxRecordBytes && end - last_nonzero < kMinGap) {
      if (image[end] != 0) last_nonzero = end;
      ++end;
    }
    const std::size_t count = last_nonzero + 1 - at;
    append_le(out, at, 4);
    append_le(out, count, 2);
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
               image.begin() + static_cast<std::ptrdiff_t>(at + count));
    at += count;
  }
  return out;
}

constexpr int kD88Tracks = 154;
constexpr int kD88SectorsPerTrack = 8;
constexpr int kD88SectorBytes = 1024;
constexpr int kD88HeaderBytes = 688;
constexpr int kD88RecordBytes = 16 + kD88SectorBytes;

Bytes d88_disk(const std::string& name, const Bytes& floppy) {
  const std::uint32_t size = kD88HeaderBytes + kD88Tracks * kD88SectorsPerTrack * kD88RecordBytes;
  Bytes disk(size, 0);
  std::memcpy(disk.data(), name.data(), std::min<std::size_t>(name.size(), 16));
  disk[27] = 0x20;  // 2HD
  rvx::store_le32(disk.data() + 28, size);
  for (int track = 0; track < kD88Tracks; ++track) {
    const std::uint32_t start = kD88HeaderBytes + track * kD88SectorsPerTrack * kD88RecordBytes;
    rvx::store_le32(disk.data() + 32 + 4 * track, start);
    for (int sector = 0; sector < kD88SectorsPerTrack; ++sector) {
      std::uint8_t* record = disk.data() + start + sector * kD88RecordBytes;
      record[0] = static_cast<std::uint8_t>(track / 2);
      record[1] = static_cast<std::uint8_t>(track % 2);
      record[2] = static_cast<std::uint8_t>(sector + 1);
      record[3] = 3;  // N = 3: 1024 bytes
      rvx::store_le16(record + 4, kD88SectorsPerTrack);
      rvx::store_le16(record + 14, kD88SectorBytes);
      const std::size_t from = static_cast<std::size_t>(track * kD88SectorsPerTrack + sector) * kD88SectorBytes;
      if (from + kD88SectorBytes <= floppy.size()) std::memcpy(record + 16, floppy.data() + from, kD88SectorBytes);
    }
  }
  return disk;
}

int make_d88(int argc, char** argv) {
  Bytes out;
  for (int i = 3; i + 1 < argc; i += 2) {
    Bytes floppy;
    if (!read_whole(argv[i + 1], floppy)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i + 1]);
      return 1;
    }
    const Bytes disk = d88_disk(argv[i], floppy);
    out.insert(out.end(), disk.begin(), disk.end());
  }
  return write_whole(argv[2], out) ? 0 : 1;
}

int make_lvm2(const char* path, std::uint64_t sector, std::uint64_t sectors) {
  Bytes head(8192);
  rvx::test::Lvm2Builder().write(head.data(), sectors * 512);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(sector * 512));
  f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  return f.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--d88") == 0) return make_d88(argc, argv);
  if (argc == 5 && std::strcmp(argv[1], "--lvm2") == 0)
    return make_lvm2(argv[2], std::strtoull(argv[3], nullptr, 0), std::strtoull(argv[4], nullptr, 0));
  if (argc == 3 && std::strcmp(argv[1], "--lvm2-text") == 0) {
    const std::string text = rvx::test::Lvm2Builder().metadata_text();
    return write_whole(argv[2], Bytes(text.begin(), text.end())) ? 0 : 1;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SELECTOR INPUT OUTPUT | --d88 OUTPUT NAME FLOPPY...\n", argv[0]);
    return 2;
  }
  Bytes image;
  if (!read_whole(argv[2], image)) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  if (image.size() > rvx::fuzz::kMaxPackedLength) {
    std::fprintf(stderr, "%s is larger than a packed input may be\n", argv[2]);
    return 1;
  }
  const auto selector = static_cast<std::uint8_t>(std::strtoul(argv[1], nullptr, 0));
  return write_whole(argv[3], pack(selector, image)) ? 0 : 1;
}
