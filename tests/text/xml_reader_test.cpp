/*
 * Runs the XML reader over small documents and compares either the error or the resulting tree,
 * which dump turns into one line of text. parse bundles the tree with the error code, and a tree
 * must exist exactly when the error is None. Later tests cover the lookup helpers, the way texts
 * refer to the input instead of being copied, and the limits on depth, node count and input size.
 * Since the tree points into the input, each test keeps its string alive as long as the tree.
 */
#include "text/xml_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace rvx {
namespace {

// Turns the code into a word so that a failed comparison prints something readable. The switch has
// no default, which lets compilers warn when an enumerator is added but not handled; the final
// return is for values outside the enumeration.
const char* error_name(XmlError e) {
  switch (e) {
    case XmlError::None:
      return "none";
    case XmlError::Utf8:
      return "utf8";
    case XmlError::Markup:
      return "markup";
    case XmlError::Structure:
      return "structure";
    case XmlError::EndTag:
      return "end tag";
    case XmlError::Reference:
      return "reference";
    case XmlError::Depth:
      return "depth";
    case XmlError::Nodes:
      return "nodes";
    case XmlError::Size:
      return "size";
    case XmlError::Memory:
      return "memory";
  }
  return "?";
}

// The tree in a compact form: name[attr=value ...](children), texts in
// double quotes.
std::string dump(const XmlNode& node) {
  // Text nodes end the recursion. An element without attributes or children gives just its name.
  if (node.kind == XmlNodeKind::Text) return "\"" + std::string(node.text.view()) + "\"";
  std::string out(node.name.view());
  if (!node.attributes.empty()) {
    out += "[";
    for (std::size_t i = 0; i < node.attributes.size(); ++i) {
      if (i > 0) out += " ";
      out += std::string(node.attributes[i].name.view()) + "=" + std::string(node.attributes[i].value.view());
    }
    out += "]";
  }
  if (!node.children.empty()) {
    out += "(";
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      if (i > 0) out += " ";
      out += dump(*node.children[i]);
    }
    out += ")";
  }
  return out;
}

struct Parsed {
  XmlTree tree;
  XmlError error = XmlError::None;
};

// The text is only borrowed. A temporary string passed here would be gone after the statement,
// leaving the returned tree with dangling slices.
Parsed parse(const std::string& text) {
  Parsed p;
  p.tree =
      xml_parse(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::uint32_t>(text.size()), &p.error);
  return p;
}

