/*
 * Tests the TXMLDocument tree together with its parser and writer. Documents are loaded with
 * LoadXML, inspected or built through TXMLNode, and written back with XML(), optionally indented.
 * The tests check that loading and writing preserve the tree, and that each parse error reports
 * its reason with a line and a column. Hostile input such as entity declarations, deep nesting or
 * damaged bytes must end in an EXMLParseError rather than a crash. kctest::Dump gives a text form
 * of a tree for comparison, and kctest::XMLSamples supplies the sample documents.
 */
#include <gtest/gtest.h>

#include <string>

#include "XMLSamples.h"
#include "kcXMLdom.h"

namespace {

// Loads aText, writes it with or without indentation, and parses the result again. Returning the
// dump of the second tree lets a caller compare it with the first, proving that indentation added
// no nodes.
std::string Reparsed(const std::string& aText, bool aIndent) {
  TXMLDocument doc;
  doc.LoadXML(aText);
  doc.SetAutoIndent(aIndent);
  TXMLDocument again;
  again.LoadXML(doc.XML());
  return kctest::Dump(again);
}

// Parsing must end in a tree or an EXMLParseError, never anything else.
void ExpectParsesOrFails(const std::string& aText) {
  // Any other exception escapes and fails the calling test. Writing after a successful load checks
  // that the parsed tree can also be serialised.
  TXMLDocument doc;
  try {
    doc.LoadXML(aText);
    (void)doc.XML();
  } catch (const EXMLParseError&) {
  }
}

}  // namespace

TEST(kcXMLdom, SamplesSurviveSerialisation) {
  for (const auto& s : kctest::XMLSamples()) {
    SCOPED_TRACE(s.Name);
    TXMLDocument doc;
    ASSERT_NO_THROW(doc.LoadXML(s.Text));
    const std::string dump = kctest::Dump(doc);
    // The compact and the indented forms must both load back into the same tree as the original
    // text.
    EXPECT_EQ(Reparsed(s.Text, false), dump);
    EXPECT_EQ(Reparsed(s.Text, true), dump);
  }
}

TEST(kcXMLdom, ParsedValues) {
  TXMLDocument doc;
  // Inside an attribute, the literal CR LF becomes one space and the tab another, while &#10;
  // stays a newline. The content is a text, a CDATA section and a comment, which gives r three
  // children.
  doc.LoadXML(
      "<?xml version=\"1.0\"?>\r\n<r a=\"x&#10;y\" b=\"1\r\n2\tz\" q='&quot;&apos;'>&lt;&#x20AC;&amp;<![CDATA[<&>]]>"
      "<!--c--></r>");
  const TXMLNode* r = doc.DocumentElement();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->NodeName(), "r");
  EXPECT_EQ(r->Attribute("a"), "x\ny");   // a reference keeps its character
  EXPECT_EQ(r->Attribute("b"), "1 2 z");  // literal blanks become spaces
  EXPECT_EQ(r->Attribute("q"), "\"'");
  EXPECT_EQ(r->Text(), "<\xE2\x82\xAC&<&>");
  ASSERT_EQ(r->ChildCount(), 3u);
  EXPECT_EQ(r->ChildAt(2)->NodeType(), TXMLNodeType::Comment);
  // The XML declaration is kept as the document node's first child, and its pseudo-attributes read
  // like attributes.
  EXPECT_EQ(doc.Node()->ChildAt(0)->NodeType(), TXMLNodeType::Declaration);
  EXPECT_EQ(doc.Node()->ChildAt(0)->Attribute("version"), "1.0");
}

