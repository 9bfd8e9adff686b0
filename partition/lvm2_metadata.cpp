// The LVM2 metadata text: nested sections of name = value settings.
//
//   vg0 {
//     extent_size = 8192
//     physical_volumes { pv0 { id = "..." pe_start = 2048 ... } }
//     logical_volumes { root { segment_count = 1 segment1 { ... stripes = ["pv0", 0] } } }
//   }
//   version = 1
//
// The levels are fixed (top, group, the two volume lists, physical volume,
// logical volume, segment), each with the settings it takes; a name the
// level does not know is refused, so nesting can never run deeper than the
// levels. Blanks and "#" comments separate tokens.
#include <algorithm>
#include <string_view>

#include "partition/lvm2.h"
#include "text/encoded_text.h"
#include "text/text_format.h"

namespace rvx {
namespace {

enum class ValueKind { Empty, Quoted, Word, Array };

struct ArrayItem {
  bool quoted = false;
  std::string_view text;
};

struct Value {
  ValueKind kind = ValueKind::Empty;
  std::string_view text;  // Quoted and Word
  std::vector<ArrayItem> items;
};

enum class Level { Top, Group, PvList, LvList, PhysicalVolume, LogicalVolume, Segment };

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_line_end(std::uint8_t c) { return c == '\r' || c == '\n'; }
bool is_letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Sections a level takes before it counts as full.
std::size_t section_limit(Level level) {
  switch (level) {
    case Level::Top:
      return kLvm2MaxGroups;
    case Level::PvList:
    case Level::LvList:
      return kLvm2MaxSectionsPerList;
    case Level::LogicalVolume:
      return kLvm2MaxSegments;
    default:
      return 0;
  }
}

bool parse_number(std::string_view text, std::uint32_t& out) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c); })) return false;
  return parse_decimal32(TextEncoding::ShiftJis, TextSlice(text), out);
}

// The settings already seen in one section, by name.
class SeenNames {
 public:
  bool add(std::string_view name) {
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return false;
    names_.push_back(name);
    return true;
  }
  bool has(std::string_view name) const { return std::find(names_.begin(), names_.end(), name) != names_.end(); }

 private:
  std::vector<std::string_view> names_;
};

class Parser {
 public:
  explicit Parser(std::span<const std::uint8_t> text) : text_(text) {}

  Lvm2Refusal run(Lvm2Metadata& out) {
    out = Lvm2Metadata{};
    SeenNames seen;
    if (const Lvm2Refusal r = body(Level::Top, seen, &out, nullptr, nullptr, nullptr); r != Lvm2Refusal::None) return r;
    if (!seen.has("version")) return Lvm2Refusal::MissingSetting;
    return Lvm2Refusal::None;
  }

 private:
  // Where the items of the section being read go; only the one of its
  // level is set.
  struct Targets {
    Lvm2Metadata* metadata = nullptr;
    Lvm2VolumeGroup* group = nullptr;
    Lvm2PhysicalVolume* pv = nullptr;
    Lvm2LogicalVolume* lv = nullptr;
    Lvm2Segment* segment = nullptr;
  };

  bool at_end() const { return pos_ >= text_.size(); }
  std::uint8_t peek() const { return text_[pos_]; }

  // One whole character: a Shift_JIS lead byte takes its trail byte along,
  // so a trail byte that looks like "]" or "}" is never read as one.
  void step() {
    const std::uint32_t n = char_length(TextEncoding::ShiftJis, text_.data() + pos_);
    pos_ += std::max<std::size_t>(1, std::min<std::size_t>(n, text_.size() - pos_));
  }

  void skip_blanks() {
    while (!at_end()) {
      if (is_blank(peek())) {
        ++pos_;
      } else if (peek() == '#') {
        while (!at_end() && !is_line_end(peek())) step();
      } else {
        return;
      }
    }
  }

  std::string_view slice(std::size_t from) const {
    return {reinterpret_cast<const char*>(text_.data()) + from, pos_ - from};
  }

