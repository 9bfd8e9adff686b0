#include "fat/fat_file.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "fat/fat_exception.h"
#include "image/host.h"
#include "text/byte_order.h"
#include "text/host_text.h"

namespace rvx {

namespace {

std::vector<std::uint8_t> cluster_buffer(std::uint32_t size) {
  try {
    return std::vector<std::uint8_t>(size, 0);
  } catch (const std::bad_alloc&) {
    throw CMallocException();
  }
}

// --- getting ---

// The host name of an entry. Names from the image are outside input: one
// that would leave the target folder ("", ".", "..", or one holding "/") is
// refused like a name that cannot be converted.
std::string host_name_of(const CDirectory& directory, std::uint32_t index, bool human68k) {
  std::string shown;
  if (human68k) {
    char name[kHuman68kDisplaySize];
    human68k_display(directory.Entries()[index], name);
    shown = name;
  } else {
    char name[kLongDisplaySize];
    long_display(directory.Entries(), index, name);
    shown = name;
  }
  std::string host;
  if (!image_name_to_host(shown, host)) throw CInvalidNameException();
  if (host.empty() || host == "." || host == ".." || host.find('/') != std::string::npos) {
    throw CInvalidNameException();
  }
  return host;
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

void set_host_times(const HostFile& file, const DirEntry& e, bool human68k) {
  SystemTime written;
  decode_fat_date_time(load_le16(e.data() + kEntryWrittenDate), load_le16(e.data() + kEntryWrittenTime), written);
  SystemTime accessed = written;
  if (!human68k) decode_fat_date_time(load_le16(e.data() + kEntryAccessedDate), 0, accessed);
  if (!host_set_times(file, to_host_time(accessed), to_host_time(written))) throw CWriteFileException();
}

void copy_out(const CDirectory& directory, const std::vector<std::uint32_t>& clusters, std::uint32_t size,
              const HostFile& file) {
  const VolumeLayout& l = directory.Context().layout;
  const std::uint32_t cluster_size = l.cluster_size();
  std::vector<std::uint8_t> buffer = cluster_buffer(cluster_size);
  std::uint64_t offset = 0;
  for (const std::uint32_t c : clusters) {
    directory.Context().Read(l.cluster_offset(c), cluster_size, buffer.data());
    const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(cluster_size, size - offset));
    if (!host_write_at(offset, buffer.data(), file, length)) throw CWriteFileException();
    offset += length;
  }
}

}  // namespace

NameRegime name_regime(bool human68k, bool short_names_only) {
  if (human68k) return NameRegime::Human68k;
  return short_names_only ? NameRegime::ShortOnly : NameRegime::LongNames;
}

void GetFile(CDirectory& directory, std::uint32_t index, const char* host_folder, bool human68k) {
  if (index >= directory.EntryCount()) throw CNotFoundException();
  const DirEntry& e = directory.Entries()[index];
  const EntryClass kind = classify_entry(e);
  if (kind == EntryClass::EndMarker || kind == EntryClass::Deleted || kind == EntryClass::LongName) {
    throw CNotFoundException();
  }
  const std::string path = host_join(host_folder, host_name_of(directory, index, human68k));
  if (path.size() >= kHostPathMax) throw CCreateFileException();

  const std::uint32_t first = directory.EntryCluster(e);
  const std::uint32_t size = load_le32(e.data() + kEntrySize);
  std::vector<std::uint32_t> clusters;
  if (first != 0 && size != 0) clusters = data_clusters(directory, first, size);

  HostFile file;
  if (!host_create(path.c_str(), file)) throw CCreateFileException();
  if (!clusters.empty()) copy_out(directory, clusters, size, file);
  set_host_times(file, e, human68k);
}

}  // namespace rvx
