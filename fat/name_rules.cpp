// Turning a given name into the bytes of a new directory entry, and the
// per-directory index that the existence test and the short-name numbering
// consult.
//
// Names are Shift_JIS. Every scan moves one character at a time: a byte in
// 0x81-0x9F or 0xE0-0xFC starts a two-byte character whose second byte is
// never looked at on its own (0x5C there is not a backslash).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "fat/dir_entry.h"
#include "fat/fat_exception.h"
#include "text/cp932.h"
#include "text/host_text.h"
#include "text/unicode.h"

namespace rvx {
namespace {

using ShortName = DirectoryNameIndex::ShortName;

constexpr std::uint8_t kSpace = 0x20;
constexpr char kDot = '.';
constexpr std::size_t kBaseLength = 8;
constexpr std::size_t kExtensionLength = 3;
constexpr std::size_t kHuman68kBaseMax = kBaseLength + kHuman68kContinuationLength;
constexpr std::uint32_t kNumberingLimit = 999999;
constexpr std::string_view kForbidden = "\\/:*?\"<>|";
constexpr std::string_view kReplacedByUnderscore = "+=[],;";

bool is_lead_byte(std::uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Length of the character at `pos`: 2 for a lead byte with a byte after it.
std::size_t char_length(std::string_view s, std::size_t pos) {
  return is_lead_byte(static_cast<std::uint8_t>(s[pos])) && pos + 1 < s.size() ? 2 : 1;
}

// Upper-cases ASCII letters and full-width Latin letters (0x8281-0x829A to
// 0x8260-0x8279), character by character, so that names compare without
// regard to case.
std::string fold_case(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size();) {
    const std::size_t len = char_length(out, i);
    auto* p = reinterpret_cast<std::uint8_t*>(out.data() + i);
    if (len == 2) {
      if (p[0] == 0x82 && p[1] >= 0x81 && p[1] <= 0x9A) p[1] = static_cast<std::uint8_t>(p[1] - 0x21);
    } else if (p[0] >= 'a' && p[0] <= 'z') {
      p[0] = static_cast<std::uint8_t>(p[0] - 0x20);
    }
    i += len;
  }
  return out;
}

std::string_view trim_name(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == kDot)) s.remove_suffix(1);
  return s;
}

// Whether a single-byte character of `s` is one of `set`.
bool has_single_byte_of(std::string_view s, std::string_view set) {
  for (std::size_t i = 0; i < s.size(); i += char_length(s, i)) {
    if (char_length(s, i) == 1 && set.find(s[i]) != std::string_view::npos) return true;
  }
  return false;
}

// Whether `s` holds a control character (0x00-0x1F or 0x7F). Neither range
// is ever the second byte of a Shift_JIS character, so every byte is looked
// at. Such names are not valid in a directory entry: checkers report them and
// other systems cannot type them.
bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Position of the last single-byte "." or npos.
std::size_t last_dot(std::string_view s) {
  std::size_t found = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); i += char_length(s, i)) {
    if (s[i] == kDot) found = i;
  }
  return found;
}

// The stored form: a name beginning with 0xE5 keeps 0x05 in byte 0, since
// 0xE5 there marks a deleted entry.
ShortName stored_form(ShortName name) {
  if (name[0] == kEntryDeleted) name[0] = kEntryEscapedE5;
  return name;
}

std::string short_display_of(const ShortName& stored) {
  DirEntry e{};
  std::memcpy(e.data(), stored.data(), stored.size());
  char shown[kShortDisplaySize];
  short_display(e, shown);
  return shown;
}

// ---- Ordinary regime: the 8.3 basis ----

struct Basis {
  ShortName name{};
  bool lossy = false;
};

// Upper case, "+=[],;" to "_", spaces removed; all single-byte characters.
std::string simplify(std::string_view name, bool& lossy) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t len = char_length(name, i);
    char c = name[i];
    if (len == 2) {
      out.append(name.substr(i, 2));
    } else if (c == ' ') {
      lossy = true;
    } else {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (kReplacedByUnderscore.find(c) != std::string_view::npos) {
        c = '_';
        lossy = true;
      }
      out.push_back(c);
    }
    i += len;
  }
  return out;
}

