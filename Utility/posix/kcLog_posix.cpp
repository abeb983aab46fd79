#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "kcLog.h"

const char kLogLineEnd[] = "\n";

namespace kclog {

namespace {

[[noreturn]] void RaiseIOError(const char* aWhat, const std::string& aPath, int aErrno) {
  throw EInOutError(std::string(aWhat) + " \"" + aPath + "\": " + std::generic_category().message(aErrno));
}

}  // namespace

TLogMirror StdErrMirror() {
  if (isatty(STDERR_FILENO)) return TLogMirror::Terminal;
  // systemd gives a service's standard error to the journal and names that
  // stream "device:inode"; a child whose standard error went elsewhere
  // inherits the variable but not the stream.
  const auto stream = GetEnvVar("JOURNAL_STREAM");
  struct stat st {};
  if (!stream || fstat(STDERR_FILENO, &st) != 0) return TLogMirror::None;
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  if (std::sscanf(stream->c_str(), "%llu:%llu%c", &dev, &ino, &rest) != 2) return TLogMirror::None;
  return dev == static_cast<unsigned long long>(st.st_dev) && ino == static_cast<unsigned long long>(st.st_ino)
             ? TLogMirror::Journal
             : TLogMirror::None;
}

struct TLogFile::TImpl {
  std::string Path;
  int Fd = -1;
};

TLogFile::TLogFile(const std::string& aPath) : zImpl(std::make_unique<TImpl>()) {
  zImpl->Path = aPath;
  // O_APPEND: every write goes to the end of the file as one step, so two
  // programs writing one log never write over each other's lines.
  zImpl->Fd = ::open(aPath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (zImpl->Fd < 0) RaiseIOError("Cannot open log file", aPath, errno);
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
      RaiseIOError("Cannot read log file", zImpl->Path, errno);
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
      RaiseIOError("Cannot read log file", zImpl->Path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  return out;
}

void TLogFile::Append(std::string_view aBytes) {
  while (!aBytes.empty()) {
    const ssize_t n = ::write(zImpl->Fd, aBytes.data(), aBytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseIOError("Cannot write log file", zImpl->Path, errno);
    }
    aBytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kclog
