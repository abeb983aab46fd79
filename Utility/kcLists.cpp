/*
 * Turns TDelimList items into one delimited text and back, plain or Base64, and joins lines with
 * CR LF. SplitDelimited works on UTF-8 bytes and honours an optional quote character. SetDelimText
 * passes the double quote as that quote only until DelimText has once cleared the mutable zQuoting
 * flag. Base64Text and SetBase64Text wrap the delimited text through Coder(). Index access, Insert
 * and Delete raise EListError for indexes out of range.
 */
#include "kcLists.h"

#include "kcBase64.h"

namespace {

// The UTF-8 bytes of one code point, so that the delimiter and the quote can be searched for as
// byte sequences.
std::string Utf8Of(char32_t aCode) {
  std::string s;
  AppendUtf8(s, aCode);
  return s;
}

// Base64Coder when it exists; the coder holds no state, so a local one does as well.
const TBase64& Coder() {
  static const TBase64 kLocal;
  return Base64Coder ? *Base64Coder : kLocal;
}

}  // namespace

std::vector<std::string> SplitDelimited(std::string_view aText, char32_t aDelim, std::optional<char32_t> aQuote) {
  // Work on the UTF-8 bytes: a delimiter or quote found as a whole encoded
  // sequence is always a whole character, and bytes that are not valid UTF-8
  // pass through unchanged.
  const std::string delim = Utf8Of(aDelim);
  const std::string quote = aQuote ? Utf8Of(*aQuote) : std::string();
  std::vector<std::string> items;
  size_t p = 0;
  while (p < aText.size()) {
    std::string item;
    // A quote opens a quoted item only at the item's start; anywhere else it stays an ordinary
    // character.
    if (aQuote && aText.substr(p).starts_with(quote)) {
      p += quote.size();
      for (;;) {
        const size_t q = aText.find(quote, p);
        if (q == std::string_view::npos) {  // unclosed: the rest of the text
          item.append(aText.substr(p));
          p = aText.size();
          break;
        }
        item.append(aText.substr(p, q - p));
        p = q + quote.size();
        // For the text "x""y" in quotes, the doubled quote is kept once and the item comes out as
        // x"y.
        if (!aText.substr(p).starts_with(quote)) break;  // the closing quote
        item += quote;                                   // a doubled quote
        p += quote.size();
      }
    } else {
      // find gives npos when no delimiter remains, and min clamps that to the end. For "a;b"
      // starting at p=2, d=3 and the item is "b".
      const size_t d = std::min(aText.find(delim, p), aText.size());
      item.assign(aText.substr(p, d - p));
      p = d;
    }
    items.push_back(std::move(item));
    if (aText.substr(p).starts_with(delim)) {
      p += delim.size();
      // The loop ends here, so a trailing delimiter needs its empty item added now: "a;" gives "a"
      // and "".
      if (p == aText.size()) items.emplace_back();
    }
  }
  return items;
}

std::string TDelimList::DelimText() const {
  // This const read switches quoting off for every later SetDelimText of this list.
  zQuoting = false;
  std::string text;
  const std::string delim = Utf8Of(zDelimChar);
  for (size_t i = 0; i < zItems.size(); ++i) {
    if (i) text += delim;
    text += zItems[i];
  }
  return text;
}

void TDelimList::SetDelimText(std::string_view aText) {
  zItems = SplitDelimited(aText, zDelimChar, zQuoting ? std::optional<char32_t>(U'"') : std::nullopt);
}

std::string TDelimList::Base64Text() const { return Coder().Encode(DelimText()); }

void TDelimList::SetBase64Text(std::string_view aText) { SetDelimText(Coder().Decode(aText)); }

int TDelimList::IndexOf(std::string_view aStr) const {
  for (size_t i = 0; i < zItems.size(); ++i)
    if (SameText(zItems[i], aStr)) return static_cast<int>(i);
  return -1;
}

namespace {

[[noreturn]] void RaiseIndexError(size_t aIndex) {
  throw EListError("List index out of bounds (" + std::to_string(aIndex) + ")");
}

}  // namespace

const std::string& TDelimList::operator[](size_t aIndex) const {
  if (aIndex >= zItems.size()) RaiseIndexError(aIndex);
  return zItems[aIndex];
}

std::string& TDelimList::operator[](size_t aIndex) {
  if (aIndex >= zItems.size()) RaiseIndexError(aIndex);
  return zItems[aIndex];
}

void TDelimList::Insert(size_t aIndex, std::string aStr) {
  // An index equal to the count is allowed and appends.
  if (aIndex > zItems.size()) RaiseIndexError(aIndex);
  zItems.insert(zItems.begin() + static_cast<std::ptrdiff_t>(aIndex), std::move(aStr));
}

void TDelimList::Delete(size_t aIndex) {
  if (aIndex >= zItems.size()) RaiseIndexError(aIndex);
  zItems.erase(zItems.begin() + static_cast<std::ptrdiff_t>(aIndex));
}

std::string LinesText(const std::vector<std::string>& aLines) {
  std::string text;
  // The last line also gets CR LF, and no lines give the empty text.
  for (const std::string& line : aLines) text += line + "\r\n";
  return text;
}

std::string TDelimList::Text() const { return LinesText(zItems); }
