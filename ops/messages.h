// The program's printed texts: one table of 66 Shift_JIS messages (0-19 the
// usage lines, 20-65 the messages), printed byte for byte to standard output,
// and the mapping from the file-system engine's result codes to the detail
// texts that follow most failure reports.
#pragma once

#include <cstdint>

#include "image/host.h"
#include "image/result_code.h"

namespace rvx {

// An index into the message table (0-65).
using MessageId = int;

constexpr MessageId kMessageCount = 67;
constexpr MessageId kMsgUsageFirst = 0;
constexpr MessageId kMsgUsageLast = 19;

// Front end: arguments and image opening. Each takes one %s.
constexpr MessageId kMsgBadPartitionArgument = 20;
constexpr MessageId kMsgBadImagePathArgument = 21;  // in-image path
constexpr MessageId kMsgBadCommand = 22;
constexpr MessageId kMsgBadImagePath = 23;
constexpr MessageId kMsgBadTargetFolder = 24;
constexpr MessageId kMsgBadSourcePath = 25;
constexpr MessageId kMsgTargetFolderMissing = 26;
constexpr MessageId kMsgSourcePathMissing = 27;
constexpr MessageId kMsgBadTargetFilePath = 28;
constexpr MessageId kMsgBadSourceFilePath = 29;
constexpr MessageId kMsgSourceFileMissing = 30;
constexpr MessageId kMsgCannotCreateFile = 31;
constexpr MessageId kMsgCannotOpenFile = 32;
constexpr MessageId kMsgDone = 33;  // closing message of a successful run

// Partition selection and mounting.
constexpr MessageId kMsgPartitionsPcAtFailed = 34;
constexpr MessageId kMsgPartitionsPc98Failed = 35;
constexpr MessageId kMsgPartitionsX68000Failed = 36;
constexpr MessageId kMsgPartitionsFmTownsFailed = 37;
constexpr MessageId kMsgBadPartitionNumber = 38;  // %u
constexpr MessageId kMsgFloppySetFailed = 39;
constexpr MessageId kMsgBadFloppyNumber = 40;  // %u
constexpr MessageId kMsgImageOpenFailed = 41;
constexpr MessageId kMsgFatInfoFailed = 42;  // <%s> detail text

// File commands.
constexpr MessageId kMsgFolderInfoFailed = 43;  // <%s> detail text
constexpr MessageId kMsgFolderNotFound = 44;
constexpr MessageId kMsgFolderIsFile = 45;
constexpr MessageId kMsgHostItemMissing = 46;   // (%s) host path
constexpr MessageId kMsgMakeFolderFailed = 47;  // <%s> detail text, (%s) host path
constexpr MessageId kMsgImageMayBeDamaged = 48;
constexpr MessageId kMsgPutFileFailed = 49;  // <%s> detail text, (%s) host path
constexpr MessageId kMsgDeleteFailed = 50;   // <%s> detail text
constexpr MessageId kMsgGetFileFailed = 51;  // <%s> detail text

// Detail texts.
constexpr MessageId kMsgInvalidName = 52;
constexpr MessageId kMsgAlreadyExists = 53;
constexpr MessageId kMsgNameNotFound = 54;
constexpr MessageId kMsgOutOfSpace = 55;
constexpr MessageId kMsgCancelled = 56;
constexpr MessageId kMsgOutOfMemory = 57;
constexpr MessageId kMsgImageReadFailed = 58;
constexpr MessageId kMsgImageWriteFailed = 59;
constexpr MessageId kMsgImageOpenDetail = 60;
constexpr MessageId kMsgFileReadFailed = 61;
constexpr MessageId kMsgFileWriteFailed = 62;
constexpr MessageId kMsgInvalidFat = 63;
constexpr MessageId kMsgUnknownCause = 64;
constexpr MessageId kMsgFileTooLarge = 65;  // a host file of 4 GiB or more
// P (8.3 names only) stored an item under a name other than its own:
// <%s> the name stored, (%s) host path. Shown after the item is stored.
constexpr MessageId kMsgStoredUnderOtherName = 66;

constexpr const char* kBanner = "RVX Ver.0 alpha05c";

// The message's Shift_JIS text (a printf format); the text of message 64 for
// an id outside the table.
const char* message_text(MessageId id);

// Formats the message with the further arguments as printf does, writes it to
// standard output, then "\n".
void print_message(MessageId id, ...);

// The banner, an authorship line and a contact line.
void print_banner();
// The banner, an authorship line and a contact line, then messages 0-19.
void print_usage();

// An image file that exists but could not be opened: message 60 with the
// path (in display form) in brackets, then a line that says why.
void print_image_open_failure(const char* display_path, HostOpenError cause);

// The line under a failed write's messages when the image refused the write
// because its format is never written: that the format is read-only.
void print_read_only_format_cause();

// As print_message, for a message whose text has no place for the host path
// it concerns: the path (already in display form) follows the text, in round
// brackets as the file commands' messages show paths (46, 47, 49), or in
// square ones as the front end's do (23-32).
enum class PathBrackets { Round, Square };
void print_message_with_path(PathBrackets brackets, const char* shown_path, MessageId id, ...);

// The detail message for a file-system result code: 52-63 and 65 for the engine's
// codes, 64 for any other value (0 included).
MessageId message_for_code(ResultCode code);

}  // namespace rvx
