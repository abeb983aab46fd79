/*
 * Checks the general helpers of kcTools by example. They cover date encoding and formatting on a
 * day-number scale, trimming, tolerant integer parsing, and conversions between Latin-1, UTF-8 and
 * UTF-16. They also cover assertion messages and decoding bytes by the character set named in a
 * content type. Each test stands alone and needs no setup.
 */
#include <gtest/gtest.h>

#include "kcTools.h"

TEST(kcTools, DateTimeRoundTripAndFormat) {
  const TDateTime t = EncodeDateTime(2019, 12, 5, 14, 3, 7, 125);
  EXPECT_EQ(FormatDateTime("hh:nn:ss.zzz dd MM yyyy ", t), "14:03:07.125 05 12 2019 ");
  const TDateTimeParts p = DecodeDateTime(t);
  EXPECT_EQ(p.Year, 2019);
  EXPECT_EQ(p.Month, 12);
  EXPECT_EQ(p.Day, 5);
  EXPECT_EQ(p.MilliSecond, 125);
  // The scale's origin encodes as exactly 0.0 and a later day as a whole number, leaving the
  // fraction for the time of day.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(1970, 1, 1), 25569.0);
  // The comment calls this day a Saturday and the result is 7, so the week is numbered with Sunday
  // as 1.
  EXPECT_EQ(DayOfWeek(EncodeDateTime(2026, 12, 12)), 7);  // a Saturday
  EXPECT_EQ(MilliSecondsBetween(t, IncMilliSecond(t, 1500)), 1500);
}

TEST(kcTools, TrimRemovesBlanksAndControls) {
  // Tab, CR, LF and the byte 0x01 are stripped from both ends, while the blank inside "ab c"
  // stays.
  EXPECT_EQ(Trim(" \t\r\n ab c \x01"), "ab c");
  EXPECT_EQ(TrimLeft("  x "), "x ");
  EXPECT_EQ(TrimRight("  x "), "  x");
  EXPECT_EQ(Trim(""), "");
}

TEST(kcTools, IntegerConversionFallsBackToDefault) {
  // Hex is accepted with either a $ or a 0x prefix, so $1F gives 31. Empty text, trailing letters
  // and a value beyond int all yield the default 9 instead of throwing.
  struct Case {
    const char* text;
    int expected;
  } cases[] = {{"42", 42}, {" 7 ", 7}, {"-3", -3}, {"$1F", 31}, {"0x10", 16}, {"", 9}, {"12a", 9},
               {"99999999999", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StrToIntDef(c.text, 9), c.expected);
  }
}

TEST(kcTools, TextConversions) {
  EXPECT_EQ(Latin1ToUtf8("\xE9"), "\xC3\xA9");
  // A character with no Latin-1 form becomes a single '?', however many bytes it took.
  EXPECT_EQ(Utf8ToLatin1("\xC3\xA9\xE2\x82\xAC"), "\xE9?");
  // Six bytes hold three characters here, so the length counts characters, not bytes.
  EXPECT_EQ(Utf8Length("a\xC3\xA9\xE2\x82\xAC"), 3u);
  // A four-byte sequence needs a surrogate pair in UTF-16, and the round trip shows both halves
  // are rebuilt into the same bytes.
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("x\xF0\x9F\x98\x80")), "x\xF0\x9F\x98\x80");
  // Replacement runs left to right without rescanning its own output, so the run of three blanks
  // loses only its first pair and two blanks remain.
  EXPECT_EQ(StringReplaceAll("a  b   c", "  ", " "), "a b  c");
}

TEST(kcTools, AssertionFailureText) {
  try {
    AssertFailure("Broken", "Utility/kcX", 12);
    FAIL();
  } catch (const EAssertionFailed& e) {
    // The message is the text, then the module and the line in parentheses.
    EXPECT_STREQ(e.what(), "Broken (Utility/kcX, line 12)");
  }
}

TEST(kcTools, CharsetOfContentType) {
  struct Case {
    const char* contentType;
    const char* charset;
    const char* text;  // "\xC3\xA9" read in that character set
  } cases[] = {
      {"text/plain; charset=UTF-8", "utf-8", "\xC3\xA9"},
      {"text/plain; Charset=\"utf8\"; format=flowed", "utf8", "\xC3\xA9"},
      {"application/x-www-form-urlencoded", "", "\xC3\x83\xC2\xA9"},
      {"text/html; charset=ISO-8859-1", "iso-8859-1", "\xC3\x83\xC2\xA9"},
  };
  // The charset parameter is found whatever its case, its quotes are removed and its value is
  // lowercased. With no charset declared, the bytes are read as Latin-1, so each byte becomes its
  // own character and two bytes grow to four.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    EXPECT_EQ(ContentTypeCharset(c.contentType), c.charset);
    EXPECT_EQ(CharsetBytesToUtf8("\xC3\xA9", c.contentType), c.text);
  }
}

TEST(kcTools, DeclaredCharsetsAndInvalidUtf8) {
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  // The aliases CP1252 and ISO_8859-1 are recognised, and a name the code does not know falls back
  // to Latin-1. The Latin-1 alias and windows-1252 disagree on the byte 0x80.
  struct Case {
    const char* contentType;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"text/plain; charset=windows-1252", "\x80\x93\xE9", "\xE2\x82\xAC\xE2\x80\x9C\xC3\xA9"},
      {"text/plain; charset=CP1252", "\x9C", "\xC5\x93"},
      {"text/plain; charset=iso-8859-15", "\xA4\xBD", "\xE2\x82\xAC\xC5\x93"},
      {"text/plain; charset=ISO_8859-1", "\xA4\x80", "\xC2\xA4\xC2\x80"},
      {"text/plain; charset=windows-1251", "\xC0", "\xD0\x90"},
      {"text/plain; charset=x-unknown", "\xE9", "\xC3\xA9"},
      // Invalid UTF-8 becomes U+FFFD, one per byte that starts no character.
      {"text/plain; charset=utf-8", "a\xED\xA0\x80", "a" + bad + bad + bad},     // a surrogate
      {"text/plain; charset=utf-8", "\xC0\xAF", bad + bad},                      // overlong "/"
      {"text/plain; charset=utf-8", "\xE0\x80\xAF", bad + bad + bad},            // overlong "/"
      {"text/plain; charset=utf-8", "\xF4\x90\x80\x80", bad + bad + bad + bad},  // above U+10FFFF
      {"text/plain; charset=utf-8", "\xF4\x8F\xBF\xBF\xED\x9F\xBF", "\xF4\x8F\xBF\xBF\xED\x9F\xBF"},
  };
  // Each invalid case gives one replacement per byte, even when the bytes form a complete but
  // forbidden sequence. The last case checks that sequences at the edges of the allowed ranges
  // pass unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.contentType) + " " + c.bytes);
    EXPECT_EQ(CharsetBytesToUtf8(c.bytes, c.contentType), c.text);
  }
}
