#include "kcStartup.h"

#include "kcMainLoop.h"

TStartup::TStartup() {
  zMainLoop = std::make_unique<TMainLoop>();
  MainLoop = zMainLoop.get();
}

TStartup::~TStartup() {
  MainLoop = nullptr;
  zMainLoop.reset();
}
