#include "formats/vm/vmdk_grain_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr std::uint32_t kSectorBytes = 512;
constexpr std::uint32_t kMarkerBytes = 12;  // first sector (64 bits), deflated length (32 bits)
// Cache of whole grains: about 8 MiB of inflated grains, at least 4 and at
// most 128 of them. A reader has at most a quarter of them in one batch and
// between two and three batches ahead of it.
constexpr std::uint64_t kCacheBytes = std::uint64_t{8} << 20;
constexpr std::uint32_t kMinSlots = 4;
constexpr std::uint32_t kMaxSlots = 128;
constexpr unsigned kMaxWorkers = 8;
constexpr std::uint64_t kAheadBonus = std::uint64_t{1} << 48;

}  // namespace

VmdkGrainReader::~VmdkGrainReader() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : workers_) t.join();
}

unsigned VmdkGrainReader::worker_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(cores - 1, kMaxWorkers);
}

ResultCode VmdkGrainReader::init(const ByteStream* stream, std::uint64_t file_bytes, std::uint32_t grain_sectors,
                                 std::uint32_t grain_count) {
  stream_ = stream;
  file_bytes_ = file_bytes;
  grain_sectors_ = grain_sectors;
  grain_bytes_ = grain_sectors * kSectorBytes;
  grain_count_ = grain_count;
  const auto wanted =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kCacheBytes / grain_bytes_, kMinSlots, kMaxSlots));
  try {
    slots_.reset(new Slot[wanted]);
    slot_count_ = wanted;
    for (std::uint32_t i = 0; i < wanted; ++i) slots_[i].data.resize(grain_bytes_);
  } catch (const std::bad_alloc&) {
    slots_.reset();
    slot_count_ = 0;
    return kErrMemory;
  }
  max_window_ = wanted / 4;
  return kOk;
}

