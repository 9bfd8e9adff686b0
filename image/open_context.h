// The open context: what every probe and every nested open is handed. It
// carries the stream opener with its user data, the option word, the key for
// encrypted images, the nesting depth, and the file the detector is looking
// at, held open once for all the probes that only read its header.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/byte_stream.h"
#include "image/result_code.h"

namespace rvx {

// Images opened inside one another (parents, backing files, inner images)
// form a chain; one that loops or runs deeper than this fails with -206.
constexpr std::uint32_t kMaxOpenDepth = 64;

// The most bytes the tables read whole at open (block maps, directories,
// refcount tables) may take in all the images of one chain. It leaves room
// under a quarter GiB for everything else an open holds.
constexpr std::uint64_t kChainTableBudget = std::uint64_t{128} << 20;

// Why the gate refused a file that exists.
enum class FileRefusal : std::uint8_t {
  None,
  NotRegularFile,      // a FIFO, device, socket or folder where a file belongs
  OutsideImageFolder,  // to be written, but not in the image's folder or below it
  OutsideBundle,       // a bundle storage not in the bundle's folder or below it
  AlreadyInChain,      // an image already open above it in the chain
};

// Which file system object a path reached; `known` is false for names that
// are not host files (a caller's own opener).
struct FileIdentity {
  bool known = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// What a file the gate admitted is to the image that opened it.
enum class ChainFileKind : std::uint8_t {
  Image,      // the image at its depth itself: the image named, or a parent, backing file or base
  Companion,  // a file that image names: extent, split part, data file, bundle storage, descriptor
  Sidecar,    // read beside the image whatever the opener: the geometry sidecar
};

// The type code of a handle before any open (kImageNone).
constexpr std::int32_t kNoImageType = 34;

// One file the gate let an open of the chain use. A probe that fails takes
// its files with it; what stays is the files of the images that opened.
struct ChainFile {
  std::string path;
  std::uint32_t depth = 1;  // of its image: 1 the image named, 2 the image that one opens, ...
  ChainFileKind kind = ChainFileKind::Image;
  bool for_writing = false;                // opened to be written (in a survey: would have been)
  std::int32_t image_type = kNoImageType;  // an image's format once its open succeeded
};

// What every open of one chain shares. A caller that wants to know which
// file was refused hands in a chain of its own.
struct OpenChain {
  bool too_deep = false;  // an open ran past the limit, or looped: every level stops
  // The image the chain starts from, the file the caller named, as the
  // formats are handed it; and its folder, normalised ("" for "/").
  std::string image_path;
  std::string image_folder;
  bool image_folder_known = false;  // false: no file but the image is written
  // The file of each image open at this moment, outermost first: entry k
  // is the image at depth k + 1.
  std::vector<FileIdentity> open_images;
  // The table bytes held by each image open, entry k for depth k + 1, as
  // open_images.
  std::vector<std::uint64_t> table_bytes;
  // The last file the gate refused, and why.
  std::string refused_path;
  FileRefusal refusal = FileRefusal::None;
  // The path each image open at this moment was opened by, as open_images.
  std::vector<std::string> image_paths;
  // Every file the gate admitted, in the order first opened (each once).
  std::vector<ChainFile> files;
  // A survey of the files a writing open would use: every host file is
  // opened read-only whatever the open asks, so nothing can be written,
  // and a file the gate would not let be written is opened to be read.
  // `files` then says which ones the writing open would write.
  bool survey = false;
};

class DetectionFile;
class RefusalLog;

// Making, replacing and removing files beside an image's own, for a format
// that writes one of its files anew (the sector-index pair's data file).
// Host files get the host layer's; a caller's own opener hands in its own
// in the context, or none, and then no file can be made.
struct FileMakerOps {
  // Makes `name`, which must not exist yet, for reading and writing, with
  // the permissions of the file `model` names; 0 made, any other value not.
  int (*create)(const char* name, const char* model, StreamPtr& out, void* user_data);
  // Puts the file `from` in the place of `to` in one step: 0 done and on
  // stable storage, 1 done but perhaps not yet on stable storage, any other
  // value not done (both names as they were).
  int (*replace)(const char* from, const char* to, void* user_data);
  // Removes `name`; 0 removed.
  int (*remove)(const char* name, void* user_data);
  // Cuts the file `name` to `size` bytes; 0 done.
  int (*cut)(const char* name, std::uint64_t size, void* user_data);
};

// What an open keeps of its context to make files after the open.
struct FileMaker {
  const FileMakerOps* ops = nullptr;  // null: no file can be made
  void* user_data = nullptr;
  bool host = false;  // the files are host files
};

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
  // With a caller's own opener: how files are made beside the image's
  // (null: they cannot be). Unused with the host opener.
  const FileMakerOps* maker = nullptr;
};

// The file maker of a context: the host layer's for the host opener,
// otherwise the context's own.
FileMaker file_maker_of(const OpenContext& context);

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

// The gate every file of an image is opened through: the image itself and
// each file it names (sidecar, data file, extent, split part, parent,
// backing file, base, bundle storage, descriptor). Opens `name` through the
// context's opener: 0 opened, 1 when the opener declined (passed up
// unchanged), -201 for any other failure. Host files (the host opener) are
// opened without blocking and must be regular files; only the image the
// chain starts from may also be a block device. A file other than that image
// is opened for writing only when it lies in the image's folder or below it
// (its path, and the path with links resolved). A file refused by these
// rules gives -201 and is recorded in the chain.
[[nodiscard]] ResultCode open_context_stream(const OpenContext& context, const char* name, bool read_only,
                                             ContextStream& out);
// The same rules for a file read from the host whatever the context's
// opener (the geometry sidecar): read-only, a regular file.
[[nodiscard]] ResultCode open_host_companion(const OpenContext& context, const char* name, StreamPtr& out);
// Records that `name` is refused for `why` (a rule of a format's own, such
// as a bundle's folder) and returns -201.
[[nodiscard]] ResultCode refuse_file(const OpenContext& context, const char* name, FileRefusal why);
// True when the gate refused `name` itself (it exists, but may not be
// used), as against a file that is missing or could not be opened.
bool file_refused(const OpenContext& context, const char* name);
// True when `name` lies in `folder` (normalised, "" for "/") or below it,
// both by its path and with links resolved.
bool path_within_folder(const std::string& folder, const char* name);
// The normalised folder of `path` ("" for "/"); false when it cannot be
// resolved.
bool normalised_folder_of(const char* path, std::string& out);

// The context of an open of `path` one level below `outer`: the same opener,
// option, key and chain, no detection file. -206 when the chain already holds
// kMaxOpenDepth images, or when `path` is a host file already open above in
// the chain (a loop, recorded as a refusal); the chain is then marked so that
// every open in it stops. `own_chain` serves when `outer` starts a chain.
[[nodiscard]] ResultCode enter_nested_open(const OpenContext& outer, OpenChain& own_chain, const char* path,
                                           OpenContext& inner);
// True once the chain of `context` has run too deep.
bool open_chain_stopped(const OpenContext& context);
// A probe of the file at the context's depth starts: what earlier probes of
// it held, and the images they opened below it, are gone (their table
// charges and the files they opened).
void restart_table_charges(const OpenContext& context);
// The image at the context's depth has opened as `type`.
void note_image_type(const OpenContext& context, std::int32_t type);
// The image at the context's depth is to hold `bytes` more of its tables in
// memory. False, with the refusal noted, when the chain would then hold more
// than kChainTableBudget; the format refuses with its code for a table it
// cannot use.
[[nodiscard]] bool charge_table_bytes(const OpenContext& context, std::uint64_t bytes);

}  // namespace rvx
