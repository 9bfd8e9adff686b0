#include "fat/fat_exception.h"

namespace rvx {

namespace {

// Image-layer codes: -2xx is a recoverable failure, -3xx a fatal one. Every
// other value (success, or a code outside both bands) counts as success.
bool is_failure(ResultCode rc) { return is_recoverable(rc) || is_fatal(rc); }

}  // namespace

void throw_on_read_failure(ResultCode rc) {
  if (is_recoverable(rc)) throw CDiskReadException();
  if (is_fatal(rc)) throw CDiskReadFatalException();
}

void throw_on_new_cluster_write_failure(ResultCode rc) {
  if (is_recoverable(rc)) throw CDiskWriteException();
  if (is_fatal(rc)) throw CDiskWriteFatalException();
}

// A write of a structure already on the disk may have left it half written,
// so its failure is fatal; except where the image refused the write outright
// (a format that is never written refuses every write before anything
// reaches the file), which leaves nothing damaged.
void throw_on_write_failure(ResultCode rc) {
  if (rc == kErrReadOnlyFormat) throw CDiskWriteException();
  if (is_failure(rc)) throw CDiskWriteFatalException();
}

}  // namespace rvx
