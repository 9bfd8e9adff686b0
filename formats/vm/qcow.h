// qcow images, version 1: a 48-byte header, then a one-level table (L1) of
// the file offsets of second-level tables (L2), each naming the file offset
// of one cluster of the disk. A cluster the tables do not name reads from
// the backing image named in the header, or as zeros without one. An L2
// entry with its top bit set names a compressed cluster: a raw deflate
// stream whose file offset is in the low bits and whose byte length in the
// bits above them. An encrypted image holds every stored cluster encrypted
// sector by sector (see qcow_common.h). All fields are stored most
// significant byte first.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "formats/vm/qcow_common.h"
#include "image/byte_stream.h"
#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

constexpr std::uint32_t kQcowMagic = 0x514649FB;  // "QFI" 0xFB
constexpr std::size_t kQcowHeaderBytes = 48;

// Header field offsets.
constexpr std::size_t kQcowVersion = 4;
constexpr std::size_t kQcowBackingOffset = 8;
constexpr std::size_t kQcowBackingLength = 16;
constexpr std::size_t kQcowModificationTime = 20;
constexpr std::size_t kQcowDiskSize = 24;
constexpr std::size_t kQcowClusterBits = 32;
constexpr std::size_t kQcowL2Bits = 33;
constexpr std::size_t kQcowEncryption = 36;
constexpr std::size_t kQcowL1Offset = 40;

// Bounds of the geometry fields: clusters of 512 bytes to 2 MiB, L2 tables
// of at most 2 MiB, so that every span fits 64 bits and every buffer stays
// small.
constexpr std::uint32_t kQcowMinClusterBits = 9;
constexpr std::uint32_t kQcowMaxClusterBits = 21;
constexpr std::uint32_t kQcowMaxL2Bits = 18;
// Backing names longer than this are cut when read.
constexpr std::uint32_t kQcowMaxBackingRead = 1023;

// Why a header is refused; each one gives -206.
enum class QcowRule { Valid, Magic, Version, DiskSize, ClusterBits, L2Bits, Encryption };

struct QcowHeader {
  std::uint64_t backing_offset = 0;
  std::uint32_t backing_length = 0;
  std::uint64_t disk_size = 0;
  std::uint32_t cluster_bits = 0;
  std::uint32_t l2_bits = 0;
  std::uint32_t encryption = 0;  // 0 none, 1 AES
  std::uint64_t l1_offset = 0;
  std::uint64_t l1_entries = 0;  // derived: disk size over the L1 span, rounded up
};

// The header tests in order over the first 48 bytes. No I/O.
QcowRule decode_qcow_header(std::span<const std::uint8_t> bytes, QcowHeader& out);

// What an L2 entry says of its cluster.
struct QcowCluster {
  enum class Kind { Absent, Stored, Compressed } kind = Kind::Absent;
  std::uint64_t offset = 0;  // file offset of the data
  std::uint32_t length = 0;  // compressed: byte length of the data
};
QcowCluster decode_qcow_l2_entry(std::uint64_t entry, std::uint32_t cluster_bits);

class QcowState {
 public:
  void disk_geometry(DiskGeometry& out) const { out = geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  [[nodiscard]] ResultCode flush() const { return stream->sync() ? kOk : kErrWrite; }

  DiskGeometry geometry;
  StreamPtr stream;
  QcowHeader header;
  DiskObject backing;  // empty: no backing image
  std::uint32_t cluster_bytes = 0;
  std::uint64_t l1_span = 0;
  std::uint32_t l2_entries = 0;
  std::vector<std::uint64_t> l1;
  std::vector<std::uint64_t> l2;    // the cached table
  std::uint64_t cached_l2 = kNone;  // its L1 index
  std::uint64_t end_of_file = 0;
  std::vector<std::uint8_t> plain;    // one cluster inflated or decrypted
  std::uint64_t plain_entry = kNone;  // the L2 entry of the cluster held
  std::vector<std::uint8_t> work;     // one cluster being built
  bool encrypted = false;
  QcowAesKey key;

  static constexpr std::uint64_t kNone = 0xFFFFFFFFFFFFFFFFull;

 private:
  struct Place;
  class ReadRun;
  [[nodiscard]] ResultCode load_l2(std::uint64_t index);
  [[nodiscard]] ResultCode read_hole(std::uint64_t disk_offset, std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode equals_hole(std::uint64_t disk_offset, std::uint32_t length, const std::uint8_t* data,
                                       bool& equal);
  [[nodiscard]] ResultCode check_stored(std::uint64_t offset, std::uint64_t length) const;
  [[nodiscard]] ResultCode load_plain(std::uint64_t entry, std::uint64_t cluster_disk_offset);
  [[nodiscard]] ResultCode read_cluster(const Place& p, std::uint8_t* buffer, ReadRun& run);
  [[nodiscard]] ResultCode add_l2_table(std::uint64_t index);
  [[nodiscard]] ResultCode write_cluster(const Place& p, const std::uint8_t* data);
  [[nodiscard]] ResultCode store_new_cluster(const Place& p);
  [[nodiscard]] ResultCode write_encrypted_in_place(const Place& p, std::uint64_t entry, const std::uint8_t* data);
};

[[nodiscard]] ResultCode open_qcow(QcowState& state, const OpenContext& context, const char* path, bool read_only);

}  // namespace rvx
