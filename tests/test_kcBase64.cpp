/*
 * Tests the Base64 coder: known vectors, line breaking with CR LF after 76 characters, tolerant
 * decoding that skips foreign characters, UTF-8 text decoding chosen by byte-order marks, and
 * stream forms that read from position 0 and leave the streams rewound. It also checks that the
 * process-wide coder Base64Coder exists.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "kcBase64.h"

namespace {

// The growing prefixes of "foobar" cover zero, one and two fill characters, and the last two cases
// produce the "/" and "+" characters. Each case is checked in both directions.
TEST(Base64, StandardVectors) {
  const struct {
    const char* Plain;
    const char* Coded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"},
               {"\xFB\xEF", "++8="}};
  TBase64 coder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Plain);
    EXPECT_EQ(coder.Encode(c.Plain), c.Coded);
    EXPECT_EQ(coder.DecodeBytes(c.Coded), c.Plain);
  }
}

TEST(Base64, BreaksLinesAfterEvery76Characters) {
  TBase64 coder;
  // 57 bytes encode to exactly 76 characters (57 / 3 × 4), one full line.
  const std::string line57(57, 'A');
  const std::string coded76 = coder.Encode(line57).substr(0, 76);
  ASSERT_EQ(coded76.size(), 76u);
  EXPECT_EQ(coded76.find('\r'), std::string::npos);

  EXPECT_EQ(coder.Encode(line57), coded76 + "\r\n") << "a full last line ends with a line break too";
  EXPECT_EQ(coder.Encode(line57 + line57), coded76 + "\r\n" + coded76 + "\r\n");
  // One more byte starts a second line, and "f" alone encodes to "Zg==".
  EXPECT_EQ(coder.Encode(line57 + "f"), coded76 + "\r\nZg==");
  // Only a full last group ends the text with a break: 55 and 56 bytes also
  // give 76 characters, the last ones fill characters, and no break.
  EXPECT_EQ(coder.Encode(std::string(56, 'A')), coded76.substr(0, 72) + "QUE=");
  EXPECT_EQ(coder.Encode(std::string(55, 'A')), coded76.substr(0, 72) + "QQ==");
}

// Three rounds of every byte value make 768 bytes, or 1024 characters over 14 lines, so decoding
// has to pass over the CR LF inside the text.
TEST(Base64, AllByteValuesSurviveAcrossLineBreaks) {
  std::string bytes;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  TBase64 coder;
  const std::string coded = coder.Encode(bytes);
  EXPECT_EQ(coded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n"),
            std::string::npos);
  EXPECT_EQ(coder.DecodeBytes(coded), bytes);
}

// Decoding ignores everything outside the alphabet, so "Zg==Zg==" decodes as "ZgZg". A single
// leftover character holds fewer than 8 bits and is dropped.
TEST(Base64, DecoderSkipsForeignCharacters) {
  const struct {
    const char* Coded;
    const char* Plain;
  } cases[] = {
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {"  Zm 9v\tYg = = \n", "foob"},
      {"Zm9vYg", "foob"},         // no fill characters
      {"Zm9vYmE", "fooba"},
      {"Zg==Zg==", "f\x06\x60"},  // "=" is skipped like any foreign character
      {"Zm9vY", "foo"},           // a single last character yields nothing
      {"Z", ""},
      {"*** not base64 ***", "\x9E\x8B[j\xC7\xBA"},  // the letters of "notbase6"
      {"", ""},
  };
  TBase64 coder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Coded);
    EXPECT_EQ(coder.DecodeBytes(c.Coded), c.Plain);
  }
}

// Encode takes the string's bytes. Decode turns bytes into UTF-8 text: it converts UTF-16 when a
// matching mark leads and puts a replacement sequence in place of each invalid byte.
TEST(Base64, TextsAreUtf8AndByteOrderMarksChooseTheDecoding) {
  TBase64 coder;
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC";
  EXPECT_EQ(coder.Encode(text), "R3LDvMOfZSDigqw=");
  EXPECT_EQ(coder.Decode(coder.Encode(text)), text);

  const struct {
    std::string Bytes;
    std::string Text;
  } cases[] = {
      {"\xEF\xBB\xBFx\xC3\xA9", "x\xC3\xA9"},                                      // UTF-8 mark dropped
      {std::string("\xFF\xFEx\0\xE9\0\xAC\x20", 8), "x\xC3\xA9\xE2\x82\xAC"},      // UTF-16 LE
      {std::string("\xFE\xFF\0x\0\xE9\x20\xAC", 8), "x\xC3\xA9\xE2\x82\xAC"},      // UTF-16 BE
      {"a\xE9z", "a\xEF\xBF\xBDz"},                                                // invalid UTF-8
      {"\xFE", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(coder.Decode(coder.Encode(c.Bytes)), c.Text);
  }
}

// The stream forms ignore the input's current position, write at the output's current position,
// and leave both its read and write positions at 0. The string forms first move the target to
// position 0.
TEST(Base64, StreamsAreReadFromTheStartAndLeftAtTheStart) {
  TBase64 coder;
  std::stringstream in("foobar");
  in.get();  // the input is read from position 0 whatever its position

  std::stringstream out;
  out << "xx";  // written at the current position
  coder.Encode(in, out);
  EXPECT_EQ(out.str(), "xxZm9vYmFy");
  EXPECT_EQ(out.tellp(), 0);
  EXPECT_EQ(out.get(), 'x') << "rewound for reading too";
  EXPECT_EQ(coder.Encode(in), "Zm9vYmFy");

  std::stringstream coded("Zm9v\r\nYmFy");
  std::stringstream bytes("0123456789");
  coded.get();
  coder.Decode(coded, bytes);  // current position 0: overwrites, not shortened
  // Decoding 6 bytes over 10 overwrites only the first six, and "6789" stays.
  EXPECT_EQ(bytes.str(), "foobar6789");
  EXPECT_EQ(coder.Decode(coded), "foobar");

  std::stringstream target("................");
  target.seekp(5);
  coder.Encode("foo", target);  // the string forms write from position 0
  EXPECT_EQ(target.str(), "Zm9v............");
  coder.Decode("YmFy", target);
  // "bar" overwrites the first three characters of "Zm9v" and leaves its "v".
  EXPECT_EQ(target.str(), "barv............");
  EXPECT_EQ(target.tellg(), 0);
}

TEST(Base64, ProcessWideCoderExists) { ASSERT_NE(Base64Coder, nullptr); }

}  // namespace
