#include "ops/listing.h"

#include <cstring>

#include "text/terminal_text.h"

namespace rvx {
namespace {

constexpr std::uint16_t kMonthsPerYear = 12;
constexpr std::uint16_t kHoursPerDay = 24;
constexpr std::uint16_t kMinutesPerHour = 60;
constexpr std::uint16_t kSecondsPerMinute = 60;

// 2000 is a leap year, 2100 is not.
bool is_leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, as it indexes the table; format_date checks it before calling.
unsigned days_in_month(unsigned year, unsigned month) {
  constexpr unsigned kDays[kMonthsPerYear] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

struct AttributeLetter {
  std::uint8_t bit;
  char letter;
};
// Table order is print order: a read-only file with the archive bit shows "RA".
constexpr AttributeLetter kAttributeLetters[] = {
    {kAttrReadOnly, 'R'},
    {kAttrHidden, 'H'},
    {kAttrSystem, 'S'},
    {kAttrArchive, 'A'},
};

// The fields after the name are written into one small buffer, digit by
// digit, and put on the line at once: a listing of a large folder spends
// most of its own time here. The longest run of fields (all four letters,
// 4,294,967,295, a five-digit year, the time and the separators) is 41
// characters.
class FieldText {
 public:
  void put(char c) { text_[size_++] = c; }
  void put(std::string_view s) {
    for (const char c : s) put(c);
  }
  // At least `width` decimal digits, zeros in front; at most ten.
  void decimal(std::uint32_t value, std::size_t width) { digits(value, width, false); }
  // A "," before every group of three digits from the right.
  void grouped(std::uint32_t value) { digits(value, 1, true); }
  std::string_view view() const { return {text_, size_}; }
  std::string text() const { return std::string(view()); }

 private:
  void digits(std::uint32_t value, std::size_t width, bool grouped) {
    char reversed[10];
    std::size_t n = 0;
    do {
      reversed[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (std::size_t k = n; k < width; ++k) put('0');
    while (n != 0) {
      put(reversed[--n]);
      if (grouped && n != 0 && n % 3 == 0) put(',');
    }
  }

  char text_[64];
  std::size_t size_ = 0;
};

void put_attribute_letters(FieldText& out, std::uint8_t attributes) {
  for (const AttributeLetter& entry : kAttributeLetters) {
    if ((attributes & entry.bit) != 0) out.put(entry.letter);
  }
}

void put_size_field(FieldText& out, const ListingRecord& record) {
  if (is_folder(record)) {
    out.put("<DIR>");
  } else if ((record.attributes & kAttrVolumeLabel) != 0) {
    out.put("<VOL>");
  } else {
    out.grouped(record.size);
  }
}

// "*" when the values are out of range, else the three with two-digit
// second and third parts: a date or a time of day.
void put_three(FieldText& out, bool in_range, std::uint32_t first, std::size_t first_width, char separator,
               std::uint32_t second, std::uint32_t third) {
  if (!in_range) {
    out.put('*');
    return;
  }
  out.decimal(first, first_width);
  out.put(separator);
  out.decimal(second, 2);
  out.put(separator);
  out.decimal(third, 2);
}

void put_date(FieldText& out, const SystemTime& time) {
  put_three(out, is_calendar_date(time), time.year, 4, '/', time.month, time.day);
}

void put_time(FieldText& out, const SystemTime& time) {
  put_three(out, is_clock_time(time), time.hour, 2, ':', time.minute, time.second);
}

}  // namespace

std::string attribute_letters(std::uint8_t attributes) {
  FieldText out;
  put_attribute_letters(out, attributes);
  return out.text();
}

// The view points into the record and must not outlive it.
std::string_view display_name(const ListingRecord& record, bool human68k) {
  if (human68k) return {record.human68k_name, strnlen(record.human68k_name, sizeof record.human68k_name)};
  return {record.long_name, strnlen(record.long_name, sizeof record.long_name)};
}

std::string format_size(std::uint32_t size) {
  FieldText out;
  out.grouped(size);
  return out.text();
}

bool is_calendar_date(const SystemTime& time) {
  return time.month >= 1 && time.month <= kMonthsPerYear && time.day >= 1 &&
         time.day <= days_in_month(time.year, time.month);
}

bool is_clock_time(const SystemTime& time) {
  return time.hour < kHoursPerDay && time.minute < kMinutesPerHour && time.second < kSecondsPerMinute;
}

std::string format_date(const SystemTime& time) {
  FieldText out;
  put_date(out, time);
  return out.text();
}

std::string format_time(const SystemTime& time) {
  FieldText out;
  put_time(out, time);
  return out.text();
}

std::string format_listing_line(const ListingRecord& record, bool human68k) {
  // A long name beyond Shift_JIS shows as itself where the terminal reads
  // UTF-8; elsewhere the display name (its short name) as ever.
  std::string line = human68k ? std::string() : shown_unicode_text(record.unicode_long_name);
  if (line.empty()) line = shown_image_text(display_name(record, human68k));
  FieldText fields;
  fields.put('\t');
  put_attribute_letters(fields, record.attributes);
  fields.put('\t');
  put_size_field(fields, record);
  fields.put('\t');
  put_date(fields, record.written);
  fields.put(' ');
  put_time(fields, record.written);
  fields.put('\n');
  line += fields.view();
  return line;
}

}  // namespace rvx
