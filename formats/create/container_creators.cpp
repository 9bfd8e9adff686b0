// The one table of containers and their creators, gathered from the
// families' own tables in the order --formats lists them.
#include "formats/create/container_creators.h"

#include <algorithm>
#include <vector>

#include "formats/create/create_parts.h"

namespace rvx {

namespace {

std::vector<ContainerCreator> gather() {
  std::vector<ContainerCreator> all;
  for (const auto family : {flat_container_creators(), floppy_track_creators(), qcow_creators(), vhd_vdi_creators(),
                            vmdk_creators(), other_vm_creators(), overlay_creators(), read_only_containers()}) {
    all.insert(all.end(), family.begin(), family.end());
  }
  return all;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::span<const ContainerCreator> container_creators() {
  static const std::vector<ContainerCreator> table = gather();
  return table;
}

const ContainerCreator* find_container_creator(std::string_view name) {
  for (const ContainerCreator& row : container_creators()) {
    if (same_name(row.name, name)) return &row;
  }
  return nullptr;
}

}  // namespace rvx
