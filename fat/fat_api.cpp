#include "fat/fat_api.h"

#include <exception>

#include "fat/fat_check.h"
#include "fat/fat_edit.h"
#include "fat/fat_exception.h"
#include "fat/fat_file.h"
#include "fat/fat_folder.h"
#include "fat/fat_open_file.h"
#include "fat/fat_volume.h"

namespace rvx {

MountedVolume::MountedVolume() = default;
MountedVolume::~MountedVolume() = default;

namespace {

// The one frame every entry function runs its body in: an engine exception
// becomes its code, anything else kFsInvalidFat.
template <typename Body>
ResultCode guarded(Body&& body) {
  try {
    body();
    return kOk;
  } catch (const CException& e) {
    return e.Code();
  } catch (const std::exception&) {
    return kFsInvalidFat;
  }
}

// As guarded, and reports the index of an entry whose name is already present.
template <typename Body>
ResultCode guarded(std::uint32_t& existing_index, Body&& body) {
  return guarded([&] {
    try {
      body();
    } catch (const CAlreadyExistException& e) {
      existing_index = e.index();
      throw;
    }
  });
}

CFatVolume& volume_of(MountedVolume& mounted) {
  if (!mounted.volume) throw CInvalidFATException();
  return *mounted.volume;
}

// Around the guarded body of a function that changes the volume: what it
// changed, up to a failure as well, is written at the end unless the caller
// holds the changes for a later flush.
template <typename GuardedBody>
ResultCode changing(MountedVolume& mounted, GuardedBody&& body) {
  const ResultCode rc = body();
  if (!mounted.volume) return rc;
  CChangeGather& gather = mounted.volume->Gather();
  if (gather.held()) return rc;
  const ResultCode flushed = guarded([&] { gather.Flush(); });
  return flushed < 0 ? flushed : rc;
}

CDirectory& folder_at(MountedVolume& mounted, const EntryPath& path) {
  CFatVolume& volume = volume_of(mounted);
  volume.PrepareRoot();
  return *volume.Root()->Descend(path);
}

void clear(MountedVolume& mounted) {
  mounted.chains.reset();
  mounted.volume.reset();
  mounted.image = nullptr;
  mounted.partition_offset = 0;
}

}  // namespace

ResultCode fat_mount(MountedVolume& mounted, const ImageHandle& image, std::uint64_t partition_offset,
                     std::uint64_t partition_size, const BootRecord* prepared, bool human68k) {
  clear(mounted);
  mounted.image = &image;
  mounted.partition_offset = partition_offset;
  const ResultCode rc = guarded(
      [&] { mounted.volume = make_volume(image, partition_offset, partition_size, prepared, fat_dialect(human68k)); });
  if (rc != kOk) clear(mounted);
  return rc;
}

void fat_unmount(MountedVolume& mounted) { clear(mounted); }

bool fat_human68k_names(const MountedVolume& mounted) {
  return mounted.volume && mounted.volume->Context().dialect.human68k_names;
}

int fat_table_bits(const MountedVolume& mounted) {
  if (!mounted.volume) return 0;
  switch (mounted.volume->Layout().variant) {
    case FatVariant::Fat12:
      return 12;
    case FatVariant::Fat16:
      return 16;
    case FatVariant::Fat32:
      return 32;
  }
  return 0;
}

ResultCode fat_list_folder(MountedVolume& mounted, const EntryPath& path, std::vector<ListingRecord>& out) {
  return guarded([&] { folder_at(mounted, path).List(out); });
}

ResultCode fat_get_file(MountedVolume& mounted, const EntryPath& path, const HostFolder& host_folder,
                        std::uint32_t index) {
  return guarded([&] { GetFile(folder_at(mounted, path), index, host_folder); });
}

ResultCode fat_read_file(MountedVolume& mounted, const EntryPath& path, std::uint32_t index, FileForHost& out) {
  return guarded([&] { ReadFileForHost(folder_at(mounted, path), index, out); });
}

ResultCode fat_write_host_file(const HostFolder& host_folder, const FileForHost& file) {
  return guarded([&] { WriteHostFile(host_folder, file); });
}

ResultCode fat_make_folder(MountedVolume& mounted, const EntryPath& path, TextSlice name, bool short_names_only,
                           ListingRecord& out, ReplaceQuery query, void* user_data, std::uint32_t& existing_index) {
  return changing(mounted, [&] {
    return guarded(existing_index,
                   [&] { MakeFolder(folder_at(mounted, path), name, short_names_only, out, query, user_data); });
  });
}

ResultCode fat_delete_entry(MountedVolume& mounted, const EntryPath& path, std::uint32_t index) {
  return changing(mounted, [&] { return guarded([&] { Delete(folder_at(mounted, path), index); }); });
}

ResultCode fat_check_new_name(const MountedVolume& mounted, TextSlice name, bool short_names_only,
                              std::uint32_t& max_entries) {
  return guarded([&] {
    if (!mounted.volume) throw CInvalidFATException();
    const NameRegime regime = name_regime(mounted.volume->Context().dialect, short_names_only);
    max_entries = max_entries_for_name(name, regime);
    // Prepared against an empty folder: only the name's own rules apply.
    const DirectoryNameIndex empty;
    static_cast<void>(prepare_name({}, empty, name, regime));
  });
}

ResultCode fat_put_file(MountedVolume& mounted, const EntryPath& path, const char* host_path, bool short_names_only,
                        ListingRecord& out, std::uint32_t& existing_index) {
  return changing(mounted, [&] {
    return guarded(existing_index,
                   [&] { PutFile(folder_at(mounted, path), nullptr, host_path, short_names_only, out); });
  });
}

ResultCode fat_put_file_at(MountedVolume& mounted, const EntryPath& path, const HostFolder& host_folder,
                           const char* host_name, bool short_names_only, ListingRecord& out,
                           std::uint32_t& existing_index) {
  return changing(mounted, [&] {
    return guarded(existing_index,
                   [&] { PutFile(folder_at(mounted, path), &host_folder, host_name, short_names_only, out); });
  });
}

ResultCode fat_rename_entry(MountedVolume& mounted, const EntryPath& path, std::uint32_t index, TextSlice name,
                            bool short_names_only, ListingRecord& out, std::uint32_t& existing_index) {
  return changing(mounted, [&] {
    return guarded(existing_index, [&] { RenameEntry(folder_at(mounted, path), index, name, short_names_only, out); });
  });
}

ResultCode fat_move_entry(MountedVolume& mounted, const EntryPath& path, std::uint32_t index, const EntryPath& to,
                          bool short_names_only, ListingRecord& out, std::uint32_t& existing_index) {
  return changing(mounted, [&] {
    return guarded(existing_index, [&] {
      CDirectory& from = folder_at(mounted, path);
      MoveEntry(from, index, folder_at(mounted, to), short_names_only, out);
    });
  });
}

ResultCode fat_set_attributes(MountedVolume& mounted, const EntryPath& path, std::uint32_t index, std::uint8_t set,
                              std::uint8_t clear, ListingRecord& out) {
  return changing(mounted,
                  [&] { return guarded([&] { SetAttributes(folder_at(mounted, path), index, set, clear, out); }); });
}

ResultCode fat_set_written_time(MountedVolume& mounted, const EntryPath& path, std::uint32_t index,
                                const SystemTime& written, ListingRecord& out) {
  return changing(mounted,
                  [&] { return guarded([&] { SetWrittenTime(folder_at(mounted, path), index, written, out); }); });
}

void fat_hold_changes(MountedVolume& mounted, bool held) {
  if (mounted.volume) mounted.volume->Gather().Hold(held);
}

ResultCode fat_write_changes(MountedVolume& mounted) {
  if (!mounted.volume) return kOk;
  return guarded([&] { mounted.volume->Gather().Flush(); });
}

ResultCode fat_volume_usage(MountedVolume& mounted, VolumeUsage& out) {
  return guarded([&] { ReadVolumeUsage(volume_of(mounted), out); });
}

ResultCode fat_check_volume(MountedVolume& mounted, CheckReport& out) {
  return guarded([&] { CheckVolume(volume_of(mounted), out); });
}

// ---- Files used in place ----

namespace {

CFileChains& chains_of(MountedVolume& mounted) {
  if (!mounted.chains) mounted.chains = make_owned<CFileChains>();
  return *mounted.chains;
}

}  // namespace

ResultCode fat_find_entry(MountedVolume& mounted, const EntryPath& path, TextSlice name, std::uint32_t& index,
                          ListingRecord& out) {
  return guarded([&] {
    CDirectory& folder = folder_at(mounted, path);
    index = FindEntry(folder, name);
    fill_listing_record(folder.Entries(), index, out);
  });
}

ResultCode fat_check_exact_name(MountedVolume& mounted, const EntryPath& path, TextSlice name, bool short_names_only,
                                std::uint32_t& existing_index) {
  return guarded(existing_index, [&] { CheckExactName(folder_at(mounted, path), name, short_names_only); });
}

ResultCode fat_create_file(MountedVolume& mounted, const EntryPath& path, TextSlice name, bool short_names_only,
                           ListingRecord& out, std::uint32_t& existing_index) {
  return changing(mounted, [&] {
    return guarded(existing_index, [&] { CreateFile(folder_at(mounted, path), name, short_names_only, out); });
  });
}

ResultCode fat_read_at(MountedVolume& mounted, const EntryPath& path, std::uint32_t index, std::uint64_t offset,
                       std::uint32_t length, std::uint8_t* out, std::uint32_t& count) {
  count = 0;
  return guarded([&] { count = ReadAt(folder_at(mounted, path), chains_of(mounted), index, offset, length, out); });
}

ResultCode fat_map_at(MountedVolume& mounted, const EntryPath& path, std::uint32_t index, std::uint64_t offset,
                      std::uint32_t length, std::vector<FileRun>& runs, std::uint32_t& count) {
  count = 0;
  return guarded([&] { count = MapAt(folder_at(mounted, path), chains_of(mounted), index, offset, length, runs); });
}

ResultCode fat_write_at(MountedVolume& mounted, const EntryPath& path, std::uint32_t index, std::uint64_t offset,
                        const std::uint8_t* bytes, std::uint32_t length) {
  return changing(mounted, [&] {
    return guarded([&] { WriteAt(folder_at(mounted, path), chains_of(mounted), index, offset, bytes, length); });
  });
}

ResultCode fat_set_size(MountedVolume& mounted, const EntryPath& path, std::uint32_t index, std::uint64_t size) {
  return changing(mounted,
                  [&] { return guarded([&] { SetSize(folder_at(mounted, path), chains_of(mounted), index, size); }); });
}

void fat_forget_chains(MountedVolume& mounted) {
  if (mounted.chains) mounted.chains->Forget();
}

ResultCode fat_volume_space(MountedVolume& mounted, VolumeSpace& out) {
  return guarded([&] {
    CFatVolume& volume = volume_of(mounted);
    out.cluster_size = volume.Layout().cluster_size();
    out.clusters = volume.Layout().cluster_count;
    out.free_clusters = volume.Table().CountFree();
  });
}

}  // namespace rvx
