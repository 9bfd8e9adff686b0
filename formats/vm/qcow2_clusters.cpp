// qcow2 cluster mapping: reads through the L1 and L2 tables, and writes that
// store into clusters the image alone holds, or copy a shared, compressed,
// zero or backing-file cluster into a newly allocated one first.
//
// This does not run on the block-mapped engine: a qcow2 cluster is not
// merely stored or absent. It may be shared with a snapshot (copied flag
// clear), compressed or a zero cluster, and every cluster of the file is
// counted, so allocation goes through the reference counts.
#include <algorithm>
#include <cstring>

#include "formats/vm/qcow2.h"
#include "image/checked_math.h"
#include "image/stream_read_run.h"
#include "image/zero_bytes.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint64_t kMinTableOffset = 512;
constexpr std::uint64_t kLow56 = 0x00FFFFFFFFFFFFFFull;

enum class ClusterKind { Compressed, Zero, Absent, Stored };

ClusterKind kind_of(std::uint64_t entry) {
  if ((entry & kQcow2Compressed) != 0) return ClusterKind::Compressed;
  if ((entry & kQcow2ZeroCluster) != 0) return ClusterKind::Zero;
  if ((entry & kLow56) < kMinTableOffset) return ClusterKind::Absent;
  return ClusterKind::Stored;
}

}  // namespace

ResultCode Qcow2State::load_l2(std::uint32_t index) {
  if (cached_l2 == index) return kOk;
  cached_l2 = kNone;
  std::uint64_t entry = 0;
  if (const ResultCode rc = l1.get(index, entry); rc < 0) return rc;
  const std::uint64_t at = entry & kQcow2OffsetMask;
  if (at % cluster_bytes != 0 || !range_fits(at, cluster_bytes, end_of_file)) return kErrFormat;
  if (!stream->read(at, cluster_bytes, scratch.data())) return kErrRead;
  for (std::size_t k = 0; k < l2.size(); ++k) l2[k] = load_be64(&scratch[k * 8]);
  cached_l2 = index;
  return kOk;
}

ResultCode Qcow2State::read_hole(std::uint64_t disk_offset, std::uint32_t length, std::uint8_t* out) {
  if (backing.state == nullptr) {
    std::memset(out, 0, length);
    return kOk;
  }
  const ResultCode rc = backing.ops->read(backing.state, disk_offset, length, out);
  return rc < 0 ? rc : kOk;
}

ResultCode Qcow2State::check_stored(std::uint64_t file_offset, std::uint64_t disk_cluster) const {
  const std::uint64_t held = std::min<std::uint64_t>(cluster_bytes, disk_bytes - disk_cluster);
  if (file_offset % cluster_bytes != 0 || !range_fits(file_offset, held, end_of_file)) return kErrFormat;
  return kOk;
}

ResultCode Qcow2State::load_compressed(std::uint64_t entry) {
  if (cluster_key == entry) return kOk;
  cluster_key = kNoKey;
  const Qcow2CompressedPlace place = qcow2_compressed_place(entry, cluster_bits);
  if (place.read_length > compressed.size() || place.read_offset >= end_of_file) return kErrFormat;
  // The last sectors a descriptor names may lie past the end of the file:
  // writers count whole sectors but end the file with the data.
  const auto length =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(place.read_length, end_of_file - place.read_offset));
  if (!stream->read(place.read_offset, length, compressed.data())) return kErrRead;
  std::memset(compressed.data() + length, 0, compressed.size() - length);
  const std::span<const std::uint8_t> input(compressed.data() + place.skip, place.read_length - place.skip);
  if (qcow_inflate_cluster(input, cluster) != kOk) return kErrFormat;
  cluster_key = entry;
  return kOk;
}

