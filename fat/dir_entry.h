// FAT directory entries and names: the 32-byte entry, its time words, the
// names shown for an entry, long-name entries, and the rules that turn a
// given name into the bytes of a new entry. Everything here is a pure
// function of entry bytes; nothing touches the image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fat/fat_api.h"
#include "image/host.h"
#include "text/text_slice.h"

namespace rvx {

constexpr std::size_t kDirEntrySize = 32;
using DirEntry = std::array<std::uint8_t, kDirEntrySize>;

// Offsets within a directory entry.
constexpr std::size_t kEntryName = 0;       // 8 bytes, space padded
constexpr std::size_t kEntryExtension = 8;  // 3 bytes, space padded
constexpr std::size_t kEntryAttributes = 11;
constexpr std::size_t kEntryReserved = 12;     // Human68k: name bytes 9-18 in 12-21
constexpr std::size_t kEntryCreatedFine = 13;  // 10 ms units, 0-199
constexpr std::size_t kEntryCreatedTime = 14;
constexpr std::size_t kEntryCreatedDate = 16;
constexpr std::size_t kEntryAccessedDate = 18;
constexpr std::size_t kEntryClusterHigh = 20;  // FAT32 only
constexpr std::size_t kEntryWrittenTime = 22;
constexpr std::size_t kEntryWrittenDate = 24;
constexpr std::size_t kEntryClusterLow = 26;
constexpr std::size_t kEntrySize = 28;
constexpr std::size_t kHuman68kContinuation = 12;  // 10 further name bytes
constexpr std::size_t kHuman68kContinuationLength = 10;

// Attribute bits.
constexpr std::uint8_t kAttrReadOnly = 0x01;
constexpr std::uint8_t kAttrHidden = 0x02;
constexpr std::uint8_t kAttrSystem = 0x04;
constexpr std::uint8_t kAttrVolumeLabel = 0x08;
constexpr std::uint8_t kAttrFolder = 0x10;
constexpr std::uint8_t kAttrArchive = 0x20;
constexpr std::uint8_t kAttrLongNameMask = 0x3F;
constexpr std::uint8_t kAttrLongName = 0x0F;

// First name byte markers.
constexpr std::uint8_t kEntryEndMarker = 0x00;
constexpr std::uint8_t kEntryDeleted = 0xE5;
constexpr std::uint8_t kEntryEscapedE5 = 0x05;  // stored for a name that begins with 0xE5

// Long-name entries: ordinal 1-20, the last one (farthest from the short
// entry) flagged 0x40; 13 UTF-16 characters each.
constexpr std::uint8_t kLongNameLastFlag = 0x40;
constexpr std::uint32_t kLongNameMaxEntries = 20;
constexpr std::uint32_t kLongNameCharsPerEntry = 13;
constexpr std::size_t kLongNameChecksum = 13;

// Buffer sizes of the displays, terminating zero included.
constexpr std::size_t kShortDisplaySize = 13;
constexpr std::size_t kLongDisplaySize = 260;
constexpr std::size_t kHuman68kDisplaySize = 23;

enum class EntryClass { EndMarker, Deleted, LongName, File, Folder, VolumeLabel, Other };
EntryClass classify_entry(const DirEntry& e);

// Name up to the first space, then "." and the extension up to the first
// space when there is one; a leading 0x05 is shown as 0xE5.
void short_display(const DirEntry& e, char (&out)[13]);
// The 11 bytes of name and extension up to the first space.
void label_display(const DirEntry& e, char (&out)[13]);
// Up to 8 + 10 name bytes (the continuation only when all 8 are used), then
// "." and the extension; a leading 0x05 is shown as 0xE5.
void human68k_display(const DirEntry& e, char (&out)[23]);
// The long name of entry `index` when a valid chain of long-name entries
// stands in front of it and converts to Shift_JIS within 259 bytes;
// otherwise the label display for a volume label, else the short display
// with its base and extension in lower case as the lower-case bits of byte
// 12 ask (0x08 base, 0x10 extension). An index outside `entries` gives an empty string.
void long_display(std::span<const DirEntry> entries, std::uint32_t index, char (&out)[260]);

// The long name of entry `index` when a valid chain stands in front of it
// that converts to UTF-8 (no NUL, no lone surrogate) but not to Shift_JIS:
// the name long_display cannot show. False otherwise.
bool unicode_long_name(std::span<const DirEntry> entries, std::uint32_t index, std::u16string& out);

// Checksum over the 11 stored name bytes (0x05 as stored).
std::uint8_t short_name_checksum(const std::uint8_t* name11);

// Time words. Reading does not correct a month or day of 0; without a fine
// part the milliseconds are 0. Encoding takes years 1980-2107; a time outside
// that range is stored as the nearest representable one.
void decode_fat_date_time(std::uint16_t date, std::uint16_t time, SystemTime& out);
void decode_fat_date_time(std::uint16_t date, std::uint16_t time, std::uint8_t fine, SystemTime& out);
void encode_fat_date_time(const SystemTime& t, std::uint16_t& date, std::uint16_t& time, std::uint8_t& fine);

// The record List produces for entry `index` (all fields as the listing defines them).
void fill_listing_record(std::span<const DirEntry> entries, std::uint32_t index, ListingRecord& out);

enum class NameRegime { ShortOnly, LongNames, Human68k };

struct PreparedName {
  std::array<std::uint8_t, 11> name{};          // bytes 0-10 of the short entry (0x05 for a leading 0xE5)
  std::array<std::uint8_t, 10> continuation{};  // Human68k: bytes 12-21
  std::u16string long_name;                     // empty when no long name is written
  std::uint32_t entries_needed = 1;             // 1 + long-name entries
};

// Per-directory lookup structures, so that the existence test and the short-name
// numbering do not walk the whole folder for each name or each trial.
// It covers the entries in front of the end marker, as a walk would see them.
class DirectoryNameIndex {
 public:
  using ShortName = std::array<std::uint8_t, 11>;

