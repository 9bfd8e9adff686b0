#include "ops/listing.h"

#include <cstring>

#include "text/terminal_text.h"

namespace rvx {
namespace {

constexpr std::uint16_t kMonthsPerYear = 12;
constexpr std::uint16_t kHoursPerDay = 24;
constexpr std::uint16_t kMinutesPerHour = 60;
constexpr std::uint16_t kSecondsPerMinute = 60;

bool is_leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(unsigned year, unsigned month) {
  constexpr unsigned kDays[kMonthsPerYear] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

struct AttributeLetter {
  std::uint8_t bit;
  char letter;
};
constexpr AttributeLetter kAttributeLetters[] = {
    {kAttrReadOnly, 'R'},
    {kAttrHidden, 'H'},
    {kAttrSystem, 'S'},
    {kAttrArchive, 'A'},
};

// The fields are written straight onto the line, digit by digit: a listing
// of a large folder spends most of its own time here.

// At least `width` decimal digits, zeros in front.
void append_decimal(std::string& out, unsigned value, std::size_t width) {
  char digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (n < width) out.append(width - n, '0');
  while (n != 0) out += digits[--n];
}

void append_size(std::string& out, std::uint32_t size) {
  char digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size != 0);
  while (n != 0) {
    out += digits[--n];
    if (n != 0 && n % 3 == 0) out += ',';
  }
}

void append_attribute_letters(std::string& out, std::uint8_t attributes) {
  for (const AttributeLetter& entry : kAttributeLetters) {
    if ((attributes & entry.bit) != 0) out += entry.letter;
  }
}

void append_size_field(std::string& out, const ListingRecord& record) {
  if (is_folder(record)) {
    out += "<DIR>";
  } else if ((record.attributes & kAttrVolumeLabel) != 0) {
    out += "<VOL>";
  } else {
    append_size(out, record.size);
  }
}

void append_date(std::string& out, const SystemTime& time) {
  if (!is_calendar_date(time)) {
    out += '*';
    return;
  }
  append_decimal(out, time.year, 4);
  out += '/';
  append_decimal(out, time.month, 2);
  out += '/';
  append_decimal(out, time.day, 2);
}

void append_time(std::string& out, const SystemTime& time) {
  if (!is_clock_time(time)) {
    out += '*';
    return;
  }
  append_decimal(out, time.hour, 2);
  out += ':';
  append_decimal(out, time.minute, 2);
  out += ':';
  append_decimal(out, time.second, 2);
}

}  // namespace

std::string attribute_letters(std::uint8_t attributes) {
  std::string out;
  append_attribute_letters(out, attributes);
  return out;
}

std::string_view display_name(const ListingRecord& record, bool human68k) {
  if (human68k) return {record.human68k_name, strnlen(record.human68k_name, sizeof record.human68k_name)};
  return {record.long_name, strnlen(record.long_name, sizeof record.long_name)};
}

std::string format_size(std::uint32_t size) {
  std::string out;
  append_size(out, size);
  return out;
}

bool is_calendar_date(const SystemTime& time) {
  return time.month >= 1 && time.month <= kMonthsPerYear && time.day >= 1 &&
         time.day <= days_in_month(time.year, time.month);
}

bool is_clock_time(const SystemTime& time) {
  return time.hour < kHoursPerDay && time.minute < kMinutesPerHour && time.second < kSecondsPerMinute;
}

std::string format_date(const SystemTime& time) {
  std::string out;
  append_date(out, time);
  return out;
}

std::string format_time(const SystemTime& time) {
  std::string out;
  append_time(out, time);
  return out;
}

std::string format_listing_line(const ListingRecord& record, bool human68k) {
  // A long name beyond Shift_JIS shows as itself where the terminal reads
  // UTF-8; elsewhere the display name (its short name) as ever.
  std::string line = human68k ? std::string() : shown_unicode_text(record.unicode_long_name);
  if (line.empty()) line = shown_image_text(display_name(record, human68k));
  // Room for the fields after the name: letters, the size or kind, the date
  // and the time with their separators.
  line.reserve(line.size() + 48);
  line += '\t';
  append_attribute_letters(line, record.attributes);
  line += '\t';
  append_size_field(line, record);
  line += '\t';
  append_date(line, record.written);
  line += ' ';
  append_time(line, record.written);
  line += '\n';
  return line;
}

}  // namespace rvx