// Every "." but the last removed; answers the last one's position or npos.
std::size_t keep_last_dot(std::string& s, bool& lossy) {
  const std::size_t last = last_dot(s);
  if (last == std::string::npos) return last;
  std::string out;
  std::size_t kept = std::string::npos;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = char_length(s, i);
    if (len == 1 && s[i] == kDot && i != last) {
      lossy = true;
    } else {
      if (i == last) kept = out.size();
      out.append(s, i, len);
    }
    i += len;
  }
  s = std::move(out);
  return kept;
}

// Copies up to `width` bytes of `part` into `field` (already space-filled);
// a two-byte character that would start in the field's last byte leaves a
// space there. Anything left out makes the basis lossy.
void fill_field(std::string_view part, std::uint8_t* field, std::size_t width, bool& lossy) {
  std::size_t i = 0;
  while (i < part.size()) {
    const std::size_t len = char_length(part, i);
    if (i + len > width) break;
    std::memcpy(field + i, part.data() + i, len);
    i += len;
  }
  if (i < part.size()) lossy = true;
}

Basis make_basis(std::string_view trimmed) {
  Basis b;
  b.name.fill(kSpace);
  std::string s = simplify(trimmed, b.lossy);
  const std::size_t dot = keep_last_dot(s, b.lossy);
  const std::string_view all(s);
  const std::string_view base = dot == std::string::npos ? all : all.substr(0, dot);
  const std::string_view ext = dot == std::string::npos ? std::string_view{} : all.substr(dot + 1);
  fill_field(base, b.name.data(), kBaseLength, b.lossy);
  fill_field(ext, b.name.data() + kBaseLength, kExtensionLength, b.lossy);
  return b;
}

// Trial i: the stem (base up to its first space) cut so that stem + "~i"
// fits in 8 bytes, never between the two bytes of a character.
ShortName numbered_name(const ShortName& basis, std::size_t stem_length, std::uint32_t i) {
  char tail_bytes[12];
  const int tail_length = std::snprintf(tail_bytes, sizeof tail_bytes, "~%u", static_cast<unsigned>(i));
  const std::string_view tail(tail_bytes, static_cast<std::size_t>(tail_length));
  const std::string_view stem(reinterpret_cast<const char*>(basis.data()), stem_length);
  std::size_t keep = stem_length;
  if (stem_length + tail.size() > kBaseLength) {
    const std::size_t cut = kBaseLength - tail.size();
    keep = 0;
    while (keep < cut && keep + char_length(stem, keep) <= cut) keep += char_length(stem, keep);
  }
  ShortName out = basis;
  std::memset(out.data(), kSpace, kBaseLength);
  std::memcpy(out.data(), basis.data(), keep);
  std::memcpy(out.data() + keep, tail.data(), tail.size());
  return out;
}

ShortName number_basis(const DirectoryNameIndex& index, const ShortName& basis) {
  std::size_t stem_length = 0;
  while (stem_length < kBaseLength && basis[stem_length] != kSpace) ++stem_length;
  ShortName key = basis;
  std::memset(key.data() + stem_length, kSpace, kBaseLength - stem_length);
  for (std::uint32_t i = index.numbering_start(key); i < kNumberingLimit; ++i) {
    const ShortName trial = numbered_name(basis, stem_length, i);
    if (!index.has_short_name(stored_form(trial))) {
      index.note_numbering(key, i);
      return trial;
    }
  }
  throw CInvalidNameException();
}

void check_ordinary(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.front() == kDot || has_single_byte_of(trimmed, kForbidden) ||
      has_control_byte(trimmed)) {
    throw CInvalidNameException();
  }
}

void throw_if_present(const DirectoryNameIndex& index, std::string_view trimmed, NameRegime regime) {
  if (const std::uint32_t i = index.find_display(trimmed, regime); i != DirectoryNameIndex::kNoEntry) {
    throw CAlreadyExistException(i);
  }
}

