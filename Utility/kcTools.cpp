/*
 * Implements date-time arithmetic on day-count doubles, byte-wise trimming and ASCII case folding,
 * integer and float text conversion, transcoding between UTF-8, UTF-16, Latin-1 and named
 * charsets, and table-driven XML text escaping. Date-times go through ToMs to one rounded
 * millisecond count before being split, and they are built back through DaysFromCivil. Most text
 * functions take a string_view and return a new std::string. Number formatting and parsing use
 * kcDecimalSeparator as their only separator. CharsetBytesToUtf8 hands known code pages to the
 * platform's CodePageToUtf8 and falls back to Latin-1.
 */
#include "kcTools.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Days from 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that the leap day ends its year, and January and February belong to
  // the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // 4*146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: day 0 gives year 1970, month 1, day 1, and the year is moved forward
// again for January and February (m <= 2).
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

constexpr int64_t kDelphiEpochOffset = 25569;  // 1970-01-01 as a TDateTime
constexpr int64_t kMsPerDay = 86400000;

// A date-time as whole milliseconds since 1899-12-30 (negative values keep the
// Delphi convention: the fraction is the time of day regardless of sign).
int64_t ToMs(TDateTime v) {
  // For 25569.5 the day part is 25569 and the fraction 0.5, giving 25569*86400000 + 43200000. For
  // a negative value the day part is taken toward zero instead, so the fraction is the distance
  // from that whole day.
  double days = std::floor(v);
  double frac = std::fabs(v - days);
  if (v < 0) {
    days = std::ceil(v);
    frac = std::fabs(v - days);
  }
  return static_cast<int64_t>(days) * kMsPerDay + std::llround(frac * kMsPerDay);
}

// Any byte up to 32 counts, so tab, CR and LF trim like blanks; bytes of 0x80 and above never do,
// which keeps UTF-8 sequences whole.
bool IsBlankOrControl(unsigned char c) { return c <= 32; }

}  // namespace

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeapYear(int aYear) { return (aYear % 4 == 0 && aYear % 100 != 0) || aYear % 400 == 0; }

int DaysInMonth(int aYear, int aMonth) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1..12 yields 0 instead of indexing past the table.
  if (aMonth < 1 || aMonth > 12) return 0;
  return kDays[aMonth - 1] + (aMonth == 2 && IsLeapYear(aYear) ? 1 : 0);
}

TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond, int aMilliSecond) {
  // For (1970, 1, 1, 12) this gives day 0 + 25569 and time 0.5, so 25569.5. Time parts are not
  // range-checked, so minute 90 simply adds 1.5 hours to the fraction.
  const int64_t days =
      DaysFromCivil(aYear, static_cast<unsigned>(aMonth), static_cast<unsigned>(aDay)) + kDelphiEpochOffset;
  const double time =
      ((aHour * 3600.0 + aMinute * 60.0 + aSecond) * 1000.0 + aMilliSecond) / static_cast<double>(kMsPerDay);
  // Before the base day the time is subtracted, keeping the fraction as the time of day whatever
  // the sign.
  return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

TDateTimeParts DecodeDateTime(TDateTime aValue) {
  // One rounded count keeps the parts consistent: a value a hair short of midnight rounds to
  // 00:00:00.000 of the next day instead of yielding 1000 ms.
  int64_t ms = ToMs(aValue);
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  if (rest < 0) rest = -rest;
  TDateTimeParts p;
  // CivilFromDays counts from 1970, hence the shift back from the 1899-12-30 base.
  CivilFromDays(days - kDelphiEpochOffset, p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(rest / 3600000);
  p.Minute = static_cast<int>(rest / 60000 % 60);
  p.Second = static_cast<int>(rest / 1000 % 60);
  p.MilliSecond = static_cast<int>(rest % 1000);
  return p;
}

int DayOfWeek(TDateTime aValue) {
  // Day 0 gives ((0 - 1) % 7 + 7) % 7 + 1 = 7 (Saturday) and day 1 gives 1 (Sunday). Adding 7
  // before the second modulo keeps the result positive for negative days.
  const int64_t days = ToMs(aValue) / kMsPerDay;  // 0 = Saturday 1899-12-30
  return static_cast<int>(((days - 1) % 7 + 7) % 7) + 1;
}

TDateTime LocalWallClock() {
  const auto now = std::chrono::system_clock::now();
  // system_clock counts from the Unix epoch, so the count can go straight to UnixMsToLocal for the
  // time zone shift.
  return UnixMsToLocal(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

int64_t MilliSecondsBetween(TDateTime aFrom, TDateTime aTo) {
  // The sign is dropped, so argument order does not matter. The day difference is scaled and then
  // rounded once.
  return std::llabs(std::llround((aTo - aFrom) * static_cast<double>(kMsPerDay)));
}

TDateTime IncMilliSecond(TDateTime aValue, int64_t aMs) {
  return aValue + static_cast<double>(aMs) / static_cast<double>(kMsPerDay);
}

std::string FormatDateTime(std::string_view aMask, TDateTime aValue) {
  const TDateTimeParts p = DecodeDateTime(aValue);
  std::string out;
  char buf[16];
  // Widths are minimums: %0*d pads with zeros but never cuts, so a five-digit year prints all five
  // digits.
  auto put = [&](int v, int width) {
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    out += buf;
  };
  // Counts the letters from i that equal c ignoring case; OR-ing 0x20 lowers A-Z, so 'YYYY' and
  // 'yyyy' form the same run.
  auto run = [&](size_t i, char c) {
    size_t n = 0;
    while (i + n < aMask.size() && (aMask[i + n] | 0x20) == c) ++n;
    return n;
  };
  // Only an h run sets this, and every other letter run clears it, but separators and literals do
  // not. So in 'hh:mm' the m run prints the minute, while in 'dd/mm' it prints the month.
  bool lastWasHour = false;
  for (size_t i = 0; i < aMask.size();) {
    const char ch = aMask[i];
    const char lc = static_cast<char>(ch | 0x20);
    // A quote opens literal text, copied without the quotes, up to the next quote of the same
    // kind; with no closing quote, the rest of the mask is literal.
    if (ch == '"' || ch == '\'') {
      const size_t end = aMask.find(ch, i + 1);
      out.append(aMask.substr(i + 1, (end == std::string_view::npos ? aMask.size() : end) - i - 1));
      i = end == std::string_view::npos ? aMask.size() : end + 1;
      continue;
    }
    if (lc == 'y') {
      const size_t n = run(i, 'y');
      // One or two y give the year modulo 100 as two digits; three or more give the full year,
      // padded to four.
      n <= 2 ? put(p.Year % 100, 2) : put(p.Year, 4);
      i += n;
      lastWasHour = false;
    } else if (lc == 'm') {
      const size_t n = run(i, 'm');
      put(lastWasHour ? p.Minute : p.Month, n >= 2 ? 2 : 1);
      i += n;
      lastWasHour = false;
    } else if (lc == 'd') {
      const size_t n = run(i, 'd');
      put(p.Day, n >= 2 ? 2 : 1);
      i += n;
      lastWasHour = false;
    } else if (lc == 'h') {
      const size_t n = run(i, 'h');
      put(p.Hour, n >= 2 ? 2 : 1);
      i += n;
      lastWasHour = true;
    } else if (lc == 'n') {
      const size_t n = run(i, 'n');
      put(p.Minute, n >= 2 ? 2 : 1);
      i += n;
      lastWasHour = false;
    } else if (lc == 's') {
      const size_t n = run(i, 's');
      put(p.Second, n >= 2 ? 2 : 1);
      i += n;
      lastWasHour = false;
    } else if (lc == 'z') {
      const size_t n = run(i, 'z');
      // Only three or more z pad the milliseconds to three digits; z and zz print them unpadded.
      put(p.MilliSecond, n >= 3 ? 3 : 1);
      i += n;
      lastWasHour = false;
    } else {
      out += ch;  // ":" and "/" are the separators of the usual settings
      ++i;
    }
  }
  return out;
}

std::string TrimLeft(std::string_view aText) {
  size_t b = 0;
  while (b < aText.size() && IsBlankOrControl(static_cast<unsigned char>(aText[b]))) ++b;
  return std::string(aText.substr(b));
}

std::string TrimRight(std::string_view aText) {
  size_t e = aText.size();
  while (e > 0 && IsBlankOrControl(static_cast<unsigned char>(aText[e - 1]))) --e;
  return std::string(aText.substr(0, e));
}

// TrimRight runs first, so TrimLeft scans the already shortened text.
std::string Trim(std::string_view aText) { return TrimLeft(TrimRight(aText)); }

std::string LowerCase(std::string_view aText) {
  std::string s(aText);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string UpperCase(std::string_view aText) {
  std::string s(aText);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// The size test is exact as a shortcut because LowerCase never changes the length.
bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && LowerCase(a) == LowerCase(b); }

std::string StringReplaceAll(std::string_view aText, std::string_view aFrom, std::string_view aTo) {
  // An empty aFrom would match at every position, so the text is returned unchanged.
  if (aFrom.empty()) return std::string(aText);
  std::string out;
  size_t pos = 0;
  // The search resumes in aText after each hit, so inserted aTo text is never searched: replacing
  // 'a' by 'aa' in 'aa' gives 'aaaa'.
  for (size_t hit; (hit = aText.find(aFrom, pos)) != std::string_view::npos; pos = hit + aFrom.size()) {
    out.append(aText.substr(pos, hit - pos));
    out.append(aTo);
  }
  out.append(aText.substr(pos));
  return out;
}

int64_t StrToInt64Def(std::string_view aText, int64_t aDefault) {
  std::string_view t = aText;
  // Leading and trailing blanks are tolerated, as the classic conversion does.
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  // Empty or all-space text is not a number. Only spaces were trimmed, so a tab beside the digits
  // fails the digit check below.
  if (t.empty()) return aDefault;
  bool neg = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  bool hex = false;
  // Both '$' and '0x'/'0X' select hexadecimal after the sign, so '-$FF' gives -255; a prefix with
  // no digits after it, such as '0x', is rejected just below.
  if (i < t.size() && t[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= t.size()) return aDefault;
  uint64_t v = 0;
  // The negative limit is one larger so that INT64_MIN fits. For '-9223372036854775808' the last
  // step has v = 922337203685477580 and digit 8, and (limit - 8) / 10 equals v, so the step is
  // allowed; without the sign the bound is 922337203685477579 and the result is aDefault.
  const uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      digit = (c | 0x20) - 'a' + 10;
    else
      return aDefault;
    const unsigned base = hex ? 16 : 10;
    // The check comes before the multiplication, so v * base + digit can never wrap past the
    // limit.
    if (v > (limit - static_cast<uint64_t>(digit)) / base) return aDefault;
    v = v * base + static_cast<uint64_t>(digit);
  }
  // 0 - v in unsigned arithmetic yields the two's-complement bits of -v, which the cast reads as
  // the negative value.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int StrToIntDef(std::string_view aText, int aDefault) {
  const int64_t v = StrToInt64Def(aText, static_cast<int64_t>(aDefault));
  // Text that parses but lies outside the 32-bit range also gives aDefault, rather than being cut.
  if (v < INT32_MIN || v > INT32_MAX) return aDefault;
  return static_cast<int>(v);
}

void AppendUtf8(std::string& aOut, char32_t c) {
  // The byte count is chosen by magnitude alone. For U+00E9, 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 |
  // (0xE9 & 0x3F) = 0xA9.
  if (c < 0x80) {
    aOut += static_cast<char>(c);
  } else if (c < 0x800) {
    aOut += static_cast<char>(0xC0 | (c >> 6));
    aOut += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    aOut += static_cast<char>(0xE0 | (c >> 12));
    aOut += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    aOut += static_cast<char>(0xF0 | (c >> 18));
    aOut += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    aOut += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t DecodeUtf8At(std::string_view s, size_t aPos, size_t& aLen) {
  const unsigned char c = static_cast<unsigned char>(s[aPos]);
  aLen = 1;
  if (c < 0x80) return c;
  // The lead byte's high bits give the length: 110xxxxx means two bytes, 1110xxxx three, 11110xxx
  // four. A continuation byte, or 0xF8 and above, gives 0 and is bad.
  const size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // aLen stays 1 on every failure, so a caller advances one byte and resynchronises at the next
  // byte.
  if (len == 0 || aPos + len > s.size()) return kcBadUtf8;
  char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[aPos + k]);
    if ((cc & 0xC0) != 0x80) return kcBadUtf8;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and codes beyond U+10FFFF are not
  // characters: they would reach a printer or a JSON journal as raw bytes.
  static constexpr char32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  // kLeast is indexed by length: a two-byte form must be at least 0x80, a three-byte form 0x800, a
  // four-byte form 0x10000. C0 80 decodes to 0, which is below 0x80, so it is rejected.
  if (cp < kLeast[len] || (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) return kcBadUtf8;
  aLen = len;
  return cp;
}

std::u32string Utf8ToU32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // len comes from each DecodeUtf8At call, so the loop steps over whole sequences, and each bad
  // byte becomes its own U+FFFD.
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    const char32_t cp = DecodeUtf8At(s, i, len);
    out += cp == kcBadUtf8 ? U'\uFFFD' : cp;
  }
  return out;
}

std::string U32ToUtf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) AppendUtf8(out, c);
  return out;
}

size_t Utf8Length(std::string_view aText) {
  size_t n = 0;
  for (unsigned char c : aText)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool IsAscii(std::string_view aText) {
  for (unsigned char c : aText)
    if (c >= 0x80) return false;
  return true;
}

std::string Latin1ToUtf8(std::string_view aBytes) {
  std::string out;
  out.reserve(aBytes.size());
  // Each byte value is its own code point in ISO-8859-1, so bytes 0x80 to 0xFF become two UTF-8
  // bytes and no byte can fail.
  for (unsigned char c : aBytes) AppendUtf8(out, c);
  return out;
}

std::string Utf8ToLatin1(std::string_view aText, char aReplacement) {
  std::string out;
  // Decoding first turns invalid UTF-8 into U+FFFD, which is above 0xFF and so also becomes
  // aReplacement.
  for (char32_t c : Utf8ToU32(aText)) out += c < 0x100 ? static_cast<char>(c) : aReplacement;
  return out;
}

std::string ContentTypeCharset(std::string_view aContentType) {
  // The whole header is lowered, so 'Charset=' matches too and the result is lower case.
  const std::string ct = LowerCase(aContentType);
  const size_t at = ct.find("charset=");
  if (at == std::string::npos) return {};
  // The value runs from after 'charset=' to the next ';' after it, or to the end, and is then
  // trimmed. 'text/html; charset="UTF-8"; x=1' gives '"utf-8"', and the quote step below leaves
  // 'utf-8'.
  std::string cs =
      Trim(ct.substr(at + 8, ct.find(';', at) == std::string::npos ? std::string::npos : ct.find(';', at) - at - 8));
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  return cs;
}

namespace {

// The Windows code page of a character set name ("windows-1252", "cp1252",
// "ISO-8859-15", "latin9", "koi8-r", …); 0 for UTF-8, ISO-8859-1 and names
// not known here.
unsigned CharsetCodePage(std::string_view aCharset) {
  std::string n;
  // Dropping '-', '_' and spaces lets 'windows-1252', 'Windows_1252' and 'cp1252' all reduce to a
  // prefix followed by 1252.
  for (char c : LowerCase(aCharset))
    if (c != '-' && c != '_' && c != ' ') n += c;
  auto numberAfter = [&](std::string_view aPrefix) {
    // StrToIntDef needs the rest of the text to be a whole number, so 'cp1252x' gives -1 and
    // matches nothing.
    return n.starts_with(aPrefix) ? StrToIntDef(std::string_view(n).substr(aPrefix.size()), -1) : -1;
  };
  for (std::string_view prefix : {"windows", "xcp", "cp"}) {
    const int cp = numberAfter(prefix);
    if (cp >= 1250 && cp <= 1258) return static_cast<unsigned>(cp);
  }
  const int part = numberAfter("iso8859");
  // ISO-8859-n maps to 28590 + n, so 'iso-8859-15' becomes 28605. Part 1 falls through to 0 and
  // gets the caller's Latin-1 conversion, and part 12 is excluded.
  if (part >= 2 && part <= 15 && part != 12) return static_cast<unsigned>(28590 + part);
  if (n == "latin9" || n == "l9") return 28605;
  if (n == "latin2" || n == "l2") return 28592;
  if (n == "koi8r") return 20866;
  if (n == "koi8u") return 21866;
  return 0;
}

}  // namespace

std::string CharsetBytesToUtf8(std::string_view aBytes, std::string_view aContentType) {
  const std::string cs = ContentTypeCharset(aContentType);
  // The round trip through code points leaves valid UTF-8 as it is and turns each invalid byte
  // into U+FFFD, so the result is valid UTF-8.
  if (cs == "utf-8" || cs == "utf8") return U32ToUtf8(Utf8ToU32(aBytes));
  std::string text;
  // The Latin-1 fallback below also serves a known code page when the converter returns false.
  // Latin-1 maps every byte, so text always comes back.
  if (const unsigned cp = CharsetCodePage(cs); cp != 0 && CodePageToUtf8(cp, aBytes, text)) return text;
  return Latin1ToUtf8(aBytes);
}

std::u16string Utf8ToUtf16(std::string_view aText) {
  std::u16string out;
  for (char32_t c : Utf8ToU32(aText)) {
    // Codes above U+FFFF become a surrogate pair. For U+1F600, subtracting 0x10000 leaves 0xF600,
    // the high unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate followed by a low one joins into one code point. Any surrogate without its
    // partner becomes U+FFFD, so the output stays valid UTF-8.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

void AssertFailure(std::string_view aMsg, std::string_view aModule, int aLine) {
  throw EAssertionFailed(std::string(aMsg) + " (" + std::string(aModule) + ", line " + std::to_string(aLine) + ")");
}

std::filesystem::path Utf8ToPath(std::string_view aText) {
  // Building from a u8string makes std::filesystem read the bytes as UTF-8, not in the native
  // narrow encoding.
  return std::filesystem::path(std::u8string(aText.begin(), aText.end()));
}

std::string PathToUtf8(const std::filesystem::path& aPath) {
  const std::u8string s = aPath.u8string();
  return std::string(s.begin(), s.end());
}

// ---------------------------------------------------------------------------
// Float texts

namespace {

// Splits a finite value into its significant digits (no trailing zeros) and
// the decimal exponent of the first digit, rounded to aDigits digits.
void SplitDigits(double aValue, int aDigits, std::string& aMantissa, int& aExponent) {
  char buf[64];
  // Precision aDigits - 1 after the point gives aDigits significant digits. For 1234.5 with 15,
  // '1.23450000000000e+03' becomes mantissa '12345' once the point and trailing zeros go, with
  // exponent 3.
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(aValue), std::chars_format::scientific, aDigits - 1);
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = s.find('e');
  aMantissa.clear();
  for (const char c : s.substr(0, e))
    if (c != '.') aMantissa += c;
  while (aMantissa.size() > 1 && aMantissa.back() == '0') aMantissa.pop_back();
  aExponent = static_cast<int>(StrToInt64Def(s.substr(e + 1 + (s[e + 1] == '+' ? 1 : 0)), 0));
}

}  // namespace

std::string FloatToStr(double aValue) {
  if (std::isnan(aValue)) return "NAN";
  if (std::isinf(aValue)) return aValue < 0 ? "-INF" : "INF";
  // -0 compares equal to 0, so it also prints as '0', without a sign.
  if (aValue == 0) return "0";
  std::string digits;
  int exp = 0;
  SplitDigits(aValue, 15, digits, exp);
  std::string out = aValue < 0 ? "-" : "";
  // Exponents of 15 and above, or below -4, use the E form. 1e20 gives digits '1' and exponent 20,
  // so '1E20', with no '+' and no padding in the exponent.
  if (exp >= 15 || exp < -4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += kcDecimalSeparator;
      out += digits.substr(1);
    }
    out += 'E';
    out += std::to_string(exp);
  } else if (exp >= 0) {
    const size_t intDigits = static_cast<size_t>(exp) + 1;
    // For 1500 the digits are '15' with exponent 3, so four integer digits need two padding zeros;
    // 1234.5 splits into '1234' and '5'.
    if (digits.size() <= intDigits) {
      out += digits + std::string(intDigits - digits.size(), '0');
    } else {
      out += digits.substr(0, intDigits);
      out += kcDecimalSeparator;
      out += digits.substr(intDigits);
    }
  } else {
    // For 0.00125 the digits are '125' with exponent -3, so the output is '0.', then two zeros,
    // then '125'.
    out += '0';
    out += kcDecimalSeparator;
    out += std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

std::string FormatFloat(std::string_view aMask, double aValue) {
  if (std::isnan(aValue)) return "NAN";
  if (std::isinf(aValue)) return aValue < 0 ? "-INF" : "INF";
  const size_t point = aMask.find('.');
  const std::string_view intPart = aMask.substr(0, point);
  const std::string_view decPart = point == std::string_view::npos ? std::string_view() : aMask.substr(point + 1);
  // Only the counts of '0' and '#' matter: a '#' before the point adds nothing, and no other mask
  // character reaches the output.
  const size_t minInt = static_cast<size_t>(std::count(intPart.begin(), intPart.end(), '0'));
  const size_t minDec = static_cast<size_t>(std::count(decPart.begin(), decPart.end(), '0'));
  const size_t maxDec = minDec + static_cast<size_t>(std::count(decPart.begin(), decPart.end(), '#'));
  // Fixed notation of the largest double needs over 300 integer digits; if the requested decimals
  // still do not fit, the general form is used instead.
  std::vector<char> buf(400);
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(aValue), std::chars_format::fixed,
                         static_cast<int>(maxDec));
  if (r.ec != std::errc()) return FloatToStr(aValue);
  std::string s(buf.data(), r.ptr);
  size_t dot = s.find('.');
  std::string ip = s.substr(0, dot), dp = dot == std::string::npos ? "" : s.substr(dot + 1);
  while (dp.size() > minDec && dp.back() == '0') dp.pop_back();
  // With no '0' before the point, a lone zero integer part is dropped, so mask '#.##' turns 0.5
  // into '.5'.
  if (ip == "0" && minInt == 0 && !dp.empty()) ip.clear();
  if (ip.size() < minInt) ip.insert(0, minInt - ip.size(), '0');
  // A value that rounds to all zeros gets no minus sign, so -0.0001 with mask '0.00' gives '0.00'.
  const bool zero = (ip + dp).find_first_not_of('0') == std::string::npos;
  std::string out = aValue < 0 && !zero ? "-" : "";
  out += ip;
  if (!dp.empty()) {
    out += kcDecimalSeparator;
    out += dp;
  }
  return out;
}

bool TryStrToFloat(std::string_view aText, double& aValue) {
  const std::string t = Trim(aText);
  std::string norm;
  size_t i = 0;
  // The text is rebuilt in the form from_chars reads: '.' as the separator and no leading '+',
  // which from_chars would reject.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    if (t[i] == '-') norm += '-';
    ++i;
  }
  size_t digits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) norm += t[i];
  if (i < t.size() && t[i] == kcDecimalSeparator) {
    norm += '.';
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) norm += t[i];
  }
  // Digits on either side of the separator count, so '.5' and '5.' are numbers but '.' and '-' are
  // not.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    norm += 'e';
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) norm += t[i++];
    size_t expDigits = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++expDigits) norm += t[i];
    if (expDigits == 0) return false;
  }
  // Anything left after the number, such as 'INF' or a second separator, makes the whole text
  // invalid.
  if (i != t.size()) return false;
  double v = 0;
  const auto r = std::from_chars(norm.data(), norm.data() + norm.size(), v);
  // from_chars reports an exponent out of range as an error, so '1e999' gives false rather than
  // infinity.
  if (r.ec != std::errc() || r.ptr != norm.data() + norm.size()) return false;
  aValue = v;
  return true;
}

