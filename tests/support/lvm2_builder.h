// A generator of LVM2 physical volumes for tests: the label, the physical
// volume header, the metadata area header and the metadata text, laid out
// as the LVM2 tools lay them out (label in sector 1, metadata area at 4 KiB,
// extents from sector 2048). Its checksum is computed bit by bit here, apart
// from the code under test. The real tools read what it writes (see the
// LVM2 peer tests).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "text/byte_order.h"

namespace rvx::test {

// The LVM2 CRC-32: reflected 0xEDB88320 from 0xF597A6CF, no final inversion.
inline std::uint32_t lvm2_checksum(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0xF597A6CFu) {
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return crc;
}

struct Lvm2TestVolume {
  std::string name;
  std::uint32_t start_extent;  // on the physical volume
  std::uint32_t extent_count;
};

struct Lvm2Builder {
  std::string label_id = "Dwm6d3ABO3lURpcDTcFJomASVr1wyUII";  // 32 characters
  std::uint32_t label_sector = 1;
  std::uint64_t metadata_offset = 4096;
  std::uint64_t metadata_size = 1044480;
  std::uint64_t text_offset = 512;
  std::uint32_t pe_start = 2048;
  std::uint32_t extent_size = 8;  // sectors
  std::uint32_t pe_count = 64;
  std::string vg = "vg0";
  std::vector<Lvm2TestVolume> volumes = {{"lva", 0, 4}, {"lvb", 4, 8}};
  std::string text;  // replaces the generated text when not empty

  static std::string dashed(const std::string& id) {
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i == 6 || i == 10 || i == 14 || i == 18 || i == 22 || i == 26) out += '-';
      out += id[i];
    }
    return out;
  }

  std::string volume_text(const Lvm2TestVolume& v) const {
    return v.name +
           " {\nid = \"JcMr0f-s5TR-0p3t-H7dl-Sfqa-tXMH-K7mxL5\"\nstatus = [\"READ\", \"WRITE\", \"VISIBLE\"]\n" +
           "flags = []\ncreation_time = 1797635630\ncreation_host = \"vm\"\nsegment_count = 1\n\nsegment1 {\n" +
           "start_extent = 0\nextent_count = " + std::to_string(v.extent_count) +
           "\n\ntype = \"striped\"\nstripe_count = 1\n\nstripes = [\n\"pv0\", " + std::to_string(v.start_extent) +
           "\n]\n}\n}\n";
  }

  // Text in the form the tools write.
  std::string metadata_text() const {
    if (!text.empty()) return text;
    std::string t =
        vg + " {\nid = \"A0GV34-E5vf-Zb2m-7T6p-bfAw-YqHy-HtujN0\"\nseqno = 3\nformat = \"lvm2\"\n" +
        "status = [\"RESIZEABLE\", \"READ\", \"WRITE\"]\nflags = []\nextent_size = " + std::to_string(extent_size) +
        "\nmax_lv = 0\nmax_pv = 0\nmetadata_copies = 0\n\n" + "physical_volumes {\n\npv0 {\nid = \"" +
        dashed(label_id) +
        "\"\ndevice = \"/dev/loop0\"\n\nstatus = [\"ALLOCATABLE\"]\nflags = []\ndev_size = 129024\n" +
        "pe_start = " + std::to_string(pe_start) + "\npe_count = " + std::to_string(pe_count) +
        "\n}\n}\n\nlogical_volumes {\n\n";
    for (const Lvm2TestVolume& v : volumes) t += volume_text(v) + "\n";
    t += "}\n\n}\n# Generated for a test\n\ncontents = \"Text Format Volume Group\"\nversion = 1\n\n"
         "description = \"\"\n\ncreation_host = \"vm\"\t# Linux vm\ncreation_time = 1797635630\t# a comment\n";
    return t;
  }

  // Writes the volume's structures into `volume` (its first byte is the
  // physical volume's first byte). The text is followed by a NUL, counted
  // in its size as the tools count it.
  void write(std::uint8_t* volume, std::uint64_t volume_bytes) const {
    const std::string t = metadata_text();
    std::uint8_t* label = volume + std::size_t{label_sector} * 512;
    std::memset(label, 0, 512);
    std::memcpy(label, "LABELONE", 8);
    store_le64(label + 8, label_sector);
    store_le32(label + 20, 32);
    std::memcpy(label + 24, "LVM2 001", 8);
    std::uint8_t* pv = label + 32;
    std::memcpy(pv, label_id.data(), 32);
    store_le64(pv + 32, volume_bytes);
    store_le64(pv + 40, std::uint64_t{pe_start} * 512);
    store_le64(pv + 72, metadata_offset);
    store_le64(pv + 80, metadata_size);
    store_le32(label + 16, lvm2_checksum(label + 20, 492));

    std::uint8_t* area = volume + metadata_offset;
    std::memset(area, 0, 512);
    std::memcpy(area + 4, " LVM2 x[5A%r0N*>", 16);
    store_le32(area + 20, 1);
    store_le64(area + 24, metadata_offset);
    store_le64(area + 32, metadata_size);
    store_le64(area + 40, text_offset);
    store_le64(area + 48, t.size() + 1);
    std::memcpy(area + text_offset, t.data(), t.size());
    area[text_offset + t.size()] = 0;
    store_le32(area + 56, lvm2_checksum(area + text_offset, t.size() + 1));
    store_le32(area, lvm2_checksum(area + 4, 508));
  }

  // Recomputes the area header's checksum after a test changed a field.
  static void reseal_area(std::uint8_t* area) { store_le32(area, lvm2_checksum(area + 4, 508)); }
};

}  // namespace rvx::test
