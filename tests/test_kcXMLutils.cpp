/*
 * Tests the helpers that keep values in an XML tree: they escape texts through the HTMLPairs table
 * and then XML-escape them again, look elements up by name without regard to letter case, and
 * parse typed attributes, falling back to a default. Most tests start from the fixture's fresh
 * root and its "Computer" child. Writes also stamp the root with a "changed" time. Readers and
 * writers may run at once on different threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kcTools.h"
#include "kcXMLutils.h"

namespace {

// A document with a root and one element below it.
struct kcXMLutilsDoc : ::testing::Test {
  // Each test gets a new document, so attributes and children never carry over between tests.
  TXMLDocumentPtr Doc = XMLCreateDocument("root");
  TXMLNode* Root = Doc->DocumentElement();
  // Passing true creates "Computer" as the only child of the root, because a fresh root has no
  // children to find.
  TXMLNode* Key = XMLFindChild(Root, "Computer", true);
};

}  // namespace

TEST(kcXMLutils, EscapingTable) {
  // The table has exactly 40 rows; the index checks below depend on this order.
  ASSERT_EQ(std::size(HTMLPairs), 40u);
  EXPECT_EQ(HTMLPairs[10].A, "\n");
  EXPECT_EQ(HTMLPairs[10].B, "#0A;");
  // Row 0 holds a single NUL byte, so it is compared as a string_view of length 1; a plain literal
  // would stop at the NUL and compare as empty.
  EXPECT_EQ(HTMLPairs[0].A, std::string_view("\0", 1));
  EXPECT_EQ(HTMLPairs[39].B, "&trade;");

  struct Case {
    std::string plain, escaped;
  } cases[] = {
      {"Windows 10", "Windows%20;10"},
      {"a&b", "a&amp;b"},
      {"<>\"'", "&lt;&gt;&quot;&apos;"},
      {"l1\r\nl2\t", "l1#0D;#0A;l2#09;"},
      {std::string("\0\x1F", 2), "#00;#1F;"},
      {"\xC2\xA9 \xC2\xAE", "&copy;%20;&trade;"},
      {"plain-text_1.0", "plain-text_1.0"},
  };
  // Each case must hold in both directions, so HTMLDecode exactly undoes HTMLEncode for these
  // inputs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(HTMLEncode(c.plain), c.escaped);
    EXPECT_EQ(HTMLDecode(c.escaped), c.plain);
  }
  // Decoding ignores letter case and runs the rows in order, so an escaped
  // ampersand followed by an escape name decodes twice.
  EXPECT_EQ(HTMLDecode("#0a;&AMP;&Lt;&COPY;%20;"), "\n&<\xC2\xA9 ");
  // "&amp;lt;" first becomes "&lt;" through the ampersand row, and a later row turns that into
  // "<", so the ampersand row comes before the "&lt;" row.
  EXPECT_EQ(HTMLDecode("&amp;lt;"), "<");
  // Without the closing semicolon no row matches, and the text stays as it is.
  EXPECT_EQ(HTMLDecode("#0A"), "#0A");
}

TEST(kcXMLutils, CreateDocument) {
  // An empty name or one made only of blanks falls back to "root".
  for (const char* name : {"  ", "", "\t"}) EXPECT_EQ(XMLCreateDocument(name)->DocumentElement()->NodeName(), "root");
  EXPECT_EQ(XMLCreateDocument(" cfg ")->DocumentElement()->NodeName(), "cfg");
  // The name is trimmed, but a space inside it makes it invalid, and creation throws instead of
  // returning a document.
  EXPECT_THROW(XMLCreateDocument("no good"), EXMLError);

  auto doc = XMLCreateDocument("root");
  TXMLNode* c = XMLFindChild(doc->DocumentElement(), "Computer", true);
  c->AppendElement("name")->SetText("PC-01");
  c->AppendElement("cpu");
  // XML() writes no declaration, indents by two spaces per level and closes an empty element in
  // short form.
  EXPECT_EQ(doc->XML(), "<root>\n  <Computer>\n    <name>PC-01</name>\n    <cpu/>\n  </Computer>\n</root>");
}

TEST_F(kcXMLutilsDoc, StoredTextsAreEscapedTwice) {
  XMLWriteChild(Key, "v", "Windows 10 & more");
  XMLWriteAttr(Key, "a", "x&y");
  const std::string xml = Doc->XML();
  // "&" first becomes "&amp;" and a space becomes "%20;" through the table; the serialiser then
  // escapes the new ampersand again, giving "&amp;amp;".
  EXPECT_NE(xml.find("<v>Windows%20;10%20;&amp;amp;%20;more</v>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("a=\"x&amp;amp;y\""), std::string::npos) << xml;
  EXPECT_EQ(XMLGetChild(Key, "v", ""), "Windows 10 & more");
  EXPECT_EQ(XMLGetAttr(Key, "a", ""), "x&y");

  // Texts stored by other writers are decoded too.
  Key->AppendElement("raw")->SetText("&lt;#0A;x");
  // XMLGetChild decodes through the table even when the text was set directly by SetText.
  EXPECT_EQ(XMLGetChild(Key, "raw", ""), "<\nx");
}

TEST_F(kcXMLutilsDoc, ReadChild) {
  Key->AppendElement("Name")->SetText("  PC-01 ");
  Key->AppendElement("empty");
  Key->AppendElement("holder")->AppendElement("inner");
  std::string text = "untouched";
  // With a null parent, XMLReadChild returns false and leaves the output untouched. XMLReadAttr
  // behaves differently and clears it.
  EXPECT_FALSE(XMLReadChild(nullptr, "Name", "d", text));
  EXPECT_EQ(text, "untouched");

  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {{"name", "  PC-01 "}, {"NAME", "  PC-01 "}, {"missing", "dflt "}, {"empty", "dflt "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(XMLReadChild(Key, c.name, "dflt ", text));
    EXPECT_EQ(text, c.expected);
    // XMLReadChild gives the text untrimmed, while XMLGetChild trims it. An element that is
    // missing, or present with no text, yields the default.
    EXPECT_EQ(XMLGetChild(Key, c.name, "dflt "), Trim(c.expected));
  }
  // With a null parent, the default is returned as given, spaces included.
  EXPECT_EQ(XMLGetChild(nullptr, "x", " d "), " d ");
  EXPECT_EQ(Key->FindElement("empty")->ChildCount(), 0u);  // reading adds nothing
  try {
    XMLGetChild(Key, "holder", "");
    FAIL();
  } catch (const EXMLError& e) {
    // An element whose child is another element has no single text, so reading it throws rather
    // than returning the default.
    EXPECT_STREQ(e.what(), "Element \"holder\" does not contain a single text node");
  }
}

TEST_F(kcXMLutilsDoc, FindChild) {
  TXMLNode* name = Key->AppendElement("Name");
  EXPECT_EQ(XMLFindChild(Key, "nAmE", false), name);
  EXPECT_EQ(XMLFindChild(nullptr, "x", true), nullptr);
  EXPECT_EQ(XMLFindChild(Key, "other", false), nullptr);
  TXMLNode* other = XMLFindChild(Key, "other", true);
  EXPECT_EQ(other->ParentNode(), Key);
  // Lookup ignores letter case, so "OTHER" finds the element just created, and no duplicate is
  // added.
  EXPECT_EQ(XMLFindChild(Key, "OTHER", true), other);
  EXPECT_THROW(XMLFindChild(Key, "bad name", true), EXMLError);

  // Reading finds "Name" for "name"; writing matches exactly and adds a second element.
  XMLSetChild(Key, "name", "x");
  // The children are now Name, other and name, in that order.
  EXPECT_EQ(Key->ChildCount(), 3u);
  EXPECT_EQ(Key->ChildAt(2)->NodeName(), "name");
}

TEST_F(kcXMLutilsDoc, ReadAttr) {
  Key->SetAttribute("empty", "");
  Key->SetAttribute("padded", " v ");
  std::string text = "x";
  EXPECT_FALSE(XMLReadAttr(nullptr, "a", text));
  // With a null node, XMLReadAttr returns false and also empties the output.
  EXPECT_EQ(text, "");
  EXPECT_FALSE(XMLReadAttr(Key, "missing", text));
  EXPECT_TRUE(XMLReadAttr(Key, "padded", text));
  EXPECT_EQ(text, " v ");
  EXPECT_EQ(XMLGetAttr(Key, "padded", "d"), "v");
  // An attribute that is present but empty returns "", not the default.
  EXPECT_EQ(XMLGetAttr(Key, "empty", "d"), "");
  EXPECT_EQ(XMLGetAttr(Key, "missing", " d "), " d ");
  EXPECT_EQ(XMLGetAttr(Key, "Padded", "d"), "d");  // attribute names keep their case
}

TEST_F(kcXMLutilsDoc, TypedAttributes) {
  struct Case {
    const char* text;
    int32_t i32;
    int64_t i64;
    double f;
    bool b;
  } cases[] = {
      // defaults: 7, 8, 9.5, true
      {"42", 42, 42, 42.0, true},
      {"-3", -3, -3, -3.0, true},
      {"4294967296", 7, 4294967296LL, 4294967296.0, true},
      {" 2.5 ", 7, 8, 2.5, true},
      {"1e3", 7, 8, 1000.0, true},
      {"1", 1, 1, 1.0, true},
      {"0", 0, 0, 0.0, false},
      {" TRUE ", 7, 8, 9.5, true},
      {"false", 7, 8, 9.5, false},
      {"yes", 7, 8, 9.5, true},
      {"", 7, 8, 9.5, true},
      {"1,5", 7, 8, 9.5, true},
      {"NAN", 7, 8, 9.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Key->SetAttribute("v", c.text);
    // A value that does not parse, or does not fit, gives the default. For example, "4294967296"
    // is too large for int32 and yields 7, yet fits int64. " 2.5 " and "1e3" are read only as
    // floats, and "1,5" and "NAN" are rejected by all of them.
    EXPECT_EQ(XMLGetAttrInt(Key, "v", 7), c.i32);
    EXPECT_EQ(XMLGetAttrInt64(Key, "v", 8), c.i64);
    EXPECT_DOUBLE_EQ(XMLGetAttrFloat(Key, "v", 9.5), c.f);
    // Against a true default, only "0" and "false" give false. The other rows give true, whether
    // parsed or defaulted.
    EXPECT_EQ(XMLGetAttrBool(Key, "v", true), c.b);
  }
  EXPECT_FALSE(XMLGetAttrBool(Key, "missing", false));
  EXPECT_EQ(XMLGetAttrInt(nullptr, "v", 5), 5);

  struct FloatCase {
    double value;
    const char* text;
  } floats[] = {{3, "3.0"}, {2.5, "2.5"}, {1.0 / 3, "0.333333333333"}, {-0.5, "-0.5"}, {1e-13, "0.0"},
                {-1e-13, "0.0"}, {123456789.125, "123456789.125"}, {2.0 / 3, "0.666666666667"}};
  // Floats are rounded to at most 12 fraction digits, with trailing zeros dropped down to one. A
  // magnitude as small as ±1e-13 becomes "0.0", with no sign.
  for (const auto& f : floats) {
    SCOPED_TRACE(f.text);
    XMLSetAttrFloat(Key, "f", f.value);
    EXPECT_EQ(Key->Attribute("f"), f.text);
  }
  // The minimum int32 is written this way because the literal 2147483648 does not fit in an int.
  XMLSetAttrInt(Key, "i", -2147483647 - 1);
  EXPECT_EQ(Key->Attribute("i"), "-2147483648");
  XMLSetAttrInt64(Key, "i", 9000000000LL);
  EXPECT_EQ(Key->Attribute("i"), "9000000000");
  XMLSetAttrBool(Key, "b", true);
  EXPECT_EQ(Key->Attribute("b"), "1");
  XMLSetAttrBool(Key, "b", false);
  EXPECT_EQ(Key->Attribute("b"), "0");
  XMLSetAttr(Key, "s", "  trimmed  ");
  EXPECT_EQ(Key->Attribute("s"), "trimmed");
  // XMLSetChild returns the element it wrote, and its text is trimmed like attribute values.
  EXPECT_EQ(XMLSetChild(Key, "c", "  t  ")->Text(), "t");
}

TEST_F(kcXMLutilsDoc, WritesStampTheRoot) {
  EXPECT_EQ(XMLChangeStamp(EncodeDateTime(2019, 12, 10, 9, 30, 0)), "3785131800");
  // The stamp counts whole seconds, so one second plus 999 ms gives "1".
  EXPECT_EQ(XMLChangeStamp(EncodeDateTime(1899, 12, 30, 0, 0, 1, 999)), "1");

  const auto stampNow = [] { return std::stoll(XMLChangeStamp(LocalWallClock())); };
  const int64_t before = stampNow();
  XMLWriteAttr(Key, "a", "1");
  const int64_t after = stampNow();
  const int64_t stamp = XMLGetAttrInt64(Root, "changed", 0);
  // The stamp must fall between clock readings taken just before and just after the write.
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // Only the root is stamped, never the element that was written.
  EXPECT_FALSE(Key->HasAttribute("changed"));

  // The stamp is written before a write that then fails.
  Root->RemoveAttribute("changed");
  Key->AppendElement("holder")->AppendElement("inner");
  EXPECT_THROW(XMLWriteChild(Key, "holder", "x"), EXMLError);
  // The stamp was set even though the write threw. The failed write left "holder" with only its
  // "inner" child.
  EXPECT_TRUE(Root->HasAttribute("changed"));
  EXPECT_EQ(Key->FindElement("holder")->ChildCount(), 1u);
}

TEST_F(kcXMLutilsDoc, FailedWritesAreReported) {
  // An invalid attribute name must not pass for a stored value.
  EXPECT_THROW(XMLWriteAttr(Key, "bad name", "x"), EXMLError);
  EXPECT_THROW(XMLWriteChild(Key, "bad name", "x"), EXMLError);
  EXPECT_THROW(XMLWriteAttr(nullptr, "a", "x"), EXMLError);
  EXPECT_THROW(XMLWriteChild(nullptr, "a", "x"), EXMLError);
}

TEST_F(kcXMLutilsDoc, ReadersAndWritersShareTheLock) {
  XMLSetChild(Key, "v", "0");
  XMLSetAttr(Key, "a", "0");
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 1; i <= 2000; ++i) {
      XMLWriteChild(Key, "v", std::to_string(i % 10) + " value");
      XMLWriteAttr(Key, "a", std::to_string(i % 10) + " value");
    }
  });
  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const std::string v = XMLGetChild(Key, "v", "");
        const std::string a = XMLGetAttr(Key, "a", "");
        // Every value the writer stores is a digit followed by " value", which is 7 characters.
        // Any other length besides the starting "0" means a read saw an undecoded or half-written
        // text.
        if ((v != "0" && v.size() != 7) || (a != "0" && a.size() != 7)) bad = true;
      }
    });
  // All threads are joined before the flag is checked.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
}
