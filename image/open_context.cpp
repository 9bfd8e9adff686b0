// The open context's stream helper, the detector's held file and the one
// depth check of nested opens.
#include "image/open_context.h"

#include <algorithm>
#include <cstring>

#include "image/checked_math.h"
#include "image/open_refusal.h"

namespace rvx {

namespace {

ResultCode open_through(const OpenContext& context, const char* name, bool read_only, StreamPtr& out) {
  out.reset();
  const int opened = context.opener(name, read_only, out, context.user_data);
  if (opened == 0 && out) return kOk;
  out.reset();
  if (opened == kDeclined) return kDeclined;
  // A file other than the one under detection is one the image names.
  if (context.depth >= 2 || context.file == nullptr || !context.file->is(name, read_only)) {
    note_missing_companion(context, name);
  }
  return kErrOpen;
}

}  // namespace

bool DetectionFile::is(const char* path, bool read_only) const {
  return read_only == read_only_ && std::strcmp(path, path_) == 0;
}

ResultCode DetectionFile::open(const OpenContext& context) {
  if (stream_) return kOk;
  return open_through(context, path_, read_only_, stream_);
}

bool DetectionFile::size(std::uint64_t& out) {
  if (!stream_) return false;  // taken by a format meanwhile
  if (!size_known_) {
    if (!stream_->size(size_)) return false;
    size_known_ = true;
  }
  out = size_;
  return true;
}

void DetectionFile::load_head() {
  head_loaded_ = true;
  std::uint64_t file_size = 0;
  if (!size(file_size)) return;
  const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(file_size, kHeadBytes));
  if (length > 0 && stream_->read(0, length, head_.data())) head_length_ = length;
}

bool DetectionFile::read(std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer) {
  if (!stream_) return false;  // taken by a format meanwhile
  if (!head_loaded_) load_head();
  if (range_fits(offset, length, head_length_)) {
    std::memcpy(buffer, head_.data() + offset, length);
    return true;
  }
  return stream_->read(offset, length, buffer);
}

ResultCode open_context_stream(const OpenContext& context, const char* name, bool read_only, ContextStream& out) {
  out = ContextStream{};
  if (context.file != nullptr && context.file->is(name, read_only)) {
    if (const ResultCode rc = context.file->open(context); rc != kOk) return rc;
    out.file_ = context.file;
    return kOk;
  }
  return open_through(context, name, read_only, out.own_);
}

ResultCode enter_nested_open(const OpenContext& outer, OpenChain& own_chain, OpenContext& inner) {
  inner = outer;
  inner.file = nullptr;
  if (inner.chain == nullptr) inner.chain = &own_chain;
  if (inner.chain->too_deep || outer.depth >= kMaxOpenDepth) {
    inner.chain->too_deep = true;
    return kErrFormat;
  }
  inner.depth = outer.depth + 1;
  return kOk;
}

bool open_chain_stopped(const OpenContext& context) { return context.chain != nullptr && context.chain->too_deep; }

}  // namespace rvx
