#include "fat/fat_file.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fat/fat_exception.h"
#include "fat/fat_gather.h"
#include "image/host.h"
#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx {

namespace {

// Data moves in runs of consecutive clusters, one image call and one host
// call per run, up to this many bytes (at least one cluster).
constexpr std::uint64_t kRunBytes = 1u << 20;

// Clusters per run for a file of `size` bytes: no more than the file needs.
std::uint32_t run_clusters(std::uint32_t cluster_size, std::uint64_t size) {
  const std::uint64_t needed = (size + cluster_size - 1) / cluster_size;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min(needed, kRunBytes / cluster_size)));
}

// A buffer for one run. Not zeroed: every byte written from it was first
// read into it or set by the put.
struct TransferBuffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint32_t size = 0;
  std::uint8_t* data() const { return bytes.get(); }
};

TransferBuffer transfer_buffer(std::uint32_t size) {
  try {
    return TransferBuffer{.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size), .size = size};
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
}

// --- getting ---

// A host name that stays inside the target folder.
std::string checked_host_name(std::string host) {
  if (host.empty() || host == "." || host == ".." || host.find('/') != std::string::npos) {
    throw CInvalidNameException();
  }
  return host;
}

// The host name of an entry. Names from the image are outside input: one
// that would leave the target folder ("", ".", "..", or one holding "/") is
// refused like a name that cannot be converted.
std::string host_name_of(const CDirectory& directory, std::uint32_t index) {
  std::string shown;
  if (directory.Context().dialect.human68k_names) {
    char name[kHuman68kDisplaySize];
    human68k_display(directory.Entries()[index], name);
    shown = name;
  } else if (std::u16string unicode; unicode_long_name(directory.Entries(), index, unicode)) {
    // A long name beyond Shift_JIS names the host file from its UTF-16.
    std::string host;
    if (!utf16_to_utf8(unicode, host)) throw CInvalidNameException();
    return checked_host_name(std::move(host));
  } else {
    char name[kLongDisplaySize];
    long_display(directory.Entries(), index, name);
    shown = name;
  }
  std::string host;
  if (!image_name_to_host(shown, host)) throw CInvalidNameException();
  return checked_host_name(std::move(host));
}

// The clusters that hold `size` bytes, from the chain at first. A chain that
// ends early, leaves the data area or runs into itself is damage.
std::vector<std::uint32_t> data_clusters(const CDirectory& directory, std::uint32_t first, std::uint32_t size) {
  const CFatTable& table = directory.Table();
  const VolumeLayout& l = directory.Context().layout;
  const std::uint64_t needed = (std::uint64_t{size} + l.cluster_size() - 1) / l.cluster_size();
  if (needed > l.cluster_count) throw CInvalidFATException();
  std::vector<std::uint32_t> clusters;
  try {
    clusters.reserve(needed);
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
  std::uint32_t c = first;
  while (clusters.size() < needed) {
    if (!l.is_data_cluster(c)) throw CInvalidFATException();
    clusters.push_back(c);
    if (clusters.size() < needed) c = table.GetEntry(c);
  }
  std::vector<std::uint32_t> sorted = clusters;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) throw CInvalidFATException();
  return clusters;
}

HostFileTime to_host_time(SystemTime local) {
  // Entries may hold a month or day of 0; they are read as the first.
  if (local.month == 0) local.month = 1;
  if (local.day == 0) local.day = 1;
  HostFileTime out;
  if (!local_to_host_time(local, out)) out = HostFileTime{};
  return out;
}

// The entry's access and write times as the host keeps them.
void entry_host_times(const DirEntry& e, const FatDialect& dialect, HostFileTime& accessed, HostFileTime& written) {
  SystemTime local_written;
  decode_fat_date_time(load_le16(e.data() + kEntryWrittenDate), load_le16(e.data() + kEntryWrittenTime), local_written);
  SystemTime local_accessed = local_written;
  if (!dialect.bare_entries) decode_fat_date_time(load_le16(e.data() + kEntryAccessedDate), 0, local_accessed);
  accessed = to_host_time(local_accessed);
  written = to_host_time(local_written);
}

void set_host_times(const HostFile& file, const DirEntry& e, const FatDialect& dialect) {
  HostFileTime accessed, written;
  entry_host_times(e, dialect, accessed, written);
  if (!host_set_times(file, accessed, written)) throw CWriteFileException();
}

