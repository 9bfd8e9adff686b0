// qcow2 images (versions 2 and 3): the disk cut into clusters that a
// two-level table (L1, then L2) maps to clusters of the file; a cluster the
// tables do not hold reads from the backing image or as zeros. Every cluster
// of the file has a 16-bit reference count, kept in refcount blocks that the
// refcount table names; a count of 0 means the cluster is free. Clusters
// may be compressed with raw deflate, read as zeros (version 3), or be
// encrypted with AES-128-CBC a 512-byte sector at a time. All fields are
// stored most significant byte first.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/vm/qcow_common.h"
#include "image/byte_stream.h"
#include "image/image_handle.h"
#include "image/open_context.h"
#include "image/paged_table.h"

namespace rvx {

constexpr std::uint32_t kQcow2HeaderBytes = 104;
constexpr std::uint32_t kQcow2Version2HeaderBytes = 72;
constexpr std::uint32_t kQcow2MaxBackingName = 520;
constexpr std::uint32_t kQcow2MinClusterBits = 9;
constexpr std::uint32_t kQcow2MaxClusterBits = 21;
constexpr std::uint32_t kQcow2SectorBytes = 512;

// Header field offsets.
constexpr std::size_t kQcow2Magic = 0;
constexpr std::size_t kQcow2Version = 4;
constexpr std::size_t kQcow2BackingOffset = 8;
constexpr std::size_t kQcow2BackingLength = 16;
constexpr std::size_t kQcow2ClusterBits = 20;
constexpr std::size_t kQcow2DiskSize = 24;
constexpr std::size_t kQcow2CryptMethod = 32;
constexpr std::size_t kQcow2L1Entries = 36;
constexpr std::size_t kQcow2L1Offset = 40;
constexpr std::size_t kQcow2RefcountTableOffset = 48;
constexpr std::size_t kQcow2RefcountTableClusters = 56;
constexpr std::size_t kQcow2SnapshotCount = 60;
constexpr std::size_t kQcow2SnapshotOffset = 64;
constexpr std::size_t kQcow2IncompatibleFeatures = 72;
constexpr std::size_t kQcow2CompatibleFeatures = 80;
constexpr std::size_t kQcow2AutoclearFeatures = 88;
constexpr std::size_t kQcow2RefcountOrder = 96;
constexpr std::size_t kQcow2HeaderLength = 100;

// Incompatible-feature bits a reader may meet: the image was not closed
// cleanly, or was found inconsistent. Any other bit changes how clusters
// are stored (an external data file, another compression, 16-byte L2
// entries) and is refused.
constexpr std::uint64_t kQcow2FeatureDirty = 1;
constexpr std::uint64_t kQcow2FeatureCorrupt = 2;

// Table entry bits.
constexpr std::uint64_t kQcow2Copied = 1ull << 63;
constexpr std::uint64_t kQcow2Compressed = 1ull << 62;
constexpr std::uint64_t kQcow2ZeroCluster = 1;
constexpr std::uint64_t kQcow2OffsetMask = 0x00FFFFFFFFFFFE00ull;  // bits 9-55

// The tables are read whole at the open; no real image comes near these
// (they hold the maps of disks far larger than 32-bit sectors reach).
constexpr std::uint64_t kQcow2MaxL1Bytes = 32u << 20;
constexpr std::uint64_t kQcow2MaxRefcountTableBytes = 8u << 20;

// Header extension types (a 4-byte type, a 4-byte length, the data padded
// to 8 bytes; type 0 ends the list).
constexpr std::uint32_t kQcow2ExtensionEnd = 0;
constexpr std::uint32_t kQcow2ExtensionBackingFormat = 0xE2792ACA;
constexpr std::uint32_t kQcow2MaxBackingFormat = 16;

// The header in host byte order.
struct Qcow2Header {
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  std::uint64_t backing_offset = 0;
  std::uint32_t backing_length = 0;
  std::uint32_t cluster_bits = 0;
  std::uint64_t disk_size = 0;
  std::uint32_t crypt_method = 0;
  std::uint32_t l1_entries = 0;
  std::uint64_t l1_offset = 0;
  std::uint64_t refcount_table_offset = 0;
  std::uint32_t refcount_table_clusters = 0;
  std::uint32_t snapshot_count = 0;
  std::uint64_t snapshot_offset = 0;
  // Version 3 only; 0 in a version 2 header, whose bytes from 72 on are
  // header extensions.
  std::uint64_t incompatible_features = 0;
  std::uint64_t compatible_features = 0;
  std::uint64_t autoclear_features = 0;
  std::uint32_t refcount_order = 4;
  std::uint32_t header_length = kQcow2Version2HeaderBytes;
};

// Decodes the first 104 bytes of a file. No I/O; false for a short buffer.
[[nodiscard]] bool decode_qcow2_header(std::span<const std::uint8_t> bytes, Qcow2Header& out);

// Why a header is refused; each one gives -206.
enum class Qcow2Rule {
  Valid,
  Magic,
  Version,
  BackingName,
  ClusterBits,
  CryptMethod,
  DiskSize,
  L1Table,
  RefcountTable,
  SnapshotTable,
  RefcountOrder,
  HeaderLength,
  IncompatibleFeature,
  DirtyForWriting,
};

// The header rules in the order they are checked, given the file's size and
// whether the image is opened for writing.
Qcow2Rule check_qcow2_header(const Qcow2Header& header, std::uint64_t file_size, bool read_only);
// What the rule says, for the user told why the image was refused.
const char* qcow2_rule_text(Qcow2Rule rule);

// The format named by the backing-format header extension ("raw",
// "qcow2", "vpc", ...), empty without one. Reads the extensions in `area`
// (the bytes from the header's end to the end of the first cluster, or of
// the file). False when an extension runs past the area or the name is not
// printable text.
[[nodiscard]] bool find_qcow2_backing_format(std::span<const std::uint8_t> area, std::string& out);

// Where a compressed cluster's data lies: the bytes [read_offset,
// read_offset + read_length) of the file, inflation starting `skip` bytes
// into them.
struct Qcow2CompressedPlace {
  std::uint64_t read_offset = 0;
  std::uint32_t read_length = 0;
  std::uint32_t skip = 0;
};
Qcow2CompressedPlace qcow2_compressed_place(std::uint64_t entry, std::uint32_t cluster_bits);

class Qcow2State {
 public:
  void disk_geometry(DiskGeometry& out) const { out = geometry; }
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  [[nodiscard]] ResultCode flush() const { return stream->sync() ? kOk : kErrWrite; }
  // False when every cluster of [offset, offset + length) is absent or a
  // zero cluster and no backing image lies under it. Looking them up may
  // bring tables into the caches; no byte of the disk or the file changes.
  bool may_hold_data(std::uint64_t offset, std::uint64_t length) const;