TEST(XmlReader, Documents) {
  // The accepted references depend on the place: &amp; works in both, &lt; and &gt; only in text,
  // &quot; and &apos; only in attribute values. Elsewhere they are errors, as are numeric
  // references.
  struct Case {
    const char* name;
    // In a comment, single hyphens and "->" are plain content. Two hyphens must be followed
    // directly by ">", which is why "--->" is refused.
    std::string text;
    XmlError error;
    // The reader is more lenient than XML here: several top-level elements, text beside them and
    // elements still open at the end of the input all give a tree. A wrong end tag is still an
    // error.
    std::string tree;  // of the root, whose own name is empty
  } cases[] = {
      {"empty input", "", XmlError::None, ""},
      {"empty element, attribute in apostrophes", "<a b='1'/>", XmlError::None, "(a[b=1])"},
      {"blanks around a child make no nodes", "<outer>\n  <inner>word</inner>\n</outer>", XmlError::None,
       "(outer(inner(\"word\")))"},
      {"attributes in order, blanks around =", "<a x = \"1\" y=\n'2' >t</a>", XmlError::None, "(a[x=1 y=2](\"t\"))"},
      {"value may hold < and the other quote", "<a v=\"<'>\"/>", XmlError::None, "(a[v=<'>])"},
      {"several top-level elements and text", "<a/>top<b></b>", XmlError::None, "(a \"top\" b)"},
      {"multi-byte names and text", "<名前>値</名前>", XmlError::None, "(名前(\"値\"))"},
      {"blank end tag name tail", "<a></a  >", XmlError::None, "(a)"},
      {"open elements at the end stay", "<a><b>x", XmlError::None, "(a(b(\"x\")))"},
      {"declaration leaves nothing", "<?xml version=\"1.0\" encoding='UTF-8'?>\n<a/>", XmlError::None, "(a)"},
      {"PI without attributes, blank before ?", "<?pi ?><a/>", XmlError::None, "(a)"},
      {"comment between elements", "<a/><!-- x - y -><b/> --><c/>", XmlError::None, "(a c)"},
      {"ampersand reference in text", "<a>x&amp;y</a>", XmlError::None, "(a(\"x&y\"))"},
      {"less-than and greater-than in text", "<a>&lt;&gt;</a>", XmlError::None, "(a(\"<>\"))"},
      {"quotes in attribute", "<a v='&quot;&apos;&amp;'/>", XmlError::None, "(a[v=\"'&])"},

      {"end tag of another name", "<a></b>", XmlError::EndTag, ""},
      {"end tag with nothing open", "</a>", XmlError::EndTag, ""},
      {"quotation-mark reference in text", "<a>&quot;</a>", XmlError::Reference, ""},
      {"less-than reference in attribute", "<a v='&lt;'/>", XmlError::Reference, ""},
      {"numeric reference", "<a>&#65;</a>", XmlError::Reference, ""},
      {"bare ampersand", "<a>fish & chips</a>", XmlError::Reference, ""},
      {"unterminated reference", "<a>&amp</a>", XmlError::Reference, ""},
      {"document type declaration", "<!DOCTYPE a><a/>", XmlError::Markup, ""},
      {"CDATA section", "<a><![CDATA[x]]></a>", XmlError::Markup, ""},
      {"PI name followed by ?", "<?pi?><a/>", XmlError::Structure, ""},
      {"stray > in content", "<a>1 > 0</a>", XmlError::Markup, ""},
      {"unterminated start tag", "<a", XmlError::Markup, ""},
      {"unterminated attribute value", "<a v='1/>", XmlError::Markup, ""},
      {"attribute without value", "<a v>", XmlError::Markup, ""},
      {"attribute without quotes", "<a v=1>", XmlError::Markup, ""},
      {"quote in a name", "<a\"b/>", XmlError::Markup, ""},
      {"unterminated comment", "<a/><!-- x", XmlError::Markup, ""},
      {"three hyphens end a comment badly", "<!-- x --->", XmlError::Markup, ""},
      {"text after / in a tag", "<a/ x>", XmlError::Markup, ""},
      {"invalid UTF-8 in text", "<a>\xff</a>", XmlError::Utf8, ""},
      {"UTF-8 cut short at the end", "<a>\xe5\x90", XmlError::Utf8, ""},
      {"overlong UTF-8 slash", "<a\xc0\xaf>", XmlError::Utf8, ""},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.text);
    // One side is made a std::string so that the characters are compared and not two pointers.
    EXPECT_EQ(error_name(p.error), std::string(error_name(c.error))) << c.name;
    EXPECT_EQ(p.tree != nullptr, c.error == XmlError::None) << c.name;
    if (p.tree) {
      EXPECT_EQ(dump(*p.tree), c.tree) << c.name;
    }
  }
}

TEST(XmlReader, TextsPointIntoTheInputUnlessReplaced) {
  const std::string text = "<a><b>plain</b><c>x&amp;y</c></a>";
  const Parsed p = parse(text);
  ASSERT_TRUE(p.tree);
  // The returned root is a nameless container, so even the outermost element has to be looked up
  // as its child.
  const XmlNode* a = xml_find_child(p.tree.get(), "a");
  TextSlice plain, replaced;
  ASSERT_TRUE(xml_child_text(a, "b", plain));
  ASSERT_TRUE(xml_child_text(a, "c", replaced));
  // "<a><b>" is six bytes long, so the text must start at offset 6 of the input itself.
  EXPECT_EQ(plain.data, reinterpret_cast<const std::uint8_t*>(text.data()) + 6);
  EXPECT_EQ(replaced.view(), "x&y");
  // "x&y" doesn't occur in the input, where the reference stands between the letters, so the node
  // has to hold the replaced text itself.
  EXPECT_EQ(xml_find_child(a, "c")->children[0]->owned.size(), 1u);
}

