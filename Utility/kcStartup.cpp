#include "kcStartup.h"

#include "kcBase64.h"
#include "kcCrypto.h"
#include "kcINI.h"
#include "kcLog.h"
#include "kcMainLoop.h"

TStartup::TStartup() {
  // The pseudo-random generator first: password scrambling draws on it.
  Randomize();
  INIStartup();
  zTeardown.push_back([] { INIShutdown(); });

  Create(Base64Coder);
  Create(MainLoop);
  Create(Logger);
}

TStartup::~TStartup() {
  while (!zTeardown.empty()) {
    zTeardown.back()();
    zTeardown.pop_back();
  }
}
