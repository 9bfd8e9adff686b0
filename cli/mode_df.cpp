// `rvx --df IMAGE [PART]`: the size, use and free space of each volume.
#include <cstdio>
#include <string>

#include "cli/mode.h"
#include "cli/mode_volumes.h"
#include "fat/fat_check.h"
#include "ops/messages.h"
#include "text/json_writer.h"
#include "text/terminal_text.h"

namespace rvx {

extern const Mode kDfMode;

namespace {

constexpr ModeOption kDfOptions[] = {{.name = "json"}};

const char* type_name(const VolumeUsage& u) {
  if (u.human68k) return "Human68k";
  return u.fat_bits == 12 ? "FAT12" : u.fat_bits == 16 ? "FAT16" : "FAT32";
}

struct Figures {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  std::uint32_t used_clusters = 0;
};

Figures figures_of(const VolumeUsage& u) {
  Figures f;
  f.used_clusters = u.cluster_count - std::min(u.free_clusters, u.cluster_count);
  f.total = std::uint64_t{u.cluster_count} * u.cluster_size;
  f.free = std::uint64_t{u.cluster_count - f.used_clusters} * u.cluster_size;
  f.used = f.total - f.free;
  return f;
}

bool fsinfo_disagrees(const VolumeUsage& u) { return u.fsinfo_known && u.fsinfo_free != u.free_clusters; }

void print_plain(std::uint32_t number, const VolumeUsage& u) {
  const Figures f = figures_of(u);
  std::printf("%-4u %-8s %8u %14llu %10u %14llu %10u %14llu %10u  %s\n", number, type_name(u), u.cluster_size,
              static_cast<unsigned long long>(f.total), u.cluster_count, static_cast<unsigned long long>(f.used),
              f.used_clusters, static_cast<unsigned long long>(f.free), u.free_clusters,
              shown_image_text(u.label).c_str());
  if (fsinfo_disagrees(u)) {
    std::printf("     remark: the FSInfo sector counts %u free clusters; the table has %u (shown above)\n",
                u.fsinfo_free, u.free_clusters);
  }
}

void json_usage(JsonWriter& json, const VolumeUsage& u) {
  const Figures f = figures_of(u);
  json.key("type").string(type_name(u));
  json.key("cluster_size").number(u.cluster_size);
  json.key("total_bytes").number(f.total);
  json.key("total_clusters").number(u.cluster_count);
  json.key("used_bytes").number(f.used);
  json.key("used_clusters").number(f.used_clusters);
  json.key("free_bytes").number(f.free);
  json.key("free_clusters").number(u.free_clusters);
  json.key("label").image_text(u.label);
  json.key("fsinfo_free_clusters");
  if (u.fsinfo_known) {
    json.number(u.fsinfo_free);
  } else {
    json.null();
  }
  json.key("fsinfo_disagrees").boolean(fsinfo_disagrees(u));
}

int run_df(const ModeArguments& arguments) {
  const bool as_json = arguments.has("json");
  const std::string_view image = arguments.positional[0];
  const std::string_view partition = arguments.positional.size() > 1 ? arguments.positional[1] : std::string_view{};
  const bool named = arguments.positional.size() > 1;
  JsonWriter json;
  json.begin_object().key("volumes").begin_array();
  bool header = false;
  const int result = run_on_volumes(image, named ? &partition : nullptr, !named, [&](const VolumeVisit& v) {
    VolumeUsage usage;
    ResultCode rc = v.mount_failure;
    if (v.session != nullptr) rc = fat_volume_usage(v.session->volume, usage);
    if (as_json) {
      json.begin_object().key("number").number(v.number);
      if (v.session != nullptr && rc == kOk) {
        json_usage(json, usage);
      } else {
        json.key("error").string(v.unusable ? "the partition table entry is damaged" : "cannot be mounted");
        json.key("code").signed_number(rc);
      }
      json.end_object();
    } else {
      if (!header && (v.session != nullptr || !named)) {
        std::printf("%-4s %-8s %8s %14s %10s %14s %10s %14s %10s  %s\n", "Part", "Type", "Cluster", "Total",
                    "clusters", "Used", "clusters", "Free", "clusters", "Label");
        header = true;
      }
      if (v.session != nullptr && rc == kOk) {
        print_plain(v.number, usage);
      } else if (v.unusable) {
        std::printf("%-4u the partition table entry is damaged\n", v.number);
      } else if (rc != kOk) {
        std::printf("%-4u cannot be mounted: ", v.number);
        std::fflush(stdout);
        print_message(kMsgFatInfoFailed, message_text(message_for_code(rc)));
      }
    }
    // Without a partition named, a volume that cannot be read is a line of
    // the report; the one named makes the run fail.
    return named && (v.session == nullptr || rc != kOk) ? 1 : 0;
  });
  if (!as_json || result != 0) return result;
  json.end_array().end_object();
  if (!json.print()) {
    print_mode_failure(kDfMode, "the report could not be written");
    return 1;
  }
  return 0;
}

}  // namespace

const Mode kDfMode{
    .name = "df",
    .summary = "size, use and free space of each volume",
    .usage = "Usage: rvx --df IMAGE [PART] [--json]\n"
             "Shows for each volume of IMAGE (or partition or floppy PART) its FAT type, cluster size,\n"
             "total, used and free bytes and clusters, and its label. The free count is counted over\n"
             "the allocation table; a remark follows when a FAT32 FSInfo sector says otherwise.\n"
             "  --json  one JSON document instead of the table\n",
    .options = kDfOptions,
    .min_positional = 1,
    .max_positional = 2,
    .run = run_df,
};

}  // namespace rvx
