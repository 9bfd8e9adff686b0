// What the modes share with the file commands: the image argument checked
// and opened as they open it, the partition number and in-image path parsed
// as they parse them, the volume chosen and mounted, and the close of the
// run (flush, messages, exit code).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/open_image.h"
#include "cli/run_command.h"
#include "fat/fat_api.h"
#include "image/image_handle.h"
#include "text/text_slice.h"

namespace rvx {

// An opened image, closed when the object goes.
struct ModeImage {
  ImageHandle handle;
  OpenedImageInfo info;
  std::string full_path;

  ModeImage() = default;
  ModeImage(const ModeImage&) = delete;
  ModeImage& operator=(const ModeImage&) = delete;
  ~ModeImage() { image_close(handle); }
};

// The image argument resolved and opened (read-only, or for writing and
// locked as the writing commands lock it). False after the message: 23 for
// a path that does not resolve or names nothing, the open failure otherwise.
// `files`, when given, is the chain the open runs in (open_image).
bool open_mode_image(std::string_view argument, bool read_only, ModeImage& image, OpenChain* files = nullptr);

// The partition (or floppy) number as the file commands take it; false
// after message 20.
bool parse_mode_partition(std::string_view argument, std::uint32_t& number);

// An in-image path as the file commands take it; false after message 21.
// The components point into `sjis`.
bool parse_mode_image_path(std::string_view argument, std::string& sjis, std::vector<TextSlice>& components);

// A mounted volume of an opened image.
struct VolumeSession {
  ModeImage& image;
  DiskRange range;
  MountedVolume& volume;
};

// Opens the image, chooses partition `partition` (or the floppy) as the
// file commands do, mounts its volume and runs `work` on it, unmounts, and
// closes the run: a writing run (`read_only` false) is flushed to storage
// before success. `work` returns 0, 1 (failure reported, nothing changed) or
// 2 (failure after which the image may be damaged); message 33 follows a
// success when `done_message`. Returns the exit code.
int run_on_volume(std::string_view image_argument, std::string_view partition_argument, bool read_only,
                  bool done_message, const std::function<int(VolumeSession&)>& work);

}  // namespace rvx
