#include "cli/mode_volume.h"

#include "cli/command_line.h"
#include "cli/mount_and_run.h"
#include "cli/program.h"
#include "image/host.h"
#include "ops/messages.h"
#include "text/host_text.h"

namespace rvx {

bool open_mode_image(std::string_view argument, bool read_only, ModeImage& image, OpenChain* files) {
  if (!host_full_path(argument, image.full_path) || host_lookup(image.full_path.c_str()).kind == HostKind::Missing) {
    print_message(kMsgBadImagePath, host_path_for_display(argument).c_str());
    return false;
  }
  return open_image(read_only, image.info, image.handle, image.full_path.c_str(), files) == kOk;
}

bool parse_mode_partition(std::string_view argument, std::uint32_t& number) {
  if (parse_partition_number(argument, number)) return true;
  print_message(kMsgBadPartitionArgument, host_path_for_display(argument).c_str());
  return false;
}

bool parse_mode_image_path(std::string_view argument, std::string& sjis, std::vector<TextSlice>& components) {
  if (image_path_argument(argument, sjis, components)) return true;
  print_message(kMsgBadImagePathArgument, host_path_for_display(argument).c_str());
  return false;
}

int run_on_volume(std::string_view image_argument, std::string_view partition_argument, bool read_only,
                  bool done_message, const std::function<int(VolumeSession&)>& work) {
  std::uint32_t number = 0;
  if (!parse_mode_partition(partition_argument, number)) return 1;
  ModeImage image;
  if (!open_mode_image(image_argument, read_only, image)) return 1;
  DiskRange range;
  if (!choose_volume_range(image.handle, image.info, number, range)) return 1;
  MountedVolume volume;
  if (!mount_volume(image.handle, image.info, range, volume)) return 1;
  VolumeSession session{.image = image, .range = range, .volume = volume};
  const int result = work(session);
  fat_unmount(volume);
  return finish_image_run(image.handle, !read_only, result, done_message);
}

}  // namespace rvx
