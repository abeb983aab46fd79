#include "WinSupport.h"
#include "kcLog.h"

const char kLogLineEnd[] = "\r\n";

namespace kclog {

namespace {

[[noreturn]] void RaiseIOError(const char* aWhat, const std::string& aPath) {
  throw EInOutError(std::string(aWhat) + " \"" + aPath + "\": " + kcwin::ErrorText(GetLastError()));
}

}  // namespace

// The services and the manager have no console of their own.
TLogMirror StdErrMirror() { return TLogMirror::None; }

struct TLogFile::TImpl {
  std::string Path;
  kcwin::THandle File;

  void Seek(LONGLONG aOffset) {
    LARGE_INTEGER to;
    to.QuadPart = aOffset;
    if (!SetFilePointerEx(File.Get(), to, nullptr, FILE_BEGIN)) RaiseIOError("Cannot read log file", Path);
  }
};

TLogFile::TLogFile(const std::string& aPath) : zImpl(std::make_unique<TImpl>()) {
  zImpl->Path = aPath;
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of
  // the file as one step, so two programs writing one log never write over
  // each other's lines.
  HANDLE h = CreateFileW(kcwin::Widen(aPath).c_str(), GENERIC_READ | FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) RaiseIOError("Cannot open log file", aPath);
  zImpl->File.Reset(h);
}

TLogFile::~TLogFile() = default;

std::string TLogFile::ReadHead(size_t aCount) {
  zImpl->Seek(0);
  std::string out(aCount, '\0');
  size_t got = 0;
  while (got < aCount) {
    DWORD n = 0;
    if (!ReadFile(zImpl->File.Get(), out.data() + got, static_cast<DWORD>(aCount - got), &n, nullptr))
      RaiseIOError("Cannot read log file", zImpl->Path);
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

std::string TLogFile::ReadAll() {
  zImpl->Seek(0);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(zImpl->File.Get(), buf, sizeof buf, &n, nullptr)) RaiseIOError("Cannot read log file", zImpl->Path);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

void TLogFile::Append(std::string_view aBytes) {
  // Writers of the file also take turns through a lock on one byte far
  // beyond any content: Wine emulates append-only handles with a size query
  // and a positioned write, which two processes can interleave.
  OVERLAPPED turn{};
  turn.OffsetHigh = 0x7FFFFFFF;
  if (!LockFileEx(zImpl->File.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn))
    RaiseIOError("Cannot write log file", zImpl->Path);
  struct TUnlock {
    HANDLE File;
    OVERLAPPED& Turn;
    ~TUnlock() { UnlockFileEx(File, 0, 1, 0, &Turn); }
  } unlock{zImpl->File.Get(), turn};
  while (!aBytes.empty()) {
    const DWORD chunk = aBytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(aBytes.size());
    DWORD written = 0;
    if (!WriteFile(zImpl->File.Get(), aBytes.data(), chunk, &written, nullptr))
      RaiseIOError("Cannot write log file", zImpl->Path);
    aBytes.remove_prefix(written);
  }
}

}  // namespace kclog
