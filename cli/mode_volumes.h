// For the report modes that look at every volume of an image (`--df`,
// `--check`): the image opened read-only once, and each volume chosen and
// mounted in turn, or only the one a partition argument names.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "cli/mode.h"
#include "cli/mode_volume.h"
#include "text/json_writer.h"

namespace rvx {

struct VolumeVisit {
  std::uint32_t number = 0;
  // Null when the volume could not be chosen or mounted.
  VolumeSession* session = nullptr;
  // Why it could not be mounted (kOk when it was, or when the reason was
  // printed already: a volume that could not be chosen, or the one named).
  ResultCode mount_failure = kOk;
  // A listed partition whose table entry is damaged (nothing printed).
  bool unusable = false;
  // The volume was chosen (a number that names none, or a choice that
  // failed, leaves it false).
  bool chosen = false;
};

// Opens the image read-only and visits each volume in order (`partition`
// null), or the one named, whose failures print the usual messages. Every
// failure to choose or mount a volume is visited with a null session; with
// `quiet`, a volume of the whole list whose mount fails prints nothing (the
// code is in the visit). `visit` returns the run's exit code so far combined as
// it likes; the result is the largest code returned, or 1 when the image
// or its list of volumes could not be read.
int run_on_volumes(std::string_view image_argument, const std::string_view* partition, bool quiet,
                   const std::function<int(const VolumeVisit&)>& visit);

// The same for a report mode's arguments: IMAGE and an optional PART (each
// volume, quiet, without it).
int run_report_on_volumes(const ModeArguments& arguments, const std::function<int(const VolumeVisit&)>& visit);
// Whether the arguments name a partition.
bool partition_named(const ModeArguments& arguments);

// A volume visited without a session: its JSON object (number, error,
// code), or the line saying why, `plain_prefix` formatting its number; the
// volume named was reported by the usual message and gets nothing.
void report_unmounted(const VolumeVisit& visit, JsonWriter* json, const char* plain_prefix);

}  // namespace rvx
