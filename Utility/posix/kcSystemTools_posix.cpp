// POSIX half of kcSystemTools: the file copy.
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