  void rebuild(std::span<const DirEntry> entries);  // from a loaded directory
  void add(std::span<const DirEntry> entries,
           std::uint32_t short_index);  // after a new entry (and its long-name entries) are in place
  void remove(std::span<const DirEntry> entries, std::uint32_t short_index);  // before an entry is marked deleted

  // Lowest index of a file, folder or label entry whose display (the long
  // display, or the Human68k display in Human68k mode) equals `name` with
  // letter case ignored; kNoEntry when there is none.
  static constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;
  std::uint32_t find_display(std::string_view name, NameRegime regime) const;
  // The same for a long name beyond Shift_JIS, compared by its UTF-16
  // (folded as unicode_fold_case folds) against the entries whose long
  // name Shift_JIS cannot spell: only those can equal it.
  std::uint32_t find_unicode(std::u16string_view name) const;
  // Whether a file or folder entry stores these 11 name bytes, and how many do.
  bool has_short_name(const ShortName& name) const;
  std::uint32_t short_name_count(const ShortName& name) const;

  // Numbering memo: for a stem and extension, a number below which every
  // trial name is known to be taken. Only ever raised by the search for a
  // free number; a removal forgets it.
  std::uint32_t numbering_start(const ShortName& key) const;
  void note_numbering(const ShortName& key, std::uint32_t number) const;

 private:
  struct ShortNameHash {
    std::size_t operator()(const ShortName& n) const noexcept;
  };
  void index_entry(std::span<const DirEntry> entries, std::uint32_t i);
  void unindex_entry(std::span<const DirEntry> entries, std::uint32_t i);
  void extend_to_end(std::span<const DirEntry> entries);

  std::uint32_t end_ = 0;  // index of the end marker (or the entry count)
  // Folded display -> indices holding it, lowest first.
  std::unordered_map<std::string, std::set<std::uint32_t>> long_displays_;
  std::unordered_map<std::string, std::set<std::uint32_t>> human68k_displays_;
  std::unordered_map<std::u16string, std::set<std::uint32_t>> unicode_names_;
  std::unordered_map<ShortName, std::uint32_t, ShortNameHash> short_names_;  // name -> count
  mutable std::unordered_map<ShortName, std::uint32_t, ShortNameHash> numbering_;
};

// Raises CInvalidNameException / CAlreadyExistException(index). `name` is
// Shift_JIS, or a name beyond it in the marked UTF-8 form of
// text/host_text.h (stored in a long name, or with short names only as its
// short name alone; refused on Human68k volumes).
PreparedName prepare_name(std::span<const DirEntry> entries, const DirectoryNameIndex& index, TextSlice name,
                          NameRegime regime);

// The most entries prepare_name may ask for `name` in the regime: the short
// entry, and with long names the long-name entries of the whole trimmed name.
std::uint32_t max_entries_for_name(TextSlice name, NameRegime regime);
// The most entries prepare_name may ask for `name` in the directory once
// entry `replaced` is deleted: 1 for a name that is stored as its own short
// name (an upper-case 8.3 name that no other entry has as its short name),
// else max_entries_for_name.
std::uint32_t entries_after_replacing(std::span<const DirEntry> entries, const DirectoryNameIndex& index,
                                      TextSlice name, NameRegime regime, std::uint32_t replaced);

// The long-name entries for a short entry; element k-1 holds ordinal k (the last one flagged 0x40).
std::vector<DirEntry> build_long_name_entries(std::u16string_view name, std::uint8_t checksum);

}  // namespace rvx
