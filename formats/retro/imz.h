// IMZ: a zip archive holding exactly one member, the raw sector image of a
// 1.44 MB floppy. The member is read into memory at the open; after a change
// the archive is made anew from it when the image is flushed, with the
// member's name, time and attributes and the archive's comment kept.
#pragma once

#include <cstdint>
#include <string>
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

struct ImzState {
  std::vector<std::uint8_t> image;  // the member's 1,474,560 bytes
  ImzMember member;
  bool has_comment = false;
  std::string comment;
  std::string path;
  StreamPtr stream;  // the archive, held with its lock until the close
  bool read_only = false;
  bool host_file = false;  // opened by the host opener: the archive can be made anew
  bool modified = false;
  ImzRefusal refusal = ImzRefusal::None;  // why the open failed, for the tests

  void disk_geometry(DiskGeometry& out) const;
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
