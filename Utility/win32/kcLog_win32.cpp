#include "kcLog.h"
#include "WinSupport.h"

namespace kclog {

namespace {

[[noreturn]] void RaiseIOError() { throw EInOutError(kcwin::ErrorText(GetLastError())); }

void Seek(HANDLE aFile, LONGLONG aOffset, DWORD aMethod) {
  LARGE_INTEGER to;
  to.QuadPart = aOffset;
  if (!SetFilePointerEx(aFile, to, nullptr, aMethod)) RaiseIOError();
}

void WriteAll(HANDLE aFile, std::string_view aBytes) {
  while (!aBytes.empty()) {
    const DWORD chunk = aBytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(aBytes.size());
    DWORD written = 0;
    if (!WriteFile(aFile, aBytes.data(), chunk, &written, nullptr)) RaiseIOError();
    aBytes.remove_prefix(written);
  }
}

}  // namespace

struct TLogFile::TImpl {
  kcwin::THandle File;
};

TLogFile::TLogFile(const std::string& aPath) : zImpl(std::make_unique<TImpl>()) {
  HANDLE h = CreateFileW(kcwin::Widen(aPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) RaiseIOError();
  zImpl->File.Reset(h);
}

TLogFile::~TLogFile() = default;

std::string TLogFile::ReadHead(size_t aCount) {
  Seek(zImpl->File.Get(), 0, FILE_BEGIN);
  std::string out(aCount, '\0');
  size_t got = 0;
  while (got < aCount) {
    DWORD n = 0;
    if (!ReadFile(zImpl->File.Get(), out.data() + got, static_cast<DWORD>(aCount - got), &n, nullptr))
      RaiseIOError();
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

std::string TLogFile::ReadAll() {
  Seek(zImpl->File.Get(), 0, FILE_BEGIN);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(zImpl->File.Get(), buf, sizeof buf, &n, nullptr)) RaiseIOError();
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

void TLogFile::Append(std::string_view aBytes) {
  Seek(zImpl->File.Get(), 0, FILE_END);
  WriteAll(zImpl->File.Get(), aBytes);
}

void TLogFile::Replace(std::string_view aBytes) {
  Seek(zImpl->File.Get(), 0, FILE_BEGIN);
  WriteAll(zImpl->File.Get(), aBytes);
  if (!SetEndOfFile(zImpl->File.Get())) RaiseIOError();
}

}  // namespace kclog
