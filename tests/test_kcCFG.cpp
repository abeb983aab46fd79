/*
 * Tests the TCFG settings store, a key and value document kept as XML, along with its float text
 * conversion, its list join and split, and its hex, plain-file and scrambled-file forms. Each test
 * builds a fresh TCFG and drives it through key paths, values, attributes, lists or loads and
 * saves. It then compares either the XML text or the values read back. Changes write a time into
 * the root's "changed" attribute, so the helpers below strip or read that attribute to keep the
 * comparisons free of the clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "kcCFG.h"
#include "kcSystemClock.h"
#include "kcTools.h"
#include "kcXMLutils.h"

namespace {

// The XML text without the root's "changed" attribute, which holds the time.
std::string Unstamped(const TCFG& aCFG) {
  // Reparses the store's XML into a separate document, so removing the stamp leaves the store
  // itself untouched; auto-indent gives the same indented layout the expected texts use.
  TXMLDocument copy;
  copy.SetAutoIndent(true);
  copy.LoadXML(aCFG.XML());
  copy.DocumentElement()->RemoveAttribute("changed");
  return copy.XML();
}

// Returns the raw stamp text, which tests either embed in an expected XML text or parse as a day
// count.
std::string Changed(const TCFG& aCFG) { return aCFG.Root()->Attribute("changed"); }

}  // namespace

// The expected texts show at most 15 significant digits and E notation at the extremes: 1e15
// becomes "1E15", 0.0001 stays "0.0001", but 0.00001 becomes "1E-5". Every text must also parse
// back to what std::stod reads.
TEST(kcCFG, FloatTexts) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {43808.9375, "43808.9375"},
      {static_cast<double>(0.1f), "0.100000001490116"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.333333333333333"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {1.5e-7, "1.5E-7"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {-1e20, "-1E20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FloatToStr(c.value), c.text);
    // Starts at -1 so that a parse reporting success without storing a result fails the
    // comparison.
    double back = -1;
    EXPECT_TRUE(TryStrToFloat(c.text, back));
    EXPECT_DOUBLE_EQ(back, std::stod(c.text));
  }
  // Holds 7 through every rejected text, including a comma decimal, hex, INF and NAN, an overflow
  // and an inner space; the check below proves a failed parse never writes.
  double v = 7;
  for (const char* bad : {"", "abc", "1,5", "1e", ".", "0x10", "INF", "NAN", "1e999", "1 2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(TryStrToFloat(bad, v));
  }
  EXPECT_EQ(v, 7);
  // Surrounding spaces, a plus sign and a missing integer part are all accepted.
  EXPECT_TRUE(TryStrToFloat(" +.5 ", v));
  EXPECT_EQ(v, 0.5);
}

// KeyNode creates any missing elements along the path. Both "/" and "\\" separate parts, and empty
// parts and spaces around parts are dropped, so each spelling reaches one node, while an empty
// path gives the root. Names are case sensitive here: "computer" becomes a new sibling, and a name
// with an inner space throws EXMLError.
TEST(kcCFG, KeyPaths) {
  TCFG cfg;
  TXMLNode* name = cfg.KeyNode("Computer/Sub/Name");
  for (const char* key : {"Computer\\Sub/ Name ", "/Computer//Sub/Name/", " Computer / Sub \\ Name"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(cfg.KeyNode(key), name);
  }
  for (const char* key : {"", "//", " / \\ "}) EXPECT_EQ(cfg.KeyNode(key), cfg.Root()) << key;
  EXPECT_NE(cfg.KeyNode("computer"), cfg.KeyNode("Computer"));
  EXPECT_THROW(cfg.KeyNode("bad name"), EXMLError);
  // Creating key nodes alone adds no "changed" stamp, which is why the exact XML can be compared.
  EXPECT_EQ(cfg.XML(),
            "<root>\n  <Computer>\n    <Sub>\n      <Name/>\n    </Sub>\n  </Computer>\n  <computer/>\n</root>");
}

TEST(kcCFG, Values) {
  TCFG cfg;
  cfg.SetValue("Computer", "Name", "  PC-01  ");
  EXPECT_EQ(cfg.GetValue("Computer", "name", ""), "PC-01");  // names read without letter case
  cfg.SetValue("Computer", "name", "x");                     // and written with it
  EXPECT_EQ(Unstamped(cfg), "<root>\n  <Computer>\n    <Name>PC-01</Name>\n    <name>x</name>\n  </Computer>\n</root>");

  cfg.SetValue("Computer", "amp", "Windows 10 & more");
  // Stored text writes each space as "%20;" and escapes the ampersand twice, so the raw XML holds
  // "&amp;amp;"; GetValue undoes both.
  EXPECT_NE(cfg.XML().find("<amp>Windows%20;10%20;&amp;amp;%20;more</amp>"), std::string::npos);
  EXPECT_EQ(cfg.GetValue("Computer", "amp", ""), "Windows 10 & more");

  // Typed setters store text: the float goes through double and gives the 15-digit text of 0.1f,
  // the date-time gives its day count 43808.9375 (the .9375 fraction is 22.5 of 24 hours), and the
  // bool gives "1".
  cfg.SetValue("T", "f", 0.1f);
  cfg.SetValue("T", "d", EncodeDateTime(2019, 12, 9, 22, 30, 0));
  cfg.SetValue("T", "i", -42);
  cfg.SetValue("T", "b", true);
  cfg.SetValue("T", "s", "true");
  const TXMLNode* t = cfg.KeyNode("T");
  EXPECT_EQ(t->FindElement("f")->Text(), "0.100000001490116");
  EXPECT_EQ(t->FindElement("d")->Text(), "43808.9375");
  EXPECT_EQ(t->FindElement("i")->Text(), "-42");
  EXPECT_EQ(t->FindElement("b")->Text(), "1");
  // The 15-digit text rounds back to exactly 0.1f.
  EXPECT_EQ(cfg.GetValue("T", "f", 9.0f), 0.1f);
  EXPECT_EQ(cfg.GetValue("T", "d", 0.0), 43808.9375);
  EXPECT_EQ(cfg.GetValue("T", "i", 5), -42);
  EXPECT_TRUE(cfg.GetValue("T", "b", false));
  EXPECT_FALSE(cfg.GetValue("T", "s", true));  // only "1" is true
  // Texts that do not convert give the default.
  EXPECT_EQ(cfg.GetValue("T", "s", 5), 5);
  EXPECT_EQ(cfg.GetValue("T", "s", 2.5f), 2.5f);
  EXPECT_EQ(cfg.GetValue("T", "s", 3.25), 3.25);
  cfg.SetValue("T", "big", "1e300");
  // "1e300" parses as a double but is beyond float range, so the float getter falls back to its
  // default.
  EXPECT_EQ(cfg.GetValue("T", "big", 1.5f), 1.5f);

  // A value element that holds elements cannot be read or written.
  cfg.KeyNode("Computer/holder/inner");
  // "holder" now contains the element "inner", so both reading and writing it as a value throw.
  EXPECT_THROW(cfg.GetValue("Computer", "holder", ""), EXMLError);
  EXPECT_THROW(cfg.SetValue("Computer", "holder", "x"), EXMLError);
}

// Reading a missing value returns the default untouched, surrounding spaces included, but still
// creates the key path. An element with no text also gives the default. With auto-save off,
// nothing is written and Changed() stays 0.
TEST(kcCFG, MissingValuesAndAutoSave) {
  TCFG cfg;
  EXPECT_EQ(cfg.GetValue("Folder", "Temp", " dflt "), " dflt ");
  EXPECT_EQ(cfg.XML(), "<root>\n  <Folder/>\n</root>");  // only the key path
  cfg.KeyNode("Folder")->AppendElement("Empty");
  EXPECT_EQ(cfg.GetValue("Folder", "Empty", "d"), "d");
  EXPECT_EQ(cfg.Changed(), 0);

  // With auto-save on, the missing value's default is written, trimmed, as the second read with
  // another default shows. Changed() then holds a whole-second stamp between the two readings;
  // numeric defaults are written too.
  cfg.SetAutoSave(true);
  const int64_t before = std::stoll(XMLChangeStamp(LocalWallClock()));
  EXPECT_EQ(cfg.GetValue("Folder", "Temp", " dflt "), " dflt ");
  const int64_t after = std::stoll(XMLChangeStamp(LocalWallClock()));
  EXPECT_EQ(cfg.GetValue("Folder", "Temp", "other"), "dflt");
  // The default went in with the utilities' stamp: whole seconds.
  EXPECT_GE(cfg.Changed(), before);
  EXPECT_LE(cfg.Changed(), after);
  EXPECT_EQ(cfg.GetValue("Folder", "Num", 7), 7);
  EXPECT_EQ(cfg.KeyNode("Folder")->FindElement("Num")->Text(), "7");

  // Every change operation leaves the store's own stamp: a fractional day count.
  ASSERT_NE(Clock, nullptr);
  const TDateTime t0 = Clock->UTC();
  cfg.SetValue("Folder", "Temp", "x");
  const TDateTime t1 = Clock->UTC();
  // After SetValue, Changed() reads 0, while the root's "changed" attribute holds a fractional UTC
  // day count.
  EXPECT_EQ(cfg.Changed(), 0);
  double stamp = 0;
  ASSERT_TRUE(TryStrToFloat(Changed(cfg), stamp));
  EXPECT_GE(stamp, t0 - kcOneMilliSecond);  // through 15 significant digits
  EXPECT_LE(stamp, t1 + kcOneMilliSecond);
}

// With force-default off, a missing attribute gives "" for a string rather than the default, gives
// the default for numbers and false for bool, and adds neither an attribute nor a stamp.
TEST(kcCFG, Attributes) {
  TCFG cfg;
  cfg.SetForceDefault(false);
  EXPECT_EQ(cfg.GetAttr("K", "s", "d"), "");
  EXPECT_EQ(cfg.GetAttr("K", "i", 7), 7);
  EXPECT_EQ(cfg.GetAttr("K", "f", 1.5f), 1.5f);
  EXPECT_EQ(cfg.GetAttr("K", "t", 2.25), 2.25);
  EXPECT_FALSE(cfg.GetAttr("K", "b", true));
  EXPECT_EQ(cfg.KeyNode("K")->AttributeCount(), 0u);
  EXPECT_FALSE(cfg.Root()->HasAttribute("changed"));

  // With force-default on, a missing attribute gets its default written (strings trimmed) and
  // returned; a later call with another default returns the stored -3.
  cfg.SetForceDefault(true);
  EXPECT_EQ(cfg.GetAttr("K", "s", "  d  "), "d");
  EXPECT_TRUE(cfg.GetAttr("K", "b", true));
  EXPECT_EQ(cfg.GetAttr("K", "i", -3), -3);
  EXPECT_EQ(cfg.GetAttr("K", "i", 99), -3);
  const TXMLNode* k = cfg.KeyNode("K");
  EXPECT_EQ(k->Attribute("s"), "d");
  EXPECT_EQ(k->Attribute("b"), "1");
  EXPECT_EQ(k->Attribute("i"), "-3");

  // Whitespace is trimmed to an empty attribute, and an existing empty attribute reads as ""
  // rather than the default.
  cfg.SetAttr("K", "empty", "   ");
  EXPECT_EQ(cfg.GetAttr("K", "empty", "d"), "");
  cfg.SetAttr("K", "f", 0.1f);
  EXPECT_EQ(k->Attribute("f"), "0.100000001490116");
  cfg.SetAttr("K", "amp", "a & b");
  // Attributes use the same space and ampersand escaping as values.
  EXPECT_NE(cfg.XML().find("amp=\"a%20;&amp;amp;%20;b\""), std::string::npos);
  EXPECT_EQ(cfg.GetAttr("K", "amp", ""), "a & b");
  EXPECT_THROW(cfg.SetAttr("K", "bad name", "x"), EXMLError);
}

// EnsureValue with empty text adds nothing, but whitespace creates an element with empty text.
// Once the element exists, later calls of any type leave it alone. EnsureAttr creates even an
// empty attribute and never overwrites one.
TEST(kcCFG, Ensure) {
  TCFG cfg;
  cfg.EnsureValue("K", "v", "");
  EXPECT_EQ(cfg.KeyNode("K")->ChildCount(), 0u);
  cfg.EnsureValue("K", "v", "  ");
  ASSERT_NE(cfg.KeyNode("K")->FindElement("v"), nullptr);
  EXPECT_EQ(cfg.KeyNode("K")->FindElement("v")->Text(), "");
  cfg.EnsureValue("K", "v", "first");
  cfg.EnsureValue("K", "v", "second");
  cfg.EnsureValue("K", "v", 5);
  EXPECT_EQ(cfg.GetValue("K", "v", ""), "first");

  cfg.EnsureAttr("K", "a", "");
  EXPECT_TRUE(cfg.KeyNode("K")->HasAttribute("a"));
  cfg.EnsureAttr("K", "a", "x");
  EXPECT_EQ(cfg.KeyNode("K")->Attribute("a"), "");
  cfg.EnsureAttr("K", "n", 12);
  EXPECT_EQ(cfg.KeyNode("K")->Attribute("n"), "12");
}

// The cases show the list form: items are separated by byte 0x1E, and internal quotes are doubled.
// An item is quoted when it holds a quote or the separator, is a lone empty item, or sits at an
// end where trimming would shorten or drop it; "a", "", "b" leaves the middle item bare.
TEST(kcCFG, ListForm) {
  struct Case {
    TCFGList items;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{"a", "b c"}, "a\x1E" "b c"},
      {{"say \"hi\"", "x\x1Ey"}, "\"say \"\"hi\"\"\"\x1E\"x\x1Ey\""},
      {{"a", "", "b"}, "a\x1E\x1E" "b"},
      // Items at the ends that trimming would shorten are quoted.
      {{"a", ""}, "a\x1E\"\""},
      {{"", "a"}, "\"\"\x1E" "a"},
      {{" a", "b "}, "\" a\"\x1E\"b \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CFGJoinList(c.items), c.text);
    EXPECT_EQ(CFGSplitList(c.text), c.items);
    TCFG cfg;
    cfg.SetValue("L", "v", c.items);
    cfg.SetAttr("L", "a", c.items);
    // Starts non-empty so GetList must replace the contents rather than append to them.
    TCFGList back{"old"};
    cfg.GetList("L", "v", back);
    EXPECT_EQ(back, c.items);
    EXPECT_EQ(cfg.GetAttr("L", "a"), c.items);
  }
  // Unquoted joins from other writers read the same way.
  EXPECT_EQ(CFGSplitList("a\x1E"), (TCFGList{"a", ""}));
  EXPECT_EQ(CFGSplitList("\x1E"), (TCFGList{"", ""}));
  // A quoted part and the bare text after it join into one item, and an unclosed quote runs to the
  // end.
  EXPECT_EQ(CFGSplitList("\"a\"b\x1E" "c"), (TCFGList{"ab", "c"}));
  EXPECT_EQ(CFGSplitList("\"open"), (TCFGList{"open"}));

  TCFG cfg;
  // In the stored join, quotes appear as "&amp;quot;" and the separator as "#1E;", and the second
  // EnsureValue leaves "v" unchanged.
  cfg.EnsureValue("L", "v", TCFGList{" x ", " ", "y"});
  cfg.EnsureValue("L", "v", TCFGList{"other"});
  EXPECT_EQ(cfg.XML(),
            "<root changed=\"" + Changed(cfg) +
                "\">\n  <L>\n    <string>x</string>\n    <string>y</string>\n    <v>&amp;quot;%20;x%20;&amp;quot;#1E;%20;#1E;y</v>\n"
                "    <string>other</string>\n  </L>\n</root>");
}

// AsText is the uppercase hex of the XML text: "<a/>" gives 3C 61 2F 3E. SetXML stamps the root,
// so the stamp is removed before comparing.
TEST(kcCFG, TextForms) {
  TCFG cfg;
  cfg.SetXML("<a/>");
  EXPECT_NE(Changed(cfg), "");
  cfg.Root()->RemoveAttribute("changed");
  EXPECT_EQ(cfg.AsText(), "3C612F3E");

  cfg.SetValue("K", "v", "\xE2\x82\xAC \xC3\xA9");  // beyond code 255, and within
  const std::string hex = cfg.AsText();
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The character within code 255 appears as the single byte E9, yet reloading restores the UTF-8
  // text.
  EXPECT_NE(hex.find("E9"), std::string::npos);
  TCFG other;
  other.SetAsText(hex);
  EXPECT_EQ(other.GetValue("K", "v", ""), "\xE2\x82\xAC \xC3\xA9");
  // SetAsText replaces the whole document, including the root's name.
  EXPECT_EQ(other.Root()->NodeName(), "a");

  // A text that gives no document resets the store to an empty, freshly stamped root;
  // whitespace-only XML does the same.
  other.SetAsText("3C6");
  EXPECT_EQ(Unstamped(other), "<root/>");
  EXPECT_NE(Changed(other), "");
  other.SetXML("  ");
  EXPECT_EQ(Unstamped(other), "<root/>");

  // A failed parse leaves the document as it was.
  const std::string kept = cfg.XML();
  EXPECT_THROW(cfg.SetXML("<broken>"), EXMLParseError);
  EXPECT_THROW(cfg.SetAsText("3C61ZZ2F3E"), EXMLParseError);  // "ZZ" is code 0
  EXPECT_EQ(cfg.XML(), kept);
}

// Without a root "UTC" attribute, UTC() gives the current wall-clock time; a parsable attribute is
// returned as is, and an unparsable one gives 0.
TEST(kcCFG, UTC) {
  TCFG cfg;
  const TDateTime before = LocalWallClock();
  const TDateTime now = cfg.UTC();
  EXPECT_GE(now, before);
  EXPECT_LE(now, LocalWallClock());
  cfg.Root()->SetAttribute("UTC", "43808.9375");
  EXPECT_EQ(cfg.UTC(), 43808.9375);
  cfg.Root()->SetAttribute("UTC", "soon");
  EXPECT_EQ(cfg.UTC(), 0);
}

TEST(kcCFG, Files) {
  kctest::TTempDir dir;
  const std::string plain = (dir / "plain.cfg").string(), scrambled = (dir / "scrambled.cfg").string();
  TCFG cfg;
  cfg.SetValue("Computer", "name", "PC & 01");
  cfg.SetAttr("Computer", "euro", "\xE2\x82\xAC \xF0\x9F\x98\x80");
  cfg.SaveAs(plain);
  EXPECT_EQ(cfg.FileName(), plain);
  const std::string bytes = kctest::ReadFile(plain);
  EXPECT_TRUE(bytes.starts_with("<root changed=\"")) << bytes;
  EXPECT_TRUE(bytes.ends_with("</root>\r\n")) << bytes;
  // After every CRLF is removed, no lone CR or LF may remain, so lines end only in CRLF.
  EXPECT_EQ(StringReplaceAll(bytes, "\r\n", "").find_first_of("\r\n"), std::string::npos) << bytes;

  cfg.SaveAs(scrambled, true);
  const std::string sbytes = kctest::ReadFile(scrambled);
  ASSERT_FALSE(sbytes.empty());
  // The scrambled form starts with "~" and hides element names.
  EXPECT_EQ(sbytes[0], '~');
  EXPECT_EQ(sbytes.find("Computer"), std::string::npos);

  for (const std::string& file : {plain, scrambled}) {
    SCOPED_TRACE(file);
    TCFG back;
    back.LoadFromFile(file);
    EXPECT_EQ(back.FileName(), file);
    EXPECT_EQ(back.XML(), cfg.XML());
    EXPECT_EQ(back.GetAttr("Computer", "euro", ""), "\xE2\x82\xAC \xF0\x9F\x98\x80");
  }

  // A missing file empties the root and keeps the file name; Save then writes the empty root there.
  TCFG reload;
  reload.LoadFromFile(plain);
  reload.LoadFromFile((dir / "missing.cfg").string());
  EXPECT_EQ(reload.XML(), "<root/>");
  EXPECT_EQ(reload.FileName(), plain);
  reload.Save();
  EXPECT_EQ(kctest::ReadFile(plain), "<root/>\r\n");

  // A leading "~" always means scrambled, even before plain XML.
  const std::string tilde = (dir / "tilde.cfg").string();
  kctest::WriteFile(tilde, "~<root/>");
  TCFG bad;
  bad.SetValue("K", "v", "x");
  // The failed load still records the file name and empties the document.
  EXPECT_THROW(bad.LoadFromFile(tilde), EXMLParseError);
  EXPECT_EQ(bad.FileName(), tilde);
  EXPECT_EQ(Unstamped(bad), "<root/>");

  TCFG unnamed;
  // Save with no file name throws EKCError, and so does SaveAs into a folder that does not exist.
  EXPECT_THROW(unnamed.Save(), EKCError);
  EXPECT_THROW(unnamed.SaveAs((dir / "no" / "such" / "folder.cfg").string()), EKCError);
}

TEST(kcCFG, NeverSavesWhatItCannotLoad) {
  kctest::TTempDir dir;
  const std::string plain = (dir / "plain.cfg").string(), scrambled = (dir / "scrambled.cfg").string();
  // Names the file, AsText and the scrambled form all keep: Latin letters.
  TCFG cfg;
  cfg.SetValue("Caf\xC3\xA9/\xC3\x9Cnter", "na\xC3\xAFve", "\xCE\xA9 \x01 \xC3\xA9");
  cfg.SetAttr("Caf\xC3\xA9", "\xC3\xA0", "\xF0\x9F\x98\x80");
  cfg.SaveAs(plain);
  cfg.SaveAs(scrambled, true);
  // The empty name stands for the AsText round trip.
  for (const std::string& file : {plain, scrambled, std::string()}) {
    SCOPED_TRACE(file);
    TCFG back;
    if (file.empty()) {
      back.SetAsText(cfg.AsText());  // stamps the document anew
      EXPECT_EQ(Unstamped(back), Unstamped(cfg));
    } else {
      back.LoadFromFile(file);
      EXPECT_EQ(back.XML(), cfg.XML());
    }
  }

  // A name beyond them, or U+0000 in a value, is refused when it is set.
  const std::string omega = "\xCE\xA9mega";
  const std::string before = cfg.XML();
  EXPECT_THROW(cfg.SetValue(omega, "v", "1"), EKCBadRequest);
  EXPECT_THROW(cfg.SetValue("K", omega, "1"), EKCBadRequest);
  EXPECT_THROW(cfg.SetAttr("K", omega, "1"), EKCBadRequest);
  EXPECT_THROW(cfg.SetValue("K", "v", std::string("a\0b", 3)), EKCBadRequest);
  EXPECT_THROW(cfg.EnsureAttr("K", "a", std::string(1, '\0')), EKCBadRequest);
  // The rejected calls must leave the document as it was apart from its stamp, so both sides are
  // reparsed and compared unstamped.
  EXPECT_EQ(Unstamped(cfg), [&] {
    TCFG c;
    c.SetXML(before);
    return Unstamped(c);
  }());

  // Such a name put in another way is refused at the save, and no file is written.
  TCFG other;
  other.SetXML("<root><" + omega + ">1</" + omega + "></root>");
  const std::string refused = (dir / "refused.cfg").string();
  // SetXML accepted the name, but the scrambled save refuses it.
  EXPECT_THROW(other.SaveAs(refused, true), EKCError);
  EXPECT_FALSE(std::filesystem::exists(refused));
}
