#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "image/host.h"
#include "ops/command_steps.h"
#include "ops/listing.h"
#include "ops/name_match.h"
#include "ops/progress.h"
#include "text/host_text.h"

namespace rvx {
namespace {

// An image name may only become a host name that stays inside the target
// folder: no "/" (never a Shift_JIS trail byte, so a byte test is exact), no
// NUL, not empty, "." or "..". Entries of a damaged or hostile directory can
// hold any bytes.
bool is_safe_host_component(std::string_view image_name) {
  if (image_name.empty() || is_dot_name(image_name)) return false;
  return image_name.find('/') == std::string_view::npos && image_name.find('\0') == std::string_view::npos;
}

bool fits_host_path(const std::string& path) { return path.size() < kHostPathMax; }

// The detail shown for a file that could not be got. The file is on the
// host's side when it cannot be created: that is not the image's fault.
const char* get_failure_text(ResultCode rc) {
  if (rc == kFsFileOpen) return message_text(kMsgFileWriteFailed);
  return code_text(rc);
}

// Where an item of the image folder copied into `target` is in the image.
std::string image_path_of(const ListingRecord& item, bool human68k, const GetTarget& target) {
  return target.image_path + "\\" + std::string(display_name(item, human68k));
}

// The host name an item is got under: the UTF-16 long name when Shift_JIS
// cannot spell it (the display then shows the short name), else the display
// name; false when it cannot cross or would leave the target folder.
bool host_name_of(const ListingRecord& item, bool human68k, std::string& host_name) {
  if (!human68k && !item.unicode_long_name.empty()) {
    return utf16_to_utf8(item.unicode_long_name, host_name) && is_safe_host_component(host_name);
  }
  const std::string_view image_name = display_name(item, human68k);
  return is_safe_host_component(image_name) && image_name_to_host(image_name, host_name);
}

// Failures of the host file the data goes to; the others are the image's.
bool is_host_side(ResultCode rc) { return rc == kFsFileOpen || rc == kFsFileWrite || rc == kFsAlreadyExists; }

// The report of a file that could not be got: the host file it was (or
// would have been) written to when the host refused it, else the file in
// the image.
void report_get_failure(ResultCode rc, const ListingRecord& item, bool human68k, const GetTarget& target) {
  std::string host_name;
  if (is_host_side(rc) && host_name_of(item, human68k, host_name)) {
    const std::string shown = host_path_for_display(host_join(target.path, host_name));
    print_message_with_path(PathBrackets::Round, shown.c_str(), kMsgGetFileFailed, get_failure_text(rc));
    return;
  }
  const std::string shown = image_path_of(item, human68k, target);
  print_message_with_path(PathBrackets::Round, shown.c_str(), kMsgGetFileFailed, get_failure_text(rc));
}

// Host files are written on a few threads while the image is read on one:
// the reader reads each file's bytes out of the image in the order of the
// walk and queues them; the writers create, write, time and close the host
// files. Memory in flight is bounded, and a larger file is copied by the
// reader itself, in pieces. Every report is made by the reader in the order
// the entries are visited: before it reports anything of its own it first
// reports the queued files, waiting for them.
constexpr std::size_t kWriterThreads = 4;
constexpr std::uint64_t kQueuedBytes = 32u << 20;     // bytes read and not yet written
constexpr std::uint32_t kQueuedFileBytes = 4u << 20;  // the largest file queued whole
constexpr std::size_t kQueuedFiles = 1024;
// Folders whose walk is over while queued files still hold their
// descriptors; at this many the queue is settled, so that a tree of many
// small folders keeps few descriptors open.
constexpr std::size_t kHeldFolders = 32;

class HostWriters {
 public:
  HostWriters() = default;
  HostWriters(const HostWriters&) = delete;
  HostWriters& operator=(const HostWriters&) = delete;
  ~HostWriters() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Queues the host file; the target lives until the file is reported.
  void submit(bool human68k, const ListingRecord& item, std::shared_ptr<const GetTarget> target, FileForHost file) {
    const std::uint64_t size = file.size;
    {
      std::unique_lock lock(mutex_);
      // Room is made by reporting what is written; with nothing in flight
      // any file fits.
      while (!jobs_.empty() && (in_flight_ + size > kQueuedBytes || jobs_.size() >= kQueuedFiles)) {
        if (!report_front(lock)) done_.wait(lock);
      }
      in_flight_ += size;
      jobs_.push_back(std::make_unique<Job>(Job{human68k, item, std::move(target), std::move(file)}));
      waiting_.push_back(jobs_.back().get());
      if (threads_.size() < kWriterThreads && idle_ == 0) start_writer(lock);
      while (report_front(lock)) {
      }
    }
    work_.notify_one();
  }