// The long name to write, when the short display does not give the name
// back exactly. It must convert to UTF-16 and be readable again: at most 20
// long-name entries and a display within 259 bytes.
void attach_long_name(std::string_view trimmed, PreparedName& out) {
  if (short_display_of(out.name) == trimmed) return;
  if (trimmed.size() >= kLongDisplaySize) throw CInvalidNameException();
  if (!cp932_to_utf16(trimmed, out.long_name) || out.long_name.empty() ||
      out.long_name.size() > kLongNameMaxEntries * kLongNameCharsPerEntry) {
    throw CInvalidNameException();
  }
  const auto n = static_cast<std::uint32_t>(out.long_name.size());
  out.entries_needed = 1 + (n + kLongNameCharsPerEntry - 1) / kLongNameCharsPerEntry;
}

PreparedName prepare_ordinary(const DirectoryNameIndex& index, std::string_view trimmed, NameRegime regime) {
  check_ordinary(trimmed);
  throw_if_present(index, trimmed, regime);
  Basis basis = make_basis(trimmed);
  // A lossless basis may still equal the short name of an entry whose long
  // name differs; two entries must never share one short name.
  if (!basis.lossy && index.has_short_name(stored_form(basis.name))) basis.lossy = true;
  PreparedName out;
  out.name = stored_form(basis.lossy ? number_basis(index, basis.name) : basis.name);
  if (regime == NameRegime::LongNames) attach_long_name(trimmed, out);
  return out;
}

// ---- Names beyond Shift_JIS: UTF-16 long names ----

// Other systems refuse a long name of more units than this.
constexpr std::size_t kUnicodeLongNameMax = 255;

std::u16string_view trim_unicode(std::u16string_view s) {
  while (!s.empty() && s.front() == u' ') s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'.')) s.remove_suffix(1);
  return s;
}

std::u16string fold_unicode(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = unicode_fold_case(c);
  return out;
}

bool has_forbidden_unit(std::u16string_view s) {
  return std::any_of(s.begin(), s.end(), [](char16_t c) {
    return c < 0x20 || c == 0x7F || (c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos);
  });
}

// The name in the OEM code page (932), from which its 8.3 alias is made:
// each character the code page holds, and "_" for each one it cannot
// (a surrogate pair is one character), as Windows makes an alias.
std::string oem_form(std::u16string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    std::uint8_t sjis[2];
    std::uint32_t m = 0;
    if (is_high_surrogate(name[i]) && i + 1 < name.size() && is_low_surrogate(name[i + 1])) {
      ++i;
    } else if (!is_surrogate(name[i])) {
      m = cp932_encode_char(name[i], sjis);
    }
    if (m == 0) {
      out.push_back('_');
    } else {
      out.append(reinterpret_cast<const char*>(sjis), m);
    }
  }
  return out;
}

// The trimmed UTF-16 of a marked name; empty when it does not decode.
std::u16string unicode_name_of(std::string_view marked) {
  std::u16string name;
  if (!unicode_image_name_to_utf16(marked, name)) return {};
  return std::u16string(trim_unicode(name));
}

PreparedName prepare_unicode(const DirectoryNameIndex& index, std::string_view marked, NameRegime regime) {
  if (regime == NameRegime::Human68k) throw CInvalidNameException();  // no long names to hold it
  const std::u16string name = unicode_name_of(marked);
  if (name.empty() || name.front() == u'.' || has_forbidden_unit(name) ||
      (regime == NameRegime::LongNames && name.size() > kUnicodeLongNameMax)) {
    throw CInvalidNameException();
  }
  if (const std::uint32_t i = index.find_unicode(name); i != DirectoryNameIndex::kNoEntry) {
    throw CAlreadyExistException(i);
  }
  // The alias never gives the name back, so it always takes a number.
  PreparedName out;
  out.name = stored_form(number_basis(index, make_basis(oem_form(name)).name));
  if (regime == NameRegime::LongNames) {
    out.long_name = name;
    const auto n = static_cast<std::uint32_t>(name.size());
    out.entries_needed = 1 + (n + kLongNameCharsPerEntry - 1) / kLongNameCharsPerEntry;
  }
  return out;
}

// ---- Human68k regime: 18 + 3 byte names ----

