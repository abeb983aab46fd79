// Windows half of kcSystemTools: the file copy of the system.
#include "kcSystemTools.h"
#include "kcTools.h"

#include "WinSupport.h"

bool SystemFileCopy(const std::string& aSource, const std::string& aTarget, bool aOverwrite) {
  return CopyFileW(kcwin::Widen(aSource).c_str(), kcwin::Widen(aTarget).c_str(), aOverwrite ? FALSE : TRUE) != 0;
}
