#include "image/container_create.h"

#include "image/flat_image.h"
#include "image/host.h"

namespace rvx {
namespace {

// The headerless containers: the disk's bytes and nothing else, so a blank
// one is a file of the disk's size that is all hole.
bool headerless(std::string_view format) { return format == "raw" || format == "flat"; }

}  // namespace

ResultCode create_blank_container(std::string_view format, const char* path, const NewDisk& disk,
                                  const ContainerOptions& options, std::string& refusal) {
  if (!headerless(format) || !options.base.empty()) {
    refusal = "cannot make a container of format \"" + std::string(format) + "\"";
    return kErrUnsupported;
  }
  HostFile file;
  if (host_lookup(path).kind == HostKind::Missing ? !host_create_new(path, nullptr, file)
                                                  : !host_open(false, path, file, nullptr, HostFileKinds::Regular)) {
    return kErrOpen;
  }
  if (!host_set_size(file, disk.geometry.capacity()) || !host_sync(file)) return kErrWrite;
  return kOk;
}

ResultCode open_created_container(std::string_view format, const char* path, const NewDisk& disk,
                                  ImageHandle& handle) {
  if (headerless(format)) return open_flat_with_geometry(handle, path, false, 0, disk.geometry);
  return detect_and_open(handle, path, false);
}

}  // namespace rvx
