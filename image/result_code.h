// Result codes. Two code spaces share the type: the image layer's (streams,
// detector, formats, partition readers) and the file-system engine's. Their
// numbers overlap in part and mean different things; a value is read in the
// space of the function that returned it.
//
// In both spaces the -2xx band holds recoverable failures and the -3xx band
// fatal ones: the operation stopped where the image may be part-changed.
// is_recoverable and is_fatal below are the one test of the bands; the
// engine's conversion of image codes and the commands' report of a possibly
// damaged image both ask them.
#pragma once

#include <cstdint>

namespace rvx {

using ResultCode = std::int32_t;

constexpr ResultCode kOk = 0;

// Image layer.
constexpr ResultCode kDeclined = 1;           // a StreamOpener declined without error
constexpr ResultCode kErrOpen = -201;         // a file could not be opened
constexpr ResultCode kErrRead = -202;         // a read failed or came back short
constexpr ResultCode kErrWrite = -203;        // a write failed or came back short
constexpr ResultCode kErrSize = -204;         // a size could not be obtained
constexpr ResultCode kErrMemory = -205;       // memory could not be allocated
constexpr ResultCode kErrFormat = -206;       // not this format, invalid or inconsistent data
constexpr ResultCode kErrUnsupported = -207;  // unsupported, out of range, any other failure
constexpr ResultCode kErrNeedKey = -210;      // encrypted image, a key is needed
constexpr ResultCode kErrKeyLength = -211;    // the key has the wrong length
constexpr ResultCode kErrLvm = -212;          // unusable LVM2 physical volume
constexpr ResultCode kErrReadOnlyFormat = -216;
// A file written anew could not be completed or put in the old one's place;
// the old file stands as it was and nothing beside it is left.
constexpr ResultCode kErrRewriteKeptOld = -218;
constexpr ResultCode kErrParentFatal = -302;  // parent unreadable while a new block was filled
constexpr ResultCode kErrGrowFatal = -303;    // a write failed while the image was growing

// File-system layer (the codes of the engine's exception classes).
constexpr ResultCode kFsInvalidName = -101;
constexpr ResultCode kFsAlreadyExists = -102;
constexpr ResultCode kFsNotFound = -103;
constexpr ResultCode kFsOutOfClusters = -104;
constexpr ResultCode kFsCancelled = -105;
constexpr ResultCode kFsFileTooLarge = -107;  // a host file of 4 GiB or more: the size field holds 32 bits
constexpr ResultCode kFsMemory = -201;
constexpr ResultCode kFsDiskRead = -202;
constexpr ResultCode kFsDiskWrite = -203;
constexpr ResultCode kFsFileOpen = -204;
constexpr ResultCode kFsFileRead = -205;
constexpr ResultCode kFsFileWrite = -206;
constexpr ResultCode kFsInvalidFat = -207;
constexpr ResultCode kFsMemoryFatal = -301;
constexpr ResultCode kFsDiskReadFatal = -303;
constexpr ResultCode kFsDiskWriteFatal = -304;
constexpr ResultCode kFsFileReadFatal = -305;

constexpr bool is_recoverable(ResultCode rc) { return rc <= -200 && rc >= -299; }
constexpr bool is_fatal(ResultCode rc) { return rc <= -300 && rc >= -399; }

}  // namespace rvx
