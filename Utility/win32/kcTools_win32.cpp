// Windows half of kcTools: local time and the system's ANSI code page.
#include <ctime>

#include "kcTools.h"

#include "WinSupport.h"

namespace kcwin {

std::wstring Widen(std::string_view aUtf8) {
  // Both conversion calls fail on a zero length, so an empty input returns at once. The first call
  // measures, the second converts into a string of exactly that size.
  if (aUtf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, aUtf8.data(), static_cast<int>(aUtf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  // Invalid UTF-8 is not rejected; without MB_ERR_INVALID_CHARS the bad bytes become U+FFFD.
  MultiByteToWideChar(CP_UTF8, 0, aUtf8.data(), static_cast<int>(aUtf8.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view aWide) {
  if (aWide.empty()) return {};
  // Same two-pass pattern as Widen, in the opposite direction; unpaired surrogates are replaced
  // instead of failing.
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, aWide.data(), static_cast<int>(aWide.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, aWide.data(), static_cast<int>(aWide.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string ErrorText(DWORD aCode) {
  wchar_t* buf = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, aCode, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates buf, which must be freed with
  // LocalFree. An unknown code gives, for example, "Windows error 1234".
  std::string text = n ? Narrow(std::wstring_view(buf, n)) : "Windows error " + std::to_string(aCode);
  if (buf) LocalFree(buf);
  // System messages end with "\r\n"; trimming keeps them usable inside one line of text.
  return TrimRight(text);
}

}  // namespace kcwin

TDateTime UnixMsToLocal(int64_t aUnixMs) {
  // The value is split into whole seconds and milliseconds: 1700000001500 gives 1700000001 seconds
  // and 500 ms.
  const __time64_t secs = static_cast<__time64_t>(aUnixMs / 1000);
  std::tm local{};
  _localtime64_s(&local, &secs);
  // struct tm counts years from 1900 and months from 0, hence the two offsets.
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, static_cast<int>(aUnixMs % 1000));
}

std::string AnsiToUtf8(std::string_view aBytes) {
  if (aBytes.empty()) return {};
  // The bytes are decoded with the system's ANSI code page into UTF-16, then encoded as UTF-8.
  const int n = MultiByteToWideChar(CP_ACP, 0, aBytes.data(), static_cast<int>(aBytes.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, aBytes.data(), static_cast<int>(aBytes.size()), w.data(), n);
  return kcwin::Narrow(w);
}

std::string Utf8ToAnsi(std::string_view aText) {
  const std::wstring w = kcwin::Widen(aText);
  if (w.empty()) return {};
  // Characters the ANSI code page lacks are replaced with its default character, not reported.
  const int n = WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

bool CodePageToUtf8(unsigned aCodePage, std::string_view aBytes, std::string& aText) {
  aText.clear();
  // An unknown code page gives false with empty text; an empty input with a valid code page gives
  // true.
  if (!IsValidCodePage(aCodePage)) return false;
  if (aBytes.empty()) return true;
  const int n = MultiByteToWideChar(aCodePage, 0, aBytes.data(), static_cast<int>(aBytes.size()), nullptr, 0);
  // A zero length here means the bytes could not be decoded at all.
  if (n <= 0) return false;
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(aCodePage, 0, aBytes.data(), static_cast<int>(aBytes.size()), w.data(), n);
  aText = kcwin::Narrow(w);
  return true;
}

std::optional<std::string> GetEnvVar(const std::string& aName) {
  const std::wstring name = kcwin::Widen(aName);
  // Asked with no buffer, the call returns the size including the terminator; 0 means the variable
  // is not set. For "abc" it returns 4.
  const DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name.c_str(), value.data(), n);
  // The second call returns the length without the terminator (3 for "abc"), so the resize drops
  // the trailing null.
  value.resize(got);
  return kcwin::Narrow(value);
}

void SetEnvVar(const std::string& aName, const std::optional<std::string>& aValue) {
  const std::wstring name = kcwin::Widen(aName);
  // nullptr removes the variable from the process environment.
  SetEnvironmentVariableW(name.c_str(), aValue ? kcwin::Widen(*aValue).c_str() : nullptr);
  // Keep the C runtime's copy in step for code that reads getenv.
  _wputenv_s(name.c_str(), aValue ? kcwin::Widen(*aValue).c_str() : L"");
}
