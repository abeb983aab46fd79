#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kcLog.h"

namespace kclog {

namespace {

[[noreturn]] void RaiseIOError(int aErrno) { throw EInOutError(std::generic_category().message(aErrno)); }

void WriteAll(int aFd, std::string_view aBytes) {
  while (!aBytes.empty()) {
    const ssize_t n = ::write(aFd, aBytes.data(), aBytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseIOError(errno);
    }
    aBytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

struct TLogFile::TImpl {
  int Fd = -1;
};

TLogFile::TLogFile(const std::string& aPath) : zImpl(std::make_unique<TImpl>()) {
  zImpl->Fd = ::open(aPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (zImpl->Fd < 0) RaiseIOError(errno);
}

TLogFile::~TLogFile() {
  if (zImpl->Fd >= 0) ::close(zImpl->Fd);
}

std::string TLogFile::ReadHead(size_t aCount) {
  std::string out(aCount, '\0');
  size_t got = 0;
  while (got < aCount) {
    const ssize_t n = ::pread(zImpl->Fd, out.data() + got, aCount - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseIOError(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string TLogFile::ReadAll() {
  std::string out;
  char buf[65536];
  off_t pos = 0;
  for (;;) {
    const ssize_t n = ::pread(zImpl->Fd, buf, sizeof buf, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseIOError(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  return out;
}

void TLogFile::Append(std::string_view aBytes) {
  if (::lseek(zImpl->Fd, 0, SEEK_END) < 0) RaiseIOError(errno);
  WriteAll(zImpl->Fd, aBytes);
}

void TLogFile::Replace(std::string_view aBytes) {
  if (::lseek(zImpl->Fd, 0, SEEK_SET) < 0) RaiseIOError(errno);
  WriteAll(zImpl->Fd, aBytes);
  if (::ftruncate(zImpl->Fd, static_cast<off_t>(aBytes.size())) != 0) RaiseIOError(errno);
}

}  // namespace kclog
