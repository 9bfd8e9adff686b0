// Grains of a stream-optimized VMDK extent. Each stored grain lies deflated
// behind a 12-byte marker (the grain's first sector, the deflated length);
// reading a file out of such an extent is mostly inflating, so while a
// reader goes through the disk in order, the grains ahead of it are
// inflated on worker threads and kept in a small cache of whole grains.
// Workers read the deflated bytes themselves from a stream that allows
// reads from several threads; from any other stream the reader's thread
// reads them and the workers only inflate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "image/byte_stream.h"
#include "image/result_code.h"

namespace rvx {

// Where the grains of an extent are stored: the sector of a grain's marker,
// 0 for a grain not stored (its data comes from elsewhere).
class GrainLocator {
 public:
  [[nodiscard]] virtual ResultCode grain_entry(std::uint32_t grain, std::uint32_t& entry) = 0;

 protected:
  ~GrainLocator() = default;
};

class VmdkGrainReader {
 public:
  VmdkGrainReader() = default;
  VmdkGrainReader(const VmdkGrainReader&) = delete;
  VmdkGrainReader& operator=(const VmdkGrainReader&) = delete;
  ~VmdkGrainReader();

  // Sizes the cache for grains of `grain_sectors` sectors in an extent of
  // `grain_count` grains, read from `stream` (`file_bytes` long). -201 when
  // the memory is not there.
  [[nodiscard]] ResultCode init(const ByteStream* stream, std::uint64_t file_bytes, std::uint32_t grain_sectors,
                                std::uint32_t grain_count);

  // Copies `length` bytes from `within` of grain `grain`, stored at
  // sector `entry` (not 0). -202 when the grain cannot be read or does not
  // inflate to a whole grain, -206 when its marker names another grain or
  // an impossible length.
  [[nodiscard]] ResultCode copy(std::uint32_t grain, std::uint32_t entry, std::uint32_t within, std::uint32_t length,
                                std::uint8_t* out, GrainLocator& locator);

  // The number of worker threads to use; 0 inflates on the reader's thread.
  static unsigned worker_count();

 private:
  enum class SlotState : std::uint8_t { Empty, Pending, Ready, Failed };
  struct Slot {
    std::uint32_t grain = 0;
    std::atomic<SlotState> state{SlotState::Empty};  // Pending: a worker may be filling `data`
    ResultCode rc = kOk;
    std::uint64_t last_use = 0;
    bool used = false;             // read by the reader since it was filled
    std::uint32_t entry = 0;       // the sector of the grain's marker
    std::uint32_t next_entry = 0;  // the next stored grain's, 0: unknown
    bool fetched = false;          // `packed` holds the grain's bytes
    std::uint32_t packed_bytes = 0;
    std::vector<std::uint8_t> packed;  // marker and deflated bytes as read
    std::vector<std::uint8_t> data;    // the inflated grain
  };

  int find(std::uint32_t grain) const;
  int victim() const;
  [[nodiscard]] ResultCode fetch(Slot& slot) const;
  void fill(Slot& slot) const;
  void schedule(std::uint32_t first, std::uint32_t entry, std::uint32_t count, GrainLocator& locator, bool pin_first);
  void wait_for(int s);
  void start_workers();
  void work();

  const ByteStream* stream_ = nullptr;
  std::uint64_t file_bytes_ = 0;
  std::uint32_t grain_sectors_ = 0;
  std::uint32_t grain_bytes_ = 0;
  std::uint32_t grain_count_ = 0;
  std::unique_ptr<Slot[]> slots_;
  std::uint32_t slot_count_ = 0;
  std::uint64_t tick_ = 0;
  int last_slot_ = -1;
  // The slot being read: never reused until the copy out of it is done.
  int pinned_ = -1;
  std::uint32_t reader_grain_ = 0;  // the grain read last

  // The sequential reader: grains [.., ahead_) are inflated or queued;
  // `window_` is the size of the next batch, doubling up to max_window_.
  std::uint32_t ahead_ = 0;
  std::uint32_t window_ = 0;
  std::uint32_t max_window_ = 1;
  std::uint32_t last_single_ = 0xFFFFFFFF;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable slot_done_;
  std::deque<int> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  bool workers_started_ = false;
};

}  // namespace rvx
