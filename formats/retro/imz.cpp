// IMZ archives: the one member found through the zip library and inflated
// into memory, and the archive made anew from it.
#include "formats/retro/imz.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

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
// The member comes out in pieces of this size; the first, with the boot
// sector, the FATs and the root folder, is there soon after the open.
constexpr std::uint32_t kInflatePiece = 32 * 1024;
constexpr std::uint32_t kInflateInput = 64 * 1024;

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

// The member's stored data, found and checked by the library. Only stored
// and deflated members are read; data said to run past the end of the file
// stops short of the member's size.
Opened find_member_data(unzFile archive, const unz_file_info64& info, ImzMemberData& data) {
  constexpr unsigned long kStored = 0;
  if (info.compression_method != kStored && info.compression_method != Z_DEFLATED)
    return refuse(ImzRefusal::MemberOpen);
  if (unzOpenCurrentFile(archive) != UNZ_OK) return refuse(ImzRefusal::MemberOpen);
  data.data_at = unzGetCurrentFileZStreamPos64(archive);
  unzCloseCurrentFile(archive);
  data.data_bytes = info.compressed_size;
  data.deflated = info.compression_method == Z_DEFLATED;
  std::uint64_t end = 0;
  if (!checked_add(data.data_at, data.data_bytes, end) || end > data.source.size)
    return refuse(ImzRefusal::MemberShort);
  if (!data.deflated && data.data_bytes < kImzImageBytes) return refuse(ImzRefusal::MemberShort);
  if (data.prepare() != kOk) return {kErrMemory, ImzRefusal::None};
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

constexpr std::uint32_t kEndRecordBytes = 22;
constexpr std::uint32_t kLongestComment = 0xFFFF;

// How far back from the end an end record may start.
std::uint32_t tail_bytes(std::uint64_t file_size) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(file_size, kEndRecordBytes + kLongestComment));
}

// The file's size and its last bytes, as far back as the longest comment
// before an end record reaches.
bool load_source(const ContextStream& stream, ImzSource& source) {
  source.opening = &stream;
  if (!stream.size(source.size)) return false;
  const std::uint32_t tail = tail_bytes(source.size);
  try {
    source.tail.resize(tail);
  } catch (const std::bad_alloc&) {
    return false;
  }
  source.tail_at = source.size - tail;
  return stream.read(source.tail_at, tail, source.tail.data());
}

constexpr std::uint8_t kEndSignature[] = {'P', 'K', 5, 6};

bool holds_end_signature(const std::uint8_t* at, const std::uint8_t* const end) {
  while (end - at >= 4) {
    at = static_cast<const std::uint8_t*>(std::memchr(at, 'P', static_cast<std::size_t>(end - at - 3)));
    if (at == nullptr) return false;
    if (std::memcmp(at, kEndSignature, sizeof kEndSignature) == 0) return true;
    ++at;
  }
  return false;
}

// An archive's end record lies in its last 64 KiB: a file whose tail holds
// no end-record signature is no archive, found without the archive reader's
// byte-by-byte search of the same bytes. The tail is searched piece by piece
// through one small buffer (the last bytes of a piece carried into the next,
// for a signature across the seam): most files the detector offers are no
// archive, and for them the tail is never loaded.
bool tail_holds_end_record(const ContextStream& stream) {
  std::uint64_t size = 0;
  if (!stream.size(size)) return false;
  std::array<std::uint8_t, 8192> piece;
  constexpr std::size_t kSeam = sizeof kEndSignature - 1;
  std::uint64_t at = size - tail_bytes(size);
  std::size_t kept = 0;
  while (at < size) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece.size() - kept, size - at));
    if (!stream.read(at, n, piece.data() + kept)) return false;
    at += n;
    const std::size_t have = kept + n;
    if (holds_end_signature(piece.data(), piece.data() + have)) return true;
    kept = std::min(have, kSeam);
    std::memmove(piece.data(), piece.data() + have - kept, kept);
  }
  return false;
}