// Reads the runs of `clusters` that hold `size` bytes, in order, handing
// each run's bytes to `take(offset, bytes, length)`.
// With `advance` each run is read to buffer + its offset (a buffer for the
// whole file, rounded up to clusters), else every run to buffer.
template <typename Take>
void read_runs(const CDirectory& directory, const std::vector<std::uint32_t>& clusters, std::uint32_t size,
               std::uint8_t* buffer, bool advance, std::uint32_t per_run, Take&& take) {
  const VolumeLayout& l = directory.Context().layout;
  const std::uint32_t cluster_size = l.cluster_size();
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < clusters.size();) {
    std::uint32_t run = 1;
    while (run < per_run && k + run < clusters.size() && clusters[k + run] == clusters[k] + run) ++run;
    directory.Context().Read(l.cluster_offset(clusters[k]), run * cluster_size, advance ? buffer + offset : buffer);
    const std::uint32_t length =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{run} * cluster_size, size - offset));
    take(offset, length);
    offset += length;
    k += run;
  }
}

void copy_out(const CDirectory& directory, const std::vector<std::uint32_t>& clusters, std::uint32_t size,
              const HostFile& file) {
  const std::uint32_t cluster_size = directory.Context().layout.cluster_size();
  const std::uint32_t per_run = run_clusters(cluster_size, size);
  const TransferBuffer buffer = transfer_buffer(per_run * cluster_size);
  read_runs(directory, clusters, size, buffer.data(), false, per_run, [&](std::uint64_t offset, std::uint32_t length) {
    if (!host_write_at(offset, buffer.data(), file, length)) throw CWriteFileException();
  });
}

// --- putting ---

struct HostTimes {
  SystemTime created;
  SystemTime accessed;
  SystemTime written;
};

// The host file's times in local time. Without a birth time (most Linux
// file systems keep none) the write time stands in for the creation time.
// Every failure here is the host file's: it cannot be read.
HostTimes local_host_times(const HostFileTimes& times) {
  HostTimes out;
  if (!host_time_to_local(times.written, out.written) || !host_time_to_local(times.accessed, out.accessed) ||
      !host_time_to_local(times.has_created ? times.created : times.written, out.created)) {
    throw CReadFileException();
  }
  return out;
}

std::string image_name_of(const char* host_path) {
  std::string name;
  if (!host_name_to_image(host_last_component(host_path), name)) throw CInvalidNameException();
  return name;
}

// The most clusters of one file whose table entries stay staged; a larger
// file's chain is written batch by batch, so the staging stays small however
// large the file.
constexpr std::uint32_t kTableBatchClusters = 65536;

// Copies the host file into newly taken clusters: for each batch of the
// chain, the data in runs of consecutive clusters, then the table entries,
// staged with the volume's gathered changes (a batch before the last is
// written at once, after its data). Answers the first cluster. On failure
// the clusters taken are given back (as far as the image lets us) before
// the exception goes on, so a failed put leaves no lost clusters.
class ClusterWriter {
 public:
  ClusterWriter(CDirectory& directory, const HostFile& file, std::uint64_t size)
      : context_(directory.Context()), table_(directory.Table()), file_(file), size_(size) {}

  std::uint32_t Copy() {
    const std::uint32_t cluster_size = context_.layout.cluster_size();
    const TransferBuffer buffer = transfer_buffer(run_clusters(cluster_size, size_) * cluster_size);
    mark_ = table_.StagedCount();
    try {
      return CopyWith(buffer);
    } catch (...) {
      table_.DropStagedTo(mark_);
      GiveBack();
      throw;
    }
  }

 private:
  std::uint32_t Take(std::int32_t found) {
    if (found < 0) throw COutOfClusterException();
    return static_cast<std::uint32_t>(found);
  }