TEST(kcXMLdom, MalformedDocumentsReportWhere) {
  struct Case {
    std::string text;
    const char* reason;
    int line, column;
  } cases[] = {
      {"", "The document has no root element", 1, 1},
      {"  <!-- only a comment -->", "The document has no root element", 1, 26},
      {"<r>", "Element \"r\" is not closed", 1, 4},
      {"<r><a></r>", "End tag \"r\" does not match the start tag \"a\"", 1, 7},
      {"<r a=1/>", "Quoted attribute value expected", 1, 6},
      {"<r a='1' a='2'/>", "Duplicate attribute \"a\"", 1, 10},
      {"<r a='1'b='2'/>", "Whitespace expected before an attribute", 1, 9},
      {"<r a='<'/>", "\"<\" is not allowed in an attribute value", 1, 7},
      {"<r>&foo;</r>", "Undefined entity \"&foo;\"", 1, 4},
      {"<r>\xC3\xA9\xC3\xA9&#0;</r>", "Invalid character reference", 1, 6},
      {"<r>&#xD800;</r>", "Invalid character reference", 1, 4},
      {"<r>a & b</r>", "Unterminated reference", 1, 6},
      {"<r/><s/>", "Only one root element is allowed", 1, 5},
      {"text<r/>", "Text is not allowed outside the root element", 1, 1},
      {"<r>\n  <a>\x01</a></r>", "Invalid character (code 1)", 2, 6},
      {std::string("<r>\0</r>", 8), "Invalid character (code 0)", 1, 4},
      {"<r><!-- x </r>", "Unterminated comment", 1, 4},
      {"<r><![CDATA[x</r>", "Unterminated CDATA section", 1, 4},
      {"<r/>\n<?xml version='1.0'?>", "The XML declaration is only allowed at the very start", 2, 1},
      {"<1r/>", "Name expected", 1, 2},
      {"<r></r >x", "Text is not allowed outside the root element", 1, 9},
      {"<r><!ELEMENT x></r>", "Markup declarations are only allowed in the document type declaration", 1, 4},
      {"<r/><!DOCTYPE r>", "The document type declaration is misplaced", 1, 5},
  };
  // Columns count characters, not bytes: the reference case expects column 6 although &#0; starts
  // at its eighth byte. Errors at the end of input point just past the last character, as "<r>"
  // does at column 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    try {
      TXMLDocument doc;
      doc.LoadXML(c.text);
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const EXMLParseError& e) {
      EXPECT_EQ(e.Reason(), c.reason);
      EXPECT_EQ(e.Line(), c.line);
      EXPECT_EQ(e.Column(), c.column);
      // what() must also carry the line, so the message alone locates the error.
      EXPECT_NE(std::string(e.what()).find("line " + std::to_string(c.line)), std::string::npos);
    }
  }
}

TEST(kcXMLdom, EntityDeclarationsAreRefused) {
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    laughs += " <!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">\n";
  }
  laughs += "]>\n<lolz>&lol9;</lolz>";
  TXMLDocument doc;
  try {
    doc.LoadXML(laughs);
    FAIL() << "entity declarations accepted";
  } catch (const EXMLParseError& e) {
    EXPECT_EQ(e.Reason(), "Entity declarations are not supported");
    EXPECT_EQ(e.Line(), 3);
  }
  // An external subset is never read, so its entities stay undefined.
  EXPECT_THROW(doc.LoadXML("<!DOCTYPE r SYSTEM \"r.dtd\"><r>&ext;</r>"), EXMLParseError);
}

TEST(kcXMLdom, NestingDepthIsLimited) {
  const auto nested = [](size_t aDepth) {
    std::string s;
    for (size_t i = 0; i < aDepth; ++i) s += "<a>";
    for (size_t i = 0; i < aDepth; ++i) s += "</a>";
    return s;
  };
  TXMLDocument doc;
  // Exactly kMaxDepth levels load. The error text names 1000, so this test relies on kMaxDepth
  // being 1000.
  EXPECT_NO_THROW(doc.LoadXML(nested(TXMLDocument::kMaxDepth)));
  try {
    doc.LoadXML(nested(100000));
    FAIL() << "100 000 levels accepted";
  } catch (const EXMLParseError& e) {
    EXPECT_EQ(e.Reason(), "Elements are nested deeper than 1000 levels");
    // Each <a> is three characters, so the 1001st start tag, the first one refused, begins at
    // column 3 × 1000 + 1 = 3001.
    EXPECT_EQ(e.Column(), 3 * 1000 + 1);
  }

  // A deep tree built in code serialises and frees without recursion.
  TXMLDocument built;
  TXMLNode* n = built.Node()->AppendElement("a");
  for (int i = 0; i < 100000; ++i) n = n->AppendElement("a");
  // The tree has 100001 elements. The innermost is written as <a/> (4 characters), and each of the
  // 100000 around it adds <a> and </a> (7 characters).
  EXPECT_EQ(built.XML().size(), 100000 * 7 + 4);
}

TEST(kcXMLdom, TruncatedAndDamagedInputNeverCrashes) {
  for (const auto& s : kctest::XMLSamples()) {
    SCOPED_TRACE(s.Name);
    // Every proper prefix, from empty to one character short, must parse or fail cleanly.
    for (size_t n = 0; n < s.Text.size(); ++n) ExpectParsesOrFails(s.Text.substr(0, n));
  }
  static const char kSpecialChars[] = "<>&\"'/?!-[]=;#x \0\xC3";
  // Subtracting one drops only the closing terminator, so the embedded NUL stays among the
  // replacement bytes.
  const std::string kSpecial(kSpecialChars, sizeof kSpecialChars - 1);
  // Every byte of one document replaced by characters that matter to the parser.
  const std::string base = kctest::XMLSamples()[1].Text + "<!--x-->";
  for (size_t i = 0; i < base.size(); ++i)
    for (const char c : kSpecial) {
      std::string t = base;
      t[i] = c;
      ExpectParsesOrFails(t);
    }
}