  bool read_name(std::string_view& name) {
    const std::size_t from = pos_;
    if (at_end() || !(is_letter(peek()) || peek() == '_')) return false;
    while (!at_end() && (is_letter(peek()) || is_digit(peek()) || peek() == '_')) ++pos_;
    name = slice(from);
    return true;
  }

  Lvm2Refusal read_quoted(std::string_view& out) {
    ++pos_;  // the opening quote
    const std::size_t from = pos_;
    while (!at_end() && peek() != '"') {
      if (is_line_end(peek())) return Lvm2Refusal::Syntax;
      step();
    }
    if (at_end()) return Lvm2Refusal::Syntax;
    out = slice(from);
    ++pos_;
    return Lvm2Refusal::None;
  }

  // A bare word ends at a blank or "#", and inside an array at "]" or ",".
  Lvm2Refusal read_word(bool in_array, std::string_view& out) {
    const std::size_t from = pos_;
    while (!at_end() && !is_blank(peek()) && peek() != '#' && !(in_array && (peek() == ']' || peek() == ','))) {
      if (peek() == '"' || peek() == '=') return Lvm2Refusal::Syntax;
      step();
    }
    out = slice(from);
    return out.empty() ? Lvm2Refusal::Syntax : Lvm2Refusal::None;
  }