ResultCode Qcow2State::load_encrypted(std::uint64_t file_offset, std::uint64_t disk_cluster) {
  if (cluster_key == file_offset) return kOk;
  cluster_key = kNoKey;
  const auto held = static_cast<std::uint32_t>(std::min<std::uint64_t>(cluster_bytes, disk_bytes - disk_cluster));
  if (!stream->read(file_offset, held, cluster.data())) return kErrRead;
  std::memset(cluster.data() + held, 0, cluster_bytes - held);
  const std::span<std::uint8_t> sectors(cluster.data(), held);
  if (const ResultCode rc = qcow_aes_crypt_sectors(key, disk_cluster / kQcow2SectorBytes, sectors, false); rc < 0) {
    return rc;
  }
  cluster_key = file_offset;
  return kOk;
}

bool Qcow2State::may_hold_data(std::uint64_t offset, std::uint64_t length) const {
  if (backing.state != nullptr || !range_fits(offset, length, disk_bytes) || l2_span == 0) return true;
  auto& self = const_cast<Qcow2State&>(*this);
  const std::uint64_t end = offset + length;
  std::uint64_t at = offset;
  while (at < end) {
    const auto index = static_cast<std::uint32_t>(at / l2_span);
    std::uint64_t table = 0;
    if (self.l1.get(index, table) < 0) return true;
    if ((table & kQcow2OffsetMask) < kMinTableOffset) {
      at = (at / l2_span + 1) * l2_span;
      continue;
    }
    if (self.load_l2(index) < 0) return true;
    const ClusterKind kind = kind_of(l2[(at % l2_span) >> cluster_bits]);
    if (kind == ClusterKind::Stored || kind == ClusterKind::Compressed) return true;
    at = ((at >> cluster_bits) + 1) << cluster_bits;
  }
  return false;
}

ResultCode Qcow2State::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  if (!range_fits(offset, length, disk_bytes)) return kErrUnsupported;
  StreamReadRun run(*stream);
  std::uint32_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    const std::uint32_t left = length - done;
    std::uint8_t* out = buffer + done;
    const auto index = static_cast<std::uint32_t>(at / l2_span);
    std::uint64_t table = 0;
    if (const ResultCode rc = l1.get(index, table); rc < 0) return rc;
    if ((table & kQcow2OffsetMask) < kMinTableOffset) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, l2_span - at % l2_span));
      if (const ResultCode rc = read_hole(at, n, out); rc < 0) return rc;
      done += n;
      continue;
    }
    if (const ResultCode rc = load_l2(index); rc < 0) return rc;
    const auto within = static_cast<std::uint32_t>(at & (cluster_bytes - 1));
    const std::uint32_t n = std::min(left, cluster_bytes - within);
    const std::uint64_t disk_cluster = at - within;
    const std::uint64_t entry = l2[(at % l2_span) >> cluster_bits];
    ResultCode rc = kOk;
    switch (kind_of(entry)) {
      case ClusterKind::Compressed:
        rc = load_compressed(entry);
        if (rc == kOk) std::memcpy(out, cluster.data() + within, n);
        break;
      case ClusterKind::Zero:
        std::memset(out, 0, n);
        break;
      case ClusterKind::Absent:
        rc = read_hole(at, n, out);
        break;
      case ClusterKind::Stored: {
        const std::uint64_t file_offset = entry & kQcow2OffsetMask;
        rc = check_stored(file_offset, disk_cluster);
        if (rc == kOk && encrypted) {
          rc = load_encrypted(file_offset, disk_cluster);
          if (rc == kOk) std::memcpy(out, cluster.data() + within, n);
        } else if (rc == kOk) {
          rc = run.add(file_offset + within, out, n);
        }
        break;
      }
    }
    if (rc < 0) return rc;
    done += n;
  }
  return run.flush();
}

// ---- Writing ----