TEST(kcXMLdom, FailedLoadKeepsTheContent) {
  TXMLDocument doc;
  doc.LoadXML("<keep a=\"1\"/>");
  // A failed load leaves the earlier tree in place, so the old content is replaced only after a
  // parse succeeds.
  EXPECT_THROW(doc.LoadXML("<broken>"), EXMLParseError);
  EXPECT_EQ(doc.XML(), "<keep a=\"1\"/>");
}

TEST(kcXMLdom, ElementText) {
  TXMLDocument doc;
  doc.LoadXML("<r><v>a<![CDATA[b]]><!--c-->d</v><list><i/></list><empty/></r>");
  TXMLNode* r = doc.DocumentElement();
  TXMLNode* v = r->FindElement("v");
  // Text joins the text and CDATA children and skips the comment. SetText replaces those children
  // and keeps the comment, leaving two children.
  EXPECT_EQ(v->Text(), "abd");
  v->SetText("new");
  EXPECT_EQ(v->Text(), "new");
  EXPECT_EQ(v->ChildCount(), 2u);  // the comment stays
  EXPECT_EQ(r->FindElement("empty")->Text(), "");
  EXPECT_EQ(r->FindElement("empty")->ChildCount(), 0u);  // reading adds nothing

  // An element holding element children has no single text, and both reading and writing it throw
  // the same message.
  for (TXMLNode* holder : {r, r->FindElement("list")}) {
    SCOPED_TRACE(holder->NodeName());
    const std::string message = "Element \"" + holder->NodeName() + "\" does not contain a single text node";
    try {
      (void)holder->Text();
      ADD_FAILURE();
    } catch (const EXMLError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    try {
      holder->SetText("x");
      ADD_FAILURE();
    } catch (const EXMLError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  v->SetText("");
  // Setting empty text removes the text child, so v keeps only its comment.
  EXPECT_EQ(doc.XML(), "<r><v><!--c--></v><list><i/></list><empty/></r>");
}

TEST(kcXMLdom, BuildingRules) {
  TXMLDocument doc, other;
  TXMLNode* root = doc.Node()->AppendElement("root");
  // The document node takes one element and no text, and a node created by another document cannot
  // be attached.
  EXPECT_THROW(doc.Node()->AppendElement("second"), EXMLError);
  EXPECT_THROW(doc.Node()->AppendChild(doc.CreateTextNode("x")), EXMLError);
  EXPECT_THROW(root->AppendChild(other.CreateElement("foreign")), EXMLError);
  for (const char* bad : {"", "1a", "a b", "a<", "-a", "a&b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsXMLName(bad));
    EXPECT_THROW(root->AppendElement(bad), EXMLError);
    EXPECT_THROW(root->SetAttribute(bad, "v"), EXMLError);
  }
  for (const char* good : {"a", "_a", "ns:a", "a-b.c1", "\xC3\xA9t\xC3\xA9"}) EXPECT_TRUE(IsXMLName(good)) << good;
  TXMLNode* text = root->AppendChild(doc.CreateTextNode("t"));
  EXPECT_THROW(text->AppendElement("x"), EXMLError);
  EXPECT_THROW(text->SetAttribute("x", "1"), EXMLError);
  EXPECT_THROW(root->SetNodeValue("x"), EXMLError);

  root->SetAttribute("a", "1");
  root->SetAttribute("b", "2");
  // Setting an existing attribute keeps its place, so a stays first and takes its new value.
  root->SetAttribute("a", "3");
  EXPECT_EQ(root->AttributeAt(0).second, "3");
  EXPECT_TRUE(root->RemoveAttribute("a"));
  EXPECT_FALSE(root->HasAttribute("a"));
  EXPECT_EQ(root->Attribute("missing"), "");

  TXMLNode* ns = root->AppendElement("x:item");
  EXPECT_EQ(ns->LocalName(), "item");
  // FindElement matches either the qualified or the local name, and it is case-sensitive.
  EXPECT_EQ(root->FindElement("item"), ns);
  EXPECT_EQ(root->FindElement("x:item"), ns);
  EXPECT_EQ(root->FindElement("Item"), nullptr);
  // RemoveChild hands the node back detached, with no parent, and it no longer turns up in
  // searches.
  auto detached = root->RemoveChild(ns);
  EXPECT_EQ(detached->ParentNode(), nullptr);
  EXPECT_EQ(root->FindElement("item"), nullptr);
}

TEST(kcXMLdom, SerialisedForms) {
  TXMLDocument doc;
  TXMLNode* root = doc.Node()->AppendElement("root");
  root->SetAttribute("q", "a\"b<c>&\n\td");
  TXMLNode* sub = root->AppendElement("Computer");
  sub->AppendElement("name")->SetText("a&b<c>\r]]>");
  sub->AppendElement("blank")->SetText("\n ");
  root->AppendChild(doc.CreateComment("a---b-"));
  root->AppendChild(doc.CreateProcessingInstruction("pi", "d?>e"));
  TXMLNode* mixed = root->AppendElement("mixed");
  mixed->SetText("t");
  mixed->AppendElement("in");
  mixed->AppendChild(doc.CreateCDataSection("x]]>y"));
  // Each form is written so that its text survives reloading. In attributes, the quote, < > & and
  // newline and tab become references. In text, CR becomes &#xD; and > is always escaped, which
  // breaks up ]]>. Whitespace-only text is written entirely as references so loading does not drop
  // it. A blank is inserted into -- in a comment and into ?> in a processing instruction, and ]]>
  // splits a CDATA section in two.
  const std::string compact =
      "<root q=\"a&quot;b&lt;c&gt;&amp;&#xA;&#x9;d\"><Computer><name>a&amp;b&lt;c&gt;&#xD;]]&gt;</name>"
      "<blank>&#xA;&#x20;</blank></Computer><!--a- - -b- --><?pi d? >e?>"
      "<mixed>t<in/><![CDATA[x]]]]><![CDATA[>y]]></mixed></root>";
  EXPECT_EQ(doc.XML(), compact);

  doc.SetAutoIndent(true);
  // With indentation, each child goes on its own line with two blanks per level. Mixed content
  // stays on one line, so no blanks are added to its text.
  EXPECT_EQ(doc.XML(),
            "<root q=\"a&quot;b&lt;c&gt;&amp;&#xA;&#x9;d\">\n"
            "  <Computer>\n"
            "    <name>a&amp;b&lt;c&gt;&#xD;]]&gt;</name>\n"
            "    <blank>&#xA;&#x20;</blank>\n"
            "  </Computer>\n"
            "  <!--a- - -b- -->\n"
            "  <?pi d? >e?>\n"
            "  <mixed>t<in/><![CDATA[x]]]]><![CDATA[>y]]></mixed>\n"
            "</root>");

  // The texts come back as they were set.
  TXMLDocument back;
  back.LoadXML(doc.XML());
  const TXMLNode* c = back.DocumentElement()->FindElement("Computer");
  EXPECT_EQ(back.DocumentElement()->Attribute("q"), "a\"b<c>&\n\td");
  EXPECT_EQ(c->FindElement("name")->Text(), "a&b<c>\r]]>");
  EXPECT_EQ(c->FindElement("blank")->Text(), "\n ");
  const TXMLNode* m = back.DocumentElement()->FindElement("mixed");
  ASSERT_EQ(m->ChildCount(), 4u);  // "]]>" splits the CDATA section in two
  EXPECT_EQ(m->ChildAt(2)->NodeValue() + m->ChildAt(3)->NodeValue(), "x]]>y");
}

TEST(kcXMLdom, PreservedWhiteSpaceRoundTrips) {
  const std::string text = "<?xml version=\"1.0\"?><r>\n  <a> </a>\n  <b/>\n</r>";
  TXMLDocument doc;
  // With white space preserved, the blank text and the line breaks between elements remain nodes,
  // and the output matches the input exactly.
  doc.SetPreserveWhiteSpace(true);
  doc.LoadXML(text);
  EXPECT_EQ(doc.DocumentElement()->FindElement("a")->Text(), " ");
  EXPECT_EQ(doc.XML(), text);

  TXMLDocument dropped;
  dropped.LoadXML(text);
  // By default whitespace-only text is dropped, so r keeps only a and b, and the emptied a is
  // written as <a/>.
  EXPECT_EQ(dropped.DocumentElement()->ChildCount(), 2u);
  EXPECT_EQ(dropped.XML(), "<?xml version=\"1.0\"?><r><a/><b/></r>");
}