bool source_read(void* state, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  const auto& source = *static_cast<const ImzSource*>(state);
  if (offset >= source.tail_at && range_fits(offset - source.tail_at, length, source.tail.size())) {
    std::memcpy(buffer, source.tail.data() + (offset - source.tail_at), length);
    return true;
  }
  return source.held != nullptr ? source.held->read(offset, length, buffer)
                                : source.opening->read(offset, length, buffer);
}
bool source_size(void* state, std::uint64_t& out) {
  out = static_cast<const ImzSource*>(state)->size;
  return true;
}

// The size of the central directory as the end record states it, found as
// the zip library finds it: the last end-record signature within the
// longest comment of the file's end. 0xFFFFFFFF (a zip64 archive) when that
// field gives no size; false when there is no end record.
bool central_directory_bytes(const ImzSource& source, std::uint32_t& out) {
  constexpr std::uint32_t kEndSignature = 0x06054B50;
  constexpr std::size_t kOffCentralBytes = 12;
  const std::vector<std::uint8_t>& bytes = source.tail;
  if (bytes.size() < kEndRecordBytes) return false;
  for (std::size_t i = bytes.size() - kEndRecordBytes + 1; i-- > 0;) {
    if (load_le32(&bytes[i]) != kEndSignature) continue;
    out = load_le32(&bytes[i + kOffCentralBytes]);
    return true;
  }
  return false;
}

// One central record takes its fixed part, the name, the extra field and
// the comment; a directory that is longer holds further entries than its
// end record counts.
bool directory_holds_one_entry(const ImzSource& source, const unz_file_info64& info) {
  constexpr std::uint64_t kCentralRecordBytes = 46;
  constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
  std::uint32_t directory = 0;
  if (!central_directory_bytes(source, directory)) return false;
  return directory == kUnknown ||
         directory == kCentralRecordBytes + info.size_filename + info.size_file_extra + info.size_file_comment;
}

// Everything up to the member's bytes: the archive examined, the member's
// details and the comment kept, the member's stored data found.
Opened read_archive(const ContextStream& stream, const char* path, ImzState& state) {
  ImzMemberData& data = *state.data;
  if (!tail_holds_end_record(stream) || !load_source(stream, data.source)) return refuse(ImzRefusal::NotZip);
  const ZipFileAccess access{.state = &data.source, .read = source_read, .write = nullptr, .size = source_size};
  zlib_filefunc64_def functions{};
  fill_zip_file_functions(functions, &access);
  data.archive = unzOpen2_64(path, &functions);
  unzFile archive = data.archive;
  if (archive == nullptr) return refuse(ImzRefusal::NotZip);
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(archive, &global) != UNZ_OK) return refuse(ImzRefusal::NotZip);
  if (global.number_entry != 1) return refuse(ImzRefusal::EntryCount);
  if (unzGoToFirstFile(archive) != UNZ_OK) return refuse(ImzRefusal::NotZip);
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return refuse(ImzRefusal::NotZip);
  if (!directory_holds_one_entry(data.source, info)) return refuse(ImzRefusal::EntryCount);
  if (info.uncompressed_size != kImzImageBytes) return refuse(ImzRefusal::MemberSize);
  if (const Opened r = read_member_name(archive, info, state.member.name); r.rc != kOk) return r;
  if ((info.flag & kEncryptedFlag) != 0) return refuse(ImzRefusal::Encrypted);
  if (const Opened r = read_comment(archive, global, state); r.rc != kOk) return r;
  if (const Opened r = find_member_data(archive, info, data); r.rc != kOk) return r;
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
  if (zipWriteInFileInZip(archive.get(), state.data->image.get(), kImzImageBytes) != ZIP_OK) return false;
  if (zipCloseFileInZip(archive.get()) != ZIP_OK) return false;
  const int closed = zipClose(archive.release(), state.has_comment ? state.comment.c_str() : nullptr);
  return closed == ZIP_OK;
}

}  // namespace