  // ---- Reference counts (qcow2_refcount.cpp) ----
  // A free cluster for new data; nothing is written but, when the range it
  // lies in had no refcount block, that block (itself counted) and then the
  // table entry naming it. The cluster's count stays 0 until its data is
  // written and add_count marks it used.
  [[nodiscard]] ResultCode allocate_cluster(std::uint64_t& out);
  // Adds `delta` (+1 or -1) to the count of the cluster at `offset`.
  [[nodiscard]] ResultCode add_count(std::uint64_t offset, int delta);
  // The count of the cluster at `offset`.
  [[nodiscard]] ResultCode count_of(std::uint64_t offset, std::uint32_t& out);
  // Releases the clusters a compressed cluster's data touches.
  [[nodiscard]] ResultCode release_compressed(std::uint64_t entry);
  // Before the first change: walks the header, the tables and every L2
  // table the L1 table names, and records what each cluster of the file
  // holds. -206 when two of them claim one cluster or one lies past the
  // end of the file: the counts of such an image cannot be trusted.
  [[nodiscard]] ResultCode check_references();

  DiskGeometry geometry;
  StreamPtr stream;
  Qcow2Header header;
  DiskObject backing;  // empty: no backing image
  bool read_only = true;
  bool features_cleared = false;  // the autoclear bits are 0 in the file

  std::uint32_t cluster_bits = 0;
  std::uint32_t cluster_bytes = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t l2_span = 0;
  PagedTable l1;  // the entries that map the disk, read as they are used
  std::uint32_t cached_l2 = kNone;
  std::vector<std::uint64_t> l2;  // host order

  std::uint64_t refcount_span = 0;
  std::vector<std::uint64_t> refcount_table;
  std::uint32_t cached_block = kNone;
  std::vector<std::uint16_t> block;
  // Per refcount table entry: the index of the first count of 0 in its
  // block (0 when it has no block), kNone when the block has none, and
  // kUnscanned until an allocation first looks at it.
  std::vector<std::uint32_t> first_free;
  std::uint64_t end_of_file = 0;
  // What each cluster of the file holds, once check_references has run.
  enum class Use : std::uint8_t { Free, Table, Data, Compressed };
  std::vector<Use> uses;
  bool references_checked = false;

  // The cluster held inflated or decrypted, and its key (the entry of a
  // compressed cluster, the file offset of an encrypted one).
  std::vector<std::uint8_t> cluster;
  std::uint64_t cluster_key = kNoKey;
  std::vector<std::uint8_t> compressed;  // cluster size + 512 bytes
  std::vector<std::uint8_t> scratch;     // one cluster, for new content

  bool encrypted = false;
  QcowAesKey key{};

  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  static constexpr std::uint32_t kUnscanned = 0xFFFFFFFE;
  static constexpr std::uint64_t kNoKey = 0xFFFFFFFFFFFFFFFFull;

 private:
  friend class Qcow2Writer;
  [[nodiscard]] ResultCode load_l2(std::uint32_t index);
  [[nodiscard]] ResultCode load_block(std::uint32_t index);
  [[nodiscard]] ResultCode scan_block(std::uint32_t index);
  [[nodiscard]] ResultCode read_hole(std::uint64_t disk_offset, std::uint32_t length, std::uint8_t* out);
  [[nodiscard]] ResultCode load_compressed(std::uint64_t entry);
  [[nodiscard]] ResultCode load_encrypted(std::uint64_t file_offset, std::uint64_t disk_cluster);
  [[nodiscard]] ResultCode check_stored(std::uint64_t file_offset, std::uint64_t disk_cluster) const;
  [[nodiscard]] ResultCode claim(std::uint64_t offset, std::uint64_t length, Use use);
  void set_use(std::uint64_t offset, Use use);
};

// Opens a qcow2 image. The key of an encrypted image comes from the
// context (16 bytes).
[[nodiscard]] ResultCode open_qcow2(Qcow2State& state, const OpenContext& context, const char* path, bool read_only);

}  // namespace rvx
