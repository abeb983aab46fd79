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

bool FileRename(const std::string& aSource, const std::string& aTarget, std::string& aWhy) {
  const int rc = SystemFileRename(aSource, aTarget, aWhy);
  if (rc != kcRenameCrossDevice) return rc == 0;
  // Another file system: a copy beside the target takes its place only after
  // the source has been removed, so a source that must stay changes nothing.
  const std::string part = aTarget + ".part";
  std::error_code ec;
  if (!SystemFileCopy(aSource, part, true)) {
    aWhy = "cannot copy to " + part;
    fs::remove(Utf8ToPath(part), ec);
    return false;
  }
  if (!fs::remove(Utf8ToPath(aSource), ec)) {
    aWhy = ec ? ec.message() : "the source went away";
    fs::remove(Utf8ToPath(part), ec);
    return false;
  }
  if (SystemFileRename(part, aTarget, aWhy) != 0) {
    // The source is gone: keep its copy rather than lose it.
    aWhy += " (kept as " + part + ")";
    return false;
  }
  return true;
}
