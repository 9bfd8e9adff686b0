// The XML reader (see xml_reader.h): a scanner of markup states that hands
// events to a builder of the tree, then the replacement of references.
#include "text/xml_reader.h"

#include <cstring>
#include <new>

#include "text/unicode.h"

namespace rvx {

namespace {

enum class Event {
  Text,
  StartName,
  StartEnd,
  EmptyEnd,
  EndName,
  AttributeName,
  AttributeValue,
  PiName,
  PiEnd,
  Comment,
};

bool is_space(std::uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_quote(std::uint32_t c) { return c == '"' || c == '\''; }

// Turns events into the tree. The current element is where new nodes go.
class Builder {
 public:
  explicit Builder(XmlNode& root) : current_(&root) {}

  XmlError take(Event event, TextSlice slice) {
    switch (state_) {
      case State::Content:
        return in_content(event, slice);
      case State::InTag:
        return in_tag(event, slice);
      case State::ValueExpected:
        if (event != Event::AttributeValue) return XmlError::Structure;
        current_->attributes.back().value = slice;
        state_ = State::InTag;
        return XmlError::None;
      case State::InPi:
        if (event == Event::PiEnd) {
          state_ = State::Content;
        } else if (event == Event::AttributeName) {
          state_ = State::PiValueExpected;
        } else {
          return XmlError::Structure;
        }
        return XmlError::None;
      case State::PiValueExpected:
        if (event != Event::AttributeValue) return XmlError::Structure;
        state_ = State::InPi;
        return XmlError::None;
    }
    return XmlError::Structure;
  }

 private:
  enum class State { Content, InTag, ValueExpected, InPi, PiValueExpected };

  XmlError count_node() { return ++nodes_ > kXmlMaxNodes ? XmlError::Nodes : XmlError::None; }

  XmlError add_child(XmlNodeKind kind, TextSlice slice) {
    if (const XmlError e = count_node(); e != XmlError::None) return e;
    auto node = std::unique_ptr<XmlNode>(new (std::nothrow) XmlNode);
    if (!node) return XmlError::Memory;
    node->parent = current_;
    node->kind = kind;
    (kind == XmlNodeKind::Element ? node->name : node->text) = slice;
    XmlNode* added = node.get();
    try {
      current_->children.push_back(std::move(node));
    } catch (const std::bad_alloc&) {
      return XmlError::Memory;
    }
    if (kind == XmlNodeKind::Element) {
      if (++depth_ > kXmlMaxDepth) return XmlError::Depth;
      current_ = added;
    }
    return XmlError::None;
  }

  void close_element() {
    current_ = current_->parent;
    --depth_;
  }

  XmlError in_content(Event event, TextSlice slice) {
    switch (event) {
      case Event::Text:
        for (std::uint32_t i = 0; i < slice.length; ++i) {
          if (!is_space(slice.data[i])) return add_child(XmlNodeKind::Text, slice);
        }
        return XmlError::None;
      case Event::StartName:
        state_ = State::InTag;
        return add_child(XmlNodeKind::Element, slice);
      case Event::EndName:
        // The root has no name, so no end tag closes it.
        if (current_->parent == nullptr || current_->name.view() != slice.view()) return XmlError::EndTag;
        close_element();
        return XmlError::None;
      case Event::PiName:
        state_ = State::InPi;
        return XmlError::None;
      case Event::Comment:
        return XmlError::None;
      default:
        return XmlError::Structure;
    }
  }

  XmlError in_tag(Event event, TextSlice slice) {
    switch (event) {
      case Event::StartEnd:
        state_ = State::Content;
        return XmlError::None;
      case Event::EmptyEnd:
        close_element();
        state_ = State::Content;
        return XmlError::None;
      case Event::AttributeName:
        if (const XmlError e = count_node(); e != XmlError::None) return e;
        try {
          current_->attributes.push_back({.name = slice, .value = {}});
        } catch (const std::bad_alloc&) {
          return XmlError::Memory;
        }
        state_ = State::ValueExpected;
        return XmlError::None;
      default:
        return XmlError::Structure;
    }
  }

  XmlNode* current_;
  State state_ = State::Content;
  std::uint32_t depth_ = 0;
  std::uint32_t nodes_ = 0;
};

// Splits the text into events, one whole UTF-8 character at a time; only
// single-byte characters act as markup.
class Scanner {
 public:
  Scanner(const std::uint8_t* text, std::uint32_t length, Builder& builder)
      : text_(text), length_(length), builder_(builder) {}

  XmlError run() {
    while (pos_ < length_) {
      std::uint32_t c = 0;
      std::uint32_t n = 0;
      if (!utf8_decode(text_ + pos_, length_ - pos_, c, n)) return XmlError::Utf8;
      const std::uint32_t at = pos_;
      pos_ += n;
      if (const XmlError e = step(c, at); e != XmlError::None) return e;
    }
    if (state_ != State::Content) return XmlError::Markup;
    return emit(Event::Text, mark_, length_);
  }

 private:
  enum class State {
    Content,
    TagOpen,
    StartName,
    Attributes,
    ExpectClose,
    EndTagOpen,
    EndName,
    PiOpen,
    PiName,
    PiAttributes,
    Comment,
  };

  XmlError emit(Event event, std::uint32_t from, std::uint32_t to) {
    return builder_.take(event, TextSlice(text_ + from, to - from));
  }
  XmlError emit(Event event) { return builder_.take(event, TextSlice(text_ + pos_, 0)); }

  // The next character, which must exist and be valid.
  XmlError next(std::uint32_t& c) {
    std::uint32_t n = 0;
    if (pos_ >= length_) return XmlError::Markup;
    if (!utf8_decode(text_ + pos_, length_ - pos_, c, n)) return XmlError::Utf8;
    pos_ += n;
    return XmlError::None;
  }

  XmlError go(State state) {
    state_ = state;
    if (state == State::Content) mark_ = pos_;
    return XmlError::None;
  }

  XmlError step(std::uint32_t c, std::uint32_t at) {
    switch (state_) {
      case State::Content:
        if (c == '>') return XmlError::Markup;
        if (c != '<') return XmlError::None;
        if (const XmlError e = emit(Event::Text, mark_, at); e != XmlError::None) return e;
        return go(State::TagOpen);
      case State::TagOpen:
        return tag_open(c, at);
      case State::StartName:
        return start_name(c, at);
      case State::Attributes:
      case State::PiAttributes:
        return attributes(c, at);
      case State::ExpectClose:
        if (is_space(c)) return XmlError::None;
        return c == '>' ? go(State::Content) : XmlError::Markup;
      case State::EndTagOpen:
        if (is_space(c)) return XmlError::None;
        if (is_quote(c) || c == '/' || c == '<' || c == '=' || c == '>') return XmlError::Markup;
        mark_ = at;
        return go(State::EndName);
      case State::EndName:
        if (is_space(c) || c == '>') {
          if (const XmlError e = emit(Event::EndName, mark_, at); e != XmlError::None) return e;
          return go(c == '>' ? State::Content : State::ExpectClose);
        }
        return c == '/' || c == '<' || is_quote(c) || c == '=' ? XmlError::Markup : XmlError::None;
      case State::PiOpen:
        if (is_space(c)) return XmlError::None;
        if (is_quote(c) || c == '/' || c == '<' || c == '=' || c == '>' || c == '?') return XmlError::Markup;
        mark_ = at;
        return go(State::PiName);
      case State::PiName:
        return pi_name(c, at);
      case State::Comment:
        return comment(c, at);
    }
    return XmlError::Markup;
  }

  XmlError tag_open(std::uint32_t c, std::uint32_t at) {
    if (is_space(c)) return XmlError::None;
    switch (c) {
      case '!': {
        // Only comments: document type declarations and CDATA sections fail.
        for (int i = 0; i < 2; ++i) {
          std::uint32_t d = 0;
          if (const XmlError e = next(d); e != XmlError::None) return e;
          if (d != '-') return XmlError::Markup;
        }
        mark_ = pos_;
        return go(State::Comment);
      }
      case '/':
        return go(State::EndTagOpen);
      case '?':
        return go(State::PiOpen);
      case '"':
      case '\'':
      case '<':
      case '=':
      case '>':
        return XmlError::Markup;
      default:
        mark_ = at;
        return go(State::StartName);
    }
  }

  XmlError start_name(std::uint32_t c, std::uint32_t at) {
    if (c == '<' || is_quote(c) || c == '=') return XmlError::Markup;
    if (!is_space(c) && c != '/' && c != '>') return XmlError::None;
    if (const XmlError e = emit(Event::StartName, mark_, at); e != XmlError::None) return e;
    if (is_space(c)) return go(State::Attributes);
    if (c == '/') {
      if (const XmlError e = emit(Event::EmptyEnd); e != XmlError::None) return e;
      return go(State::ExpectClose);
    }
    if (const XmlError e = emit(Event::StartEnd); e != XmlError::None) return e;
    return go(State::Content);
  }

  XmlError pi_name(std::uint32_t c, std::uint32_t at) {
    if (is_space(c)) {
      if (const XmlError e = emit(Event::PiName, mark_, at); e != XmlError::None) return e;
      return go(State::PiAttributes);
    }
    if (c == '?') {
      // The end without the name: the builder refuses it.
      if (const XmlError e = emit(Event::PiEnd); e != XmlError::None) return e;
      return go(State::ExpectClose);
    }
    return c == '/' || c == '<' || c == '>' || is_quote(c) || c == '=' ? XmlError::Markup : XmlError::None;
  }

  // The attribute lists of start tags and of processing instructions.
  XmlError attributes(std::uint32_t c, std::uint32_t at) {
    const bool pi = state_ == State::PiAttributes;
    if (is_space(c)) return XmlError::None;
    if (is_quote(c) || c == '<' || c == '=') return XmlError::Markup;
    if (pi && (c == '/' || c == '>')) return XmlError::Markup;
    if (!pi && c == '/') {
      if (const XmlError e = emit(Event::EmptyEnd); e != XmlError::None) return e;
      return go(State::ExpectClose);
    }
    if (!pi && c == '>') {
      if (const XmlError e = emit(Event::StartEnd); e != XmlError::None) return e;
      return go(State::Content);
    }
    if (pi && c == '?') {
      if (const XmlError e = emit(Event::PiEnd); e != XmlError::None) return e;
      return go(State::ExpectClose);
    }
    return attribute(at);
  }

  // One name="value" whose name began at `at`.
  XmlError attribute(std::uint32_t at) {
    std::uint32_t c = 0;
    std::uint32_t name_end = pos_;
    for (;;) {
      name_end = pos_;
      if (const XmlError e = next(c); e != XmlError::None) return e;
      if (is_space(c) || c == '=') break;
      if (is_quote(c) || c == '/' || c == '<' || c == '>') return XmlError::Markup;
    }
    if (const XmlError e = emit(Event::AttributeName, at, name_end); e != XmlError::None) return e;
    while (c != '=') {
      if (const XmlError e = next(c); e != XmlError::None) return e;
      if (!is_space(c) && c != '=') return XmlError::Markup;
    }
    do {
      if (const XmlError e = next(c); e != XmlError::None) return e;
    } while (is_space(c));
    if (!is_quote(c)) return XmlError::Markup;
    const std::uint32_t quote = c;
    const std::uint32_t value_start = pos_;
    for (;;) {
      const std::uint32_t before = pos_;
      if (const XmlError e = next(c); e != XmlError::None) return e;
      if (c == quote) return emit(Event::AttributeValue, value_start, before);
    }
  }

  XmlError comment(std::uint32_t c, std::uint32_t at) {
    if (c != '-') return XmlError::None;
    std::uint32_t d = 0;
    if (const XmlError e = next(d); e != XmlError::None) return e;
    if (d != '-') return XmlError::None;  // a lone hyphen and the character after it
    if (const XmlError e = emit(Event::Comment, mark_, at); e != XmlError::None) return e;
    return go(State::ExpectClose);
  }

  const std::uint8_t* text_;
  std::uint32_t length_;
  Builder& builder_;
  State state_ = State::Content;
  std::uint32_t pos_ = 0;
  std::uint32_t mark_ = 0;  // where the current text, name or comment began
};

// ---- References ----

struct Reference {
  std::string_view name;  // after "&", with ";"
  std::uint8_t character;
  bool in_text;
  bool in_attribute;
};

constexpr Reference kReferences[] = {
    {"amp;", '&', true, true},    {"lt;", '<', true, false},   {"gt;", '>', true, false},
    {"apos;", '\'', false, true}, {"quot;", '"', false, true},
};

// The reference at `at` (just after an "&"), or none.
const Reference* reference_at(TextSlice s, std::uint32_t at, bool attribute_mode) {
  const std::string_view rest = s.view().substr(at);
  for (const Reference& r : kReferences) {
    if ((attribute_mode ? r.in_attribute : r.in_text) && rest.substr(0, r.name.size()) == r.name) return &r;
  }
  return nullptr;
}

// Replaces the references of one slice; a slice without "&" stays a view.
XmlError replace_references(XmlNode& owner, TextSlice& s, bool attribute_mode) {
  if (std::memchr(s.data, '&', s.length) == nullptr) return XmlError::None;
  std::uint32_t decoded = 0;
  for (std::uint32_t i = 0; i < s.length; ++decoded) {
    if (s.data[i++] != '&') continue;
    const Reference* r = reference_at(s, i, attribute_mode);
    if (r == nullptr) return XmlError::Reference;
    i += static_cast<std::uint32_t>(r->name.size());
  }
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[decoded == 0 ? 1 : decoded]);
  if (!buffer) return XmlError::Memory;
  std::uint32_t out = 0;
  for (std::uint32_t i = 0; i < s.length;) {
    const std::uint8_t b = s.data[i++];
    if (b == '&') {
      const Reference* r = reference_at(s, i, attribute_mode);
      buffer[out++] = r->character;
      i += static_cast<std::uint32_t>(r->name.size());
    } else {
      buffer[out++] = b;
    }
  }
  try {
    owner.owned.push_back(std::move(buffer));
  } catch (const std::bad_alloc&) {
    return XmlError::Memory;
  }
  s = TextSlice(owner.owned.back().get(), decoded);
  return XmlError::None;
}

// Depth-bounded by the builder.
XmlError replace_in_tree(XmlNode& node) {
  for (XmlAttribute& a : node.attributes) {
    if (const XmlError e = replace_references(node, a.value, true); e != XmlError::None) return e;
  }
  if (node.kind == XmlNodeKind::Text) return replace_references(node, node.text, false);
  for (const std::unique_ptr<XmlNode>& child : node.children) {
    if (const XmlError e = replace_in_tree(*child); e != XmlError::None) return e;
  }
  return XmlError::None;
}

}  // namespace

void xml_free(XmlNode* node) { delete node; }

XmlTree xml_parse(const std::uint8_t* text, std::uint32_t length, XmlError* why) {
  XmlError ignored = XmlError::None;
  XmlError& error = why != nullptr ? *why : ignored;
  error = XmlError::None;
  if (length > kXmlMaxInput) {
    error = XmlError::Size;
    return nullptr;
  }
  XmlTree root(new (std::nothrow) XmlNode);
  if (!root) {
    error = XmlError::Memory;
    return nullptr;
  }
  Builder builder(*root);
  static const std::uint8_t kEmpty = 0;
  Scanner scanner(text != nullptr ? text : &kEmpty, text != nullptr ? length : 0, builder);
  error = scanner.run();
  if (error == XmlError::None) error = replace_in_tree(*root);
  if (error != XmlError::None) return nullptr;
  return root;
}

bool xml_is_element(const XmlNode* node, std::string_view name) {
  return node != nullptr && node->kind == XmlNodeKind::Element && node->name.view() == name;
}

const XmlNode* xml_find_child(const XmlNode* node, std::string_view name) {
  if (node == nullptr || node->kind != XmlNodeKind::Element) return nullptr;
  for (const std::unique_ptr<XmlNode>& child : node->children) {
    if (xml_is_element(child.get(), name)) return child.get();
  }
  return nullptr;
}

bool xml_child_text(const XmlNode* node, std::string_view name, TextSlice& out) {
  const XmlNode* child = xml_find_child(node, name);
  if (child == nullptr || child->children.size() != 1 || child->children[0]->kind != XmlNodeKind::Text) return false;
  out = child->children[0]->text;
  return true;
}

}  // namespace rvx
