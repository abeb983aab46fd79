// The Windows binaries as Event Viewer, Explorer and the installed-programs list
// read them, and Windows error texts as our strings carry them (UTF-8).
#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>
#include <string>

#include "KVbpacSVC_msg.h"
#include "WinSupport.h"
#include "kcTools.h"

namespace {

std::wstring BesideMe(const wchar_t* aName) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1) + aName;
}

std::wstring VersionString(const std::wstring& aFile, const wchar_t* aName) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(aFile.c_str(), &ignored);
  if (size == 0) return L"(no version resource)";
  std::string data(size, '\0');
  if (!GetFileVersionInfoW(aFile.c_str(), 0, size, data.data())) return L"(unreadable)";
  wchar_t* value = nullptr;
  UINT len = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904E4\\") + aName;
  if (!VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &len) || !value) return L"";
  return std::wstring(value);
}

BOOL CALLBACK CountName(HMODULE, LPCWSTR, LPWSTR, LONG_PTR aCount) {
  ++*reinterpret_cast<int*>(aCount);
  return TRUE;
}

// The text Windows gives for a system error in the calling thread's language,
// converted from UTF-16 to UTF-8, without the line break and the final full
// stop (as Boost gives it).
std::string SystemText(DWORD aCode) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, aCode,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", n);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  if (!text.empty() && text.back() == L'.') text.pop_back();
  return kcwin::Narrow(text);
}

}  // namespace

// Event Viewer renders an event of source KVbpacService from the message file
// registered for it (the service program): the text must read as written.
TEST(WinPackage, EventMessageTableGivesTheTextAsWritten) {
  const HMODULE exe = LoadLibraryExW(BesideMe(L"KVbpacSVC.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(exe, nullptr);
  const std::wstring written = L"Service failed on start: Cannot listen on TCP port 17002 (\u00e9t\u00e9, 50%)";
  const DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(written.c_str())};
  wchar_t* buffer = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER, exe,
                     KC_EVENT_ERROR, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buffer),
                     0, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(inserts)));
  ASSERT_GT(n, 0u) << kcwin::ErrorText(GetLastError());
  EXPECT_EQ(std::wstring(buffer, n), written + L"\r\n");
  LocalFree(buffer);
  EXPECT_EQ(KC_EVENT_ERROR >> 30, 3u);  // an error event
  FreeLibrary(exe);
}

// Every shipped binary names its maker and copyright; the service has an icon.
TEST(WinPackage, VersionResourcesAndIcon) {
  for (const wchar_t* name : {L"KVbpacSVC.exe", L"KVbpacMGR.exe", L"bpacsim.dll"}) {
    SCOPED_TRACE(kcwin::Narrow(name));
    const std::wstring file = BesideMe(name);
    EXPECT_EQ(VersionString(file, L"CompanyName"), L"Koravel Labelling Systems");
    const std::wstring copyright = VersionString(file, L"LegalCopyright");
    EXPECT_EQ(copyright.rfind(L"\u00a9 2012-", 0), 0u) << kcwin::Narrow(copyright);
    EXPECT_EQ(copyright.substr(copyright.size() - 26), L" Koravel Labelling Systems");
    EXPECT_EQ(VersionString(file, L"OriginalFilename"), name);
  }
  const HMODULE exe = LoadLibraryExW(BesideMe(L"KVbpacSVC.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(exe, nullptr);
  int icons = 0;
  EnumResourceNamesW(exe, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, CountName, reinterpret_cast<LONG_PTR>(&icons));
  EXPECT_EQ(icons, 1);
  FreeLibrary(exe);
}

// Boost's texts of Windows errors reach our UTF-8 strings (log lines, message
// boxes) unchanged on a Windows that speaks another language: accented letters
// must not arrive in the ANSI code page. Wine takes its language from LANG;
// scripts/e2e/wine-msi.sh runs this test in French with KC_TEST_FRENCH set.
TEST(WinPackage, SystemErrorTextsAreUtf8) {
  if (GetEnvVar("KC_TEST_FRENCH")) {
    // The French texts hold accented letters ("Acc\u00e8s refus\u00e9").
    ASSERT_NE(SystemText(ERROR_ACCESS_DENIED).find('\xC3'), std::string::npos) << SystemText(ERROR_ACCESS_DENIED);
  }
  for (const DWORD code : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_SHARING_VIOLATION}, DWORD{ERROR_FILE_NOT_FOUND}}) {
    SCOPED_TRACE(code);
    const std::string text =
        boost::system::error_code(static_cast<int>(code), boost::system::system_category()).message();
    EXPECT_EQ(text, SystemText(code));
    EXPECT_EQ(Utf8ToU32(text).find(U'\uFFFD'), std::u32string::npos) << text;
  }
}
