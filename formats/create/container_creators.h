// The creators of blank containers: for each container rvx writes, a
// function that makes a new image of it whose every sector reads as zeros,
// for a disk of a given shape. Each creator writes the files at the paths
// it is given (a companion file beside the image under the name the image
// records), brings them to stable storage and lists every file it made, so
// that a caller whose later step fails can remove them all. A shape the
// container cannot hold is refused with a text that names the limit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_handle.h"
#include "image/new_disk.h"
#include "image/result_code.h"

namespace rvx {

// Makes a blank container at `path` (for a bundle, the folder that holds its
// files; the image is then opened by the descriptor in it). 0 on success; -207 with `refusal` set
// for a shape or option the container cannot take; -201 when a file could
// not be created (it exists already, or its folder cannot be written); -203
// when a write or the sync failed. Every file and folder made, complete or
// not, is in `made` in the order made (remove them in the reverse order),
// also on failure.
using ContainerCreate = ResultCode (*)(const char* path, const NewDisk& disk, const ContainerOptions& options,
                                       std::vector<std::string>& made, std::string& refusal);

struct ContainerCreator {
  std::string_view name;        // as --format takes it
  std::string_view extensions;  // the usual extensions, space-separated, without dots
  // Why rvx cannot make this container (empty for one it makes; `create`
  // is then null).
  std::string_view read_only_reason;
  ContainerCreate create = nullptr;
  // The image type rvx opens the made container as (kImageFlat for the
  // headerless dumps that the geometry is told for).
  ImageType opened_as = kImageNone;
  bool floppy = false;      // a floppy container (else a hard-disk one)
  bool takes_base = false;  // may be made over a base image (ContainerOptions::base)
  // The type a container made with ContainerOptions::fixed opens as, where
  // that kind is a type of its own (kImageNone: the same type).
  ImageType fixed_opened_as = kImageNone;
  // The file within the made folder that the image is opened by (null: the
  // image is opened by the path it was made at).
  const char* opened_by = nullptr;
};

// Every container, in the order --formats lists them.
std::span<const ContainerCreator> container_creators();
// The creator of a --format name (compared without regard to case); null
// for a name no row has.
const ContainerCreator* find_container_creator(std::string_view name);

}  // namespace rvx
