// Host file times and their conversion through the local time zone.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>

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

time_t make_local(int year, int month, int day, int hour, int minute, int second, bool& ok) {
  struct tm tm {};
  tm.tm_year = year - kTmYearBase;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // let the zone rules decide whether summer time applies
  errno = 0;
  const time_t seconds = mktime(&tm);
  ok = !(seconds == static_cast<time_t>(-1) && errno != 0);
  return seconds;
}

// mktime reads the zone rules again on every call (without TZ set, glibc
// looks at /etc/localtime each time), and the files of one tree share few
// hours. The start of each local hour in which the zone's offset does not
// change is kept, so a time in that hour is its start plus minutes and
// seconds; an hour with a transition in it goes to mktime every time.
class LocalHourCache {
 public:
  bool convert(const SystemTime& t, time_t& out) {
    ForgetOnZoneChange();
    const std::uint32_t key = ((static_cast<std::uint32_t>(t.year) * 13 + t.month) * 32 + t.day) * 24 + t.hour;
    if (const auto it = starts_.find(key); it != starts_.end()) {
      out = it->second + t.minute * 60 + t.second;
      return true;
    }
    bool ok_start = false;
    bool ok_end = false;
    const time_t start = make_local(t.year, t.month, t.day, t.hour, 0, 0, ok_start);
    const time_t end = make_local(t.year, t.month, t.day, t.hour, 59, 59, ok_end);
    if (ok_start && ok_end && end - start == 3599) {
      if (starts_.size() >= kMaxHours) starts_.clear();
      starts_.emplace(key, start);
      out = start + t.minute * 60 + t.second;
      return true;
    }
    bool ok = false;
    out = make_local(t.year, t.month, t.day, t.hour, t.minute, t.second, ok);
    return ok;
  }

 private:
  // The hours hold for one zone: a TZ that changes during the run (only a
  // test does that) starts the cache afresh.
  void ForgetOnZoneChange() {
    const char* tz = std::getenv("TZ");
    const bool has_zone = tz != nullptr;
    if (has_zone == has_zone_ && (!has_zone || zone_ == tz)) return;
    has_zone_ = has_zone;
    zone_ = has_zone ? tz : "";
    starts_.clear();
  }

  static constexpr std::size_t kMaxHours = 65536;
  std::unordered_map<std::uint32_t, time_t> starts_;
  bool has_zone_ = false;
  std::string zone_;
};

}  // namespace

namespace {

bool look_with_times(int at, const char* path, int flags, HostEntry& entry, HostFileTimes& out) {
  struct statx sx {};
  if (statx(at, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  HostEntry found;
  found.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  found.inode = sx.stx_ino;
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

}  // namespace

bool host_lookup_with_times(const char* path, HostEntry& entry, HostFileTimes& out) {
  return path != nullptr && look_with_times(AT_FDCWD, path, 0, entry, out);
}

bool host_lookup_with_times(const HostFile& file, HostEntry& entry, HostFileTimes& out) {
  return file.is_open() && look_with_times(file.fd(), "", AT_EMPTY_PATH, entry, out);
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
  static LocalHourCache cache;
  time_t seconds = 0;
  if (!cache.convert(local, seconds)) return false;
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
