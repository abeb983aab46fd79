// POSIX half of kcTools: local time and the "ANSI code page", which is UTF-8 here.
#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "kcTools.h"

// Whole seconds go to localtime_r, so the result is in the process's local time zone, and the
// remainder becomes the milliseconds; 1700000000123 gives second 1700000000 and 123 ms.
TDateTime UnixMsToLocal(int64_t aUnixMs) {
  const std::time_t secs = static_cast<std::time_t>(aUnixMs / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, static_cast<int>(aUnixMs % 1000));
}

// Both directions return the bytes unchanged because the ANSI code page is UTF-8 on this platform.
std::string AnsiToUtf8(std::string_view aBytes) { return std::string(aBytes); }
std::string Utf8ToAnsi(std::string_view aText) { return std::string(aText); }

bool CodePageToUtf8(unsigned aCodePage, std::string_view aBytes, std::string& aText) {
  std::string name;
  // Windows code page numbers map to iconv names: 1250 to 1258 become "CP1250" to "CP1258", and
  // 28591 to 28605 become ISO-8859-1 to ISO-8859-15 (28605 - 28590 = 15). Any other number returns
  // false before iconv is opened.
  if (aCodePage >= 1250 && aCodePage <= 1258)
    name = "CP" + std::to_string(aCodePage);
  else if (aCodePage > 28590 && aCodePage <= 28605)
    name = "ISO-8859-" + std::to_string(aCodePage - 28590);
  else if (aCodePage == 20866)
    name = "KOI8-R";
  else if (aCodePage == 21866)
    name = "KOI8-U";
  else
    return false;
  const iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Cleared only after iconv_open succeeds, so on a false return aText keeps its previous
  // contents.
  aText.clear();
  char buf[1024];
  char* in = const_cast<char*>(aBytes.data());
  size_t inLeft = aBytes.size();
  while (inLeft > 0) {
    char* out = buf;
    size_t outLeft = sizeof buf;
    const size_t r = iconv(cd, &in, &inLeft, &out, &outLeft);
    aText.append(buf, static_cast<size_t>(out - buf));
    // E2BIG only means the 1024-byte buffer is full, so the loop runs again with an emptied
    // buffer. Any other failure appends U+FFFD and skips exactly one input byte, so conversion
    // always makes progress.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // A byte the character set does not define.
      aText += "\xEF\xBF\xBD";
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  return true;
}

std::optional<std::string> GetEnvVar(const std::string& aName) {
  if (const char* v = std::getenv(aName.c_str())) return std::string(v);
  return std::nullopt;
}

void SetEnvVar(const std::string& aName, const std::optional<std::string>& aValue) {
  // A value replaces any existing one (overwrite flag 1); nullopt removes the variable.
  if (aValue)
    setenv(aName.c_str(), aValue->c_str(), 1);
  else
    unsetenv(aName.c_str());
}
