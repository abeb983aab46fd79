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

  zBase64Coder = std::make_unique<TBase64>();
  Base64Coder = zBase64Coder.get();

  zMainLoop = std::make_unique<TMainLoop>();
  MainLoop = zMainLoop.get();

  zLogger = std::make_unique<TLogger>();
  Logger = zLogger.get();
}

TStartup::~TStartup() {
  Logger = nullptr;
  zLogger.reset();

  MainLoop = nullptr;
  zMainLoop.reset();

  Base64Coder = nullptr;
  zBase64Coder.reset();

  INIShutdown();
}
