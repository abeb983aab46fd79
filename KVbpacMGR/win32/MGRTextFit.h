#pragma once
// Fitting a label's text into its box: the largest font size, from the
// label's own size down, at which the text drawn with word breaks fits the
// box whole, so that no word (such as the digit of "Step 1") is cut off or
// wraps out of sight, whatever fonts the system offers.

#include <functional>
#include <string>

#include "win32/WinSupport.h"

// aFont(size) gives the font of that pixel size (already scaled to the
// window's DPI: aWidth and aHeight are in the same pixels). The smallest size
// tried is aMinSize; it is returned when nothing fits.
inline int FittingFontSize(HDC aDC, const std::wstring& aText, int aWidth, int aHeight, int aSize, int aMinSize,
                           const std::function<HFONT(int)>& aFont) {
  for (int size = aSize; size > aMinSize; --size) {
    const HGDIOBJ old = SelectObject(aDC, aFont(size));
    RECT r{0, 0, aWidth, 0};
    DrawTextW(aDC, aText.c_str(), static_cast<int>(aText.size()), &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    // A single word wider than the box is not broken by DT_WORDBREAK: it shows as a wider rectangle.
    SIZE word{};
    bool wordsFit = true;
    size_t start = 0;
    while (start < aText.size()) {
      size_t end = aText.find_first_of(L" \t\r\n", start);
      if (end == std::wstring::npos) end = aText.size();
      if (end > start && GetTextExtentPoint32W(aDC, aText.c_str() + start, static_cast<int>(end - start), &word) &&
          word.cx > aWidth)
        wordsFit = false;
      start = end + 1;
    }
    SelectObject(aDC, old);
    if (wordsFit && r.right <= aWidth && r.bottom <= aHeight) return size;
  }
  return aMinSize;
}