  // Reports every queued file, waiting for those not written yet.
  void settle() {
    std::unique_lock lock(mutex_);
    while (!jobs_.empty()) {
      if (!report_front(lock)) done_.wait(lock);
    }
    held_folders_ = 0;
  }

  bool failed() const { return failed_; }

  // The walk of `target`'s folder is over.
  void folder_done(const std::shared_ptr<const GetTarget>& target) {
    // Only the reader makes and drops references to targets.
    if (target.use_count() > 1 && ++held_folders_ >= kHeldFolders) settle();
  }

 private:
  struct Job {
    bool human68k;
    ListingRecord item;
    std::shared_ptr<const GetTarget> target;
    FileForHost file;
    bool written = false;
    ResultCode rc = 0;
  };

  // A writer more; when the host gives none at all, the reader writes the
  // waiting file itself.
  void start_writer(std::unique_lock<std::mutex>& lock) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      if (!threads_.empty()) return;
      Job* job = waiting_.front();
      waiting_.pop_front();
      lock.unlock();
      const ResultCode rc = fat_write_host_file(job->target->folder, job->file);
      lock.lock();
      job->rc = rc;
      job->written = true;
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      --idle_;
      if (waiting_.empty()) return;
      Job* job = waiting_.front();
      waiting_.pop_front();
      lock.unlock();
      const ResultCode rc = fat_write_host_file(job->target->folder, job->file);
      job->file.bytes.reset();
      lock.lock();
      job->rc = rc;
      job->written = true;
      done_.notify_all();
    }
  }

  // Reports the first queued file if it is written; false when it is not.
  // The lock is let go while reporting.
  bool report_front(std::unique_lock<std::mutex>& lock) {
    if (jobs_.empty() || !jobs_.front()->written) return false;
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    in_flight_ -= job->file.size;
    lock.unlock();
    if (job->rc >= 0) {
      progress_add(job->item.size, 1);
    } else {
      failed_ = true;
      report_get_failure(job->rc, job->item, job->human68k, *job->target);
    }
    lock.lock();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable work_;           // to the writers: a file is waiting, or stop
  std::condition_variable done_;           // to the reader: a file is written
  std::deque<std::unique_ptr<Job>> jobs_;  // queued, in the order of the walk, until reported
  std::deque<Job*> waiting_;               // queued and not taken by a writer yet
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::uint64_t in_flight_ = 0;
  bool stopping_ = false;
  bool failed_ = false;  // only the reader reads and writes these
  std::size_t held_folders_ = 0;
};

// The writers of the get being made, null outside one that copies a folder
// (a single file is copied as before, by the reader alone).
HostWriters* writers = nullptr;

// Reports the files queued so far, so that what the reader reports next
// comes after them.
void settle_writers() {
  if (writers != nullptr) writers->settle();
}

// Makes the writers for the walk of the outermost folder, and waits for
// them at its end; the files they failed on fail the walk.
class WritersScope {
 public:
  WritersScope() {
    if (writers == nullptr) {
      own_ = std::make_unique<HostWriters>();
      writers = own_.get();
    }
  }
  WritersScope(const WritersScope&) = delete;
  WritersScope& operator=(const WritersScope&) = delete;
  ~WritersScope() {
    if (own_) writers = nullptr;
  }

