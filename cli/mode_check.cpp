// `rvx --check IMAGE [PART]`: a read-only consistency check of each volume.
#include <cstdio>
#include <string>

#include "cli/mode.h"
#include "cli/mode_volumes.h"
#include "fat/fat_check.h"
#include "ops/messages.h"
#include "text/json_writer.h"
#include "text/terminal_text.h"

namespace rvx {

extern const Mode kCheckMode;

namespace {

constexpr ModeOption kCheckOptions[] = {{.name = "json"}};

// Exit codes of the check.
constexpr int kClean = 0;
constexpr int kProblemsFound = 1;
constexpr int kUnreadable = 2;

const char* type_name(const CheckReport& r) { return fat_type_name(r.fat_bits, r.human68k); }

void print_plain(std::uint32_t number, const CheckReport& r, ResultCode rc) {
  for (const CheckProblem& p : r.problems) std::printf("%s\n", shown_image_text(describe_check_problem(p)).c_str());
  std::printf("%u: %s, %u files, %u folders, %u/%u clusters used: ", number, type_name(r), r.files, r.folders,
              r.used_clusters, r.cluster_count);
  if (rc < 0) {
    std::printf("the check stopped: the volume could not be read (code %d)\n", static_cast<int>(rc));
  } else if (r.problems.empty()) {
    std::printf("clean\n");
  } else {
    std::printf("%zu problem%s\n", r.problems.size(), r.problems.size() == 1 ? "" : "s");
  }
}

void json_report(JsonWriter& json, const CheckReport& r, ResultCode rc) {
  json.key("type").string(type_name(r));
  json.key("files").number(r.files);
  json.key("folders").number(r.folders);
  json.key("used_clusters").number(r.used_clusters);
  json.key("clusters").number(r.cluster_count);
  json.key("clean").boolean(rc == kOk && r.problems.empty());
  if (rc < 0) {
    json.key("error").string("the volume could not be read");
    json.key("code").signed_number(rc);
  }
  json.key("problems").begin_array();
  for (const CheckProblem& p : r.problems) {
    json.begin_object();
    json.key("kind").string(check_finding_name(p.kind));
    json.key("path").image_text(p.path);
    if (!p.other_path.empty()) json.key("other_path").image_text(p.other_path);
    json.key("value").number(p.value);
    json.key("expected").number(p.expected);
    json.key("text").image_text(describe_check_problem(p));
    json.end_object();
  }
  json.end_array();
}

int run_check(const ModeArguments& arguments) {
  const bool as_json = arguments.has("json");
  const bool named = partition_named(arguments);
  JsonWriter json;
  json.begin_object().key("volumes").begin_array();
  bool usual_message = false;  // the volume named could not be mounted
  const int result = run_report_on_volumes(arguments, [&](const VolumeVisit& v) {
    if (v.session == nullptr) {
      usual_message = named;
      report_unmounted(v, as_json ? &json : nullptr, "%u: ");
      // A number that names no volume is the caller's mistake, as for the
      // file commands; a volume that is there and cannot be read is not.
      return v.chosen || v.unusable ? kUnreadable : kProblemsFound;
    }
    CheckReport report;
    const ResultCode rc = fat_check_volume(v.session->volume, report);
    if (as_json) {
      json.begin_object().key("number").number(v.number);
      json_report(json, report, rc);
      json.end_object();
    } else {
      print_plain(v.number, report, rc);
    }
    if (rc < 0) return kUnreadable;
    return report.problems.empty() ? kClean : kProblemsFound;
  });
  if (!as_json || usual_message) return result;
  json.end_array().end_object();
  if (!json.print()) {
    print_mode_failure(kCheckMode, "the report could not be written");
    return kUnreadable;
  }
  return result;
}

}  // namespace

const Mode kCheckMode{
    .name = "check",
    .summary = "check each volume's table and folders without changing anything",
    .usage =
        "Usage: rvx --check IMAGE [PART] [--json]\n"
        "Checks each volume of IMAGE (or partition or floppy PART) read-only: cluster chains that\n"
        "loop, break or run past the volume, clusters of two files, lost clusters, file sizes\n"
        "their chains do not match, table copies that differ, a wrong FSInfo free count, missing\n"
        "or wrong \".\" and \"..\" entries, and names holding bytes no name may hold. One line per\n"
        "problem with its path, then a summary line per volume.\n"
        "Exit status: 0 clean, 1 problems found (or PART names no volume), 2 a volume could not be read.\n"
        "  --json  one JSON document instead of the lines\n",
    .options = kCheckOptions,
    .min_positional = 1,
    .max_positional = 2,
    .run = run_check,
};

}  // namespace rvx
