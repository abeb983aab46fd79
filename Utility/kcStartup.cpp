#include "kcStartup.h"

#include "kcCrypto.h"
#include "kcINI.h"

TStartup::TStartup() {
  // The pseudo-random generator first: password scrambling draws on it.
  Randomize();
  INIStartup();
}

TStartup::~TStartup() { INIShutdown(); }
