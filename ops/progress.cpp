/*
 * Counts finished work and draws it as one line that is rewritten in place. Each add on a running
 * meter leads to tick, which decides from the clock whether a redraw is due, and finish erases the
 * line. The meter reaches time and terminal only through the two function pointers it is built
 * with; progress() supplies the steady clock and standard error.
 */
#include "ops/progress.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace rvx {

namespace {

constexpr std::uint64_t kQuietMs = 1000;  // work shorter than this shows nothing
constexpr std::uint64_t kRedrawMs = 100;  // at most ten displays a second
constexpr std::string_view kEraseLine = "\r\x1b[K";

std::string amount(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit, so larger values just grow in TiB. 1536 becomes "1.5 KiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

// 65 gives "1:05" and 3725 gives "1:02:05".
std::string duration(std::uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  }
  return text;
}

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void to_standard_error(std::string_view text) {
  // write may take only part of the text, so the rest is sent again; an interrupted call is simply
  // repeated.
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a display that cannot be drawn is not a failure of the work
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool enabled = false;

}  // namespace

void ProgressMeter::start(std::uint64_t total_bytes, std::uint64_t total_files) {
  // Erases a line left by earlier work and clears shown_, so the new work gets its own quiet
  // period.
  finish();
  running_ = true;
  started_ = clock_();
  total_bytes_ = total_bytes;
  total_files_ = total_files;
  done_bytes_ = 0;
  done_files_ = 0;
}

void ProgressMeter::tick() {
  const std::uint64_t now = clock_();
  // The unsigned difference relies on a clock that never runs backwards.
  if (now - started_ < kQuietMs) return;
  // drawn_ means something only while a line is shown; after clear_line the next tick draws at
  // once.
  if (shown_ && now - drawn_ < kRedrawMs) return;
  drawn_ = now;
  shown_ = true;
  std::string text(kEraseLine);
  text += format_line(done_bytes_, total_bytes_, done_files_, total_files_, now - started_);
  sink_(text);
}

void ProgressMeter::clear_line() {
  // Work that ended within the quiet period drew nothing, so no control bytes are sent for it.
  if (!shown_) return;
  sink_(kEraseLine);
  shown_ = false;
}

void ProgressMeter::finish() {
  clear_line();
  running_ = false;
}

std::string ProgressMeter::format_line(std::uint64_t done_bytes, std::uint64_t total_bytes, std::uint64_t done_files,
                                       std::uint64_t total_files, std::uint64_t elapsed_ms) {
  // Totals of 0: not known (a tree too large to walk first).
  const bool known = total_bytes > 0 || total_files > 0;
  std::string line = amount(done_bytes);
  if (known) line += " of " + amount(total_bytes);
  if (!known && done_files > 0) line += "  (" + std::to_string(done_files) + " files)";
  // Work counted in bytes only has no file total and shows no file count here.
  if (total_files > 0) {
    line += "  (" + std::to_string(done_files) + " of " + std::to_string(total_files) + " files)";
  }
  // Avoids a division by zero when no time has passed.
  if (elapsed_ms > 0) {
    const double per_second = static_cast<double>(done_bytes) * 1000.0 / static_cast<double>(elapsed_ms);
    line += "  " + amount(static_cast<std::uint64_t>(per_second)) + "/s";
    // A rate below one byte a second gives no useful estimate, and done above total would wrap the
    // unsigned subtraction. With 3000000 of 6000000 bytes done after 2000 ms, the rate is 1500000
    // and "0:02 left" is shown.
    if (known && per_second >= 1 && done_bytes <= total_bytes) {
      line += "  " + duration(static_cast<std::uint64_t>(static_cast<double>(total_bytes - done_bytes) / per_second)) +
              " left";
    }
  }
  return line;
}

void enable_progress(bool on) { enabled = on; }
bool progress_enabled() { return enabled; }

// The one meter is built on first use and shared by all callers, so starting new work ends the
// display of the old.
ProgressMeter& progress() {
  static ProgressMeter meter(steady_ms, to_standard_error);
  return meter;
}

}  // namespace rvx
