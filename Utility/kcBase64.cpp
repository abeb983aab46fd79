/*
 * Encodes and decodes standard Base64. Encode packs each three bytes into four alphabet characters
 * and pads the tail. DecodeBytes accumulates six bits per alphabet character, using a 256-entry
 * table built at compile time, and Decode passes those bytes through BytesToText. The stream
 * overloads read the whole input from position 0 into a string, do the string work, then write and
 * rewind the output, so no stream is processed piece by piece.
 */
#include "kcBase64.h"

#include <array>
#include <istream>
#include <iterator>
#include <ostream>

#include "kcTools.h"

TBase64* Base64Coder = nullptr;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineLength = 76;

// Every byte starts at -1, meaning outside the alphabet, and the 64 alphabet characters map to
// their index, for example 'A' to 0 and '/' to 63. The '=' fill stays -1, so the decoder skips it
// like a line break.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

std::string ReadAllFromStart(std::istream& aIn) {
  // Clearing first lets a stream already at eof seek back; all bytes are read, whatever the
  // current position was.
  aIn.clear();
  aIn.seekg(0);
  std::string bytes{std::istreambuf_iterator<char>(aIn), std::istreambuf_iterator<char>()};
  aIn.clear();  // reading to the end sets eof; the stream stays usable
  return bytes;
}

// Puts a stream back to position 0, for reading too when it can be read.
void Rewind(std::ostream& aOut) {
  aOut.seekp(0);
  // Only a stream that is also an input stream, such as std::stringstream, gets its read position
  // reset as well.
  if (auto* in = dynamic_cast<std::istream*>(&aOut)) {
    in->clear();
    in->seekg(0);
  }
}

void WriteAt0(std::ostream& aOut, std::string_view aBytes) {
  aOut.seekp(0);
  aOut.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
  Rewind(aOut);
}

}  // namespace

std::string TBase64::Encode(std::string_view aBytes) const {
  std::string out;
  // Each started group of three bytes makes four characters; for example, 4 bytes give (4+2)/3*4 =
  // 8. The reserve adds two characters per full 76-character line for CR LF.
  const size_t chars = (aBytes.size() + 2) / 3 * 4;
  out.reserve(chars + chars / kLineLength * 2);
  size_t column = 0;
  auto put = [&](char c) {
    out += c;
    // 57 input bytes fill exactly one 76-character line, and CR LF follows it.
    if (++column == kLineLength) {
      out += "\r\n";
      column = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= aBytes.size(); i += 3) {
    // Three bytes form a 24-bit number read as four 6-bit indices, high bits first; for example,
    // "Man" gives TWFu.
    const uint32_t v = static_cast<unsigned char>(aBytes[i]) << 16 | static_cast<unsigned char>(aBytes[i + 1]) << 8 |
                       static_cast<unsigned char>(aBytes[i + 2]);
    put(kAlphabet[v >> 18 & 63]);
    put(kAlphabet[v >> 12 & 63]);
    put(kAlphabet[v >> 6 & 63]);
    put(kAlphabet[v & 63]);
  }
  // rest is 1 or 2; for example, "M" gives TQ== and "Ma" gives TWE=.
  const size_t rest = aBytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(aBytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(aBytes[i + 1]) << 8;
    // The filled last group ends the text; no line break follows it.
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string TBase64::DecodeBytes(std::string_view aText) const {
  std::string out;
  out.reserve(aText.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int count = 0;
  for (const char c : aText) {
    const int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) continue;  // line breaks, fill characters and anything foreign
    // Each character adds six bits; after four characters, group holds 24 bits, which split into
    // three bytes.
    group = group << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(group >> 16 & 0xFF);
      out += static_cast<char>(group >> 8 & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
      count = 0;
    }
  }
  // A last group of two or three characters holds one or two bytes; a single
  // character holds none.
  if (count == 2) {
    // Two characters carry 12 bits, and the top 8 are the byte. For example, TQ gives 19<<6|16 =
    // 1232, and 1232>>4 = 77, which is 'M'.
    out += static_cast<char>(group >> 4 & 0xFF);
  } else if (count == 3) {
    // Three characters carry 18 bits: the two bytes sit above the 2 low fill bits.
    out += static_cast<char>(group >> 10 & 0xFF);
    out += static_cast<char>(group >> 2 & 0xFF);
  }
  return out;
}

std::string BytesToText(std::string_view aBytes) {
  auto starts = [&](std::string_view aMark) { return aBytes.substr(0, aMark.size()) == aMark; };
  // A UTF-8 mark is dropped, and the rest continues on the UTF-8 path below.
  if (starts("\xEF\xBB\xBF")) aBytes.remove_prefix(3);
  else if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
    // FF FE marks little endian and FE FF big endian; each following pair of bytes becomes one
    // UTF-16 unit.
    const bool little = aBytes[0] == '\xFF';
    aBytes.remove_prefix(2);
    std::u16string units;
    units.reserve(aBytes.size() / 2);
    for (size_t i = 0; i + 1 < aBytes.size(); i += 2) {
      const auto b0 = static_cast<unsigned char>(aBytes[i]), b1 = static_cast<unsigned char>(aBytes[i + 1]);
      units += static_cast<char16_t>(little ? (b1 << 8 | b0) : (b0 << 8 | b1));
    }
    std::string text = Utf16ToUtf8(units);
    if (aBytes.size() % 2) text += "\xEF\xBF\xBD";  // an odd last byte
    return text;
  }
  // Invalid UTF-8 in the bytes is replaced through this round trip via code points.
  return U32ToUtf8(Utf8ToU32(aBytes));
}

std::string TBase64::Decode(std::string_view aText) const { return BytesToText(DecodeBytes(aText)); }

void TBase64::Encode(std::istream& aIn, std::ostream& aOut) const {
  const std::string text = Encode(ReadAllFromStart(aIn));
  aOut.write(text.data(), static_cast<std::streamsize>(text.size()));
  Rewind(aOut);
}

std::string TBase64::Encode(std::istream& aIn) const { return Encode(ReadAllFromStart(aIn)); }

// Unlike the stream-input form, which writes at the current position, this form seeks to 0 first
// through WriteAt0.
void TBase64::Encode(std::string_view aBytes, std::ostream& aOut) const { WriteAt0(aOut, Encode(aBytes)); }

// Writes the raw decoded bytes without byte-order-mark handling, unlike Decode(aIn), which returns
// text through BytesToText.
void TBase64::Decode(std::istream& aIn, std::ostream& aOut) const {
  const std::string bytes = DecodeBytes(ReadAllFromStart(aIn));
  aOut.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Rewind(aOut);
}

std::string TBase64::Decode(std::istream& aIn) const { return Decode(ReadAllFromStart(aIn)); }

void TBase64::Decode(std::string_view aText, std::ostream& aOut) const { WriteAt0(aOut, DecodeBytes(aText)); }
