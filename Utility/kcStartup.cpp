#include "kcStartup.h"

#include "kcApplicationInfo.h"
#include "kcBase64.h"
#include "kcCrypto.h"
#include "kcINI.h"
#include "kcLog.h"
#include "kcMainLoop.h"
#include "kcSystemClock.h"
#include "kcSystemInfo.h"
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
