// POSIX half of kcFileIO: write, fsync, rename.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "kcFileIO.h"
#include "kcTools.h"

namespace {

[[noreturn]] void RaiseFileError(const std::string& aWhat, const std::string& aPath, int aErr) {
  throw EInOutError(aWhat + " \"" + aPath + "\": " + std::system_category().message(aErr));
}

class TFd {
 public:
  explicit TFd(int aFd) : zFd(aFd) {}
  ~TFd() {
    if (zFd >= 0) ::close(zFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return zFd; }
  int Release() {
    const int fd = zFd;
    zFd = -1;
    return fd;
  }

 private:
  int zFd;
};

std::string ParentOf(const std::string& aPath) {
  const size_t slash = aPath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return aPath.substr(0, slash);
}

}  // namespace

const char* NativeLineBreak() { return "\n"; }

bool LoadFileBytes(const std::string& aPath, std::string& aBytes) {
  aBytes.clear();
  TFd fd(::open(aPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return false;
    RaiseFileError("Cannot open file", aPath, errno);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseFileError("Cannot read file", aPath, errno);
    }
    aBytes.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void WriteNewFileDurable(const std::string& aPath, std::string_view aBytes) {
  TFd fd(::open(aPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.Get() < 0) RaiseFileError("Cannot create file", aPath, errno);
  while (!aBytes.empty()) {
    const ssize_t n = ::write(fd.Get(), aBytes.data(), aBytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseFileError("Cannot write file", aPath, errno);
    }
    aBytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.Get()) != 0) RaiseFileError("Cannot write file", aPath, errno);
  if (::close(fd.Release()) != 0) RaiseFileError("Cannot write file", aPath, errno);
}

void ReplaceFileAtomic(const std::string& aSource, const std::string& aTarget) {
  // The new file keeps the access rights (and, where allowed, the owner) of
  // the one it replaces.
  struct stat st {};
  if (::stat(aTarget.c_str(), &st) == 0) {
    ::chmod(aSource.c_str(), st.st_mode & 07777);
    if (::chown(aSource.c_str(), st.st_uid, st.st_gid) != 0) {
      // Only the superuser may hand a file to another owner; the new file is then ours.
    }
  }
  if (::rename(aSource.c_str(), aTarget.c_str()) != 0) RaiseFileError("Cannot replace file", aTarget, errno);
  // Make the new directory entry itself durable.
  TFd dir(::open(ParentOf(aTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
}

TProcessFileLock::TProcessFileLock(const std::string& aPath) {
  int fd = ::open(aPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // flock needs no write access: a lock file of another user still serves readers.
  if (fd < 0) fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return;
  }
  zHandle = fd;
}

TProcessFileLock::~TProcessFileLock() { Release(); }

TProcessFileLock& TProcessFileLock::operator=(TProcessFileLock&& aOther) noexcept {
  if (this != &aOther) {
    Release();
    zHandle = aOther.zHandle;
    aOther.zHandle = -1;
  }
  return *this;
}

void TProcessFileLock::Release() {
  if (zHandle == -1) return;
  // Closing the descriptor drops the lock.
  ::close(static_cast<int>(zHandle));
  zHandle = -1;
}
