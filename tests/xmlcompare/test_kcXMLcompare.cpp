// Our DOM and pugixml must read the same tree from each sample, and each must
// read the same tree back from the other's serialisation.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <sstream>
#include <string>

#include "XMLSamples.h"
#include "kcXMLdom.h"

namespace {

// parse_full keeps comments, processing instructions, the declaration and the doctype, but still
// drops text nodes made only of whitespace. So indentation does not show up as nodes.
constexpr unsigned kPugiOptions = pugi::parse_full;

// The same canonical form as kctest::Dump, from a pugixml tree.
void DumpPugi(const pugi::xml_node& aNode, int aDepth, std::string& aOut) {
  // Each level of depth adds two spaces, the same layout used by kctest::Dump.
  aOut += std::string(static_cast<size_t>(aDepth) * 2, ' ');
  switch (aNode.type()) {
    case pugi::node_document: aOut += "document"; break;
    case pugi::node_element: aOut += std::string("element <") + aNode.name() + ">"; break;
    case pugi::node_pcdata: aOut += "text"; break;
    case pugi::node_cdata: aOut += "cdata"; break;
    case pugi::node_comment: aOut += "comment"; break;
    case pugi::node_pi: aOut += std::string("pi <") + aNode.name() + ">"; break;
    case pugi::node_declaration: aOut += std::string("declaration <") + aNode.name() + ">"; break;
    case pugi::node_doctype: aOut += "doctype"; break;
    default: aOut += "?"; break;
  }
  const std::string value = aNode.value();
  // An empty value is left out, so elements print without brackets.
  if (!value.empty()) aOut += " [" + value + "]";
  for (const pugi::xml_attribute& a : aNode.attributes())
    aOut += std::string(" ") + a.name() + "=[" + a.value() + "]";
  aOut += "\n";
  for (const pugi::xml_node& c : aNode.children()) DumpPugi(c, aDepth + 1, aOut);
}

std::string PugiDump(const std::string& aText) {
  pugi::xml_document doc;
  const pugi::xml_parse_result r = doc.load_buffer(aText.data(), aText.size(), kPugiOptions, pugi::encoding_utf8);
  // A parse error becomes the returned text, so it shows up as a mismatch in the comparison
  // instead of aborting the test.
  if (!r) return std::string("pugixml: ") + r.description();
  std::string out;
  DumpPugi(doc, 0, out);
  return out;
}

std::string PugiSerialised(const std::string& aText) {
  pugi::xml_document doc;
  // The parse result is not checked here. A sample that pugixml cannot read already fails the
  // PugiDump comparison above.
  doc.load_buffer(aText.data(), aText.size(), kPugiOptions, pugi::encoding_utf8);
  std::ostringstream out;
  // format_raw adds no indentation, and format_no_declaration keeps pugixml from adding a
  // declaration the sample did not have.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

}  // namespace

TEST(kcXMLcompare, AgreesWithPugixml) {
  for (const auto& s : kctest::XMLSamples()) {
    SCOPED_TRACE(s.Name);
    TXMLDocument ours;
    ASSERT_NO_THROW(ours.LoadXML(s.Text));
    const std::string expected = PugiDump(s.Text);
    EXPECT_EQ(kctest::Dump(ours), expected);

    // Compact and indented output must both parse back to the original tree. This holds because
    // pugixml drops the whitespace-only text that indentation adds.
    for (const bool indent : {false, true}) {
      SCOPED_TRACE(indent ? "indented" : "compact");
      ours.SetAutoIndent(indent);
      EXPECT_EQ(PugiDump(ours.XML()), expected);
    }

    TXMLDocument fromPugi;
    // The reverse direction checks that our parser reads pugixml's raw output as the same tree.
    ASSERT_NO_THROW(fromPugi.LoadXML(PugiSerialised(s.Text)));
    EXPECT_EQ(kctest::Dump(fromPugi), expected);
  }
}
