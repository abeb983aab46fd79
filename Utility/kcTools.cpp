#include "kcTools.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

// Days from 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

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
  double days = std::floor(v);
  double frac = std::fabs(v - days);
  if (v < 0) {
    days = std::ceil(v);
    frac = std::fabs(v - days);
  }
  return static_cast<int64_t>(days) * kMsPerDay + std::llround(frac * kMsPerDay);
}

bool IsBlankOrControl(unsigned char c) { return c <= 32; }

}  // namespace

bool IsLeapYear(int aYear) { return (aYear % 4 == 0 && aYear % 100 != 0) || aYear % 400 == 0; }

int DaysInMonth(int aYear, int aMonth) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (aMonth < 1 || aMonth > 12) return 0;
  return kDays[aMonth - 1] + (aMonth == 2 && IsLeapYear(aYear) ? 1 : 0);
}

TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond,
                         int aMilliSecond) {
  const int64_t days = DaysFromCivil(aYear, static_cast<unsigned>(aMonth), static_cast<unsigned>(aDay)) +
                       kDelphiEpochOffset;
  const double time =
      ((aHour * 3600.0 + aMinute * 60.0 + aSecond) * 1000.0 + aMilliSecond) / static_cast<double>(kMsPerDay);
  return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

TDateTimeParts DecodeDateTime(TDateTime aValue) {
  int64_t ms = ToMs(aValue);
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  if (rest < 0) rest = -rest;
  TDateTimeParts p;
  CivilFromDays(days - kDelphiEpochOffset, p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(rest / 3600000);
  p.Minute = static_cast<int>(rest / 60000 % 60);
  p.Second = static_cast<int>(rest / 1000 % 60);
  p.MilliSecond = static_cast<int>(rest % 1000);
  return p;
}

int DayOfWeek(TDateTime aValue) {
  const int64_t days = ToMs(aValue) / kMsPerDay;  // 0 = Saturday 1899-12-30
  return static_cast<int>(((days - 1) % 7 + 7) % 7) + 1;
}

TDateTime LocalWallClock() {
  const auto now = std::chrono::system_clock::now();
  return UnixMsToLocal(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

int64_t MilliSecondsBetween(TDateTime aFrom, TDateTime aTo) {
  return std::llabs(std::llround((aTo - aFrom) * static_cast<double>(kMsPerDay)));
}

TDateTime IncMilliSecond(TDateTime aValue, int64_t aMs) {
  return aValue + static_cast<double>(aMs) / static_cast<double>(kMsPerDay);
}

std::string FormatDateTime(std::string_view aMask, TDateTime aValue) {
  const TDateTimeParts p = DecodeDateTime(aValue);
  std::string out;
  char buf[16];
  auto put = [&](int v, int width) {
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    out += buf;
  };
  auto run = [&](size_t i, char c) {
    size_t n = 0;
    while (i + n < aMask.size() && (aMask[i + n] | 0x20) == c) ++n;
    return n;
  };
  bool lastWasHour = false;
  for (size_t i = 0; i < aMask.size();) {
    const char ch = aMask[i];
    const char lc = static_cast<char>(ch | 0x20);
    if (ch == '"' || ch == '\'') {
      const size_t end = aMask.find(ch, i + 1);
      out.append(aMask.substr(i + 1, (end == std::string_view::npos ? aMask.size() : end) - i - 1));
      i = end == std::string_view::npos ? aMask.size() : end + 1;
      continue;
    }
    if (lc == 'y') {
      const size_t n = run(i, 'y');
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

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && LowerCase(a) == LowerCase(b);
}

std::string StringReplaceAll(std::string_view aText, std::string_view aFrom, std::string_view aTo) {
  if (aFrom.empty()) return std::string(aText);
  std::string out;
  size_t pos = 0;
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
  if (t.empty()) return aDefault;
  bool neg = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  bool hex = false;
  if (i < t.size() && t[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= t.size()) return aDefault;
  uint64_t v = 0;
  const uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') digit = (c | 0x20) - 'a' + 10;
    else return aDefault;
    const unsigned base = hex ? 16 : 10;
    if (v > (limit - static_cast<uint64_t>(digit)) / base) return aDefault;
    v = v * base + static_cast<uint64_t>(digit);
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int StrToIntDef(std::string_view aText, int aDefault) {
  const int64_t v = StrToInt64Def(aText, static_cast<int64_t>(aDefault));
  if (v < INT32_MIN || v > INT32_MAX) return aDefault;
  return static_cast<int>(v);
}

void AppendUtf8(std::string& aOut, char32_t c) {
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

std::u32string Utf8ToU32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    out += cp;
    i += static_cast<size_t>(len);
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
  for (unsigned char c : aBytes) AppendUtf8(out, c);
  return out;
}

std::string Utf8ToLatin1(std::string_view aText, char aReplacement) {
  std::string out;
  for (char32_t c : Utf8ToU32(aText)) out += c < 0x100 ? static_cast<char>(c) : aReplacement;
  return out;
}

std::u16string Utf8ToUtf16(std::string_view aText) {
  std::u16string out;
  for (char32_t c : Utf8ToU32(aText)) {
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
  return std::filesystem::path(std::u8string(aText.begin(), aText.end()));
}

std::string PathToUtf8(const std::filesystem::path& aPath) {
  const std::u8string s = aPath.u8string();
  return std::string(s.begin(), s.end());
}
