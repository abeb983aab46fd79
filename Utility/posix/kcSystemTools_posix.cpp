// POSIX half of kcSystemTools: the file copy and rename.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "kcSystemTools.h"
#include "kcTools.h"

namespace fs = std::filesystem;

bool SystemFileCopy(const std::string& aSource, const std::string& aTarget, bool aOverwrite) {
  const fs::path source = Utf8ToPath(aSource), target = Utf8ToPath(aTarget);
  std::error_code ec;
  const bool copied = fs::copy_file(
      source, target, aOverwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none, ec);
  if (!copied || ec) return false;
  // Like the copy of other systems, the copy keeps the source's time.
  const auto when = fs::last_write_time(source, ec);
  if (!ec) fs::last_write_time(target, when, ec);
  return true;
}

int SystemFileRename(const std::string& aSource, const std::string& aTarget, std::string& aWhy) {
  if (std::rename(aSource.c_str(), aTarget.c_str()) == 0) return 0;
  const int err = errno;
  aWhy = std::strerror(err);
  return err == EXDEV ? kcRenameCrossDevice : -1;
}
