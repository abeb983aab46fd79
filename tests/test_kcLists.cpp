/*
 * Exercises SplitDelimited, which cuts UTF-8 text into items at a delimiter character with an
 * optional quote character, and TDelimList, a string list that converts to and from delimited text
 * and Base64. The tests pin how quotes open, close and double, that matching works on whole
 * characters, and that a list stops honouring quotes in SetDelimText once its text has been read.
 */
#include <gtest/gtest.h>

#include "kcBase64.h"
#include "kcLists.h"

namespace {

using Items = std::vector<std::string>;

// Each blank ends an item, so n blanks give n+1 items. A quote opens quoting only at the start of
// an item; an unclosed quote runs to the end of the text.
TEST(SplitDelimited, BlankSeparatedWithQuotes) {
  const struct {
    std::string Text;
    Items Expected;
  } cases[] = {
      {"", {}},
      {"XY \"12 34\" Z", {"XY", "12 34", "Z"}},
      {"a  b", {"a", "", "b"}},
      {"a ", {"a", ""}},
      {" ", {"", ""}},
      {"a\tb\r\nc d", {"a\tb\r\nc", "d"}},        // only the blank separates
      {"\"ab\"cd e", {"ab", "cd", "e"}},          // text after the closing quote is a further item
      {"\"ab\" ", {"ab", ""}},
      {"\"ab\"", {"ab"}},
      {"\"say \"\"hi\"\"\" x", {"say \"hi\"", "x"}},
      {"\"\"\"\"", {"\""}},
      {"\"open to the end", {"open to the end"}},
      {"\"", {""}},
      {"x\"y z\"", {"x\"y", "z\""}},              // a quote inside an item is ordinary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // Only the delimiter is passed, so the default quote character applies.
    EXPECT_EQ(SplitDelimited(c.Text, U' '), c.Expected);
  }
}

// Blank-separated label lines (the service's own collapsing of double blanks
// is checked in its suite, through the handler).
TEST(SplitDelimited, BlankSeparatedLines) {
  const struct {
    std::string Lines;
    Items Expected;
  } cases[] = {
      {"one two three", {"one", "two", "three"}},
      {"one  two", {"one", "", "two"}},
      {"one   two", {"one", "", "", "two"}},
      {"\"A-12 345\" Label", {"A-12 345", "Label"}},
      {"\"5\"\" disk\"", {"5\" disk"}},
      {"\"never closed and more", {"never closed and more"}},
      {"first\r\nsecond\r\nthird", {"first\r\nsecond\r\nthird"}},
      {" ", {"", ""}},
      {"a ", {"a", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Lines);
    EXPECT_EQ(SplitDelimited(c.Lines, U' '), c.Expected);
  }
}

TEST(SplitDelimited, WorksOnWholeCharacters) {
  // A delimiter and quote outside ASCII; bytes that are not UTF-8 pass unchanged.
  EXPECT_EQ(SplitDelimited("a\xE2\x82\xAC" "b\xFF\xE2\x82\xAC\xC2\xAB" "c\xE2\x82\xAC" "d\xC2\xAB", U'\u20AC', U'\u00AB'),
            (Items{"a", "b\xFF", "c\xE2\x82\xAC" "d"}));
  // std::nullopt switches quoting off, so the quotes stay in the items.
  EXPECT_EQ(SplitDelimited("\"a b\" c", U' ', std::nullopt), (Items{"\"a", "b\"", "c"}));
  // DefaultDelimChar is the '\x13' that a new TDelimList uses, as the next test shows. The
  // two-byte character before it is kept whole.
  EXPECT_EQ(SplitDelimited("\xC3\xA9\x13\x13x", DefaultDelimChar), (Items{"\xC3\xA9", "", "x"}));
}

TEST(DelimList, DelimitedTextRoundTrip) {
  TDelimList list;
  EXPECT_EQ(list.DelimChar(), U'\x13');
  EXPECT_EQ(list.DelimText(), "");
  list.Add("a");
  list.Add("b");
  EXPECT_EQ(list.DelimText(), "a\x13" "b");

  TDelimList one;
  one.Add("");
  EXPECT_EQ(one.DelimText(), "") << "one empty item reads like an empty list";
  one.SetDelimText(one.DelimText());
  EXPECT_TRUE(one.Empty());

  // A list may use any delimiter, here a comma given at construction.
  TDelimList commas(U',');
  commas.Add("x,y");
  commas.Add("z");
  commas.SetDelimText(commas.DelimText());
  EXPECT_EQ(commas.Items(), (Items{"x", "y", "z"})) << "items holding the delimiter are not quoted";

  commas.SetDelimChar(U';');
  commas.SetDelimText("p;q");
  EXPECT_EQ(commas.Items(), (Items{"p", "q"}));
}

// After DelimText or Base64Text has been called, SetDelimText takes quotes as ordinary characters.
TEST(DelimList, QuotingEndsOnceTheTextHasBeenRead) {
  TDelimList list(U' ');
  list.SetDelimText("\"a b\" c");
  EXPECT_EQ(list.Items(), (Items{"a b", "c"}));
  (void)list.DelimText();
  list.SetDelimText("\"a b\" c");
  EXPECT_EQ(list.Items(), (Items{"\"a", "b\"", "c"}));

  TDelimList viaBase64(U' ');
  (void)viaBase64.Base64Text();
  viaBase64.SetDelimText("\"a b\"");
  // Quoting is already off after Base64Text, so "\"a b\"" splits into two items.
  EXPECT_EQ(viaBase64.Count(), 2u);
}

TEST(DelimList, Base64Text) {
  TDelimList list(U'|');
  list.Add("caf\xC3\xA9");
  list.Add(std::string(60, 'x'));
  const std::string coded = list.Base64Text();
  EXPECT_EQ(coded, Base64Coder->Encode(list.DelimText()));
  // The encoded text of this long list holds "\r\n" line breaks.
  EXPECT_NE(coded.find("\r\n"), std::string::npos);

  TDelimList back(U'|');
  back.SetBase64Text(coded);
  EXPECT_EQ(back.Items(), list.Items());
  // Empty Base64 text yields an empty list.
  back.SetBase64Text("");
  EXPECT_TRUE(back.Empty());
}

TEST(DelimList, ListOperations) {
  TDelimList list;
  list.Add("Label");
  list.Add("other");
  list.Insert(0, "first");
  // Contains and IndexOf compare regardless of case but need the whole item, so "Labe" does not
  // match.
  EXPECT_TRUE(list.Contains("LABEL"));
  EXPECT_FALSE(list.Contains("Labe"));
  EXPECT_EQ(list.IndexOf("OTHER"), 2);
  EXPECT_EQ(list.IndexOf("missing"), -1);
  // Text ends every item, the last one included, with "\r\n".
  EXPECT_EQ(list.Text(), "first\r\nLabel\r\nother\r\n");
  list.Delete(1);
  list[0] = "changed";
  EXPECT_EQ(list.Items(), (Items{"changed", "other"}));

  // An index past the end throws for reading and Delete. Insert accepts Count as the position,
  // which appends, but nothing beyond.
  EXPECT_THROW(list[2], EListError);
  EXPECT_THROW(list.Delete(2), EListError);
  EXPECT_THROW(list.Insert(3, "x"), EListError);
  list.Insert(2, "last");
  EXPECT_EQ(list.Count(), 3u);
  list.Clear();
  EXPECT_TRUE(list.Empty());
}

}  // namespace