double StrToFloatDef(std::string_view aText, double aDefault) {
  double v = 0;
  return TryStrToFloat(aText, v) ? v : aDefault;
}

// ---------------------------------------------------------------------------
// Text escaping

const THTMLpair HTMLPairs[40] = {
    {std::string_view("\0", 1), "#00;"},
    {"\x01", "#01;"},
    {"\x02", "#02;"},
    {"\x03", "#03;"},
    {"\x04", "#04;"},
    {"\x05", "#05;"},
    {"\x06", "#06;"},
    {"\x07", "#07;"},
    {"\x08", "#08;"},
    {"\x09", "#09;"},
    {"\x0A", "#0A;"},
    {"\x0B", "#0B;"},
    {"\x0C", "#0C;"},
    {"\x0D", "#0D;"},
    {"\x0E", "#0E;"},
    {"\x0F", "#0F;"},
    {"\x10", "#10;"},
    {"\x11", "#11;"},
    {"\x12", "#12;"},
    {"\x13", "#13;"},
    {"\x14", "#14;"},
    {"\x15", "#15;"},
    {"\x16", "#16;"},
    {"\x17", "#17;"},
    {"\x18", "#18;"},
    {"\x19", "#19;"},
    {"\x1A", "#1A;"},
    {"\x1B", "#1B;"},
    {"\x1C", "#1C;"},
    {"\x1D", "#1D;"},
    {"\x1E", "#1E;"},
    {"\x1F", "#1F;"},
    {" ", "%20;"},
    {"&", "&amp;"},
    {"<", "&lt;"},
    {">", "&gt;"},
    {"\"", "&quot;"},
    {"'", "&apos;"},
    {"\xC2\xA9", "&copy;"},
    {"\xC2\xAE", "&trade;"},
};

