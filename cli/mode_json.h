// `rvx --json`: the partitions of a disk, or the entries of a folder of one
// of its volumes, as one JSON document. The partition members are shared
// with `rvx --info`.
#pragma once

#include <cstddef>
#include <string_view>

#include "cli/mode.h"
#include "partition/partition_table.h"
#include "text/json_writer.h"

namespace rvx {

extern const Mode kJsonMode;

// The name of a partition scheme in the reports: "pc-at", "pc-98",
// "fm-towns", "x68000".
std::string_view scheme_report_name(PartitionScheme scheme);

// The members of one partition's object (number, table, type, name, range
// in bytes and in sectors), written into the object that is open.
void write_partition_members(JsonWriter& json, std::size_t number, PartitionScheme scheme, const PartitionSlot& slot);

}  // namespace rvx