  // Each cluster is searched upward from the one before, so a file on free
  // space lies in consecutive clusters.
  std::uint32_t CopyWith(const TransferBuffer& buffer) {
    const std::uint64_t cluster_size = context_.layout.cluster_size();
    const std::uint64_t total = (size_ + cluster_size - 1) / cluster_size;
    const std::uint32_t first = Take(table_.FindFree(-1));
    std::uint32_t next = first;
    std::vector<std::uint32_t> batch;
    for (std::uint64_t placed = 0; placed < total;) {
      const std::uint64_t count = std::min<std::uint64_t>(kTableBatchClusters, total - placed);
      batch.clear();
      try {
        batch.reserve(count);
        taken_.reserve(taken_.size() + count);
      } catch (const std::bad_alloc&) {
        throw CMallocFatalException();
      }
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t c = next;
        batch.push_back(c);
        taken_.push_back(c);
        // Marked in use before the next is searched, so it is not found again.
        table_.StageEndOfChain(c);
        if (placed + i + 1 == total) break;
        next = Take(table_.FindFree(static_cast<std::int32_t>(c)));
        table_.Stage(c, next);
      }
      WriteData(batch, placed * cluster_size, buffer);
      placed += count;
      if (placed < total) {
        context_.gather->WriteTable();
        mark_ = 0;  // nothing staged is left to drop
      }
    }
    table_.NoteCounters();
    return first;
  }

  // The file's bytes from `offset` into the batch's clusters, one host read
  // and one image write per run of consecutive clusters; the last cluster's
  // tail is zeros.
  void WriteData(const std::vector<std::uint32_t>& clusters, std::uint64_t offset, const TransferBuffer& buffer) {
    const std::uint32_t cluster_size = context_.layout.cluster_size();
    const std::uint32_t per_run = buffer.size / cluster_size;
    for (std::size_t k = 0; k < clusters.size();) {
      std::uint32_t run = 1;
      while (run < per_run && k + run < clusters.size() && clusters[k + run] == clusters[k] + run) ++run;
      const std::uint32_t length =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{run} * cluster_size, size_ - offset));
      const std::uint64_t at = context_.layout.cluster_offset(clusters[k]);
      const std::uint32_t bytes = run * cluster_size;
      // Small runs join the volume's gathered data, read straight into it.
      std::uint8_t* place = context_.gather != nullptr ? context_.gather->DataPlace(at, bytes) : nullptr;
      std::uint8_t* const target = place != nullptr ? place : buffer.data();
      if (!host_read_at(offset, target, file_, length)) {
        if (place != nullptr) context_.gather->ReturnDataPlace(bytes);
        throw CReadFileFatalException();
      }
      std::fill(target + length, target + bytes, 0);
      if (place == nullptr) context_.Write(at, bytes, buffer.data());
      offset += length;
      k += run;
    }
  }

  // Only batches already written hold clusters still taken here: their
  // entries are freed and written at once.
  void GiveBack() noexcept {
    mark_ = std::min(mark_, table_.StagedCount());
    try {
      for (const std::uint32_t c : taken_) {
        if (table_.GetEntry(c) != 0) table_.Stage(c, 0);
      }
      if (table_.StagedCount() > mark_) {
        context_.gather->WriteTable();
        table_.NoteCounters();
      }
    } catch (...) {
      // The image refuses writes; what stays taken is lost clusters at worst.
      table_.DropStagedTo(mark_);
    }
  }

  const FatContext& context_;
  CFatTable& table_;
  const HostFile& file_;
  std::uint64_t size_;
  std::vector<std::uint32_t> taken_;
  std::size_t mark_ = 0;  // the staged changes of earlier work, kept on failure
};

DirEntry file_entry(const PreparedName& name, std::uint32_t first, std::uint64_t size, const HostTimes& times,
                    const FatDialect& dialect) {
  DirEntry e{};
  std::copy(name.name.begin(), name.name.end(), e.begin());
  std::uint16_t date = 0, time = 0;
  std::uint8_t fine = 0;
  encode_fat_date_time(times.written, date, time, fine);
  store_le16(e.data() + kEntryWrittenTime, time);
  store_le16(e.data() + kEntryWrittenDate, date);
  store_le16(e.data() + kEntryClusterLow, static_cast<std::uint16_t>(first));
  store_le32(e.data() + kEntrySize, static_cast<std::uint32_t>(size));
  if (dialect.human68k_names) {
    std::copy(name.continuation.begin(), name.continuation.end(), e.begin() + kHuman68kContinuation);
  }
  if (dialect.bare_entries) return e;
  store_le16(e.data() + kEntryClusterHigh, static_cast<std::uint16_t>(first >> 16));
  encode_fat_date_time(times.created, date, time, fine);
  e[kEntryCreatedFine] = fine;
  store_le16(e.data() + kEntryCreatedTime, time);
  store_le16(e.data() + kEntryCreatedDate, date);
  encode_fat_date_time(times.accessed, date, time, fine);
  store_le16(e.data() + kEntryAccessedDate, date);
  return e;
}

}  // namespace

void write_new_entry(CDirectory& directory, std::uint32_t s, const DirEntry& entry, const PreparedName& name,
                     ListingRecord& out) {
  directory.WriteNamedEntry(s, entry, name.long_name);
  directory.NameAdded(s);
  fill_listing_record(directory.Entries(), s, out);
}

void PutFile(CDirectory& directory, const HostFolder* host_folder, const char* host_name, bool short_names_only,
             ListingRecord& out) {
  const FatDialect& dialect = directory.Context().dialect;
  const std::string name = image_name_of(host_name);
  const PreparedName prepared =
      prepare_name(directory.Entries(), directory.NameIndex(), TextSlice(name), name_regime(dialect, short_names_only));
  // Everything about the host file is settled before the image changes. The
  // file is looked at once it is open, so what is stored is what was
  // looked at; pipes and devices are not stored (reading a pipe with no
  // writer would never end). A source that cannot be opened is a host file
  // that cannot be read; the code for files that cannot be opened or made
  // belongs to the get side.
  HostFile file;
  HostEntry entry;
  HostFileTimes host_times;
  if (!host_open_source_at(host_folder, host_name, file, entry, host_times)) throw CReadFileException();
  const HostTimes times = local_host_times(host_times);
  const std::uint64_t size = entry.size;
  if (size > kFatMaxFileSize) throw CFileTooLargeException();

  directory.Context().gather->Begin(ChangeKind::Put);
  const std::uint32_t s = directory.ReserveEntries(prepared.entries_needed);
  const std::uint64_t cluster_size = directory.Context().layout.cluster_size();
  if (size > std::uint64_t{directory.Table().CountFree()} * cluster_size) throw COutOfClusterException();
  const std::uint32_t first = size == 0 ? 0 : ClusterWriter(directory, file, size).Copy();
  file.close();
  write_new_entry(directory, s, file_entry(prepared, first, size, times, dialect), prepared, out);
}