namespace {

// Replaces every aFrom (compared without letter case) by aTo, left to right.
std::string ReplaceAllNoCase(std::string_view aText, std::string_view aFrom, std::string_view aTo) {
  if (aFrom.empty() || aText.size() < aFrom.size()) return std::string(aText);
  const std::string from = LowerCase(aFrom);
  // LowerCase never changes the length, so a hit position in the lowered copy is the same position
  // in aText, and the original bytes are copied from there.
  const std::string text = LowerCase(aText);
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(aText.substr(pos, hit - pos));
    out.append(aTo);
  }
  // pos stays 0 only when nothing matched, since aFrom is not empty.
  if (pos == 0) return std::string(aText);
  out.append(aText.substr(pos));
  return out;
}

}  // namespace

std::string HTMLEncode(std::string_view aText) {
  std::string s(aText);
  // Rows run in table order, and '&' comes before '<', '>', the quotes and the symbol rows, so the
  // ampersands those rows insert are not escaped again.
  for (const THTMLpair& p : HTMLPairs) s = ReplaceAllNoCase(s, p.A, p.B);
  return s;
}

std::string HTMLDecode(std::string_view aText) {
  std::string s(aText);
  // Every escaped form in the table begins with '#', '%' or '&', so text with none of them has
  // nothing to decode.
  if (s.find_first_of("#%&") == std::string::npos) return s;  // nothing escaped
  for (const THTMLpair& p : HTMLPairs) s = ReplaceAllNoCase(s, p.B, p.A);
  return s;
}
