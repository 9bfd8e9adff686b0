// The open context: what every probe and every nested open is handed. It
// carries the stream opener with its user data, the option word, the key for
// encrypted images, the nesting depth, and the file the detector is looking
// at, held open once for all the probes that only read its header.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "image/byte_stream.h"
#include "image/result_code.h"

namespace rvx {

// Images opened inside one another (parents, backing files, inner images)
// form a chain; one that loops or runs deeper than this fails with -206.
constexpr std::uint32_t kMaxOpenDepth = 64;

// What every open of one chain shares.
struct OpenChain {
  bool too_deep = false;  // an open ran past the limit: every level stops
};

class DetectionFile;
class RefusalLog;

struct OpenContext {
  StreamOpener opener = open_host_stream;
  void* user_data = nullptr;  // the opener's own, handed through untouched
  std::uint32_t option = 0;
  std::span<const std::uint8_t> key{};  // empty: no key supplied
  // The images opened above this one: 0 for the outermost open.
  std::uint32_t depth = 0;
  // Shared by every open of one chain; set by the first open of the chain.
  OpenChain* chain = nullptr;
  // The file being detected, or null outside a detection. The outermost
  // caller may hold one of its own, to open the same file again after a
  // detection that found no format.
  DetectionFile* file = nullptr;
  // Where the opens note why they refused the file under detection (null:
  // nobody asks).
  RefusalLog* refusals = nullptr;
};

// The image file under detection, opened through the context's opener the
// first time a probe asks for it with the detector's path and read-only
// flag, and kept open (with its size and its first bytes) for the next
// probe. The lock the opener takes is the one the chosen format keeps.
class DetectionFile {
 public:
  DetectionFile(const char* path, bool read_only) : path_(path), read_only_(read_only) {}
  DetectionFile(const DetectionFile&) = delete;
  DetectionFile& operator=(const DetectionFile&) = delete;

  bool is(const char* path, bool read_only) const;
  [[nodiscard]] ResultCode open(const OpenContext& context);
  bool read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
  bool size(std::uint64_t& out);
  // Hands the stream to a format that keeps it; the file opens anew if a
  // later probe asks again.
  StreamPtr take() { return std::move(stream_); }

 private:
  void load_head();

  // Enough for every header probed from the file's start.
  static constexpr std::uint32_t kHeadBytes = 4096;

  const char* path_;
  bool read_only_;
  StreamPtr stream_;
  bool size_known_ = false;
  std::uint64_t size_ = 0;
  bool head_loaded_ = false;
  std::uint32_t head_length_ = 0;
  std::array<std::uint8_t, kHeadBytes> head_{};
};

// The stream of a format's open: the detector's file when the format opens
// that file with the detector's flag, otherwise a stream of its own.
class ContextStream {
 public:
  bool read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) const {
    return file_ != nullptr ? file_->read(offset, length, buffer) : own_->read(offset, length, buffer);
  }
  bool size(std::uint64_t& out) const { return file_ != nullptr ? file_->size(out) : own_->size(out); }
  // The stream for the format's state; call once, when the open succeeds.
  StreamPtr take() { return file_ != nullptr ? file_->take() : std::move(own_); }

 private:
  friend ResultCode open_context_stream(const OpenContext&, const char*, bool, ContextStream&);
  StreamPtr own_;
  DetectionFile* file_ = nullptr;
};

// Opens `name` through the context's opener: 0 opened, 1 when the opener
// declined (passed up unchanged), -201 for any other failure of the opener.
[[nodiscard]] ResultCode open_context_stream(const OpenContext& context, const char* name, bool read_only,
                                             ContextStream& out);

// The context of an open one level below `outer`: the same opener, option,
// key and chain, no detection file. -206 when the chain already holds
// kMaxOpenDepth images; the chain is then marked so that every open in it
// stops. `own_chain` serves when `outer` starts a chain.
[[nodiscard]] ResultCode enter_nested_open(const OpenContext& outer, OpenChain& own_chain, OpenContext& inner);
// True once the chain of `context` has run too deep.
bool open_chain_stopped(const OpenContext& context);

}  // namespace rvx
