// Writing a file anew in one piece, for the formats that hold their whole
// disk in memory and write the file again after a change. The new bytes go
// to a temporary file in the same folder; only once all of them are written
// and on stable storage does a rename put it in the old file's place, so a
// failure at any point leaves the old file as it was.
#pragma once

#include <string>

#include "image/host.h"
#include "image/result_code.h"

namespace rvx {

// One rewrite of the file `path` names. The file the path finally reaches
// (links followed) is the one replaced; a link stays a link. The new file
// gets the old one's permission bits (and its owner, where the process may
// set it).
class WholeFileRewrite {
 public:
  WholeFileRewrite() = default;
  WholeFileRewrite(const WholeFileRewrite&) = delete;
  WholeFileRewrite& operator=(const WholeFileRewrite&) = delete;
  // Removes the temporary file unless the rewrite was committed.
  ~WholeFileRewrite();

  // Creates the empty temporary file beside the old one. -201 when the old
  // file cannot be found or the temporary file cannot be made; the old file
  // is untouched then.
  [[nodiscard]] ResultCode begin(const char* path);
  // The temporary file, for the new bytes.
  const HostFile& file() const { return file_; }
  // Brings the new file to stable storage and renames it over the old one.
  // -218 when that fails: the temporary file is removed and the old file is
  // untouched. -203 when the new file took the old one's place but its
  // folder could not be brought to storage: after a power loss the folder
  // may name either file.
  [[nodiscard]] ResultCode commit();
  // Drops the temporary file; the old file stays.
  void abandon();

 private:
  std::string target_;  // the real file replaced
  std::string temporary_;
  HostFile file_;
  bool committed_ = false;
};

}  // namespace rvx