// The reader and the worker on different processors while the member
// inflates: a new thread may start on its creator's processor, and a woken
// thread may be moved to its waker's, and either way the two would share
// one processor until the scheduler parts them again. The reader keeps its
// processor and the worker may use any other; the worker gives the reader
// back all of its processors when it ends.
struct ImzMemberData::ProcessorSplit {
  cpu_set_t allowed{};
  pthread_t reader{};
  int here = -1;
  bool pinned = false;  // set before the worker starts, then only read

  // Before the worker starts (it starts with the reader's processors).
  void pin_reader() {
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    here = sched_getcpu();
    if (here < 0 || here >= CPU_SETSIZE || !CPU_ISSET(here, &allowed) || CPU_COUNT(&allowed) < 2) return;
    cpu_set_t only_here;
    CPU_ZERO(&only_here);
    CPU_SET(here, &only_here);
    reader = pthread_self();
    pinned = pthread_setaffinity_np(reader, sizeof only_here, &only_here) == 0;
  }
  // Called by the worker itself: a thread that has already ended may have
  // no thread id left, and setting the affinity of "no thread" would set the
  // caller's own.
  void keep_worker_off() const {
    if (!pinned) return;
    cpu_set_t others = allowed;
    CPU_CLR(here, &others);
    static_cast<void>(pthread_setaffinity_np(pthread_self(), sizeof others, &others));
  }
  void release_reader() {
    if (pinned) static_cast<void>(pthread_setaffinity_np(reader, sizeof allowed, &allowed));
  }
};

ImzMemberData::~ImzMemberData() {
  stopping_.store(true, std::memory_order_relaxed);
  if (worker_.joinable()) worker_.join();
  if (inflater_) inflateEnd(inflater_.get());
  if (archive != nullptr) unzClose(static_cast<unzFile>(archive));
}

ResultCode ImzMemberData::prepare() {
  image.reset(new (std::nothrow) std::uint8_t[kImzImageBytes]);
  if (!image) return kErrMemory;
  if (!deflated) return kOk;
  input_.reset(new (std::nothrow) std::uint8_t[kInflateInput]);
  inflater_.reset(new (std::nothrow) z_stream{});
  if (!input_ || !inflater_) return kErrMemory;
  if (inflateInit2(inflater_.get(), -MAX_WBITS) != Z_OK) {
    inflater_.reset();
    return kErrMemory;
  }
  return kOk;
}

void ImzMemberData::publish(std::size_t done) {
  {
    const std::lock_guard lock(mutex_);
    ready_.store(done, std::memory_order_release);
  }
  progressed_.notify_all();
}

void ImzMemberData::copy_stored() {
  std::size_t done = 0;
  while (done < kImzImageBytes && !stopping_.load(std::memory_order_relaxed)) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(kInflatePiece, kImzImageBytes - done));
    if (!source_read(&source, data_at + done, piece, image.get() + done)) break;
    done += piece;
    publish(done);
  }
}

// Inflates until the floppy is full, the deflated data ends or turns out
// damaged, or the stored data is used up: never past the buffer, however far
// the data would reach.
void ImzMemberData::inflate_deflated() {
  z_stream& z = *inflater_;
  std::size_t done = 0;
  std::uint64_t taken = 0;
  while (done < kImzImageBytes && !stopping_.load(std::memory_order_relaxed)) {
    if (z.avail_in == 0) {
      if (taken == data_bytes) break;
      const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(kInflateInput, data_bytes - taken));
      if (!source_read(&source, data_at + taken, length, input_.get())) break;
      taken += length;
      z.next_in = input_.get();
      z.avail_in = length;
    }
    const auto piece = static_cast<uInt>(std::min<std::size_t>(kInflatePiece, kImzImageBytes - done));
    z.next_out = image.get() + done;
    z.avail_out = piece;
    const int result = ::inflate(&z, Z_NO_FLUSH);
    const std::size_t made = piece - z.avail_out;
    if (made > 0) {
      done += made;
      publish(done);
    }
    if (result == Z_STREAM_END) break;
    // Damaged data, or no way forward with input and room both there.
    if (result != Z_OK && (result != Z_BUF_ERROR || (z.avail_in != 0 && z.avail_out != 0))) break;
  }
}

