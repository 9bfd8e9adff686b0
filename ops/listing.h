// Folder listing lines: the text the listing command prints for one
// directory entry, kept apart from the printing so it can be checked alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fat/dir_entry.h"  // attribute bits
#include "fat/fat_api.h"

namespace rvx {

// The name the host side sees: the Human68k display on X68000 partitions,
// otherwise the long display (which is the short display when no long name
// is stored). Bounded by the record's field even if its terminator is
// missing.
std::string_view display_name(const ListingRecord& record, bool human68k);

// A volume label proper (attribute byte exactly 0x08): never walked into,
// got or deleted.
inline bool is_volume_label(const ListingRecord& record) { return record.attributes == kAttrVolumeLabel; }
inline bool is_folder(const ListingRecord& record) { return (record.attributes & kAttrFolder) != 0; }

// The letters R, H, S and A of the set read-only, hidden, system and archive
// bits, in that order.
std::string attribute_letters(std::uint8_t attributes);

// Decimal with a "," before every group of three digits from the right.
std::string format_size(std::uint32_t size);
// Whether the date is a calendar date (month 1-12, a day the month has),
// and the time of day one a clock shows.
bool is_calendar_date(const SystemTime& time);
bool is_clock_time(const SystemTime& time);
// "YYYY/MM/DD", or "*" when the date is not a calendar date (a month or day
// of 0, as an unset FAT date word gives).
std::string format_date(const SystemTime& time);
// "HH:MM:SS", or "*" when the time of day is out of range.
std::string format_time(const SystemTime& time);

// name TAB attributes TAB size-or-kind TAB date SP time LF.
std::string format_listing_line(const ListingRecord& record, bool human68k);

}  // namespace rvx
