#include "kcSystemTools.h"

#include <filesystem>
#include <system_error>

#include "kcTools.h"

namespace fs = std::filesystem;

namespace {

bool FileExistsAt(const std::string& aPath) {
  std::error_code ec;
  const auto st = fs::status(Utf8ToPath(aPath), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

bool FileCopy(const std::string& aSource, const std::string& aTarget, bool aOverwrite) {
  // A file copied onto itself could be emptied before it is read.
  std::error_code ec;
  if (fs::equivalent(Utf8ToPath(aSource), Utf8ToPath(aTarget), ec)) return false;
  return SystemFileCopy(aSource, aTarget, aOverwrite);
}

bool FileMove(const std::string& aSource, const std::string& aTarget, bool aOverwrite) {
  if (FileCopy(aSource, aTarget, aOverwrite) && FileExistsAt(aTarget)) {
    std::error_code ec;
    fs::remove(Utf8ToPath(aSource), ec);  // a failed deletion shows in the result
  }
  return !FileExistsAt(aSource) && FileExistsAt(aTarget);
}
