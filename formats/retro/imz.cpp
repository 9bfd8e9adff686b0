// IMZ archives: the one member read through the zip library, the floppy in
// memory, and the archive made anew from it.
#include "formats/retro/imz.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "image/checked_math.h"
#include "image/host.h"
#include "image/whole_file_rewrite.h"
#include "image/zip_file_functions.h"
#include "text/byte_order.h"

namespace rvx {

namespace {

constexpr DiskGeometry kGeometry{.total_sectors = 2880, .heads = 2, .sectors_per_track = 18, .bytes_per_sector = 512};
static_assert(kGeometry.total_sectors * kGeometry.bytes_per_sector == kImzImageBytes);

constexpr unsigned kEncryptedFlag = 1;
constexpr int kMemoryLevel = 8;

struct UnzipCloser {
  void operator()(unzFile archive) const { unzClose(archive); }
};
using UnzipHandle = std::unique_ptr<std::remove_pointer_t<unzFile>, UnzipCloser>;

struct Opened {
  ResultCode rc;
  ImzRefusal refusal;
};

constexpr Opened refuse(ImzRefusal why) { return {why == ImzRefusal::MemberShort ? kErrRead : kErrFormat, why}; }

void keep_member_details(const unz_file_info64& info, ImzMember& member) {
  member.dos_date = static_cast<std::uint32_t>(info.dosDate);
  const tm_unz& t = info.tmu_date;
  const uInt fields[6] = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year};
  for (int i = 0; i < 6; ++i) member.time_fields[i] = fields[i];
  member.internal_attributes = static_cast<std::uint32_t>(info.internal_fa);
  member.external_attributes = static_cast<std::uint32_t>(info.external_fa);
  member.version_made_by = static_cast<std::uint32_t>(info.version);
}

// The member's name: the one entry's name as stored, refused when it names a
// folder or holds a zero byte.
Opened read_member_name(unzFile archive, const unz_file_info64& info, std::string& name) {
  try {
    name.assign(info.size_filename + 1, '\0');
  } catch (const std::bad_alloc&) {
    return {kErrMemory, ImzRefusal::None};
  }
  unz_file_info64 again{};
  if (unzGetCurrentFileInfo64(archive, &again, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK)
    return refuse(ImzRefusal::NotZip);
  name.resize(info.size_filename);
  if (name.find('\0') != std::string::npos) return refuse(ImzRefusal::BadName);
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return refuse(ImzRefusal::FolderEntry);
  return {kOk, ImzRefusal::None};
}

// The member's bytes, exactly its declared size: a member that stops short,
// or whose data cannot be inflated, fails as a read. Inflation never goes past
// the buffer, however far the compressed data would reach.
Opened read_member_data(unzFile archive, std::vector<std::uint8_t>& image) {
  if (unzOpenCurrentFile(archive) != UNZ_OK) return refuse(ImzRefusal::MemberOpen);
  try {
    image.assign(kImzImageBytes, 0);
  } catch (const std::bad_alloc&) {
    unzCloseCurrentFile(archive);
    return {kErrMemory, ImzRefusal::None};
  }
  const int got = unzReadCurrentFile(archive, image.data(), kImzImageBytes);
  // The member's CRC is not examined: a damaged archive still opens, so
  // that what can be read out of it is.
  unzCloseCurrentFile(archive);
  if (got != static_cast<int>(kImzImageBytes)) return refuse(ImzRefusal::MemberShort);
  return {kOk, ImzRefusal::None};
}

Opened read_comment(unzFile archive, const unz_global_info64& global, ImzState& state) {
  if (global.size_comment == 0) return {kOk, ImzRefusal::None};
  std::string comment;
  try {
    comment.assign(global.size_comment + 1, '\0');
  } catch (const std::bad_alloc&) {
    return {kErrMemory, ImzRefusal::None};
  }
  const int got = unzGetGlobalComment(archive, comment.data(), comment.size());
  if (got < 1) return refuse(ImzRefusal::Comment);
  comment.resize(static_cast<std::size_t>(got));
  state.comment = std::move(comment);
  state.has_comment = true;
  return {kOk, ImzRefusal::None};
}

// The size of the central directory as the end record states it, found as
// the zip library finds it: the last end-record signature within the
// longest comment of the file's end. 0xFFFFFFFF (a zip64 archive) when that
// field gives no size; false when there is no end record.
bool central_directory_bytes(const ContextStream& stream, std::uint32_t& out) {
  constexpr std::uint32_t kEndRecordBytes = 22;
  constexpr std::uint32_t kLongestComment = 0xFFFF;
  constexpr std::uint32_t kEndSignature = 0x06054B50;
  constexpr std::size_t kOffCentralBytes = 12;
  std::uint64_t size = 0;
  if (!stream.size(size) || size < kEndRecordBytes) return false;
  const auto tail = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, kEndRecordBytes + kLongestComment));
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(tail);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!stream.read(size - tail, tail, bytes.data())) return false;
  for (std::uint32_t i = tail - kEndRecordBytes + 1; i-- > 0;) {
    if (load_le32(&bytes[i]) != kEndSignature) continue;
    out = load_le32(&bytes[i + kOffCentralBytes]);
    return true;
  }
  return false;
}

