/*
 * Supplies the XML test inputs and a way to compare parse results as text. XMLSamples holds a
 * fixed list of named documents, built on first use, covering entities, CDATA, doctypes,
 * namespaces, carriage returns, deep nesting and more; NestedSample builds the deep case. Dump
 * walks a parsed document depth-first through DumpNode and writes one indented line per node. Two
 * trees can therefore be compared by comparing their dumps.
 */
#pragma once
// Well-formed documents that the XML suites parse, serialise and compare,
// and a canonical dump of a parsed tree that two parsers can agree on.

#include <string>
#include <string_view>
#include <vector>

#include "kcXMLdom.h"

namespace kctest {

// Name labels the case in test output; Text holds the document itself.
struct TXMLSample {
  const char* Name;
  std::string Text;
};

// For aDepth 2 the result is <n0 d="0"><n1 d="1">deep</n1></n0>. A depth of 0 or less gives just
// "deep".
inline std::string NestedSample(int aDepth) {
  std::string s;
  for (int i = 0; i < aDepth; ++i) s += "<n" + std::to_string(i) + " d=\"" + std::to_string(i) + "\">";
  s += "deep";
  for (int i = aDepth - 1; i >= 0; --i) s += "</n" + std::to_string(i) + ">";
  return s;
}

// The list is built once, on the first call, and the returned reference stays valid for the life
// of the program.
inline const std::vector<TXMLSample>& XMLSamples() {
  static const std::vector<TXMLSample> samples = {
      {"empty root", "<root/>"},
      {"declaration and attributes",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<root a=\"1\" b='two'>text</root>"},
      {"indented tree", "<root>\n  <Computer kind=\"pc\">\n    <name>PC-01</name>\n    <cpu/>\n  </Computer>\n</root>"},
      {"predefined entities and references",
       "<r>&lt;&gt;&amp;&quot;&apos; &#65;&#x42;&#x20AC;&#x1F600;</r>"},
      {"attribute blanks", "<r a=\"x&#10;y\" b=\"tab\there\" c=\"line\nbreak\" d=\"&#9;&#13;\"/>"},
      {"cdata", "<r><![CDATA[<not> & markup ]] >]]></r>"},
      {"mixed content", "<r>a<b>c</b>d<!--note--><?pi some data?>e</r>"},
      {"misc around the root", "<!-- head --><?style x?>\n<r/>\n<!-- tail --><?end?>"},
      {"doctype", "<!DOCTYPE r SYSTEM \"r.dtd\">\n<r/>"},
      {"doctype with subset", "<!DOCTYPE r [\n<!ELEMENT r (#PCDATA)>\n<!-- c -->\n<!ATTLIST r a CDATA \"x>y\">\n]>\n<r/>"},
      {"non-ASCII names and text", "<gr\xC3\xB6\xC3\x9F" "e einheit=\"\xC2\xB0" "C\">23,5 \xE2\x82\xAC</gr\xC3\xB6\xC3\x9F" "e>"},
      {"carriage returns", "<r>\r\n<a>x\r\ny\rz</a>\r\n<b c=\"1\r\n2\"/></r>"},
      {"namespaces", "<ns:r xmlns:ns=\"urn:x\"><ns:a ns:b=\"1\"/><a/></ns:r>"},
      {"byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?><r/>"},
      {"deep nesting", NestedSample(60)},
      {"blanks around text", "<r> a <b/> </r>"},
      {"empty element pair", "<r><a></a><b>  </b></r>"},
      {"quotes in attributes", "<r a='say \"hi\"' b=\"it's\"/>"},
      {"control references", "<r x=\"&#1;\">&#1;&#x1F;</r>"},
      {"greater-than in text", "<r>a > b ]] c</r>"},
      {"many attributes", "<r a1=\"1\" a2=\"2\" a3=\"3\" a4=\"4\" a5=\"5\" a6=\"6\" a7=\"7\" a8=\"8\" a9=\"9\" a10=\"10\" "
                          "a11=\"11\" a12=\"12\" a13=\"13\" a14=\"14\" a15=\"15\" a16=\"16\" a17=\"17\" a18=\"18\"/>"},
      {"escaped store text", "<root changed=\"3785131800\"><Computer><name>Windows%20;10</name>"
                             "<x>&amp;amp;#0A;</x></Computer></root>"},
  };
  return samples;
}

// One line per node: depth, kind, name, value and attributes. Document-type
// nodes are shown by their text only, since parsers name them differently.
inline std::string DumpNode(const TXMLNode& aNode, int aDepth, std::string& aOut) {
  // Indexed by the numeric value of TXMLNodeType, so the order here has to follow that
  // enumeration's order.
  static const char* const kKinds[] = {"document", "element", "text", "cdata", "comment", "pi", "declaration",
                                       "doctype"};
  // Each level of depth adds two spaces.
  aOut += std::string(static_cast<size_t>(aDepth) * 2, ' ');
  aOut += kKinds[static_cast<int>(aNode.NodeType())];
  // Only elements, processing instructions and declarations show a name; every other kind,
  // document-type nodes included, shows none.
  switch (aNode.NodeType()) {
    case TXMLNodeType::Element:
    case TXMLNodeType::ProcessingInstruction:
    case TXMLNodeType::Declaration:
      aOut += " <" + aNode.NodeName() + ">";
      break;
    default:
      break;
  }
  // An empty value is left out, so a node with an empty value and one with no value dump alike.
  if (!aNode.NodeValue().empty()) aOut += " [" + aNode.NodeValue() + "]";
  for (size_t i = 0; i < aNode.AttributeCount(); ++i)
    aOut += " " + aNode.AttributeAt(i).first + "=[" + aNode.AttributeAt(i).second + "]";
  aOut += "\n";
  // Each child follows its parent one level deeper, which gives a pre-order listing.
  for (const TXMLNode* c : aNode.Children()) DumpNode(*c, aDepth + 1, aOut);
  // Returns the whole accumulated string, not only this node's line.
  return aOut;
}

inline std::string Dump(const TXMLDocument& aDoc) {
  std::string out;
  // Starts from aDoc.Node() at depth 0 with an empty buffer.
  return DumpNode(*aDoc.Node(), 0, out);
}

}  // namespace kctest
