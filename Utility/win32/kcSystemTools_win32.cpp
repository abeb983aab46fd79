// Windows half of kcSystemTools: the file copy of the system.
#include "kcSystemTools.h"
#include "kcTools.h"

#include "WinSupport.h"

bool SystemFileCopy(const std::string& aSource, const std::string& aTarget, bool aOverwrite) {
  // CopyFileW's third argument means "fail if the target exists", so the overwrite flag is
  // inverted.
  return CopyFileW(kcwin::Widen(aSource).c_str(), kcwin::Widen(aTarget).c_str(), aOverwrite ? FALSE : TRUE) != 0;
}

int SystemFileRename(const std::string& aSource, const std::string& aTarget, std::string& aWhy) {
  if (MoveFileExW(kcwin::Widen(aSource).c_str(), kcwin::Widen(aTarget).c_str(), MOVEFILE_REPLACE_EXISTING) != 0)
    return 0;
  const DWORD err = GetLastError();
  aWhy = kcwin::ErrorText(err);
  // MoveFileExW without MOVEFILE_COPY_ALLOWED cannot move between volumes; that case gets its own
  // code so the caller can copy instead.
  return err == ERROR_NOT_SAME_DEVICE ? kcRenameCrossDevice : -1;
}
