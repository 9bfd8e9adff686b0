// The XML reader on arbitrary bytes, and the Parallels descriptor reader
// over the same text. A tree that is returned must be well formed and within
// the reader's bounds; a descriptor that is accepted must describe storages
// that follow one another from sector 0.
#include <string>
#include <vector>

#include "formats/vm/parallels_bundle.h"
#include "fuzz/harnesses.h"
#include "text/xml_reader.h"

namespace rvx::fuzz {
namespace {

// Parses the input, walks the resulting tree and then gives the same bytes to the descriptor
// reader. The walk carries the input's range, against which names, values and texts are checked,
// and a node count that runs across the whole recursion. Slices may point into the input or into
// buffers owned by their node, so the input must stay alive while the tree is examined.
struct Walk {
  const std::uint8_t* input;
  std::size_t size;
  std::uint32_t nodes = 0;
};

// True when the slice lies in the input or in a buffer the node owns.
bool slice_is_held(const Walk& w, const XmlNode& node, TextSlice s) {
  if (s.length == 0) return true;
  const auto* begin = w.input;
  if (s.data >= begin && s.data + s.length <= begin + w.size) return true;
  for (const auto& owned : node.owned) {
    // Only the start of an owned buffer is matched, so a slice that begins further inside one is
    // not accepted.
    if (s.data == owned.get()) return true;
  }
  return false;
}

std::string check_node(Walk& w, const XmlNode& node, std::uint32_t depth) {
  // Tested before descending further, so a tree that is too deep cannot exhaust the stack here.
  if (depth > kXmlMaxDepth + 1) return "tree deeper than the bound";
  // Attributes count towards the bound as well: an element with three attributes adds 4.
  w.nodes += 1 + static_cast<std::uint32_t>(node.attributes.size());
  if (w.nodes > kXmlMaxNodes + 1) return "more nodes than the bound";
  if (node.kind == XmlNodeKind::Text) {
    if (!node.children.empty() || !node.attributes.empty()) return "text node with children or attributes";
    if (node.text.empty()) return "empty text node";
    if (!slice_is_held(w, node, node.text)) return "text points outside the input and its buffers";
    return {};
  }
  // The node at depth 0 may be nameless; elements below it may not.
  if (depth > 0 && node.name.empty()) return "element without a name";
  if (!slice_is_held(w, node, node.name)) return "name points outside the input";
  for (const XmlAttribute& a : node.attributes) {
    if (a.name.empty()) return "attribute without a name";
    if (!slice_is_held(w, node, a.name) || !slice_is_held(w, node, a.value)) return "attribute outside the input";
  }
  for (const auto& child : node.children) {
    // Compares addresses, so a node moved after its children were linked would be caught.
    if (child->parent != &node) return "child whose parent is another node";
    if (std::string broken = check_node(w, *child, depth + 1); !broken.empty()) return broken;
  }
  return {};
}

std::string check_descriptor(const std::uint8_t* bytes, std::size_t size) {
  ParallelsDescriptor d;
  const ParallelsDescriptorRule rule = parse_parallels_descriptor(std::span<const std::uint8_t>(bytes, size), d);
  if (rule != ParallelsDescriptorRule::Valid) {
    // Refusals must map to a negative code, as zero or above would not read as an error.
    if (parallels_descriptor_code(rule) >= 0) return "refused descriptor without a code";
    return {};
  }
  if (d.storages.empty()) return "accepted descriptor without storages";
  // Holds the end of the previous storage. Ranges 0 to 100 and 100 to 250 pass, while a second
  // start of 90 or 110 is an overlap or a gap and fails.
  std::uint32_t expected = 0;
  for (const ParallelsStorageLine& s : d.storages) {
    if (s.start != expected) return "storages that do not follow one another";
    if (s.start >= s.end) return "storage that does not end after its start";
    if (s.file.empty()) return "storage without a file";
    expected = s.end;
  }
  return {};
}

}  // namespace

std::string check_xml(const std::uint8_t* bytes, std::size_t size) {
  if (size > kXmlMaxInput) return {};
  XmlError why = XmlError::None;
  const XmlTree tree = xml_parse(bytes, static_cast<std::uint32_t>(size), &why);
  if (tree) {
    if (why != XmlError::None) return "a tree returned with an error";
    Walk w{.input = bytes, .size = size};
    if (std::string broken = check_node(w, *tree, 0); !broken.empty()) return broken;
  } else if (why == XmlError::None) {
    return "no tree and no error";
  }
  // Runs even when no tree was returned, so the descriptor reader's handling of malformed XML is
  // tested too.
  return check_descriptor(bytes, size);
}

}  // namespace rvx::fuzz