// One central record takes its fixed part, the name, the extra field and
// the comment; a directory that is longer holds further entries than its
// end record counts.
bool directory_holds_one_entry(const ContextStream& stream, const unz_file_info64& info) {
  constexpr std::uint64_t kCentralRecordBytes = 46;
  constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
  std::uint32_t directory = 0;
  if (!central_directory_bytes(stream, directory)) return false;
  return directory == kUnknown ||
         directory == kCentralRecordBytes + info.size_filename + info.size_file_extra + info.size_file_comment;
}

Opened read_archive(const ContextStream& stream, const char* path, ImzState& state) {
  const ZipFileAccess access = zip_access_to(stream);
  zlib_filefunc64_def functions{};
  fill_zip_file_functions(functions, &access);
  const UnzipHandle archive(unzOpen2_64(path, &functions));
  if (!archive) return refuse(ImzRefusal::NotZip);
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(archive.get(), &global) != UNZ_OK) return refuse(ImzRefusal::NotZip);
  if (global.number_entry != 1) return refuse(ImzRefusal::EntryCount);
  if (unzGoToFirstFile(archive.get()) != UNZ_OK) return refuse(ImzRefusal::NotZip);
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(archive.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return refuse(ImzRefusal::NotZip);
  if (!directory_holds_one_entry(stream, info)) return refuse(ImzRefusal::EntryCount);
  if (info.uncompressed_size != kImzImageBytes) return refuse(ImzRefusal::MemberSize);
  if (const Opened r = read_member_name(archive.get(), info, state.member.name); r.rc != kOk) return r;
  if ((info.flag & kEncryptedFlag) != 0) return refuse(ImzRefusal::Encrypted);
  if (const Opened r = read_member_data(archive.get(), state.image); r.rc != kOk) return r;
  if (const Opened r = read_comment(archive.get(), global, state); r.rc != kOk) return r;
  keep_member_details(info, state.member);
  return {kOk, ImzRefusal::None};
}

// A floppy deflates to less than its size; stored blocks, headers and the
// longest comment add little to it.
constexpr std::uint64_t kImzLargestArchive = 2 * std::uint64_t{kImzImageBytes} + 0x30000;

struct ZipCloser {
  void operator()(zipFile archive) const { zipClose(archive, nullptr); }
};
using ZipHandle = std::unique_ptr<std::remove_pointer_t<zipFile>, ZipCloser>;

