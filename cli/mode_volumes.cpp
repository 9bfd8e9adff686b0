#include "cli/mode_volumes.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "cli/mount_and_run.h"
#include "cli/program.h"
#include "ops/messages.h"

namespace rvx {

namespace {

int visit_one(ModeImage& image, std::uint32_t number, bool quiet, const std::function<int(const VolumeVisit&)>& visit) {
  VolumeVisit v{.number = number};
  DiskRange range;
  if (!choose_volume_range(image.handle, image.info, number, range)) return visit(v);
  v.chosen = true;
  MountedVolume volume;
  if (const ResultCode rc = try_mount_volume(image.handle, image.info, range, volume); rc != kOk) {
    // Quiet: the visitor reports the failure in its own form.
    if (quiet) {
      v.mount_failure = rc;
    } else {
      print_message(kMsgFatInfoFailed, message_text(message_for_code(rc)));
    }
    return visit(v);
  }
  VolumeSession session{.image = image, .range = range, .volume = volume};
  v.session = &session;
  const int result = visit(v);
  fat_unmount(volume);
  return result;
}

}  // namespace

int run_on_volumes(std::string_view image_argument, const std::string_view* partition, bool quiet,
                   const std::function<int(const VolumeVisit&)>& visit) {
  std::uint32_t named = 0;
  if (partition != nullptr && !parse_mode_partition(*partition, named)) return 1;
  ModeImage image;
  if (!open_mode_image(image_argument, true, image)) return 1;
  int result = 0;
  if (partition != nullptr) {
    result = visit_one(image, named, false, visit);
  } else {
    std::vector<bool> selectable;
    if (!volume_slots(image.handle, image.info, selectable)) return finish_image_run(image.handle, false, 1, false);
    for (std::uint32_t n = 0; n < selectable.size(); ++n) {
      if (selectable[n]) {
        result = std::max(result, visit_one(image, n, quiet, visit));
        continue;
      }
      const VolumeVisit damaged{.number = n, .unusable = true};
      result = std::max(result, visit(damaged));
    }
  }
  return finish_image_run(image.handle, false, result, false);
}

bool partition_named(const ModeArguments& arguments) { return arguments.positional.size() > 1; }

int run_report_on_volumes(const ModeArguments& arguments, const std::function<int(const VolumeVisit&)>& visit) {
  const bool named = partition_named(arguments);
  const std::string_view partition = named ? std::string_view{arguments.positional[1]} : std::string_view{};
  return run_on_volumes(arguments.positional[0], named ? &partition : nullptr, !named, visit);
}

void report_unmounted(const VolumeVisit& visit, JsonWriter* json, const char* plain_prefix) {
  const char* why = visit.unusable ? "the partition table entry is damaged" : "cannot be mounted";
  if (json != nullptr) {
    json->begin_object().key("number").number(visit.number);
    json->key("error").string(why);
    json->key("code").signed_number(visit.mount_failure);
    json->end_object();
    return;
  }
  if (!visit.unusable && visit.mount_failure == kOk) return;
  std::printf(plain_prefix, visit.number);
  if (visit.unusable) {
    std::printf("%s\n", why);
    return;
  }
  std::printf("%s: ", why);
  print_message(kMsgFatInfoFailed, message_text(message_for_code(visit.mount_failure)));
}

}  // namespace rvx
