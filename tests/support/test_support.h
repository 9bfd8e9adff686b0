// Helpers shared by the tests: temporary folders, running commands and real
// tools (mkfs.fat, mtools, sfdisk, qemu-img, fsck.fat), reading and writing
// small files.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace rvx::test {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CommandResult {
  int exit_code = -1;     // -1 when the command did not exit normally
  std::string out;        // standard output, bytes as written
  std::string err;        // standard error
  long peak_rss_kib = 0;  // the command's largest resident set (see run_rvx_measured)
};

// Runs argv directly (no shell); standard input is /dev/null.
CommandResult run(const std::vector<std::string>& argv);
// Runs a shell command line (for pipelines of real tools).
CommandResult run_shell(const std::string& command);
// The rvx binary under test.
std::string rvx_binary();
CommandResult run_rvx(const std::vector<std::string>& args);
// run_rvx with the peak resident set measured by /usr/bin/time, which starts
// rvx from a process of its own: a child spawned straight from the test
// inherits the test's own peak. peak_rss_kib stays 0 without the tool.
CommandResult run_rvx_measured(const std::vector<std::string>& args);

bool tool_available(const std::string& name);

// A command left running while the test goes on (a program that holds a
// file open), its output discarded; it is killed and waited for when the
// object goes.
class BackgroundCommand {
 public:
  explicit BackgroundCommand(const std::vector<std::string>& argv);
  ~BackgroundCommand();
  BackgroundCommand(const BackgroundCommand&) = delete;
  BackgroundCommand& operator=(const BackgroundCommand&) = delete;
  // Whether it was started and has not exited yet.
  bool running();

 private:
  pid_t pid_ = -1;
};

// Keeps `image` open in qemu-io (for writing, or read-only) until the
// object goes. Ready once qemu holds its locks on the file; false when
// qemu-io exited first or never took them.
bool hold_with_qemu_io(const std::string& image, const std::string& format, bool writing,
                       std::unique_ptr<BackgroundCommand>& out);

// The argv prefix that runs a command as an ordinary user: nothing when the
// tests already run as one, setpriv when they run as root (root may read and
// write any file, so permissions would not show). False when that cannot be
// arranged (no setpriv, or the build folder is closed to other users).
bool ordinary_user_prefix(std::vector<std::string>& prefix);
// rvx run with the prefix above.
CommandResult run_rvx_as(const std::vector<std::string>& prefix, const std::vector<std::string>& args);

// Standard output of one call in this process, captured through a temporary
// file.
template <typename Body>
std::string capture_stdout(Body body) {
  std::fflush(stdout);
  FILE* sink = std::tmpfile();
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(sink), STDOUT_FILENO);
  body();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string out;
  std::rewind(sink);
  for (int c; (c = std::fgetc(sink)) != EOF;) out += static_cast<char>(c);
  std::fclose(sink);
  return out;
}

std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
void write_file(const std::string& path, const std::string& bytes);

// Shell-quotes one argument.
std::string shell_quote(const std::string& s);

// Runs a shell command line, failing the test when it exits non-zero.
std::string shell(const std::string& command);
// An mtools command on an image ("mcopy -i IMG ..."), with the geometry
// check that mtools would make on a bare image skipped.
std::string mtools(const std::string& tool, const std::string& image, const std::string& args);

struct FsckResult {
  int exit_code = -1;
  std::string output;
};
FsckResult fsck(const std::string& image);
// Free clusters as fsck.fat counts them ("x/y clusters": y - x).
std::uint32_t fsck_free_clusters(const std::string& image);
// Deterministic bytes of a given length.
std::vector<std::uint8_t> pattern_bytes(std::size_t length, std::uint32_t seed);

}  // namespace rvx::test

// Skips the current test when a real tool is missing (the test scripts
// install them; a developer machine may lack one).
#define RVX_REQUIRE_TOOL(name)                                               \
  do {                                                                       \
    if (!::rvx::test::tool_available(name)) GTEST_SKIP() << name " missing"; \
  } while (0)
