#include "kcStartup.h"

#include "kcMainLoop.h"
#include "kcSystemClock.h"

TStartup::TStartup() {
  zMainLoop = std::make_unique<TMainLoop>();
  MainLoop = zMainLoop.get();
  zClock = std::make_unique<TClock>();
  Clock = zClock.get();
}

TStartup::~TStartup() {
  Clock = nullptr;
  zClock.reset();
  MainLoop = nullptr;
  zMainLoop.reset();
}