// One write into one cluster of the disk.
class Qcow2Writer {
 public:
  Qcow2Writer(Qcow2State& s, std::uint64_t at, std::uint32_t length, const std::uint8_t* data)
      : s_(s), at_(at), length_(length), data_(data) {
    index_ = static_cast<std::uint32_t>(at / s.l2_span);
    slot_ = static_cast<std::uint32_t>((at % s.l2_span) >> s.cluster_bits);
    within_ = static_cast<std::uint32_t>(at & (s.cluster_bytes - 1));
    disk_cluster_ = at - within_;
    held_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.cluster_bytes, s.disk_bytes - disk_cluster_));
  }

  [[nodiscard]] ResultCode run() {
    std::uint64_t held = 0;
    if (const ResultCode rc = s_.l1.get(index_, held); rc < 0) return rc;
    const std::uint64_t table = held & kQcow2OffsetMask;
    if (table < kMinTableOffset) {
      bool equal = false;
      if (const ResultCode rc = equals_hole(equal); rc < 0 || equal) return rc;
      if (const ResultCode rc = new_table(false); rc < 0) return rc;
    } else {
      // A table shared with a snapshot is copied before it changes.
      bool alone = false;
      if (const ResultCode rc = held_alone(held, alone); rc < 0) return rc;
      if (!alone) {
        if (const ResultCode rc = s_.load_l2(index_); rc < 0) return rc;
        if (const ResultCode rc = new_table(true); rc < 0) return rc;
      }
    }
    if (const ResultCode rc = s_.load_l2(index_); rc < 0) return rc;
    const std::uint64_t entry = s_.l2[slot_];
    switch (kind_of(entry)) {
      case ClusterKind::Compressed: {
        if (const ResultCode rc = s_.load_compressed(entry); rc < 0) return rc;
        if (std::memcmp(s_.cluster.data() + within_, data_, length_) == 0) return kOk;
        std::memcpy(s_.scratch.data(), s_.cluster.data(), s_.cluster_bytes);
        return store_new(entry);
      }
      case ClusterKind::Zero:
        if (all_zero(data_, length_)) return kOk;
        std::memset(s_.scratch.data(), 0, s_.cluster_bytes);
        return store_new(entry);
      case ClusterKind::Absent: {
        bool equal = false;
        if (const ResultCode rc = equals_hole(equal); rc < 0 || equal) return rc;
        std::memset(s_.scratch.data(), 0, s_.cluster_bytes);
        if (const ResultCode rc = s_.read_hole(disk_cluster_, held_, s_.scratch.data()); rc < 0) return rc;
        return store_new(entry);
      }
      case ClusterKind::Stored:
        return write_stored(entry);
    }
    return kErrFormat;
  }

 private:
  // Whether the bytes equal what the disk reads where nothing is stored.
  [[nodiscard]] ResultCode equals_hole(bool& equal) {
    if (s_.backing.state == nullptr) {
      equal = all_zero(data_, length_);
      return kOk;
    }
    std::vector<std::uint8_t> hole(length_);
    if (const ResultCode rc = s_.read_hole(at_, length_, hole.data()); rc < 0) return rc;
    equal = std::memcmp(hole.data(), data_, length_) == 0;
    return kOk;
  }

  // Whether the table or cluster an entry names belongs to the current disk
  // alone, so that it may change in place: the copied flag says so, and its
  // count must agree. A flag left set on a cluster that a snapshot also
  // counts is an inconsistent image; the cluster is copied all the same,
  // so that the snapshot keeps its data.
  [[nodiscard]] ResultCode held_alone(std::uint64_t entry, bool& alone) {
    alone = false;
    if ((entry & kQcow2Copied) == 0) return kOk;
    std::uint32_t count = 0;
    if (const ResultCode rc = s_.count_of(entry & kQcow2OffsetMask, count); rc < 0) return rc;
    if (count == 0) return kErrFormat;  // in use, yet counted free
    alone = count == 1;
    return kOk;
  }

  [[nodiscard]] ResultCode write_stored(std::uint64_t entry) {
    const std::uint64_t file_offset = entry & kQcow2OffsetMask;
    if (const ResultCode rc = s_.check_stored(file_offset, disk_cluster_); rc < 0) return rc;
    bool alone = false;
    if (const ResultCode rc = held_alone(entry, alone); rc < 0) return rc;
    if (!alone) {
      // Shared with a snapshot: the new content goes to a cluster of its own.
      if (s_.encrypted) {
        if (const ResultCode rc = s_.load_encrypted(file_offset, disk_cluster_); rc < 0) return rc;
        std::memcpy(s_.scratch.data(), s_.cluster.data(), s_.cluster_bytes);
      } else {
        std::memset(s_.scratch.data(), 0, s_.cluster_bytes);
        if (!s_.stream->read(file_offset, held_, s_.scratch.data())) return kErrRead;
      }
      return store_new(entry);
    }
    if (!s_.encrypted) return s_.stream->write(file_offset + within_, length_, data_) ? kOk : kErrWrite;
    return write_encrypted_in_place(file_offset);
  }

  // Only the sectors whose plaintext changes are encrypted and written.
  [[nodiscard]] ResultCode write_encrypted_in_place(std::uint64_t file_offset) {
    if (const ResultCode rc = s_.load_encrypted(file_offset, disk_cluster_); rc < 0) return rc;
    const std::uint32_t first = within_ / kQcow2SectorBytes;
    const std::uint32_t last = (within_ + length_ - 1) / kQcow2SectorBytes;
    for (std::uint32_t sector = first; sector <= last; ++sector) {
      const std::uint32_t start = std::max(sector * kQcow2SectorBytes, within_);
      const std::uint32_t end = std::min((sector + 1) * kQcow2SectorBytes, within_ + length_);
      std::uint8_t* plain = s_.cluster.data() + start;
      const std::uint8_t* source = data_ + (start - within_);
      if (std::memcmp(plain, source, end - start) == 0) continue;
      std::memcpy(plain, source, end - start);
      std::array<std::uint8_t, kQcow2SectorBytes> cipher{};
      std::memcpy(cipher.data(), s_.cluster.data() + sector * kQcow2SectorBytes, kQcow2SectorBytes);
      const std::uint64_t disk_sector = disk_cluster_ / kQcow2SectorBytes + sector;
      if (const ResultCode rc = qcow_aes_crypt_sectors(s_.key, disk_sector, cipher, true); rc < 0) {
        s_.cluster_key = Qcow2State::kNoKey;
        return rc;
      }
      if (!s_.stream->write(file_offset + std::uint64_t{sector} * kQcow2SectorBytes, kQcow2SectorBytes,
                            cipher.data())) {
        s_.cluster_key = Qcow2State::kNoKey;
        return kErrWrite;
      }
    }
    return kOk;
  }

  // A new L2 table: empty, or a copy of the cached one. Its content is
  // written and counted before the L1 entry names it.
  [[nodiscard]] ResultCode new_table(bool copy) {
    std::uint64_t at = 0;
    if (const ResultCode rc = s_.allocate_cluster(at); rc < 0) return rc;
    std::vector<std::uint8_t> raw(s_.cluster_bytes, 0);
    if (copy) {
      for (std::size_t k = 0; k < s_.l2.size(); ++k) store_be64(&raw[k * 8], s_.l2[k]);
    } else {
      std::fill(s_.l2.begin(), s_.l2.end(), std::uint64_t{0});
    }
    s_.cached_l2 = Qcow2State::kNone;
    if (!s_.stream->write(at, s_.cluster_bytes, raw.data())) return kErrGrowFatal;
    s_.end_of_file = std::max(s_.end_of_file, at + s_.cluster_bytes);
    if (const ResultCode rc = s_.add_count(at, 1); rc < 0) return rc;
    s_.set_use(at, Qcow2State::Use::Table);
    std::uint64_t old = 0;
    if (const ResultCode rc = s_.l1.get(index_, old); rc < 0) return rc;
    const std::uint64_t entry = at | kQcow2Copied;
    std::uint8_t stored[8];
    store_be64(stored, entry);
    if (!s_.stream->write(s_.header.l1_offset + std::uint64_t{index_} * 8, 8, stored)) return kErrGrowFatal;
    s_.l1.stored(index_, entry);
    if (copy || (old & kQcow2OffsetMask) < kMinTableOffset) {
      for (std::size_t k = 0; k < s_.l2.size(); ++k) s_.l2[k] = load_be64(&raw[k * 8]);
      s_.cached_l2 = index_;
    }
    if (copy) return s_.add_count(old & kQcow2OffsetMask, -1);
    return kOk;
  }

  // The cluster's old content is in scratch: the bytes go over it, and it
  // is stored in a new cluster, written and counted before the L2 entry
  // names it; then what the old entry held is released.
  [[nodiscard]] ResultCode store_new(std::uint64_t old) {
    std::memcpy(s_.scratch.data() + within_, data_, length_);
    std::uint64_t at = 0;
    if (const ResultCode rc = s_.allocate_cluster(at); rc < 0) return rc;
    s_.cluster_key = Qcow2State::kNoKey;
    if (s_.encrypted) {
      // The plaintext stays cached for the next write into this cluster.
      std::memcpy(s_.cluster.data(), s_.scratch.data(), s_.cluster_bytes);
      const std::span<std::uint8_t> sectors(s_.scratch.data(), s_.cluster_bytes);
      if (const ResultCode rc = qcow_aes_crypt_sectors(s_.key, disk_cluster_ / kQcow2SectorBytes, sectors, true);
          rc < 0) {
        return rc;
      }
    }
    if (!s_.stream->write(at, s_.cluster_bytes, s_.scratch.data())) return kErrGrowFatal;
    s_.end_of_file = std::max(s_.end_of_file, at + s_.cluster_bytes);
    if (s_.encrypted) s_.cluster_key = at;
    if (const ResultCode rc = s_.add_count(at, 1); rc < 0) return rc;
    s_.set_use(at, Qcow2State::Use::Data);
    const std::uint64_t entry = at | kQcow2Copied;
    std::uint8_t stored[8];
    store_be64(stored, entry);
    std::uint64_t held = 0;
    if (const ResultCode rc = s_.l1.get(index_, held); rc < 0) return rc;
    const std::uint64_t table = held & kQcow2OffsetMask;
    if (!s_.stream->write(table + std::uint64_t{slot_} * 8, 8, stored)) return kErrGrowFatal;
    s_.l2[slot_] = entry;
    if ((old & kQcow2Compressed) != 0) return s_.release_compressed(old);
    // A zero cluster may keep a cluster allocated for it.
    const std::uint64_t old_offset = old & kQcow2OffsetMask;
    if (old_offset >= kMinTableOffset) return s_.add_count(old_offset, -1);
    return kOk;
  }

  Qcow2State& s_;
  std::uint64_t at_;
  std::uint32_t length_;
  const std::uint8_t* data_;
  std::uint32_t index_ = 0;
  std::uint32_t slot_ = 0;
  std::uint32_t within_ = 0;
  std::uint64_t disk_cluster_ = 0;
  std::uint32_t held_ = 0;
};

ResultCode Qcow2State::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  if (!range_fits(offset, length, disk_bytes)) return kErrUnsupported;
  if (const ResultCode rc = check_references(); rc < 0) return rc;
  if (!features_cleared) {
    // The autoclear bits stand for structures (such as bitmaps) that a
    // writer must keep in step with the data; one that does not clears
    // them before it changes anything, so that no reader trusts them.
    std::uint8_t zeros[8] = {};
    if (!stream->write(kQcow2AutoclearFeatures, 8, zeros)) return kErrWrite;
    features_cleared = true;
  }
  std::uint32_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    const auto within = static_cast<std::uint32_t>(at & (cluster_bytes - 1));
    const std::uint32_t n = std::min(length - done, cluster_bytes - within);
    Qcow2Writer writer(*this, at, n, buffer + done);
    if (const ResultCode rc = writer.run(); rc < 0) return rc;
    done += n;
  }
  return kOk;
}

}  // namespace rvx
