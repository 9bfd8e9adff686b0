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

const char* type_name(const VolumeUsage& u) { return fat_type_name(u.fat_bits, u.human68k); }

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
  const bool named = partition_named(arguments);
  JsonWriter json;
  json.begin_object().key("volumes").begin_array();
  bool header = false;
  bool usual_message = false;  // the volume named could not be chosen or mounted
  const int result = run_report_on_volumes(arguments, [&](const VolumeVisit& v) {
    VolumeUsage usage;
    usual_message = named && v.session == nullptr;
    // A volume whose table cannot be read is reported as one not mounted.
    VolumeVisit failed = v;
    if (v.session != nullptr) {
      if (const ResultCode rc = fat_volume_usage(v.session->volume, usage); rc < 0) {
        failed.session = nullptr;
        failed.mount_failure = rc;
      }
    }
    const bool mounted = failed.session != nullptr;
    if (!as_json && !header && (mounted || !named)) {
      std::printf("%-4s %-8s %8s %14s %10s %14s %10s %14s %10s  %s\n", "Part", "Type", "Cluster", "Total", "clusters",
                  "Used", "clusters", "Free", "clusters", "Label");
      header = true;
    }
    if (!mounted) {
      report_unmounted(failed, as_json ? &json : nullptr, "%-4u ");
    } else if (as_json) {
      json.begin_object().key("number").number(v.number);
      json_usage(json, usage);
      json.end_object();
    } else {
      print_plain(v.number, usage);
    }
    // Without a partition named, a volume that cannot be mounted is a line
    // of the report; the one named makes the run fail.
    return named && !mounted ? 1 : 0;
  });
  if (!as_json || usual_message) return result;
  json.end_array().end_object();
  if (!json.print()) {
    print_mode_failure(kDfMode, "the report could not be written");
    return 1;
  }
  return result;
}

}  // namespace

const Mode kDfMode{
    .name = "df",
    .summary = "size, use and free space of each volume",
    .usage =
        "Usage: rvx --df IMAGE [PART] [--json]\n"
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