NameRegime name_regime(const FatDialect& dialect, bool short_names_only) {
  if (dialect.human68k_names) return NameRegime::Human68k;
  return short_names_only ? NameRegime::ShortOnly : NameRegime::LongNames;
}

namespace {

// The host file that GetFile writes, removed again unless it was finished:
// a file cut short by a full or failing host file system, or by an image
// that fails part-way, must not stay behind looking complete.
class HostFileBeingGot {
 public:
  HostFileBeingGot(const HostFolder& folder, std::string name, std::uint32_t index)
      : folder_(folder), name_(std::move(name)) {
    switch (host_create_at(folder_, name_.c_str(), file_)) {
      case HostMade::Ok:
        return;
      case HostMade::InTheWay:
        throw CAlreadyExistException(index);
      case HostMade::Failed:
        throw CCreateFileException();
    }
  }
  HostFileBeingGot(const HostFileBeingGot&) = delete;
  HostFileBeingGot& operator=(const HostFileBeingGot&) = delete;
  ~HostFileBeingGot() {
    if (!finished_) (void)host_remove_at(folder_, name_.c_str(), file_);
  }

  const HostFile& file() const { return file_; }
  void finish() { finished_ = true; }

 private:
  const HostFolder& folder_;
  std::string name_;
  HostFile file_;
  bool finished_ = false;
};

}  // namespace

namespace {

// An entry G copies: its host name and the clusters of its data, checked
// before anything is made on the host.
struct EntryToGet {
  std::string name;
  std::uint32_t size = 0;
  std::vector<std::uint32_t> clusters;
};

EntryToGet entry_to_get(const CDirectory& directory, std::uint32_t index) {
  if (index >= directory.EntryCount()) throw CNotFoundException();
  const DirEntry& e = directory.Entries()[index];
  const EntryClass kind = classify_entry(e);
  if (kind == EntryClass::EndMarker || kind == EntryClass::Deleted || kind == EntryClass::LongName) {
    throw CNotFoundException();
  }
  EntryToGet out;
  out.name = host_name_of(directory, index);
  const std::uint32_t first = directory.EntryCluster(e);
  out.size = load_le32(e.data() + kEntrySize);
  if (first != 0 && out.size != 0) out.clusters = data_clusters(directory, first, out.size);
  return out;
}

}  // namespace

void GetFile(CDirectory& directory, std::uint32_t index, const HostFolder& host_folder) {
  EntryToGet entry = entry_to_get(directory, index);
  HostFileBeingGot got(host_folder, std::move(entry.name), index);
  if (!entry.clusters.empty()) copy_out(directory, entry.clusters, entry.size, got.file());
  set_host_times(got.file(), directory.Entries()[index], directory.Context().dialect);
  got.finish();
}

void ReadFileForHost(CDirectory& directory, std::uint32_t index, FileForHost& out) {
  EntryToGet entry = entry_to_get(directory, index);
  FileForHost file;
  file.index = index;
  file.host_name = std::move(entry.name);
  entry_host_times(directory.Entries()[index], directory.Context().dialect, file.accessed, file.written);
  if (!entry.clusters.empty()) {
    const std::uint32_t cluster_size = directory.Context().layout.cluster_size();
    const std::uint64_t rounded = std::uint64_t{entry.clusters.size()} * cluster_size;
    try {
      file.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(rounded);
    } catch (const std::bad_alloc&) {
      throw CMallocException();
    }
    // One image read per run of consecutive clusters, however long.
    read_runs(directory, entry.clusters, entry.size, file.bytes.get(), true, UINT32_MAX / cluster_size,
              [](std::uint64_t, std::uint32_t) {});
    file.size = entry.size;
  }
  out = std::move(file);
}

void WriteHostFile(const HostFolder& host_folder, const FileForHost& file) {
  HostFileBeingGot got(host_folder, file.host_name, file.index);
  if (file.size != 0 && !host_write_at(0, file.bytes.get(), got.file(), file.size)) throw CWriteFileException();
  if (!host_set_times(got.file(), file.accessed, file.written)) throw CWriteFileException();
  got.finish();
}

}  // namespace rvx
