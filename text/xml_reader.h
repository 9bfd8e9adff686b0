// A small, non-validating reader of UTF-8 XML held in memory. A scanner
// splits the text into events, a builder makes a tree of element and text
// nodes from them, and a last pass replaces the entity references of texts
// and attribute values. Names and texts are views into the caller's buffer,
// which must outlive the tree; only texts that held references get buffers
// of their own, owned by their node. Nesting depth, node count and input
// size are bounded, so that hostile text ends in bounded time and memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "text/text_slice.h"

namespace rvx {

// Elements open at once, deeper ones fail the parse.
constexpr std::uint32_t kXmlMaxDepth = 256;
// Elements, text nodes and attributes of one document together.
constexpr std::uint32_t kXmlMaxNodes = 100000;
// Bytes of one document.
constexpr std::uint32_t kXmlMaxInput = 16u << 20;

enum class XmlNodeKind { Element = 0, Text = 1 };

struct XmlAttribute {
  TextSlice name;
  TextSlice value;
};

struct XmlNode {
  XmlNode* parent = nullptr;  // none for the root
  XmlNodeKind kind = XmlNodeKind::Element;
  TextSlice name;  // elements; empty for the root
  std::vector<std::unique_ptr<XmlNode>> children;
  std::vector<XmlAttribute> attributes;
  TextSlice text;  // text nodes
  // Buffers made while replacing references in this node's texts.
  std::vector<std::unique_ptr<std::uint8_t[]>> owned;
};

// Frees a node with its subtree, attributes and owned buffers.
void xml_free(XmlNode* node);
struct XmlFree {
  void operator()(XmlNode* node) const { xml_free(node); }
};
using XmlTree = std::unique_ptr<XmlNode, XmlFree>;

// Why a parse failed.
enum class XmlError {
  None,
  Utf8,       // a byte sequence that is not a UTF-8 character
  Markup,     // a character where the markup allows none, or text ended inside markup
  Structure,  // an event the builder does not take in its state
  EndTag,     // an end tag that does not name the open element
  Reference,  // an "&" that starts no reference of its mode
  Depth,      // elements nested deeper than kXmlMaxDepth
  Nodes,      // more than kXmlMaxNodes nodes
  Size,       // input beyond kXmlMaxInput
  Memory,
};

// The root of the document's tree (an element without a name whose children
// are the top-level elements and non-blank texts), or none on any failure
// (everything built is freed; `why` says which rule failed).
XmlTree xml_parse(const std::uint8_t* text, std::uint32_t length, XmlError* why = nullptr);

// True when the node is an element of exactly this name (bytes compared).
bool xml_is_element(const XmlNode* node, std::string_view name);
// The first child element of that name, or none (also for a text node).
const XmlNode* xml_find_child(const XmlNode* node, std::string_view name);
// The text of the named child element when that child holds exactly one
// node and it is text; false otherwise.
bool xml_child_text(const XmlNode* node, std::string_view name, TextSlice& out);

}  // namespace rvx