  int finish(int result) {
    if (!own_) return result;
    own_->settle();
    return own_->failed() ? kCommandFailed : result;
  }

 private:
  std::unique_ptr<HostWriters> own_;
};

// The target as the writers hold it: a folder's target is owned by the
// walk of its contents and handed to them; the outermost one, which the
// caller owns, outlives the scope that waits for them.
std::shared_ptr<const GetTarget> unowned(const GetTarget& target) {
  return std::shared_ptr<const GetTarget>(std::shared_ptr<const GetTarget>(), &target);
}

// A file's host path is not held to kHostPathMax: the file is made relative
// to its folder's descriptor and no full path is formed for it. Folders are,
// which also bounds how many folders a get holds open at once.
int get_file(const CommandContext& context, const EntryPath& folder, const ListingRecord& item,
             const std::shared_ptr<const GetTarget>& shared_target) {
  const GetTarget& target = *shared_target;
  if (writers != nullptr && item.size <= kQueuedFileBytes) {
    if (is_safe_host_component(display_name(item, context.human68k))) {
      FileForHost file;
      const ResultCode rc = fat_read_file(context.volume, folder, item.index, file);
      if (rc >= 0) {
        writers->submit(context.human68k, item, shared_target, std::move(file));
        return kCommandOk;
      }
      settle_writers();
      report_get_failure(rc, item, context.human68k, target);
      return kCommandFailed;
    }
  }
  settle_writers();
  if (!is_safe_host_component(display_name(item, context.human68k))) {
    const std::string shown = image_path_of(item, context.human68k, target);
    print_message_with_path(PathBrackets::Round, shown.c_str(), kMsgGetFileFailed, message_text(kMsgInvalidName));
    return kCommandFailed;
  }
  const ResultCode rc = fat_get_file(context.volume, folder, target.folder, item.index);
  if (rc >= 0) {
    progress_add(item.size, 1);
    return kCommandOk;
  }
  report_get_failure(rc, item, context.human68k, target);
  return kCommandFailed;
}

// Opens the host folder that receives a got folder: an existing folder is
// merged into, a link in its place is replaced by a new folder, anything else
// there is refused; a missing one is created.
bool prepare_host_folder(const GetTarget& parent, const std::string& host_name, GetTarget& out) {
  const std::string shown = host_path_for_display(out.path);
  switch (host_make_folder_at(parent.folder, host_name.c_str(), out.folder)) {
    case HostMade::Ok:
      return true;
    case HostMade::InTheWay:
      settle_writers();
      print_message_with_path(PathBrackets::Round, shown.c_str(), kMsgFolderIsFile);
      return false;
    case HostMade::Failed:
      break;
  }
  settle_writers();
  print_message(kMsgMakeFolderFailed, message_text(kMsgUnknownCause), shown.c_str());
  return false;
}

// The host folder of a got folder, opened in `out`; false after reporting why
// there is none.
bool open_host_folder_of(const ListingRecord& item, bool human68k, const GetTarget& parent, GetTarget& out) {
  const std::string_view image_name = display_name(item, human68k);
  std::string host_name;
  if (!host_name_of(item, human68k, host_name)) {
    // The name cannot cross to the host: show the folder as the host would
    // see it and the image's own bytes for the name.
    const std::string shown = host_path_for_display(parent.path) + "/" + std::string(image_name);
    settle_writers();
    print_message(kMsgMakeFolderFailed, message_text(kMsgInvalidName), shown.c_str());
    return false;
  }
  out.path = host_join(parent.path, host_name);
  out.image_path = image_path_of(item, human68k, parent);
  if (!fits_host_path(out.path)) {
    settle_writers();
    print_message(kMsgMakeFolderFailed, message_text(kMsgUnknownCause), host_path_for_display(out.path).c_str());
    return false;
  }
  return prepare_host_folder(parent, host_name, out);
}

int items_into(const CommandContext& context, EntryPath& folder, const std::vector<ListingRecord>& records,
               const std::shared_ptr<const GetTarget>& target);

int get_folder_contents(const CommandContext& context, EntryPath& folder, const ListingRecord& item,
                        const GetTarget& parent) {
  std::vector<ListingRecord> records;
  if (const ResultCode rc = fat_list_folder(context.volume, folder, records); rc < 0) {
    settle_writers();
    const std::string shown = image_path_of(item, context.human68k, parent);
    print_message_with_path(PathBrackets::Round, shown.c_str(), kMsgFolderInfoFailed, code_text(rc));
    return kCommandFailed;
  }
  const auto target = std::make_shared<GetTarget>();
  if (!open_host_folder_of(item, context.human68k, parent, *target)) return kCommandFailed;
  const int result = items_into(context, folder, records, target);
  if (writers != nullptr) writers->folder_done(target);
  return result;
}

int item_into(const CommandContext& context, EntryPath& folder, const ListingRecord& item,
              const std::shared_ptr<const GetTarget>& target) {
  if (!is_folder(item)) return get_file(context, folder, item, target);
  folder.push_back(item.index);
  const int result = get_folder_contents(context, folder, item, *target);
  folder.pop_back();
  return result;
}

int items_into(const CommandContext& context, EntryPath& folder, const std::vector<ListingRecord>& records,
               const std::shared_ptr<const GetTarget>& target) {
  int result = kCommandOk;
  for (const ListingRecord& record : records) {
    if (!is_copied_by_get(record)) continue;
    if (item_into(context, folder, record, target) != kCommandOk) result = kCommandFailed;
  }
  return result;
}

}  // namespace