int VmdkGrainReader::find(std::uint32_t grain) const {
  for (std::uint32_t i = 0; i < slot_count_; ++i) {
    if (slots_[i].grain == grain && slots_[i].state.load(std::memory_order_acquire) != SlotState::Empty) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The slot to reuse: an empty one, else the one least recently used that no
// worker is filling and the reader is not reading. A grain inflated ahead of
// the reader and not read yet is kept over any other; one the reader has
// passed without reading counts as used.
int VmdkGrainReader::victim() const {
  int best = -1;
  std::uint64_t best_key = 0;
  for (std::uint32_t i = 0; i < slot_count_; ++i) {
    if (static_cast<int>(i) == pinned_) continue;
    const SlotState s = slots_[i].state.load(std::memory_order_acquire);
    if (s == SlotState::Empty) return static_cast<int>(i);
    if (s == SlotState::Pending) continue;
    const Slot& slot = slots_[i];
    const bool ahead = !slot.used && slot.grain >= reader_grain_;
    const std::uint64_t key = slot.last_use + (ahead ? kAheadBonus : 0);
    if (best < 0 || key < best_key) {
      best = static_cast<int>(i);
      best_key = key;
    }
  }
  return best;
}

// Reads the marker and the deflated bytes of one grain into `slot`. The
// next stored grain's sector, when it lies behind this one, bounds the
// read, so a grain costs one read.
ResultCode VmdkGrainReader::fetch(Slot& slot) const {
  const std::uint32_t grain = slot.grain;
  const std::uint32_t entry = slot.entry;
  const std::uint32_t next_entry = slot.next_entry;
  const std::uint64_t at = std::uint64_t{entry} * kSectorBytes;
  const std::uint64_t limit = std::uint64_t{2} * grain_bytes_;  // deflate never grows a grain this much
  if (at >= file_bytes_ || file_bytes_ - at < kMarkerBytes) return kErrRead;
  std::uint64_t guess = kMarkerBytes + limit;
  if (next_entry > entry) guess = std::min<std::uint64_t>(guess, std::uint64_t{next_entry - entry} * kSectorBytes);
  guess = std::max<std::uint64_t>(kMarkerBytes, std::min(guess, file_bytes_ - at));
  try {
    if (slot.packed.size() < guess) slot.packed.resize(guess);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  if (!stream_->read(at, static_cast<std::uint32_t>(guess), slot.packed.data())) return kErrRead;
  const std::uint64_t lba = load_le64(slot.packed.data());
  const std::uint32_t packed_bytes = load_le32(slot.packed.data() + 8);
  if (lba != std::uint64_t{grain} * grain_sectors_ || packed_bytes > limit) return kErrFormat;
  const std::uint64_t whole = kMarkerBytes + std::uint64_t{packed_bytes};
  if (whole > guess) {
    if (file_bytes_ - at < whole) return kErrRead;
    try {
      if (slot.packed.size() < whole) slot.packed.resize(whole);
    } catch (const std::bad_alloc&) {
      return kErrMemory;
    }
    if (!stream_->read(at + guess, static_cast<std::uint32_t>(whole - guess), slot.packed.data() + guess)) {
      return kErrRead;
    }
  }
  slot.packed_bytes = packed_bytes;
  slot.fetched = true;
  return kOk;
}

// One inflate state per thread, reset for each grain: setting one up
// allocates its window, which costs more than inflating a small grain.
class Inflater {
 public:
  Inflater() { ready_ = inflateInit(&z_) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool inflate_whole(std::uint8_t* in, std::uint32_t in_bytes, std::uint8_t* out, std::uint32_t out_bytes) {
    if (!ready_ || inflateReset(&z_) != Z_OK) return false;
    z_.next_in = in;
    z_.avail_in = in_bytes;
    z_.next_out = out;
    z_.avail_out = out_bytes;
    const int result = inflate(&z_, Z_FINISH);
    return (result == Z_STREAM_END || result == Z_BUF_ERROR) && z_.avail_out == 0;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

// Reads the grain's bytes unless they were read already, inflates them, and
// publishes the result.
void VmdkGrainReader::fill(Slot& slot) const {
  thread_local Inflater inflater;
  ResultCode rc = slot.fetched ? kOk : fetch(slot);
  if (rc == kOk &&
      !inflater.inflate_whole(slot.packed.data() + kMarkerBytes, slot.packed_bytes, slot.data.data(), grain_bytes_)) {
    rc = kErrRead;
  }
  slot.rc = rc;
  slot.state.store(rc < 0 ? SlotState::Failed : SlotState::Ready, std::memory_order_release);
}

void VmdkGrainReader::start_workers() {
  if (workers_started_) return;
  workers_started_ = true;
  const unsigned n = worker_count();
  for (unsigned i = 0; i < n; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer workers; the reader's thread inflates what is left
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

void VmdkGrainReader::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    const int s = queue_.front();
    queue_.pop_front();
    lock.unlock();
    fill(slots_[s]);
    lock.lock();
    slot_done_.notify_all();
  }
}

// Reads grains [first, first + count) that are stored and not cached yet
// and has them inflated: one on the reader's thread, more by the workers.
// A grain that cannot be located ends the batch; its reader will see why.
void VmdkGrainReader::schedule(std::uint32_t first, std::uint32_t entry, std::uint32_t count, GrainLocator& locator,
                               bool pin_first) {
  count = std::min(count, grain_count_ - std::min(first, grain_count_));
  const bool inline_inflate = count <= 1 || worker_count() == 0;
  std::uint32_t next = entry;
  bool queued = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t grain = first + i;
    const std::uint32_t here = next;
    next = 0;
    if (grain + 1 < grain_count_ && locator.grain_entry(grain + 1, next) < 0) {
      next = 0;
      count = std::min(count, i + 1);  // the next grain cannot be located: its reader will see why
    }
    if (here == 0 || find(grain) >= 0) continue;
    const int s = victim();
    if (s < 0) break;
    Slot& slot = slots_[s];
    slot.grain = grain;
    slot.entry = here;
    slot.next_entry = next;
    slot.fetched = false;
    slot.used = false;
    slot.last_use = ++tick_;
    if (pin_first && i == 0) pinned_ = s;  // the grain the reader waits for
    if (inline_inflate) {
      fill(slot);
      continue;
    }
    if (!stream_->concurrent_reads()) {
      if (const ResultCode rc = fetch(slot); rc < 0) {
        slot.rc = rc;
        slot.state.store(SlotState::Failed, std::memory_order_release);
        continue;
      }
    }
    start_workers();
    slot.state.store(SlotState::Pending, std::memory_order_release);
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(s);
    }
    queued = true;
  }
  if (queued) work_ready_.notify_all();
}

ResultCode VmdkGrainReader::copy(std::uint32_t grain, std::uint32_t entry, std::uint32_t within, std::uint32_t length,
                                 std::uint8_t* out, GrainLocator& locator) {
  int s = last_slot_;
  if (s < 0 || slots_[s].grain != grain || slots_[s].state.load(std::memory_order_acquire) == SlotState::Empty) {
    s = find(grain);
  }
  if (s < 0) {
    // A miss where the grains ahead end continues the reader with larger
    // batches; a miss right behind the last lone miss starts a reader
    // there. Any other miss (a table or a folder elsewhere on the disk)
    // inflates that grain alone and leaves the reader's batches as they are.
    std::uint32_t batch = 1;
    if (window_ > 0 && grain == ahead_) {
      window_ = std::min(window_ * 2, max_window_);
      batch = window_;
    } else if (grain == last_single_ + 1 && max_window_ > 1) {
      window_ = 2;
      batch = window_;
    } else {
      last_single_ = grain;
    }
    schedule(grain, entry, batch, locator, true);
    if (batch > 1) ahead_ = grain + batch;
    s = find(grain);
    if (s < 0) {
      pinned_ = -1;
      return kErrRead;
    }
  } else {
    pinned_ = s;
    // Less than two batches ahead: queue the next one.
    if (window_ > 0 && grain < ahead_ && ahead_ - grain <= 2 * window_ && ahead_ < grain_count_) {
      std::uint32_t next = 0;
      if (locator.grain_entry(ahead_, next) >= 0) {
        window_ = std::min(window_ * 2, max_window_);
        schedule(ahead_, next, window_, locator, false);
        ahead_ += window_;
      }
    }
  }
  last_slot_ = s;
  Slot& slot = slots_[s];
  slot.used = true;
  slot.last_use = ++tick_;
  reader_grain_ = grain;
  if (slot.state.load(std::memory_order_acquire) == SlotState::Pending) wait_for(s);
  if (slot.state.load(std::memory_order_acquire) == SlotState::Failed) {
    const ResultCode rc = slot.rc;
    slot.state.store(SlotState::Empty, std::memory_order_release);  // read again next time
    last_slot_ = -1;
    pinned_ = -1;
    return rc;
  }
  std::memcpy(out, slot.data.data() + within, length);
  pinned_ = -1;
  return kOk;
}

// Waits for slot `s`, inflating queued grains on this thread meanwhile:
// first `s` itself if no worker has taken it yet.
void VmdkGrainReader::wait_for(int s) {
  std::unique_lock lock(mutex_);
  while (slots_[s].state.load(std::memory_order_acquire) == SlotState::Pending) {
    int job = -1;
    if (const auto it = std::find(queue_.begin(), queue_.end(), s); it != queue_.end()) {
      job = s;
      queue_.erase(it);
    } else if (!queue_.empty()) {
      job = queue_.front();
      queue_.pop_front();
    }
    if (job < 0) {
      slot_done_.wait(lock);
      continue;
    }
    lock.unlock();
    fill(slots_[job]);
    lock.lock();
  }
}

}  // namespace rvx
