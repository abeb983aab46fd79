#pragma once
// Shared basics of every kc module: date-time values, trimming, text
// conversions, and the small error hierarchy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Days since 1899-12-30; the time of day is the fraction.
using TDateTime = double;

// One millisecond expressed in days.
inline constexpr double kcOneMilliSecond = 1.0 / 86400000.0;
inline constexpr double kcOneSecond = 1.0 / 86400.0;

struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour = 0, int aMinute = 0, int aSecond = 0,
                         int aMilliSecond = 0);
// Splits a date-time into calendar parts, the milliseconds rounded to the nearest.
TDateTimeParts DecodeDateTime(TDateTime aValue);
// 1 = Sunday … 7 = Saturday.
int DayOfWeek(TDateTime aValue);
bool IsLeapYear(int aYear);
int DaysInMonth(int aYear, int aMonth);

// The local wall-clock time read from the system, millisecond resolution.
TDateTime LocalWallClock();
// Milliseconds since the Unix epoch (UTC) <-> local date-time.
TDateTime UnixMsToLocal(int64_t aUnixMs);
// Whole milliseconds between two date-times, rounded to the nearest.
int64_t MilliSecondsBetween(TDateTime aFrom, TDateTime aTo);
TDateTime IncMilliSecond(TDateTime aValue, int64_t aMs);

// Formats with the classic date-time mask letters: yyyy yy mm/MM (month, or
// minute right after an hour) m d dd h hh n nn s ss z zzz, ":" the time
// separator, "/" the date separator, quoted text literal.
std::string FormatDateTime(std::string_view aMask, TDateTime aValue);

// Trimming removes characters with codes up to 32 (blanks and controls).
std::string Trim(std::string_view aText);
std::string TrimLeft(std::string_view aText);
std::string TrimRight(std::string_view aText);

// Only the letters A-Z / a-z change.
std::string LowerCase(std::string_view aText);
std::string UpperCase(std::string_view aText);
bool SameText(std::string_view a, std::string_view b);
std::string StringReplaceAll(std::string_view aText, std::string_view aFrom, std::string_view aTo);

// Whole-text integer conversion; aDefault when the text is not a number.
int64_t StrToInt64Def(std::string_view aText, int64_t aDefault);
int StrToIntDef(std::string_view aText, int aDefault);

// UTF-8 helpers. Invalid sequences decode as U+FFFD.
std::u32string Utf8ToU32(std::string_view aText);
// Decodes the UTF-8 sequence at aPos: its code and, in aLen, its length;
// kcBadUtf8 (length 1) for an invalid or cut-off sequence.
inline constexpr char32_t kcBadUtf8 = 0xFFFFFFFF;
char32_t DecodeUtf8At(std::string_view aText, size_t aPos, size_t& aLen);
std::string U32ToUtf8(std::u32string_view aText);
void AppendUtf8(std::string& aOut, char32_t aCode);
size_t Utf8Length(std::string_view aText);
bool IsAscii(std::string_view aText);
// ISO-8859-1 bytes <-> UTF-8; characters outside Latin-1 become aReplacement.
std::string Latin1ToUtf8(std::string_view aBytes);
std::string Utf8ToLatin1(std::string_view aText, char aReplacement = '?');
std::u16string Utf8ToUtf16(std::string_view aText);
std::string Utf16ToUtf8(std::u16string_view aText);

// The charset parameter of a Content-Type header, lower-cased, without
// quotes; "" when there is none.
std::string ContentTypeCharset(std::string_view aContentType);
// Bytes in the character set a Content-Type names as text: UTF-8 (invalid
// sequences as U+FFFD), the Windows code pages 1250-1258, ISO-8859-2 to -15
// and KOI8-R/-U through the system's converter; ISO-8859-1 for any other name
// or none.
std::string CharsetBytesToUtf8(std::string_view aBytes, std::string_view aContentType);
// Platform half: bytes in the Windows code page aCodePage as UTF-8 text
// (bytes the code page does not define as U+FFFD or their control code);
// false when the system has no converter for it.
bool CodePageToUtf8(unsigned aCodePage, std::string_view aBytes, std::string& aText);

// The system's "ANSI code page": the Windows code page, UTF-8 elsewhere.
std::string AnsiToUtf8(std::string_view aBytes);
std::string Utf8ToAnsi(std::string_view aText);

// Environment variables (UTF-8 names and values); nullopt when unset.
std::optional<std::string> GetEnvVar(const std::string& aName);
void SetEnvVar(const std::string& aName, const std::optional<std::string>& aValue);

// Errors. Expected outcomes are codes; failures are these exceptions.
class EKCError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EAssertionFailed : public EKCError {
 public:
  using EKCError::EKCError;
};

// A request that the caller got wrong (an unsafe name, a value out of range):
// an HTTP command answers it with status 400 and the message.
class EKCBadRequest : public EKCError {
 public:
  using EKCError::EKCError;
};

// Raises EAssertionFailed with the text "%s (%s, line %d)".
[[noreturn]] void AssertFailure(std::string_view aMsg, std::string_view aModule, int aLine);

// A failed file operation (create, open, read, write); the message is the
// system's own text for the failure.
class EInOutError : public EKCError {
 public:
  using EKCError::EKCError;
};

// File system paths from and to UTF-8 text.
std::filesystem::path Utf8ToPath(std::string_view aText);
std::string PathToUtf8(const std::filesystem::path& aPath);

// Decimal separator of number texts (the user's locale on the targets we ship to).
inline constexpr char kcDecimalSeparator = '.';

// General float form: at most 15 significant digits, exponent form ("1E20",
// "1.5E-7") for very large or small magnitudes; "INF", "-INF", "NAN".
std::string FloatToStr(double aValue);
// A number mask of "#", "0" and one ".": zeros before the separator give the
// least count of integer digits, zeros after it the least and "#" the further
// decimals ("########0.0###########": 3 -> "3.0", 1/3 -> "0.333333333333").
std::string FormatFloat(std::string_view aMask, double aValue);
// Decimal text with optional sign, separator and exponent, blanks around it
// ignored; false for anything else (hexadecimal, INF, NAN, out of range).
bool TryStrToFloat(std::string_view aText, double& aValue);
double StrToFloatDef(std::string_view aText, double aDefault);

// Text escaping used for every text kept in XML documents: row n of the
// table is the plain text A and its escaped form B.
struct THTMLpair {
  std::string_view A;
  std::string_view B;
};
extern const THTMLpair HTMLPairs[40];
// Replaces, row after row, every A by its B (letter case ignored).
std::string HTMLEncode(std::string_view aText);
// Replaces, row after row in the same order, every B by its A (letter case ignored).
std::string HTMLDecode(std::string_view aText);
