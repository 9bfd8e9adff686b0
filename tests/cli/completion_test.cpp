// The bash completion (dist/rvx.bash), driven in bash as bash itself calls
// it: the function `complete` registered for rvx, with COMP_WORDS and
// COMP_CWORD set to the words of the line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/mode.h"
#include "support/test_support.h"

namespace rvx {
namespace {

using namespace test;

const std::string kCompletion = std::string(RVX_SOURCE_DIR) + "/dist/rvx.bash";

// Sources the completion, finds the function registered for rvx and calls
// it on the words given; prints COMPREPLY, a line each.
constexpr const char* kDriver = R"(source "$1"; shift
function=$(complete -p rvx | sed -n 's/^complete -F \([^ ]*\) rvx$/\1/p')
[ -n "$function" ] || { echo "no completion function registered for rvx" >&2; exit 3; }
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
"$function"
printf '%s\n' "${COMPREPLY[@]}"
)";

std::string sorted_words(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// What the completion offers for `words` (the program's word first, the word
// being completed last), run in `folder`: sorted, in one string.
std::string complete(const std::string& folder, const std::vector<std::string>& words) {
  std::string command =
      "cd " + shell_quote(folder) + " && bash -c " + shell_quote(kDriver) + " _ " + shell_quote(kCompletion);
  for (const std::string& word : words) command += " " + shell_quote(word);
  const CommandResult result = run_shell(command);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> offered;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) offered.push_back(line);
  return sorted_words(offered);
}

// A folder with an image, a text file and a subfolder, and a stand-in for the
// program whose usage lists two modes and whose mode usage names options.
class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.file("disk.hdi"), std::string());
    write_file(dir_.file("notes.txt"), std::string());
    ASSERT_EQ(::mkdir(dir_.file("out").c_str(), 0755), 0);
    write_file(fake_, R"(#!/bin/sh
if [ "$1" = --help ]; then
  printf 'usage\n  rvx --early  a line that is not in the list of modes\n'
  printf 'Modes (rvx --MODE --help for each):\n'
  printf '  rvx --mkdir  make a folder\n  rvx --new-disk  make an image\n'
  printf "An image path that starts with '-' is written ./-name in every form.\n"
elif [ "$1" = --mkdir ] && [ "$2" = --help ]; then
  printf 'rvx --mkdir [--parents] IMAGE PART PATH\n  --parents, -p  make the folders above too (see --parents)\n'
fi
)");
    ASSERT_EQ(::chmod(fake_.c_str(), 0755), 0);
  }

  TempDir dir_;
  const std::string fake_ = dir_.file("fake-rvx");
};

TEST_F(Completion, FirstWord) {
  const struct {
    std::string typed;
    std::string offered;
  } cases[] = {
      {"p", "p pl"},  // the case typed
      {"P", "P PL"},
      {"pL", "PL"},
      {"b", "bg bp"},
      {"B", "BG BP"},
      {"--", "--help --mkdir --new-disk --version"},
      {"--n", "--new-disk"},
      {"", "--help --mkdir --new-disk --version BG BP D G P PL disk.hdi out"},
      {"d", "d disk.hdi"},
  };
  for (const auto& c : cases) EXPECT_EQ(complete(dir_.path(), {fake_, c.typed}), c.offered) << c.typed;
  // A program that cannot be run lists no modes, and the completion still works.
  EXPECT_EQ(complete(dir_.path(), {dir_.file("missing"), "--"}), "--help --version");
}

TEST_F(Completion, LaterWords) {
  const struct {
    std::vector<std::string> words;
    std::string offered;
  } cases[] = {
      {{"G", ""}, "disk.hdi out"},          // images
      {{"g", "disk.hdi", "0", ""}, "out"},  // G's host folder
      {{"P", "disk.hdi", "0", ""}, "disk.hdi fake-rvx notes.txt out"},
      {{"P", "disk.hdi", ""}, ""},                           // the partition number
      {{"disk.hdi", ""}, ""},                                // a listing takes nothing from the host
      {{"--mkdir", ""}, "disk.hdi fake-rvx notes.txt out"},  // files after a mode
      {{"--mkdir", "disk.hdi", "n"}, "notes.txt"},
      {{"--mkdir", "--"}, "--help --parents"},  // the options its usage names
      {{"--help", ""}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{fake_};
    words.insert(words.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(complete(dir_.path(), words), c.offered) << c.words.front() << " ... " << c.words.back();
  }
}

// With the real program, `--` offers exactly the modes of its table.
TEST_F(Completion, ModesOfTheProgram) {
  std::vector<std::string> expected{"--help", "--version"};
  for (const Mode* mode : modes()) expected.push_back("--" + std::string(mode->name));
  EXPECT_EQ(complete(dir_.path(), {rvx_binary(), "--"}), sorted_words(expected));
}

}  // namespace
}  // namespace rvx
