// IMZ: a zip archive holding exactly one member, the raw sector image of a
// 1.44 MB floppy. The member is inflated into memory from the open on; after
// a change the archive is made anew from it when the image is flushed, with
// the member's name, time and attributes and the archive's comment kept.
#pragma once

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/byte_stream.h"
#include "image/image_handle.h"
#include "image/open_context.h"

namespace rvx {

constexpr std::uint32_t kImzImageBytes = 2880 * 512;

// Why an archive was refused (-206 to the caller unless noted).
enum class ImzRefusal : std::uint8_t {
  None,
  NotZip,       // the library cannot open or parse it
  EntryCount,   // not exactly one entry
  MemberSize,   // its uncompressed size is not 1,474,560 bytes
  FolderEntry,  // its name ends with "/" or "\"
  BadName,      // its name holds a zero byte, which no rewrite could keep
  Encrypted,    // it needs a password
  MemberOpen,   // the library cannot open it (an unknown method among others)
  MemberShort,  // fewer bytes than its size came out (-202)
  Comment,      // the archive comment cannot be read
};

// The member's stored details that a rewrite keeps.
struct ImzMember {
  std::string name;
  std::uint32_t dos_date = 0;
  // Broken-down time: seconds, minutes, hours, day of month, month (0-11), year.
  std::uint32_t time_fields[6] = {};
  std::uint32_t internal_attributes = 0;
  std::uint32_t external_attributes = 0;
  std::uint32_t version_made_by = 0;  // the system the attributes belong to
};

// Where the zip library reads the archive: the open's stream while the
// archive is examined, then the stream the image keeps. The file's size and
// its end, where the library looks for the end record, are read once.
struct ImzSource {
  const ContextStream* opening = nullptr;
  const ByteStream* held = nullptr;
  std::uint64_t size = 0;
  std::uint64_t tail_at = 0;  // where `tail` starts in the file
  std::vector<std::uint8_t> tail;
};

// The member's 1,474,560 bytes as they come out of its stored data. The zip
// library finds the member and checks its local header; its stored bytes are
// then copied or inflated by zlib straight into the floppy's buffer.
// Read-only images inflate on a worker thread, so that the disk is read while
// the rest of the member inflates, and a read waits only for the bytes it
// needs; a read-write image has the whole member before its open returns.
class ImzMemberData {
 public:
  ImzMemberData() = default;
  ImzMemberData(const ImzMemberData&) = delete;
  ImzMemberData& operator=(const ImzMemberData&) = delete;
  ~ImzMemberData();  // stops the worker, then closes the archive

  StreamPtr stream;  // the archive, held with its lock until the close
  ImzSource source;
  void* archive = nullptr;  // the zip library's handle
  std::unique_ptr<std::uint8_t[]> image;
  // The member's stored data: where it starts, how long it is said to be,
  // and whether it is deflated (else stored as is).
  std::uint64_t data_at = 0;
  std::uint64_t data_bytes = 0;
  bool deflated = false;

  // The buffers and the inflater; -205 without memory.
  [[nodiscard]] ResultCode prepare();
  // Fills the image, on a worker when `background` and a second core is
  // there, else before returning.
  void inflate(bool background);
  // True when the first `end` bytes came out; waits for them while the
  // worker runs. False when the member stopped short of them.
  [[nodiscard]] bool wait_for(std::size_t end);

 private:
  void run();
  void copy_stored();
  void inflate_deflated();
  void publish(std::size_t done);

  // The reader and the worker on different processors while it runs.
  struct ProcessorSplit;
  std::unique_ptr<ProcessorSplit> split_;

  std::unique_ptr<std::uint8_t[]> input_;  // deflated data on its way in
  std::unique_ptr<z_stream> inflater_;
  std::atomic<std::size_t> ready_{0};  // bytes of `image` filled
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable progressed_;
  bool ended_ = false;  // the filling stopped; guarded by mutex_
  std::thread worker_;
};

struct ImzState {
  std::unique_ptr<ImzMemberData> data;  // the archive and the member's bytes
  ImzMember member;
  bool has_comment = false;
  std::string comment;
  std::string path;
  bool read_only = false;
  bool host_file = false;  // opened by the host opener: the archive can be made anew
  bool modified = false;
  ImzRefusal refusal = ImzRefusal::None;  // why the open failed, for the tests

  void disk_geometry(DiskGeometry& out) const;
  // -202 when the member stops short of the range.
  [[nodiscard]] ResultCode read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const;
  // Into memory only; -203 on an image opened read-only.
  [[nodiscard]] ResultCode write(std::uint64_t offset, std::uint32_t length, const std::uint8_t* buffer);
  // Makes the archive anew when something was written, beside the old one,
  // and puts it in its place only when complete. -203 when that fails; the
  // old archive is then unchanged. What a close finds unflushed is dropped.
  [[nodiscard]] ResultCode flush();
};

[[nodiscard]] ResultCode open_imz(ImzState& state, const OpenContext& context, const char* path, bool read_only);

}  // namespace rvx
