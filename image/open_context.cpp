// The gate of the files an image opens, the detector's held file and the
// one depth and loop check of nested opens.
#include "image/open_context.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "image/checked_math.h"
#include "image/host.h"
#include "image/image_handle.h"
#include "image/open_refusal.h"

namespace rvx {

static_assert(kNoImageType == kImageNone);

namespace {

// The image the chain starts from, or a file opened outside any chain (the
// caller's own): the one file that may be a block device and is written
// wherever it lies.
bool is_chain_image(const OpenContext& context, const char* name) {
  const OpenChain* chain = context.chain;
  return chain == nullptr || chain->image_path.empty() || chain->image_path == name;
}

void record_refusal(const OpenContext& context, const char* name, FileRefusal why) {
  if (context.chain == nullptr) return;
  context.chain->refused_path = name;
  context.chain->refusal = why;
}

// The image a file opened at the context's depth belongs to: the detection
// fallbacks of the outermost caller open the image itself at depth 0.
std::uint32_t owner_depth(const OpenContext& context) { return context.depth == 0 ? 1 : context.depth; }

// Notes a file the gate admitted in the chain's list, once per image.
void record_file(const OpenContext& context, const char* name, bool for_writing, bool sidecar) {
  OpenChain* chain = context.chain;
  if (chain == nullptr) return;
  const std::uint32_t depth = owner_depth(context);
  ChainFileKind kind = ChainFileKind::Companion;
  if (sidecar) {
    kind = ChainFileKind::Sidecar;
  } else if (chain->image_paths.size() >= depth ? chain->image_paths[depth - 1] == name : chain->image_path == name) {
    kind = ChainFileKind::Image;
  }
  try {
    for (ChainFile& file : chain->files) {
      if (file.depth == depth && file.path == name) {
        file.for_writing = file.for_writing || for_writing;
        return;
      }
    }
    chain->files.push_back(ChainFile{.path = name, .depth = depth, .kind = kind, .for_writing = for_writing});
  } catch (const std::bad_alloc&) {
    // The list serves reports only; an open never fails for it.
  }
}

bool within(const std::string& folder, const std::string& path) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The path with every link resolved, or "" when it cannot be (a missing file).
std::string resolved(const char* path) {
  const std::unique_ptr<char, decltype(&free)> real(realpath(path, nullptr), &free);
  return real ? std::string(real.get()) : std::string();
}

// A host file through the gate: the kinds it may be and, for writing, where
// it may lie.
ResultCode open_host_through_gate(const OpenContext& context, const char* name, bool read_only, StreamPtr& out) {
  const bool chain_image = is_chain_image(context, name);
  const bool survey = context.chain != nullptr && context.chain->survey;
  bool for_writing = !read_only;
  if (!read_only && !chain_image &&
      (!context.chain->image_folder_known || !path_within_folder(context.chain->image_folder, name))) {
    if (!survey) return refuse_file(context, name, FileRefusal::OutsideImageFolder);
    for_writing = false;
  }
  const HostFileKinds kinds = chain_image ? HostFileKinds::RegularOrBlockDevice : HostFileKinds::Regular;
  HostOpenError error = HostOpenError::None;
  if (open_host_file_stream(name, read_only || survey, kinds, out, &error)) {
    record_file(context, name, for_writing, false);
    return kOk;
  }
  out.reset();
  // A folder is no file at all: a file named where a folder stands is
  // missing, and reported as such (the image itself by the caller, with its
  // own cause).
  if (error == HostOpenError::NotRegular) return refuse_file(context, name, FileRefusal::NotRegularFile);
  return kErrOpen;
}

ResultCode open_through(const OpenContext& context, const char* name, bool read_only, StreamPtr& out) {
  out.reset();
  if (context.opener == open_host_stream) {
    const ResultCode rc = open_host_through_gate(context, name, read_only, out);
    if (rc == kOk || file_refused(context, name)) return rc;
  } else {
    const int opened = context.opener(name, read_only, out, context.user_data);
    if (opened == 0 && out) {
      record_file(context, name, !read_only, false);
      return kOk;
    }
    out.reset();
    if (opened == kDeclined) return kDeclined;
  }
  // A file other than the one under detection is one the image names.
  if (context.depth >= 2 || context.file == nullptr || !context.file->is(name, read_only)) {
    note_missing_companion(context, name);
  }
  return kErrOpen;
}

FileIdentity identity_of(const OpenContext& context, const char* path) {
  if (context.opener != open_host_stream) return {};
  const HostEntry entry = host_lookup(path);
  if (entry.kind == HostKind::Missing) return {};
  return FileIdentity{.known = true, .device = entry.device, .inode = entry.inode};
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

}  // namespace

bool normalised_folder_of(const char* path, std::string& out) {
  std::string full;
  if (!host_full_path(path, full)) return false;
  out = full.substr(0, full.size() - host_last_component(full).size());
  if (!out.empty()) out.pop_back();  // the "/" before the last component
  return true;
}

bool path_within_folder(const std::string& folder, const char* name) {
  std::string full;
  if (!host_full_path(name, full) || !within(folder, full)) return false;
  // Links resolved: a link in the folder that leads out of it is outside.
  const std::string real = resolved(name);
  if (real.empty()) return true;  // missing: nothing there to write
  const std::string real_folder = folder.empty() ? std::string() : resolved(folder.c_str());
  if (!folder.empty() && real_folder.empty()) return false;
  return within(real_folder == "/" ? std::string() : real_folder, real);
}

ResultCode refuse_file(const OpenContext& context, const char* name, FileRefusal why) {
  record_refusal(context, name, why);
  return kErrOpen;
}

bool file_refused(const OpenContext& context, const char* name) {
  return context.chain != nullptr && context.chain->refusal != FileRefusal::None && context.chain->refused_path == name;
}

ResultCode open_host_companion(const OpenContext& context, const char* name, StreamPtr& out) {
  out.reset();
  HostOpenError error = HostOpenError::None;
  if (open_host_file_stream(name, true, HostFileKinds::Regular, out, &error)) {
    record_file(context, name, false, true);
    return kOk;
  }
  out.reset();
  if (error == HostOpenError::NotRegular || error == HostOpenError::Folder) {
    return refuse_file(context, name, FileRefusal::NotRegularFile);
  }
  return kErrOpen;
}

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

ResultCode enter_nested_open(const OpenContext& outer, OpenChain& own_chain, const char* path, OpenContext& inner) {
  inner = outer;
  inner.file = nullptr;
  if (inner.chain == nullptr) inner.chain = &own_chain;
  OpenChain& chain = *inner.chain;
  if (chain.too_deep || outer.depth >= kMaxOpenDepth) {
    chain.too_deep = true;
    return kErrFormat;
  }
  if (outer.depth == 0) {
    chain.image_path = path;
    chain.image_folder_known = normalised_folder_of(path, chain.image_folder);
  }
  // Entries past the outer depth belong to images opened and closed before.
  const FileIdentity identity = identity_of(inner, path);
  try {
    chain.open_images.resize(outer.depth);
    chain.table_bytes.resize(outer.depth);
    chain.image_paths.resize(outer.depth);
    const bool loop = std::any_of(chain.open_images.begin(), chain.open_images.end(),
                                  [&](const FileIdentity& above) { return same_file(above, identity); });
    if (loop) {
      record_refusal(inner, path, FileRefusal::AlreadyInChain);
      chain.too_deep = true;
      return kErrFormat;
    }
    chain.open_images.push_back(identity);
    chain.table_bytes.push_back(0);
    chain.image_paths.emplace_back(path);
  } catch (const std::bad_alloc&) {
    return kErrMemory;
  }
  inner.depth = outer.depth + 1;
  return kOk;
}

namespace {

// Host files are made only where the gate let the image's files be
// written: callers name them beside a file it opened for writing.
int host_create_file(const char* name, const char* model, StreamPtr& out, void* /*user_data*/) {
  HostFile file;
  if (!host_create_new(name, model, file)) return -1;
  if (host_file_stream(file, out)) return 0;
  (void)host_remove_file(name);
  return -1;
}

int host_replace_file(const char* from, const char* to, void* /*user_data*/) {
  if (::rename(from, to) != 0) return -1;
  const std::string_view whole(to);
  const std::string folder(whole.substr(0, whole.size() - host_last_component(to).size()));
  return host_sync_folder(folder.empty() ? "." : folder.c_str()) ? 0 : 1;
}

int host_remove(const char* name, void* /*user_data*/) { return host_remove_file(name) ? 0 : -1; }

int host_cut(const char* name, std::uint64_t size, void* /*user_data*/) {
  return size <= static_cast<std::uint64_t>(INT64_MAX) && ::truncate(name, static_cast<off_t>(size)) == 0 ? 0 : -1;
}

constexpr FileMakerOps kHostFileMaker = {
    .create = host_create_file, .replace = host_replace_file, .remove = host_remove, .cut = host_cut};

}  // namespace

FileMaker file_maker_of(const OpenContext& context) {
  // A survey makes no file: nothing it opens may change.
  if (context.chain != nullptr && context.chain->survey) return FileMaker{};
  if (context.opener == open_host_stream) return FileMaker{.ops = &kHostFileMaker, .user_data = nullptr, .host = true};
  return FileMaker{.ops = context.maker, .user_data = context.user_data, .host = false};
}

bool open_chain_stopped(const OpenContext& context) { return context.chain != nullptr && context.chain->too_deep; }

void restart_table_charges(const OpenContext& context) {
  OpenChain* chain = context.chain;
  if (chain == nullptr || context.depth == 0 || chain->table_bytes.size() < context.depth) return;
  chain->table_bytes.resize(context.depth);
  chain->table_bytes.back() = 0;
  // The image's own file stays: the detector holds it open for every probe.
  std::erase_if(chain->files, [&](const ChainFile& file) {
    return file.depth > context.depth || (file.depth == context.depth && file.kind != ChainFileKind::Image);
  });
  for (ChainFile& file : chain->files)
    if (file.depth == context.depth) file.image_type = kNoImageType;
}

void note_image_type(const OpenContext& context, std::int32_t type) {
  if (context.chain == nullptr) return;
  for (ChainFile& file : context.chain->files)
    if (file.depth == owner_depth(context) && file.kind == ChainFileKind::Image) file.image_type = type;
}

bool charge_table_bytes(const OpenContext& context, std::uint64_t bytes) {
  OpenChain* chain = context.chain;
  const bool counted = chain != nullptr && context.depth != 0 && chain->table_bytes.size() >= context.depth;
  std::uint64_t held = 0;
  if (counted) {
    for (const std::uint64_t b : chain->table_bytes) held += b;
  }
  if (bytes > kChainTableBudget || held > kChainTableBudget - bytes) {
    note_refusal(context, "its tables need more memory than an open may hold");
    return false;
  }
  if (counted) chain->table_bytes[context.depth - 1] += bytes;
  return true;
}

}  // namespace rvx
