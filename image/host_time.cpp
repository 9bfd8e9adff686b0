// Host file times and their conversion through the local time zone.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <limits>

#include "image/host.h"

namespace rvx {

namespace {

constexpr std::uint32_t kNanosPerMilli = 1000000;
constexpr int kTmYearBase = 1900;

HostFileTime from_statx(const struct statx_timestamp& t) {
  return HostFileTime{.seconds = t.tv_sec, .nanoseconds = t.tv_nsec};
}

bool to_timespec(const HostFileTime& time, struct timespec& out) {
  if (time.nanoseconds >= 1000000000u) return false;
  if (time.seconds < std::numeric_limits<time_t>::min() || time.seconds > std::numeric_limits<time_t>::max()) {
    return false;
  }
  out.tv_sec = static_cast<time_t>(time.seconds);
  out.tv_nsec = static_cast<long>(time.nanoseconds);
  return true;
}

bool fill_system_time(const struct tm& tm, std::uint32_t nanoseconds, SystemTime& out) {
  const long year = static_cast<long>(tm.tm_year) + kTmYearBase;
  if (year < 0 || year > std::numeric_limits<std::uint16_t>::max()) return false;
  out.year = static_cast<std::uint16_t>(year);
  out.month = static_cast<std::uint16_t>(tm.tm_mon + 1);
  out.day_of_week = static_cast<std::uint16_t>(tm.tm_wday);
  out.day = static_cast<std::uint16_t>(tm.tm_mday);
  out.hour = static_cast<std::uint16_t>(tm.tm_hour);
  out.minute = static_cast<std::uint16_t>(tm.tm_min);
  out.second = static_cast<std::uint16_t>(tm.tm_sec);
  out.millisecond = static_cast<std::uint16_t>(nanoseconds / kNanosPerMilli);
  return true;
}

unsigned days_in_month(unsigned year, unsigned month) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Only a calendar time that names one real moment is converted; mktime would
// silently carry a month 13 or a 30th of February into the next field.
bool plausible(const SystemTime& t) {
  if (t.month < 1 || t.month > 12) return false;
  return t.day >= 1 && t.day <= days_in_month(t.year, t.month) && t.hour < 24 && t.minute < 60 && t.second < 60 &&
         t.millisecond < 1000;
}

}  // namespace

bool host_lookup_with_times(const char* path, HostEntry& entry, HostFileTimes& out) {
  struct statx sx {};
  if (path == nullptr || statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  HostEntry found;
  if (S_ISREG(sx.stx_mode)) {
    found.kind = HostKind::File;
    found.size = sx.stx_size;
  } else if (S_ISDIR(sx.stx_mode)) {
    found.kind = HostKind::Folder;
  } else {
    found.kind = HostKind::Other;
  }
  HostFileTimes times;
  times.accessed = from_statx(sx.stx_atime);
  times.written = from_statx(sx.stx_mtime);
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    times.has_created = true;
    times.created = from_statx(sx.stx_btime);
  }
  entry = found;
  out = times;
  return true;
}

bool host_get_times(const char* path, HostFileTimes& out) {
  HostEntry entry;
  return host_lookup_with_times(path, entry, out);
}

bool host_set_times(const HostFile& file, const HostFileTime& accessed, const HostFileTime& written) {
  struct timespec times[2];
  if (!file.is_open() || !to_timespec(accessed, times[0]) || !to_timespec(written, times[1])) return false;
  return futimens(file.fd(), times) == 0;
}

bool host_set_times(const char* path, const HostFileTime& accessed, const HostFileTime& written) {
  struct timespec times[2];
  if (!to_timespec(accessed, times[0]) || !to_timespec(written, times[1])) return false;
  return utimensat(AT_FDCWD, path, times, 0) == 0;
}

bool host_time_to_local(const HostFileTime& time, SystemTime& out) {
  struct timespec ts {};
  if (!to_timespec(time, ts)) return false;
  struct tm tm {};
  if (localtime_r(&ts.tv_sec, &tm) == nullptr) return false;
  return fill_system_time(tm, time.nanoseconds, out);
}

bool local_to_host_time(const SystemTime& local, HostFileTime& out) {
  if (!plausible(local)) return false;
  struct tm tm {};
  tm.tm_year = static_cast<int>(local.year) - kTmYearBase;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  tm.tm_isdst = -1;  // let the zone rules decide whether summer time applies
  errno = 0;
  const time_t seconds = mktime(&tm);
  if (seconds == static_cast<time_t>(-1) && errno != 0) return false;
  out.seconds = static_cast<std::int64_t>(seconds);
  out.nanoseconds = static_cast<std::uint32_t>(local.millisecond) * kNanosPerMilli;
  return true;
}

void host_local_now(SystemTime& out) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm {};
  if (localtime_r(&now.tv_sec, &tm) == nullptr) return;
  fill_system_time(tm, static_cast<std::uint32_t>(now.tv_nsec), out);
}

}  // namespace rvx
