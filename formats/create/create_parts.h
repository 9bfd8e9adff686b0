// The creators of each family of containers, gathered into one table by
// container_creators().
#pragma once

#include <span>

#include "formats/create/container_creators.h"

namespace rvx {

std::span<const ContainerCreator> flat_container_creators();
std::span<const ContainerCreator> floppy_track_creators();
std::span<const ContainerCreator> qcow_creators();
std::span<const ContainerCreator> vhd_vdi_creators();
std::span<const ContainerCreator> vmdk_creators();
std::span<const ContainerCreator> other_vm_creators();
std::span<const ContainerCreator> overlay_creators();
std::span<const ContainerCreator> read_only_containers();

}  // namespace rvx