// The member's CRC is not examined, so that what can be read out of a
// damaged archive is.
void ImzMemberData::run() {
  if (deflated)
    inflate_deflated();
  else
    copy_stored();
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
  }
  progressed_.notify_all();
}

void ImzMemberData::inflate(bool background) {
  if (background && std::thread::hardware_concurrency() > 1) {
    split_.reset(new (std::nothrow) ProcessorSplit);
    if (split_) split_->pin_reader();
    try {
      worker_ = std::thread([this] {
        if (split_) split_->keep_worker_off();
        run();
        if (split_) split_->release_reader();
      });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: the member inflates here.
      if (split_) split_->release_reader();
    }
  }
  run();
}

bool ImzMemberData::wait_for(std::size_t end) {
  if (ready_.load(std::memory_order_acquire) >= end) return true;
  std::unique_lock lock(mutex_);
  progressed_.wait(lock, [&] { return ended_ || ready_.load(std::memory_order_acquire) >= end; });
  return ready_.load(std::memory_order_acquire) >= end;
}

ResultCode open_imz(ImzState& state, const OpenContext& context, const char* path, bool read_only) {
  if (std::strlen(path) >= kHostPathMax) return kErrUnsupported;
  ContextStream stream;
  if (const ResultCode rc = open_context_stream(context, path, read_only, stream); rc != kOk) return rc;
  ImzState loaded;
  loaded.data.reset(new (std::nothrow) ImzMemberData);
  if (!loaded.data) return kErrMemory;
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
  ImzMemberData& data = *loaded.data;
  // An image that may be written has all of its member before the open
  // returns: one that stops short fails the open, before anything could be
  // written to it. A read-only image is read while its member inflates.
  if (!read_only) {
    data.inflate(false);
    if (!data.wait_for(kImzImageBytes)) {
      state.refusal = ImzRefusal::MemberShort;
      return kErrRead;
    }
  }
  // From here on the library reads the stream the image keeps.
  data.stream = stream.take();
  data.source.opening = nullptr;
  data.source.held = data.stream.get();
  if (read_only) data.inflate(true);
  state = std::move(loaded);
  return kOk;
}

void ImzState::disk_geometry(DiskGeometry& out) const { out = kGeometry; }

ResultCode ImzState::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const {
  if (!range_fits(offset, length, kImzImageBytes)) return kErrUnsupported;
  if (!data->wait_for(offset + length)) return kErrRead;
  std::memcpy(buffer, data->image.get() + offset, length);
  return kOk;
}

ResultCode ImzState::write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer) {
  if (read_only) return kErrWrite;
  if (!range_fits(offset, length, kImzImageBytes)) return kErrUnsupported;
  std::memcpy(data->image.get() + offset, buffer, length);
  modified = true;
  return kOk;
}

ResultCode ImzState::flush() {
  if (!modified) return kOk;
  if (read_only || !host_file) return kErrWrite;
  // Until the commit the old archive is untouched: a failure on the way
  // keeps it, and the unfinished new one goes with the rewrite.
  std::vector<std::uint8_t> archive;
  if (!make_archive(path.c_str(), *this, archive)) return kErrRewriteKeptOld;
  WholeFileRewrite rewrite;
  if (rewrite.begin(path.c_str()) != kOk) return kErrRewriteKeptOld;
  if (!host_write_at(0, archive.data(), rewrite.file(), static_cast<std::uint32_t>(archive.size())))
    return kErrRewriteKeptOld;
  if (const ResultCode rc = rewrite.commit(); rc < 0) return rc;
  modified = false;
  return kOk;
}

}  // namespace rvx
