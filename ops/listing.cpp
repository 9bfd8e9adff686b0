#include "ops/listing.h"

#include <cstdio>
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

std::string size_field(const ListingRecord& record) {
  if (is_folder(record)) return "<DIR>";
  if ((record.attributes & kAttrVolumeLabel) != 0) return "<VOL>";
  return format_size(record.size);
}

}  // namespace

std::string attribute_letters(std::uint8_t attributes) {
  std::string out;
  for (const AttributeLetter& entry : kAttributeLetters) {
    if ((attributes & entry.bit) != 0) out += entry.letter;
  }
  return out;
}

std::string_view display_name(const ListingRecord& record, bool human68k) {
  if (human68k) return {record.human68k_name, strnlen(record.human68k_name, sizeof record.human68k_name)};
  return {record.long_name, strnlen(record.long_name, sizeof record.long_name)};
}

std::string format_size(std::uint32_t size) {
  const std::string digits = std::to_string(size);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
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
  if (!is_calendar_date(time)) return "*";
  char text[24];  // room for any 16-bit values
  std::snprintf(text, sizeof text, "%04u/%02u/%02u", static_cast<unsigned>(time.year),
                static_cast<unsigned>(time.month), static_cast<unsigned>(time.day));
  return text;
}

std::string format_time(const SystemTime& time) {
  if (!is_clock_time(time)) return "*";
  char text[24];  // room for any 16-bit values
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(time.hour),
                static_cast<unsigned>(time.minute), static_cast<unsigned>(time.second));
  return text;
}

std::string format_listing_line(const ListingRecord& record, bool human68k) {
  // A long name beyond Shift_JIS shows as itself where the terminal reads
  // UTF-8; elsewhere the display name (its short name) as ever.
  std::string line = human68k ? std::string() : shown_unicode_text(record.unicode_long_name);
  if (line.empty()) line = shown_image_text(display_name(record, human68k));
  line += '\t';
  line += attribute_letters(record.attributes);
  line += '\t';
  line += size_field(record);
  line += '\t';
  line += format_date(record.written);
  line += ' ';
  line += format_time(record.written);
  line += '\n';
  return line;
}

}  // namespace rvx