bool is_copied_by_get(const ListingRecord& record) {
  if (is_volume_label(record)) return false;
  const std::string_view short_name(record.short_name, strnlen(record.short_name, sizeof record.short_name));
  return !(is_folder(record) && is_dot_name(short_name));
}

namespace {

// A walk of the image for the display's totals only: bounded, since a
// damaged folder tree can lead back into itself (the get itself stops
// there when the host path grows too long).
constexpr std::size_t kMeasureDepth = 2048;
constexpr std::uint64_t kMeasureFolders = 100000;

bool measure_records(const CommandContext& context, EntryPath& folder, const std::vector<ListingRecord>& records,
                     GetTotals& totals, std::uint64_t& folders) {
  for (const ListingRecord& record : records) {
    if (!is_copied_by_get(record)) continue;
    if (!is_folder(record)) {
      ++totals.files;
      totals.bytes += record.size;
      continue;
    }
    if (folder.size() >= kMeasureDepth || ++folders > kMeasureFolders) return false;
    std::vector<ListingRecord> inner;
    folder.push_back(record.index);
    const bool listed = fat_list_folder(context.volume, folder, inner) >= 0;
    const bool measured = !listed || measure_records(context, folder, inner, totals, folders);
    folder.pop_back();
    if (!measured) return false;
  }
  return true;
}

}  // namespace

GetTotals measure_get(const CommandContext& context, EntryPath& folder, const std::vector<ListingRecord>& records) {
  GetTotals totals;
  if (!progress_enabled()) return totals;
  std::uint64_t folders = 0;
  if (!measure_records(context, folder, records, totals, folders)) totals = {};
  return totals;
}

bool open_get_target(const std::string& path, GetTarget& out) {
  out.path = path;
  if (host_open_folder(path.c_str(), out.folder)) return true;
  print_message(kMsgBadTargetFolder, host_path_for_display(path).c_str());
  return false;
}

int get_items(const CommandContext& context, EntryPath& folder, const std::vector<ListingRecord>& records,
              const GetTarget& target) {
  WritersScope scope;
  return scope.finish(items_into(context, folder, records, unowned(target)));
}

int get_item(const CommandContext& context, EntryPath& folder, const ListingRecord& item, const GetTarget& target) {
  if (!is_folder(item)) return item_into(context, folder, item, unowned(target));
  WritersScope scope;
  return scope.finish(item_into(context, folder, item, unowned(target)));
}

}  // namespace rvx
