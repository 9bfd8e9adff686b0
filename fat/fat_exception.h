// The engine's failures. Each class carries one fixed code; the entry
// functions of fat_api.h catch them and return the code.
#pragma once

#include <cstdint>
#include <exception>

#include "image/result_code.h"

namespace rvx {

class CException : public std::exception {
 public:
  virtual ResultCode Code() const noexcept = 0;
};

#define RVX_FAT_EXCEPTION(name, code)                                  \
  class name : public CException {                                     \
   public:                                                             \
    ResultCode Code() const noexcept override { return code; }         \
  }

RVX_FAT_EXCEPTION(CInvalidNameException, kFsInvalidName);
RVX_FAT_EXCEPTION(CNotFoundException, kFsNotFound);
RVX_FAT_EXCEPTION(COutOfClusterException, kFsOutOfClusters);
RVX_FAT_EXCEPTION(CFileTooLargeException, kFsFileTooLarge);
RVX_FAT_EXCEPTION(CMallocException, kFsMemory);
RVX_FAT_EXCEPTION(CDiskReadException, kFsDiskRead);
RVX_FAT_EXCEPTION(CDiskWriteException, kFsDiskWrite);
RVX_FAT_EXCEPTION(CCreateFileException, kFsFileOpen);
RVX_FAT_EXCEPTION(CReadFileException, kFsFileRead);
RVX_FAT_EXCEPTION(CWriteFileException, kFsFileWrite);
RVX_FAT_EXCEPTION(CInvalidFATException, kFsInvalidFat);
RVX_FAT_EXCEPTION(CMallocFatalException, kFsMemoryFatal);
RVX_FAT_EXCEPTION(CDiskReadFatalException, kFsDiskReadFatal);
RVX_FAT_EXCEPTION(CDiskWriteFatalException, kFsDiskWriteFatal);
RVX_FAT_EXCEPTION(CReadFileFatalException, kFsFileReadFatal);

#undef RVX_FAT_EXCEPTION

// The name is already present; `index` is the entry that holds it, so that a
// caller may offer to replace it.
class CAlreadyExistException : public CException {
 public:
  explicit CAlreadyExistException(std::uint32_t index) : index_(index) {}
  ResultCode Code() const noexcept override { return kFsAlreadyExists; }
  std::uint32_t index() const noexcept { return index_; }

 private:
  std::uint32_t index_;
};

// Image-layer results as engine exceptions. Reads: -2xx is the recoverable
// read exception, -3xx the fatal one, anything else success. Writes after the
// table or a directory changed are always fatal.
void throw_on_read_failure(ResultCode rc);
void throw_on_new_cluster_write_failure(ResultCode rc);
void throw_on_write_failure(ResultCode rc);

}  // namespace rvx
