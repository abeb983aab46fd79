#include "kcStartup.h"

#include "kcLog.h"

TStartup::TStartup() {
  zLogger = std::make_unique<TLogger>();
  Logger = zLogger.get();
}

TStartup::~TStartup() {
  Logger = nullptr;
  zLogger.reset();
}