// The archive is made in memory first: the zip library's own failure paths
// are then never taken, and the file gets its bytes in one write.
bool memory_read(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  const auto& bytes = *static_cast<const std::vector<std::uint8_t>*>(state);
  if (!range_fits(offset, length, bytes.size())) return false;
  std::memcpy(buffer, bytes.data() + offset, length);
  return true;
}
bool memory_write(void* state, std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  auto& bytes = *static_cast<std::vector<std::uint8_t>*>(state);
  std::uint64_t end = 0;
  if (!checked_add(offset, length, end) || end > kImzLargestArchive) return false;
  try {
    if (end > bytes.size()) bytes.resize(end);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(bytes.data() + offset, buffer, length);
  return true;
}
bool memory_size(void* state, std::uint64_t& out) {
  out = static_cast<const std::vector<std::uint8_t>*>(state)->size();
  return true;
}

// The new archive: the one member deflated at the default level, with the
// kept details, then the archive comment.
bool make_archive(const char* path, const ImzState& state, std::vector<std::uint8_t>& bytes) {
  const ZipFileAccess access{.state = &bytes, .read = memory_read, .write = memory_write, .size = memory_size};
  zlib_filefunc64_def functions{};
  fill_zip_file_functions(functions, &access);
  ZipHandle archive(zipOpen2_64(path, APPEND_STATUS_CREATE, nullptr, &functions));
  if (!archive) return false;
  zip_fileinfo info{};
  const std::uint32_t* t = state.member.time_fields;
  info.tmz_date = tm_zip{t[0], t[1], t[2], t[3], t[4], t[5]};
  info.dosDate = state.member.dos_date;
  info.internal_fa = state.member.internal_attributes;
  info.external_fa = state.member.external_attributes;
  // The made-by system is kept with the attributes, whose meaning it gives.
  if (zipOpenNewFileInZip4(archive.get(), state.member.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                           Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, kMemoryLevel, Z_DEFAULT_STRATEGY, nullptr, 0,
                           state.member.version_made_by, 0) != ZIP_OK)
    return false;
  if (zipWriteInFileInZip(archive.get(), state.image.data(), kImzImageBytes) != ZIP_OK) return false;
  if (zipCloseFileInZip(archive.get()) != ZIP_OK) return false;
  const int closed = zipClose(archive.release(), state.has_comment ? state.comment.c_str() : nullptr);
  return closed == ZIP_OK;
}

}  // namespace

ResultCode open_imz(ImzState& state, const OpenContext& context, const char* path, bool read_only) {
  if (std::strlen(path) >= kHostPathMax) return kErrUnsupported;
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  ImzState loaded;
  const Opened opened = read_archive(stream, path, loaded);
  state.refusal = opened.refusal;
  if (opened.rc != kOk) return opened.rc;
  try {
    loaded.path = path;
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  loaded.read_only = read_only;
  loaded.host_file = context.opener == open_host_stream;
  loaded.stream = stream.take();
  state = std::move(loaded);
  return kOk;
}

void ImzState::disk_geometry(DiskGeometry& out) const { out = kGeometry; }

ResultCode ImzState::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const {
  if (!range_fits(offset, length, kImzImageBytes)) return kErrUnsupported;
  std::memcpy(buffer, image.data() + offset, length);
  return kOk;
}

ResultCode ImzState::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  if (read_only) return kErrWrite;
  if (!range_fits(offset, length, kImzImageBytes)) return kErrUnsupported;
  std::memcpy(image.data() + offset, buffer, length);
  modified = true;
  return kOk;
}

ResultCode ImzState::flush() {
  if (!modified) return kOk;
  if (read_only || !host_file) return kErrWrite;
  std::vector<std::uint8_t> archive;
  if (!make_archive(path.c_str(), *this, archive)) return kErrWrite;
  WholeFileRewrite rewrite;
  if (rewrite.begin(path.c_str()) != kOk) return kErrWrite;
  if (!host_write_at(0, archive.data(), rewrite.file(), static_cast<std::uint32_t>(archive.size()))) return kErrWrite;
  if (rewrite.commit() != kOk) return kErrWrite;
  modified = false;
  return kOk;
}

}  // namespace rvx