PreparedName prepare_human68k(const DirectoryNameIndex& index, std::string_view trimmed) {
  if (trimmed.empty() || has_single_byte_of(trimmed, kForbidden) || has_single_byte_of(trimmed, " ") ||
      has_control_byte(trimmed)) {
    throw CInvalidNameException();
  }
  std::string_view base = trimmed;
  std::string_view ext;
  const std::size_t dot = last_dot(trimmed);
  if (dot != std::string_view::npos && dot != 0) {
    const std::size_t after = trimmed.size() - dot - 1;
    if (after >= 1 && after <= kExtensionLength) {
      base = trimmed.substr(0, dot);
      ext = trimmed.substr(dot + 1);
    }
  }
  if (base.size() > kHuman68kBaseMax) throw CInvalidNameException();
  throw_if_present(index, trimmed, NameRegime::Human68k);

  PreparedName out;
  out.name.fill(kSpace);
  const std::size_t head = std::min(base.size(), kBaseLength);
  std::copy_n(base.begin(), head, out.name.begin());
  // Both lengths are bounded by the checks above; the bounds are spelled out
  // so that no copy can pass its field.
  std::copy_n(base.begin() + head, std::min(base.size() - head, out.continuation.size()), out.continuation.begin());
  std::copy_n(ext.begin(), std::min(ext.size(), kExtensionLength), out.name.begin() + kBaseLength);
  out.name = stored_form(out.name);
  return out;
}

}  // namespace

// ---- DirectoryNameIndex ----

std::size_t DirectoryNameIndex::ShortNameHash::operator()(const ShortName& n) const noexcept {
  std::size_t h = 1469598103934665603ull;
  for (const std::uint8_t b : n) h = (h ^ b) * 1099511628211ull;
  return h;
}

void DirectoryNameIndex::rebuild(std::span<const DirEntry> entries) {
  end_ = 0;
  long_displays_.clear();
  human68k_displays_.clear();
  unicode_names_.clear();
  short_names_.clear();
  numbering_.clear();
  extend_to_end(entries);
}

void DirectoryNameIndex::extend_to_end(std::span<const DirEntry> entries) {
  std::uint32_t i = end_;
  while (i < entries.size() && entries[i][0] != kEntryEndMarker) index_entry(entries, i++);
  end_ = i;
}

void DirectoryNameIndex::add(std::span<const DirEntry> entries, std::uint32_t short_index) {
  if (short_index >= entries.size()) return;
  if (short_index >= end_) {
    extend_to_end(entries);  // the end marker moved: take in everything up to the new one
  } else {
    index_entry(entries, short_index);
  }
}

void DirectoryNameIndex::remove(std::span<const DirEntry> entries, std::uint32_t short_index) {
  if (short_index >= end_ || short_index >= entries.size()) return;
  unindex_entry(entries, short_index);
  numbering_.clear();  // a number may have become free
}

namespace {

struct EntryKeys {
  bool named = false;       // file, folder or label: takes part in the existence test
  bool short_name = false;  // file or folder: takes part in numbering
  std::string long_key;
  std::string human68k_key;
  std::u16string unicode_key;  // folded long name beyond Shift_JIS, or empty
};

EntryKeys keys_of(std::span<const DirEntry> entries, std::uint32_t i) {
  EntryKeys k;
  const EntryClass c = classify_entry(entries[i]);
  if (c != EntryClass::File && c != EntryClass::Folder && c != EntryClass::VolumeLabel) return k;
  k.named = true;
  k.short_name = c != EntryClass::VolumeLabel;
  char long_shown[kLongDisplaySize];
  long_display(entries, i, long_shown);
  k.long_key = fold_case(long_shown);
  char human_shown[kHuman68kDisplaySize];
  human68k_display(entries[i], human_shown);
  k.human68k_key = fold_case(human_shown);
  if (std::u16string unicode; unicode_long_name(entries, i, unicode)) k.unicode_key = fold_unicode(unicode);
  return k;
}

ShortName short_name_of(const DirEntry& e) {
  ShortName n;
  std::memcpy(n.data(), e.data(), n.size());
  return n;
}

}  // namespace

void DirectoryNameIndex::index_entry(std::span<const DirEntry> entries, std::uint32_t i) {
  const EntryKeys k = keys_of(entries, i);
  if (!k.named) return;
  long_displays_[k.long_key].insert(i);
  human68k_displays_[k.human68k_key].insert(i);
  if (!k.unicode_key.empty()) unicode_names_[k.unicode_key].insert(i);
  if (k.short_name) ++short_names_[short_name_of(entries[i])];
}

