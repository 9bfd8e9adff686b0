// The argument parsing every long-option mode shares, and the dispatch of
// `rvx --NAME`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/mode.h"
#include "support/test_support.h"

namespace rvx {
namespace {

using namespace test;

constexpr ModeOption kOptions[] = {
    {.name = "parents", .short_name = 'p'},
    {.name = "format", .takes_value = true},
};
const Mode kTestMode{
    .name = "test", .summary = "", .usage = "usage\n", .options = kOptions, .min_positional = 1, .max_positional = 2};

struct Parsed {
  bool ok = false;
  bool help = false;
  ModeArguments arguments;
};

Parsed parse(std::vector<const char*> argv) {
  Parsed parsed;
  capture_stdout([&] { parsed.ok = parse_mode_arguments(kTestMode, argv, parsed.arguments, parsed.help); });
  return parsed;
}

TEST(ModeArguments, OptionsAnywhereAndEndOfOptions) {
  const Parsed p = parse({"-p", "A", "--format", "qcow2", "--format=vdi", "--", "-B"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.arguments.positional, (std::vector<std::string>{"A", "-B"}));
  EXPECT_TRUE(p.arguments.has("parents"));
  ASSERT_NE(p.arguments.value("format"), nullptr);
  EXPECT_EQ(*p.arguments.value("format"), "vdi");
  EXPECT_EQ(p.arguments.values("format"), (std::vector<std::string>{"qcow2", "vdi"}));
  EXPECT_FALSE(p.arguments.has("force"));
  // A lone "-" is an argument (standard input's usual name), not an option.
  EXPECT_TRUE(parse({"-"}).ok);
}

TEST(ModeArguments, Refusals) {
  const std::vector<std::vector<const char*>> refused = {
      {"A", "--force"},        // unknown option
      {"A", "-x"},             // unknown short option
      {"A", "--format"},       // value missing
      {"A", "--parents=yes"},  // a flag given a value
      {},                      // too few
      {"A", "B", "C"},         // too many
  };
  for (const auto& argv : refused) EXPECT_FALSE(parse(argv).ok) << (argv.empty() ? "" : argv.back());
  const Parsed help = parse({"--help"});  // help needs no other argument
  EXPECT_TRUE(help.ok);
  EXPECT_TRUE(help.help);
}

TEST(ModeDispatch, UnknownDoubleDashWordStillReachesThePlainForm) {
  // A word that names no mode is an image path for the listing form, which
  // then fails as for any file that is not there.
  const CommandResult result = run_rvx({"--no-such-mode"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(find_mode("--no-such-mode"), nullptr);
  EXPECT_EQ(find_mode("-"), nullptr);
}

}  // namespace
}  // namespace rvx