TEST(XmlReader, Lookups) {
  // The tree views the text: it must outlive the tree.
  const std::string text = "<r><k>1</k><k>2</k><e/><two>a<x/></two><Case>c</Case></r>";
  const Parsed p = parse(text);
  ASSERT_TRUE(p.tree);
  const XmlNode* r = xml_find_child(p.tree.get(), "r");
  ASSERT_TRUE(xml_is_element(r, "r"));
  TextSlice t;
  ASSERT_TRUE(xml_child_text(r, "k", t));
  EXPECT_EQ(t.view(), "1") << "the first of two";
  // An empty element counts as having no text, so the call fails and doesn't return an empty
  // slice.
  EXPECT_FALSE(xml_child_text(r, "e", t)) << "no child";
  EXPECT_FALSE(xml_child_text(r, "two", t)) << "text and an element";
  EXPECT_FALSE(xml_child_text(r, "case", t)) << "names compare with case";
  EXPECT_FALSE(xml_child_text(r, "missing", t));
  const XmlNode* text_node = xml_find_child(r, "k")->children[0].get();
  // A text node is never an element, even when its content equals the name asked for.
  EXPECT_FALSE(xml_is_element(text_node, "1"));
  EXPECT_EQ(xml_find_child(text_node, "k"), nullptr);
  // Null gives null, so lookups can be chained and checked once at the end.
  EXPECT_EQ(xml_find_child(nullptr, "k"), nullptr);
}

// Leaves all elements open. The reader accepts that at the end of the input, so only the depth can
// make such a document fail.
std::string nested(std::uint32_t depth) {
  std::string s;
  for (std::uint32_t i = 0; i < depth; ++i) s += "<d>";
  return s;
}

std::string repeated(const std::string& piece, std::uint32_t count) {
  std::string s;
  // Reserving up front avoids repeated regrowth, as the counts reach the reader's node limit.
  s.reserve(piece.size() * count);
  for (std::uint32_t i = 0; i < count; ++i) s += piece;
  return s;
}

TEST(XmlReader, Bounds) {
  // Depth counts the elements open at the moment, so closing them makes room again and three full
  // descents in a row pass. The node limit covers elements and attributes together: one element
  // with kXmlMaxNodes attributes is one too many. The root isn't counted, as exactly kXmlMaxNodes
  // elements still pass.
  struct Case {
    const char* name;
    std::string text;
    XmlError error;
  } cases[] = {
      {"deepest nesting", nested(kXmlMaxDepth), XmlError::None},
      {"one level deeper", nested(kXmlMaxDepth + 1), XmlError::Depth},
      {"deep but closed again", repeated(nested(kXmlMaxDepth) + repeated("</d>", kXmlMaxDepth), 3), XmlError::None},
      {"most elements", repeated("<e/>", kXmlMaxNodes), XmlError::None},
      {"one element more", repeated("<e/>", kXmlMaxNodes + 1), XmlError::Nodes},
      {"attributes count too", "<e " + repeated("a='' ", kXmlMaxNodes) + "/>", XmlError::Nodes},
      {"a large text is one node", "<t>" + std::string(4u << 20, 'x') + "</t>", XmlError::None},
      {"input beyond the limit", std::string(kXmlMaxInput + 1, ' '), XmlError::Size},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.text);
    EXPECT_EQ(error_name(p.error), std::string(error_name(c.error))) << c.name;
  }
}

}  // namespace
}  // namespace rvx