  Lvm2Refusal read_array(Value& value) {
    ++pos_;  // "["
    value.kind = ValueKind::Array;
    skip_blanks();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return Lvm2Refusal::None;
    }
    while (true) {
      skip_blanks();
      if (at_end()) return Lvm2Refusal::Syntax;
      ArrayItem item;
      if (peek() == '"') {
        item.quoted = true;
        if (const Lvm2Refusal r = read_quoted(item.text); r != Lvm2Refusal::None) return r;
      } else if (const Lvm2Refusal r = read_word(true, item.text); r != Lvm2Refusal::None) {
        return r;
      }
      // Every item is at least one byte of the bounded text, or two quotes.
      value.items.push_back(item);
      skip_blanks();
      if (at_end()) return Lvm2Refusal::Syntax;
      if (peek() == ']') {
        ++pos_;
        return Lvm2Refusal::None;
      }
      if (peek() != ',') return Lvm2Refusal::Syntax;
      ++pos_;
    }
  }

  Lvm2Refusal read_value(Value& value) {
    value = Value{};
    skip_blanks();
    if (at_end()) return Lvm2Refusal::None;  // nothing after the "=": empty
    if (peek() == '=') return Lvm2Refusal::Syntax;
    if (peek() == '"') {
      value.kind = ValueKind::Quoted;
      return read_quoted(value.text);
    }
    if (peek() == '[') return read_array(value);
    value.kind = ValueKind::Word;
    return read_word(false, value.text);
  }

  // The items of a section up to its "}" (or, at the top, to the end).
  Lvm2Refusal body(Level level, SeenNames& seen, Lvm2Metadata* metadata, Lvm2VolumeGroup* group, Lvm2PhysicalVolume* pv,
                   Lvm2LogicalVolume* lv, Lvm2Segment* segment = nullptr) {
    const Targets targets{metadata, group, pv, lv, segment};
    SeenNames sections;
    std::size_t section_count = 0;
    while (true) {
      skip_blanks();
      if (at_end()) return level == Level::Top ? Lvm2Refusal::None : Lvm2Refusal::Syntax;
      if (peek() == '}') {
        if (level == Level::Top) return Lvm2Refusal::Syntax;
        ++pos_;
        return Lvm2Refusal::None;
      }
      std::string_view name;
      if (!read_name(name)) return Lvm2Refusal::Syntax;
      skip_blanks();
      if (at_end()) return Lvm2Refusal::Syntax;
      if (peek() == '=') {
        ++pos_;
        Value value;
        if (const Lvm2Refusal r = read_value(value); r != Lvm2Refusal::None) return r;
        if (!seen.add(name)) return Lvm2Refusal::Duplicate;
        if (const Lvm2Refusal r = setting(level, name, value, targets); r != Lvm2Refusal::None) return r;
      } else if (peek() == '{') {
        ++pos_;
        if (!sections.add(name)) return Lvm2Refusal::Duplicate;
        if (const Lvm2Refusal r = section(level, name, section_count, targets); r != Lvm2Refusal::None) return r;
      } else {
        return Lvm2Refusal::Syntax;
      }
    }
  }

  Lvm2Refusal section(Level level, std::string_view name, std::size_t& count, const Targets& t) {
    SeenNames seen;
    switch (level) {
      case Level::Top: {
        if (++count > section_limit(level)) return Lvm2Refusal::TooMany;
        t.metadata->groups.push_back(Lvm2VolumeGroup{.name = std::string(name)});
        Lvm2VolumeGroup& g = t.metadata->groups.back();
        if (const Lvm2Refusal r = body(Level::Group, seen, nullptr, &g, nullptr, nullptr); r != Lvm2Refusal::None)
          return r;
        return seen.has("extent_size") ? Lvm2Refusal::None : Lvm2Refusal::MissingSetting;
      }
      case Level::Group:
        if (name == "physical_volumes") return body(Level::PvList, seen, nullptr, t.group, nullptr, nullptr);
        if (name == "logical_volumes") return body(Level::LvList, seen, nullptr, t.group, nullptr, nullptr);
        return Lvm2Refusal::UnknownName;
      case Level::PvList: {
        if (++count > section_limit(level)) return Lvm2Refusal::TooMany;
        t.group->physical_volumes.push_back(Lvm2PhysicalVolume{.name = std::string(name)});
        Lvm2PhysicalVolume& pv = t.group->physical_volumes.back();
        if (const Lvm2Refusal r = body(Level::PhysicalVolume, seen, nullptr, nullptr, &pv, nullptr);
            r != Lvm2Refusal::None)
          return r;
        for (const char* required : {"id", "dev_size", "pe_start", "pe_count"})
          if (!seen.has(required)) return Lvm2Refusal::MissingSetting;
        return Lvm2Refusal::None;
      }
      case Level::LvList: {
        if (++count > section_limit(level)) return Lvm2Refusal::TooMany;
        t.group->logical_volumes.push_back(Lvm2LogicalVolume{.name = std::string(name)});
        Lvm2LogicalVolume& lv = t.group->logical_volumes.back();
        lv_segment_count_ = 0;
        if (const Lvm2Refusal r = body(Level::LogicalVolume, seen, nullptr, nullptr, nullptr, &lv);
            r != Lvm2Refusal::None)
          return r;
        if (!seen.has("segment_count")) return Lvm2Refusal::MissingSetting;
        return lv_segment_count_ == lv.segments.size() ? Lvm2Refusal::None : Lvm2Refusal::SegmentCount;
      }
      case Level::LogicalVolume: {
        if (++count > section_limit(level)) return Lvm2Refusal::TooMany;
        t.lv->segments.emplace_back();
        Lvm2Segment& s = t.lv->segments.back();
        if (const Lvm2Refusal r = body(Level::Segment, seen, nullptr, nullptr, nullptr, nullptr, &s);
            r != Lvm2Refusal::None)
          return r;
        for (const char* required : {"start_extent", "extent_count", "type", "stripe_count", "stripes"})
          if (!seen.has(required)) return Lvm2Refusal::MissingSetting;
        return s.stripe_count == s.stripes.size() ? Lvm2Refusal::None : Lvm2Refusal::StripeCount;
      }
      default:
        return Lvm2Refusal::UnknownName;  // physical volumes and segments hold no sections
    }
  }

  static Lvm2Refusal number(const Value& value, std::uint32_t& out) {
    if (value.kind != ValueKind::Word) return Lvm2Refusal::BadNumber;
    return parse_number(value.text, out) ? Lvm2Refusal::None : Lvm2Refusal::BadNumber;
  }

  static Lvm2Refusal text_of(const Value& value, std::string& out) {
    if (value.kind != ValueKind::Quoted && value.kind != ValueKind::Word) return Lvm2Refusal::BadValue;
    out.assign(value.text);
    return Lvm2Refusal::None;
  }

  static Lvm2Refusal stripes(const Value& value, std::vector<Lvm2Stripe>& out) {
    if (value.kind != ValueKind::Array) return Lvm2Refusal::BadValue;
    if (value.items.size() % 2 != 0) return Lvm2Refusal::BadValue;  // must end after a number
    if (value.items.size() / 2 > kLvm2MaxStripes) return Lvm2Refusal::TooMany;
    for (std::size_t i = 0; i < value.items.size(); i += 2) {
      Lvm2Stripe stripe{.volume = std::string(value.items[i].text)};
      const ArrayItem& start = value.items[i + 1];
      if (start.quoted || !parse_number(start.text, stripe.start_extent)) return Lvm2Refusal::BadNumber;
      out.push_back(std::move(stripe));
    }
    return Lvm2Refusal::None;
  }

  static bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // Settings whose value is kept or must be a number; every other known
  // setting takes any value.
  Lvm2Refusal setting(Level level, std::string_view name, const Value& value, const Targets& t) {
    std::uint32_t ignored = 0;
    switch (level) {
      case Level::Top:
        if (one_of(name, {"version", "creation_time"})) return number(value, ignored);
        return one_of(name, {"contents", "description", "creation_host"}) ? Lvm2Refusal::None
                                                                          : Lvm2Refusal::UnknownName;
      case Level::Group:
        if (name == "extent_size") return number(value, t.group->extent_size);
        if (one_of(name, {"seqno", "max_lv", "max_pv", "metadata_copies"})) return number(value, ignored);
        return one_of(name, {"id", "format", "status", "flags"}) ? Lvm2Refusal::None : Lvm2Refusal::UnknownName;
      case Level::PhysicalVolume:
        if (name == "id") return text_of(value, t.pv->id);
        if (name == "pe_start") return number(value, t.pv->pe_start);
        if (name == "pe_count") return number(value, t.pv->pe_count);
        if (name == "dev_size") return number(value, ignored);
        return one_of(name, {"device", "status", "flags"}) ? Lvm2Refusal::None : Lvm2Refusal::UnknownName;
      case Level::LogicalVolume:
        if (name == "segment_count") return number(value, lv_segment_count_);
        return one_of(name, {"id", "status", "flags", "creation_host", "creation_time"}) ? Lvm2Refusal::None
                                                                                         : Lvm2Refusal::UnknownName;
      case Level::Segment:
        if (name == "start_extent") return number(value, t.segment->start_extent);
        if (name == "extent_count") return number(value, t.segment->extent_count);
        if (name == "stripe_count") return number(value, t.segment->stripe_count);
        if (name == "type") return text_of(value, t.segment->type);
        if (name == "stripes") return stripes(value, t.segment->stripes);
        return Lvm2Refusal::UnknownName;
      default:
        return Lvm2Refusal::UnknownName;  // the volume lists hold sections only
    }
  }

  std::span<const std::uint8_t> text_;
  std::size_t pos_ = 0;
  std::uint32_t lv_segment_count_ = 0;  // of the logical volume being read
};

}  // namespace

Lvm2Refusal parse_lvm2_metadata(std::span<const std::uint8_t> text, Lvm2Metadata& out) {
  if (text.size() > kLvm2MaxTextBytes) return Lvm2Refusal::TextPlace;
  Parser parser(text);
  const Lvm2Refusal r = parser.run(out);
  if (r != Lvm2Refusal::None) out = Lvm2Metadata{};
  return r;
}

}  // namespace rvx
