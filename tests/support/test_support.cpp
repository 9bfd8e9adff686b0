#include "support/test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace rvx::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/rvx-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

std::string slurp_fd(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

}  // namespace

CommandResult run(const std::vector<std::string>& argv) {
  CommandResult result;
  TempDir scratch;
  const std::string out_path = scratch.file("out");
  const std::string err_path = scratch.file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.peak_rss_kib = usage.ru_maxrss;
  int fd = ::open(out_path.c_str(), O_RDONLY);
  if (fd >= 0) {
    result.out = slurp_fd(fd);
    ::close(fd);
  }
  fd = ::open(err_path.c_str(), O_RDONLY);
  if (fd >= 0) {
    result.err = slurp_fd(fd);
    ::close(fd);
  }
  return result;
}

BackgroundCommand::BackgroundCommand(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundCommand::~BackgroundCommand() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool BackgroundCommand::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

namespace {

// Whether any open of the file holds a lock on the byte.
bool byte_locked(const std::string& path, off_t at) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace

bool hold_with_qemu_io(const std::string& image, const std::string& format, bool writing,
                       std::unique_ptr<BackgroundCommand>& out) {
  std::vector<std::string> argv{"qemu-io", "-f", format};
  if (!writing) argv.push_back("-r");
  argv.insert(argv.end(), {"-c", "sleep 600000", image});
  out = std::make_unique<BackgroundCommand>(argv);
  // qemu takes byte 100 (consistent read) in every open; a writer also
  // byte 101.
  const off_t ready = writing ? 101 : 100;
  for (int tries = 0; tries < 3000; ++tries) {
    if (byte_locked(image, ready)) return true;
    if (!out->running()) return false;
    usleep(10000);
  }
  return false;
}

CommandResult run_shell(const std::string& command) { return run({"/bin/sh", "-c", command}); }

std::string rvx_binary() { return RVX_BINARY; }

CommandResult run_rvx(const std::vector<std::string>& args) {
  std::vector<std::string> argv{rvx_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

CommandResult run_rvx_measured(const std::vector<std::string>& args) {
  constexpr char kTime[] = "/usr/bin/time";
  if (::access(kTime, X_OK) != 0) {
    CommandResult r = run_rvx(args);
    r.peak_rss_kib = 0;
    return r;
  }
  const TempDir scratch;
  const std::string report = scratch.file("rss");
  std::vector<std::string> argv{kTime, "-o", report, "-f", "%M", rvx_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = run(argv);
  r.peak_rss_kib = 0;
  // The report ends in the figure; before it, a line on a status other
  // than 0 or on the signal that ended the command.
  const std::vector<std::uint8_t> bytes = read_file(report);
  const std::string text(bytes.begin(), bytes.end());
  if (text.find("terminated by signal") != std::string::npos) r.exit_code = -1;
  const std::size_t end = text.find_last_not_of("\n");
  if (end == std::string::npos) return r;
  const std::size_t start = text.find_last_of('\n', end);
  r.peak_rss_kib = std::atol(text.c_str() + (start == std::string::npos ? 0 : start + 1));
  return r;
}

bool tool_available(const std::string& name) {
  return run_shell("command -v " + shell_quote(name) + " >/dev/null 2>&1").exit_code == 0;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  // Read in one transfer: byte-wise iteration is slow in sanitizer builds
  // for the images of tens of MiB that the peer tests compare.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

bool ordinary_user_prefix(std::vector<std::string>& prefix) {
  prefix.clear();
  if (::geteuid() != 0) return true;
  if (!tool_available("setpriv")) return false;
  prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::vector<std::string> usage = prefix;
  usage.push_back(rvx_binary());
  return run(usage).exit_code == 0;
}

CommandResult run_rvx_as(const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
  std::vector<std::string> argv = prefix;
  argv.push_back(rvx_binary());
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::string shell(const std::string& command) {
  const CommandResult r = run_shell(command);
  EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
  return r.out;
}

std::string mtools(const std::string& tool, const std::string& image, const std::string& args) {
  return shell("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + shell_quote(image) + " " + args);
}

FsckResult fsck(const std::string& image) {
  const CommandResult r = run_shell("fsck.fat -n " + shell_quote(image) + " 2>&1");
  return {r.exit_code, r.out};
}

std::uint32_t fsck_free_clusters(const std::string& image) {
  const FsckResult r = fsck(image);
  const std::size_t slash = r.output.rfind(" clusters");
  std::size_t start = r.output.rfind(' ', slash - 1);
  unsigned used = 0, total = 0;
  if (slash == std::string::npos || start == std::string::npos ||
      std::sscanf(r.output.c_str() + start + 1, "%u/%u", &used, &total) != 2) {
    ADD_FAILURE() << "no cluster count in: " << r.output;
    return 0;
  }
  return total - used;
}

std::vector<std::uint8_t> pattern_bytes(std::size_t length, std::uint32_t seed) {
  std::vector<std::uint8_t> out(length);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

}  // namespace rvx::test
