// rvx --formats: one line for every container of the format table, with its
// extensions and read / write / create taken from the tables.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "formats/create/container_creators.h"
#include "image/format_table.h"
#include "support/test_support.h"

namespace rvx {
namespace {

using test::run_rvx;

std::string line_of(const std::string& out, const std::string& container) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, container.size() + 1, container + " ") == 0) return line;
  }
  return {};
}

TEST(FormatsMode, ListsEveryContainerWithWhatRvxDoes) {
  const test::CommandResult result = run_rvx({"--formats"});
  ASSERT_EQ(result.exit_code, 0) << result.out;
  for (ImageType type = 0; type < kImageTableSize; ++type) {
    const ImageFormat* format = image_format_for(type);
    if (format->ops == nullptr) continue;
    EXPECT_FALSE(line_of(result.out, format->name).empty()) << format->name;
  }
  struct Expected {
    const char* container;
    const char* says;
  };
  for (const Expected& e : {
           Expected{"VHDX", " vhdx "},
           Expected{"qcow2", "read, write, create (--format qcow2)"},
           Expected{"VHD fixed", "create (--format vhd --fixed)"},
           Expected{"VMDK", "vmdk,vmdk-flat,vmdk-split,vmdk-split-flat"},
           Expected{"raw MiB", "h0 h1 h2 h3 h4"},
           Expected{"flat", "x68k-sasi,x68k-scsi,flat"},
           Expected{"D88", "create (--format d88)"},
       }) {
    EXPECT_NE(line_of(result.out, e.container).find(e.says), std::string::npos) << e.container;
  }
  // The read-only containers are read and nothing else.
  for (const char* container : {"VHDX", "floppy archive"}) {
    const std::string line = line_of(result.out, container);
    EXPECT_NE(line.find(" read"), std::string::npos) << line;
    EXPECT_EQ(line.find("write"), std::string::npos) << line;
  }
}

TEST(FormatsMode, TakesNoArguments) {
  const test::CommandResult result = run_rvx({"--formats", "extra"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("Usage: rvx --formats"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace rvx