void DirectoryNameIndex::unindex_entry(std::span<const DirEntry> entries, std::uint32_t i) {
  const EntryKeys k = keys_of(entries, i);
  if (!k.named) return;
  const auto drop = [i](auto& map, const auto& key) {
    if (auto it = map.find(key); it != map.end() && it->second.erase(i) && it->second.empty()) map.erase(it);
  };
  drop(long_displays_, k.long_key);
  drop(human68k_displays_, k.human68k_key);
  if (!k.unicode_key.empty()) drop(unicode_names_, k.unicode_key);
  if (!k.short_name) return;
  if (auto it = short_names_.find(short_name_of(entries[i])); it != short_names_.end() && --it->second == 0) {
    short_names_.erase(it);
  }
}

std::uint32_t DirectoryNameIndex::find_display(std::string_view name, NameRegime regime) const {
  const auto& map = regime == NameRegime::Human68k ? human68k_displays_ : long_displays_;
  const auto it = map.find(fold_case(name));
  return it == map.end() ? kNoEntry : *it->second.begin();
}

std::uint32_t DirectoryNameIndex::find_unicode(std::u16string_view name) const {
  const auto it = unicode_names_.find(fold_unicode(name));
  return it == unicode_names_.end() ? kNoEntry : *it->second.begin();
}

bool DirectoryNameIndex::has_short_name(const ShortName& name) const { return short_names_.contains(name); }

std::uint32_t DirectoryNameIndex::short_name_count(const ShortName& name) const {
  const auto it = short_names_.find(name);
  return it == short_names_.end() ? 0 : it->second;
}

std::uint32_t DirectoryNameIndex::numbering_start(const ShortName& key) const {
  const auto it = numbering_.find(key);
  return it == numbering_.end() ? 1 : it->second;
}

void DirectoryNameIndex::note_numbering(const ShortName& key, std::uint32_t number) const { numbering_[key] = number; }

PreparedName prepare_name([[maybe_unused]] std::span<const DirEntry> entries, const DirectoryNameIndex& index,
                          TextSlice name, NameRegime regime) {
  if (is_unicode_image_name(name.view())) return prepare_unicode(index, name.view(), regime);
  const std::string_view trimmed = trim_name(name.view());
  if (regime == NameRegime::Human68k) return prepare_human68k(index, trimmed);
  return prepare_ordinary(index, trimmed, regime);
}

std::uint32_t max_entries_for_name(TextSlice name, NameRegime regime) {
  if (regime != NameRegime::LongNames) return 1;
  if (is_unicode_image_name(name.view())) {
    const auto units = static_cast<std::uint32_t>(std::min(unicode_name_of(name.view()).size(), kUnicodeLongNameMax));
    return 1 + (units + kLongNameCharsPerEntry - 1) / kLongNameCharsPerEntry;
  }
  // Every Shift_JIS character becomes one UTF-16 unit (code page 932 lies
  // within the basic plane), so the character count bounds the long name.
  const std::string_view trimmed = trim_name(name.view());
  std::uint32_t characters = 0;
  for (std::size_t i = 0; i < trimmed.size(); i += char_length(trimmed, i)) ++characters;
  return 1 + (characters + kLongNameCharsPerEntry - 1) / kLongNameCharsPerEntry;
}

std::uint32_t entries_after_replacing(std::span<const DirEntry> entries, const DirectoryNameIndex& index,
                                      TextSlice name, NameRegime regime, std::uint32_t replaced) {
  const std::uint32_t bound = max_entries_for_name(name, regime);
  if (bound == 1 || replaced >= entries.size() || is_unicode_image_name(name.view())) return bound;
  const std::string_view trimmed = trim_name(name.view());
  const Basis basis = make_basis(trimmed);
  const ShortName stored = stored_form(basis.name);
  if (basis.lossy || short_display_of(stored) != trimmed) return bound;
  // Numbering, and with it a long name, follows only when another entry
  // keeps this short name after the replaced one is gone.
  const bool replaced_has_it = std::equal(stored.begin(), stored.end(), entries[replaced].begin()) &&
                               classify_entry(entries[replaced]) != EntryClass::VolumeLabel;
  return index.short_name_count(stored) > (replaced_has_it ? 1u : 0u) ? bound : 1;
}

}  // namespace rvx
