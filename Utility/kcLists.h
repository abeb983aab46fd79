#pragma once
// TDelimList: a string list (items compared without regard to letter case)
// that carries its own delimiter and turns its items into one delimited text
// and back, also in Base64 form. SplitDelimited is its splitter, also used
// for the label lines of the service.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kcTools.h"

// An index outside the list.
class EListError : public EKCError {
 public:
  using EKCError::EKCError;
};

// The delimiter of a list created without one.
inline constexpr char32_t DefaultDelimChar = U'\x13';

// Splits aText into items. Only aDelim separates: blanks and control
// characters are ordinary characters. An empty text gives no items. An item
// that starts with aQuote runs to the next quote that is not doubled (a
// doubled quote stands for one, the quotes are dropped, an unclosed quote
// takes the rest of the text); characters after the closing quote up to the
// next delimiter form a further item. After an item exactly one delimiter is
// skipped, so two delimiters in a row give an empty item between them and a
// delimiter at the end gives a last, empty item. Without aQuote, quotes are
// ordinary characters.
std::vector<std::string> SplitDelimited(std::string_view aText, char32_t aDelim,
                                        std::optional<char32_t> aQuote = U'"');

// Lines in text form: every line followed by CR LF.
std::string LinesText(const std::vector<std::string>& aLines);

class TDelimList {
 public:
  TDelimList() = default;
  explicit TDelimList(char32_t aDelim) : zDelimChar(aDelim) {}

  char32_t DelimChar() const { return zDelimChar; }
  void SetDelimChar(char32_t aDelim) { zDelimChar = aDelim; }

  // The items joined with DelimChar, nothing quoted. Reading it turns quoting
  // off for every later SetDelimText of this list.
  std::string DelimText() const;
  // Replaces all items by the split of aText (see SplitDelimited; the quote
  // is the double quote until DelimText has been read).
  void SetDelimText(std::string_view aText);
  // Base64Coder's encoding of DelimText, and back.
  std::string Base64Text() const;
  void SetBase64Text(std::string_view aText);

  bool Contains(std::string_view aStr) const { return IndexOf(aStr) >= 0; }
  // The first item equal to aStr, letter case ignored; -1 when none is.
  int IndexOf(std::string_view aStr) const;

  size_t Count() const { return zItems.size(); }
  bool Empty() const { return zItems.empty(); }
  // Index checks raise EListError.
  const std::string& operator[](size_t aIndex) const;
  std::string& operator[](size_t aIndex);
  void Add(std::string aStr) { zItems.push_back(std::move(aStr)); }
  void Insert(size_t aIndex, std::string aStr);
  void Delete(size_t aIndex);
  void Clear() { zItems.clear(); }
  // Every item followed by CR LF.
  std::string Text() const;

  const std::vector<std::string>& Items() const { return zItems; }
  auto begin() const { return zItems.begin(); }
  auto end() const { return zItems.end(); }

 private:
  std::vector<std::string> zItems;
  char32_t zDelimChar = DefaultDelimChar;
  mutable bool zQuoting = true;
};
