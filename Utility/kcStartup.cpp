#include "kcStartup.h"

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
  // Sites that allow no traffic to the internet (and the end-to-end tests)
  // switch the one-off public address lookup off.
  if (GetEnvVar("KORAVEL_NO_EXTERNAL_IP").value_or("") == "1") SetExternalLookup([] { return std::string(); });
  Create(SysInfo);
  Create(AppInfo);
  Create(Logger);
}

TStartup::~TStartup() {
  while (!zTeardown.empty()) {
    zTeardown.back()();
    zTeardown.pop_back();
  }
}
