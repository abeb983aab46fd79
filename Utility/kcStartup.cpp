#include "kcStartup.h"

#include <filesystem>

#include "kcApplicationInfo.h"
#include "kcBase64.h"
#include "kcCrypto.h"
#include "kcINI.h"
#include "kcLog.h"
#include "kcMainLoop.h"
#include "kcSystemClock.h"
#include "kcSystemInfo.h"
#include "kcTools.h"
#include "kcXMLutils.h"

TStartup::TStartup() {
  // The pseudo-random generator first: password scrambling draws on it.
  Randomize();
  INIStartup();
  zTeardown.push_back([] { INIShutdown(); });

  Create(Base64Coder);
  Create(XMLLock);
  Create(MainLoop);
  Create(Clock);
  // The one-off public address lookup waits for the settings file, which
  // may switch it off ([Network] ExternalLookup=0); so does the environment
  // (KORAVEL_NO_EXTERNAL_IP=1, the end-to-end tests).
  Create(SysInfo, false);
  Create(AppInfo);
  if (GetEnvVar("KORAVEL_NO_EXTERNAL_IP").value_or("") != "1" && ExternalLookupSetting()) SysInfo->LookupExternalAddress();
  Create(Logger);
}

bool TStartup::ExternalLookupSetting() {
  // The programs' shared settings file, where both programs put it.
  const std::string ini = StringReplaceAll(AppInfo->FolderBase(), "v9", "v8") +
                          static_cast<char>(std::filesystem::path::preferred_separator) + AppInfo->Product() + ".ini";
  try {
    return ExternalLookupWanted(TINI(ini).ReadString(kcExternalLookupSection, kcExternalLookupKey, ""));
  } catch (const std::exception&) {
    return true;  // an unreadable file is reported by the program that reads it next
  }
}

TStartup::~TStartup() {
  while (!zTeardown.empty()) {
    zTeardown.back()();
    zTeardown.pop_back();
  }
}
