// A one-line progress display on standard error for long work (whole
// partitions, whole folders): done of the total, rate and time left. It
// appears only once the work has run for a second, is redrawn at most ten
// times a second and is erased when the work ends; standard output never
// sees it, and nothing at all is written when standard error is not a
// terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rvx {

class ProgressMeter {
 public:
  using Clock = std::uint64_t (*)();             // milliseconds, monotonic
  using Sink = void (*)(std::string_view text);  // the terminal

  ProgressMeter(Clock clock, Sink sink) : clock_(clock), sink_(sink) {}

  // `total_files` 0: the work is counted in bytes only.
  void start(std::uint64_t total_bytes, std::uint64_t total_files);
  void add(std::uint64_t bytes, std::uint64_t files) {
    done_bytes_ += bytes;
    done_files_ += files;
    if (running_) tick();
  }
  // Erases the line if one is shown; the work goes on.
  void clear_line();
  void finish();

  // The text of one display, without the line control.
  static std::string format_line(std::uint64_t done_bytes, std::uint64_t total_bytes, std::uint64_t done_files,
                                 std::uint64_t total_files, std::uint64_t elapsed_ms);

 private:
  void tick();

  Clock clock_;
  Sink sink_;
  bool running_ = false;
  bool shown_ = false;
  std::uint64_t started_ = 0;
  std::uint64_t drawn_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t total_files_ = 0;
  std::uint64_t done_bytes_ = 0;
  std::uint64_t done_files_ = 0;
};

// The program's display: on standard error when enabled (standard error is
// a terminal), otherwise every call does nothing.
void enable_progress(bool on);
bool progress_enabled();
ProgressMeter& progress();

// Shows the progress of one piece of work while it lives.
class ProgressScope {
 public:
  ProgressScope(std::uint64_t total_bytes, std::uint64_t total_files) {
    if (progress_enabled()) progress().start(total_bytes, total_files);
  }
  ~ProgressScope() {
    if (progress_enabled()) progress().finish();
  }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;
};

inline void progress_add(std::uint64_t bytes, std::uint64_t files = 0) {
  if (progress_enabled()) progress().add(bytes, files);
}

}  // namespace rvx
